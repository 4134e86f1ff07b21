// A failover by the operator's guide: the master dies mid-drain and its
// semi-synchronous replica, promoted, takes over with no row lost or doubled.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <iostream>
#include <string>

#include "tests/support/master_with_replica.h"
#include "tests/support/outage.h"
#include "tests/support/program_run.h"
#include "tests/support/quenlow_bed.h"

namespace {

using testing::HasSubstr;
using testing_support::group_config;
using testing_support::MasterWithReplica;
using testing_support::start_quenlow;
using testing_support::TempDir;
using testing_support::TestServer;

// The master dies in the middle of a drain in group mode; its semi-synchronous
// replica is promoted by the operator's guide and quenlow pointed at it.
TEST(Failover, ASemiSynchronousReplicaPromotedMidDrainLosesAndDoublesNoRow) {
  MasterWithReplica servers(600000);  // never falls back here
  testing_support::make_quenlow_databases(servers.master, "funused", "fmaster");
  testing_support::make_quenlow_databases(TestServer::shared(), "fqueue", "funused");
  constexpr int kRows = 4000;
  TestServer::shared().exec("INSERT INTO coldslave (MYSQLQUERY) SELECT concat('insert into t values (', seq, "
                            "' + sleep(0.001))') FROM seq_1_to_" + std::to_string(kRows),
                            "fqueue");
  TempDir dir;
  frame::Config config = group_config(dir, "fqueue", servers.master, "fmaster");
  auto quenlow = start_quenlow(config);
  EXPECT_TRUE(quenlow->wait_for_err("Commits on master are protected against a failover: semi-synchronous "
                                    "replication (AFTER_SYNC)"))
      << quenlow->err();
  // Killed somewhere in the middle, as a group is under way.
  EXPECT_TRUE(testing_support::wait_for_value(servers.master, "fmaster",
                                              "select count(*) > " + std::to_string(kRows / 3) + " from t", "1"));
  servers.master.kill_hard();
  servers.promote_replica();
  const long long survived =
      std::stoll(servers.replica.connect("fmaster")->select_value("select count(*) from t").value_or("-1"));
  quenlow->signal(SIGTERM);
  std::string logs = quenlow->wait().err;
  config["master_dbport"] = std::to_string(servers.replica.port());
  quenlow = start_quenlow(config);
  EXPECT_TRUE(testing_support::wait_for_value(TestServer::shared(), "fqueue", "select count(*) from coldslave",
                                              "0"))
      << quenlow->err();
  quenlow->signal(SIGTERM);
  logs += quenlow->wait().err;
  auto promoted = servers.replica.connect("fmaster");
  EXPECT_EQ(promoted->select_value("select count(distinct v) from t"), std::to_string(kRows)) << "rows lost";
  EXPECT_EQ(promoted->select_value("select count(*) from t"), std::to_string(kRows)) << "rows applied twice";
  EXPECT_THAT(logs, testing::Not(HasSubstr("ERROR:"))) << logs;
  EXPECT_GT(survived, kRows / 3) << "acknowledged commits are missing on the promoted replica";
  EXPECT_LT(survived, kRows) << "the master died after the drain";
  std::cout << "failover: " << kRows << " rows, " << survived
            << " on the promoted replica when the master was killed; 0 lost, 0 doubled\n";
}

}  // namespace
