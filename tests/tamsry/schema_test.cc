// What tamsry's preflight asks of the master for its procedures' bodies, against
// the real procedures on the test server: each privilege it names is one without
// which they cannot record a request.

#include "tamsry/schema.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "tamsry/drain.h"
#include "tamsry/procedures.h"
#include "tests/support/tamsry_bed.h"

namespace {

namespace Procedures = Tamsry::Procedures;
using testing::HasSubstr;
using testing_support::TempDir;
using testing_support::TestServer;

constexpr const char* kMaster = "smaster";
constexpr const char* kUser = "srecorder";

const TestServer& server() { return TestServer::shared(); }

// What the preflight asks for the bodies: the receiver's table needs that say
// which procedure needs them.
std::vector<frame::Need> body_needs() {
  TempDir dir;
  testing_support::make_tamsry_databases(server(), "sslave", kMaster);
  auto master = server().connect(kMaster);
  std::vector<frame::Need> needs;
  for (frame::Need& need : Tamsry::preflight_needs(testing_support::tamsry_config(server(), dir, "sslave", kMaster),
                                                   *master)) {
    if (need.side == frame::Need::Side::kReceiver && need.kind == frame::Need::Kind::kTable && !need.note.empty())
      needs.push_back(std::move(need));
  }
  return needs;
}

// A fresh history, and procedures installed by a user holding what `needs` name
// but `left_out` (on the tables by name, nothing on the database beyond CREATE
// ROUTINE): their bodies run with its rights. Returns its connection.
std::unique_ptr<DB::Connection> install_as_user(const std::vector<frame::Need>& needs, const frame::Need* left_out) {
  testing_support::make_tamsry_databases(server(), "sslave", kMaster);
  server().exec(std::string("DROP USER IF EXISTS ") + kUser + "; CREATE USER " + kUser + " IDENTIFIED BY 'pw'; GRANT " +
                "CREATE ROUTINE ON " + kMaster + ".* TO " + kUser);
  for (const frame::Need& need : needs) {
    if (&need == left_out) continue;
    server().exec("GRANT " + need.privilege + " ON " + kMaster + "." + need.object + " TO " + kUser);
  }
  DB::Settings settings = server().settings(kMaster);
  settings.user = kUser;
  settings.password = "pw";
  auto opened = DB::Connection::open(settings, std::chrono::steady_clock::now() + std::chrono::seconds(10));
  EXPECT_TRUE(opened.connection) << opened.error;
  if (!opened.connection) return nullptr;
  Procedures::forget_for_tests();
  Procedures::init(opened.connection.get(), kMaster, [] { return std::nullopt; });
  return std::move(opened.connection);
}

// The same request twice, for a licence the history does not know, through the
// daemon's own CALL: the first adds a row to every table, the second finds them
// all and counts on the request's row. The server's error for the first that
// failed; empty when both were recorded.
std::string record_twice(DB::Connection& master) {
  const auto call = Tamsry::prepare_procedure(master);
  if (!call) return "no CALL: " + master.last_error();
  const DB::Row row = {"1", R"({"LISCID": 7, "HOSTNAME": "h", "DISTRO": "CentOS 7"})", "2026-01-01 10:00:00"};
  for (int time = 0; time < 2; ++time) {
    if (!Tamsry::submit_request_to_master(*call, row)) return master.last_error();
  }
  return "";
}

TEST(PreflightNeeds, EachPrivilegeAskedForTheProceduresIsOneTheyCannotRecordWithout) {
  const std::vector<frame::Need> needs = body_needs();
  std::set<std::string> tables;
  for (const frame::Need& need : needs) tables.insert(need.object);
  EXPECT_EQ(tables.size(), 10u) << "the seven string tables, server_configs, fingerprints and requests";
  EXPECT_EQ(needs.size(), 30u) << "SELECT, INSERT and UPDATE on each";

  auto master = install_as_user(needs, nullptr);
  ASSERT_TRUE(master);
  ASSERT_EQ(record_twice(*master), "");
  auto check = server().connect(kMaster);
  EXPECT_EQ(check->select_value("SELECT GROUP_CONCAT(request_counter) FROM requests"), "2");

  for (const frame::Need& need : needs) {
    master = install_as_user(needs, &need);
    ASSERT_TRUE(master);
    const std::string refused = record_twice(*master);
    EXPECT_THAT(refused, HasSubstr(" command denied to user '" + std::string(kUser) + "'"))
        << need.privilege << " on " << need.object;
    EXPECT_THAT(refused, HasSubstr("`" + need.object + "`")) << need.privilege << " on " << need.object;
  }
  server().exec(std::string("DROP USER ") + kUser);
}

}  // namespace
