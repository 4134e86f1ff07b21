// A row too big for the master's max_allowed_packet is that row's refusal, named
// with its size and the limit, never sent (a server closes the connection on such a
// packet, again at every try), in both modes; raising the limit carries it over
// without a restart.

#include "frame/receiver/packet_limit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "frame/recovery/kept_tables.h"
#include "frame/daemon.h"
#include "quenlow/profile.h"
#include "quenlow/replay.h"
#include "tests/support/program_run.h"
#include "tests/support/quenlow_bed.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"

namespace {

using testing::HasSubstr;
using testing::Not;
using testing_support::TempDir;
using testing_support::TestServer;

// The queue on the shared server, the master on a server of its own whose
// max_allowed_packet the test sets (the queue's connection must still fetch the
// big row).
class OversizeRow : public testing::TestWithParam<const char*> {
 protected:
  static void SetUpTestSuite() { master_server = new TestServer(); }
  static void TearDownTestSuite() {
    delete master_server;
    master_server = nullptr;
  }
  void SetUp() override {
    testing_support::make_quenlow_databases(TestServer::shared(), "pslave", "unused");
    testing_support::make_quenlow_databases(*master_server, "unused", "pmaster");
    master_server->exec(frame::recovery::ledger_table().definition(), "pmaster");
    master_server->exec("SET GLOBAL max_allowed_packet = 1048576");
    daemon.config = testing_support::quenlow_config(TestServer::shared(), dir, "pslave", "pmaster");
    daemon.config["master_dbport"] = std::to_string(master_server->port());
    if (*GetParam()) daemon.config["coldslavegroupcommit"] = GetParam();
    frame::configure_group_mode(daemon);
    daemon.health = std::make_unique<HealthStatus>(dir.file("status.yml"));
    daemon.sleep = [](unsigned long long) {};
  }
  void TearDown() override { master_server->exec("SET GLOBAL max_allowed_packet = 16777216"); }

  std::string batch() {
    testing::internal::CaptureStderr();
    Quenlow::process_COLDSLAVE(daemon);
    return testing::internal::GetCapturedStderr();
  }
  std::string master_values() {
    return master_server->connect("pmaster")->select_value("select group_concat(v order by v) from t").value_or("");
  }
  std::string queued() {
    return TestServer::shared().connect("pslave")->select_value(
        "select ifnull(group_concat(QUERYID order by QUERYID), '') from coldslave").value_or("?");
  }

  static TestServer* master_server;
  TempDir dir;
  frame::Daemon daemon{Quenlow::profile()};
};

TestServer* OversizeRow::master_server = nullptr;

TEST_P(OversizeRow, IsRefusedUnsentWithItsSizeAndTheLimitAndCarriedOverOnceTheLimitIsRaised) {
  TestServer::shared().exec(
      "INSERT INTO coldslave (MYSQLQUERY) VALUES ('insert into t values (1)'), "
      "(concat('insert into t values (2) /* ', repeat('x', 2000000), ' */')), ('insert into t values (3)')",
      "pslave");
  const std::string log = batch();
  EXPECT_EQ(master_values(), "1,3");
  EXPECT_EQ(queued(), "2");
  EXPECT_THAT(log, HasSubstr("Queue row 2 holds 2000031 bytes, more than master takes in one statement "
                             "(max_allowed_packet 1048576 bytes"));
  EXPECT_THAT(log, Not(HasSubstr("connection lost")));
  EXPECT_EQ(daemon.known_failures, std::vector<unsigned long long>{2});
  batch();
  EXPECT_EQ(queued(), "2") << "held back, not tried again at the same limit";

  master_server->exec("SET GLOBAL max_allowed_packet = 4194304");
  EXPECT_THAT(batch(), HasSubstr("max_allowed_packet on master is now 4194304 bytes"));
  batch();
  EXPECT_EQ(master_values(), "1,2,3");
  EXPECT_EQ(queued(), "");
  EXPECT_TRUE(daemon.known_failures.empty());
}

INSTANTIATE_TEST_SUITE_P(BothModes, OversizeRow, testing::Values("", "256"),
                         [](const auto& test) { return std::string(*test.param ? "group" : "one_row"); });

}  // namespace
