// The preflight: the real programs, run with --preflight against the test server
// as a user holding chosen grants, pass with every grant, fail naming the one
// grant that is missing (tamsry's also for the account its procedures run as, and
// for replacing one that differs), name a connection that refuses the password
// without printing it, and change nothing.

#include "frame/preflight/preflight.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string_view>
#include <utility>

#include "tamsry/procedures.h"
#include "tests/support/daemon_config.h"
#include "tests/support/orvendel_bed.h"
#include "tests/support/program_run.h"
#include "tests/support/quenlow_bed.h"
#include "tests/support/tamsry_bed.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"

namespace {

using testing::HasSubstr;
using testing::Not;
using testing_support::EtcConfig;
using testing_support::TempDir;
using testing_support::TestServer;

constexpr const char* kSlave = "pfslave";
constexpr const char* kReceiver = "pfreceiver";
constexpr const char* kUser = "pfuser";
constexpr const char* kPassword = "pf-s3cret";

const TestServer& server() { return TestServer::shared(); }

// get_id_from_strtable_0 as another build left it, created by another account.
constexpr const char* kStub =
    "CREATE PROCEDURE get_id_from_strtable_0(IN tab_name VARCHAR(32), IN in_value VARCHAR(128), "
    "OUT out_id BIGINT UNSIGNED) BEGIN SET out_id = 0; END";

// The daemon's databases made afresh, and its configuration for them with the
// preflight's user on both connections.
frame::Config fresh_daemon(const std::string& daemon, const TempDir& dir) {
  frame::Config config;
  std::string receiver = "master";
  if (daemon == "quenlow") {
    testing_support::make_quenlow_databases(server(), kSlave, kReceiver);
    config = testing_support::quenlow_config(server(), dir, kSlave, kReceiver);
    config["coldslavegroupcommit"] = "8";  // group mode: the ledger is needed
  } else if (daemon == "tamsry") {
    testing_support::make_tamsry_databases(server(), kSlave, kReceiver);
    config = testing_support::tamsry_config(server(), dir, kSlave, kReceiver);
    config["coldslavegroupcommit"] = "8";
  } else {
    testing_support::make_orvendel_databases(server(), kSlave, kReceiver);
    config = testing_support::orvendel_config(server(), dir, kSlave, kReceiver);
    receiver = "oidc";
  }
  for (const std::string& name : {std::string("slave"), receiver}) {
    config[name + "_dbuser"] = kUser;
    config[name + "_dbpass"] = kPassword;
  }
  return config;
}

// The preflight's user afresh, holding `grants` ("<privileges> ON [PROCEDURE]
// <what>", with S. and R. standing for the slave's and the receiver's databases).
void make_user(const std::vector<std::string>& grants) {
  server().exec(std::string("DROP USER IF EXISTS ") + kUser);
  server().exec(std::string("CREATE USER ") + kUser + " IDENTIFIED BY '" + kPassword + "'");
  for (std::string grant : grants) {
    std::size_t on = grant.find(" ON ") + 4;
    if (grant.compare(on, 10, "PROCEDURE ") == 0) on += 10;
    if (grant.compare(on, 2, "S.") == 0 || grant.compare(on, 2, "R.") == 0) {
      grant.replace(on, 1, grant[on] == 'S' ? kSlave : kReceiver);
    }
    server().exec("GRANT " + grant + " TO " + kUser);
  }
}

// tamsry's master tables, and the ledger and mark group mode keeps beside them.
constexpr const char* kTamsryMasterTables[] = {
    "contacts", "distros",  "envtypes",       "fingerprints", "hostnames",       "kernels",        "majordistros",
    "mutex",    "requests", "server_configs", "uid3s",        "velmoor_applied", "velmoor_carried"};

// Every grant tamsry needs in group mode (its procedures' bodies run as the
// preflight's user, who creates them), but `privilege` on `table` of the receiver:
// that privilege is granted table by table on the others (with CREATE, which a
// table that does not exist yet needs for a grant on it).
std::vector<std::string> tamsry_grants_without(const std::string& privilege, const std::string& table) {
  std::string rights;
  for (const char* held : {"SELECT", "INSERT", "UPDATE", "DELETE", "CREATE", "CREATE ROUTINE"}) {
    if (held != privilege) rights += (rights.empty() ? "" : ", ") + std::string(held);
  }
  std::vector<std::string> grants = {"SELECT, INSERT, UPDATE, DELETE, CREATE ON S.*", "PROCESS ON *.*",
                                     rights + " ON R.*"};
  for (const char* other : kTamsryMasterTables) {
    if (other != table) grants.push_back(privilege + ", CREATE ON R." + other);
  }
  return grants;
}

// A procedure's definition as this release ships it, for the receiver and suffix
// 0, created as `definer`: one that start-up finds matching and leaves alone.
std::string shipped(std::string_view create, const std::string& definer) {
  std::string text(create);
  for (const auto& [from, to] : {std::pair<std::string, std::string>{"~MAIN_DATABASE~", kReceiver},
                                 {"~SUFFIX~", "0"},
                                 {"CREATE PROCEDURE", "CREATE DEFINER = " + definer + " PROCEDURE"}}) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
  }
  return text;
}

std::vector<std::string> fail_lines(const std::string& out) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    if (out.compare(start, 4, "FAIL") == 0) lines.push_back(out.substr(start, end - start));
  }
  return lines;
}

TEST(Preflight, PassesWithEveryGrantAndFailsNamingTheOneThatIsMissing) {
  struct Case {
    std::string daemon;
    std::vector<std::string> grants;
    std::string failure;  // the failing line's start and its GRANT; empty: every check passes
    std::string line = "";  // a line the output holds where every check passes
    std::vector<std::string> before = {};  // run on the receiver before the user is made
  };
  // Group mode: the queue's mark beside the queue (CREATE, UPDATE), the marks on
  // the master (UPDATE) and the queue table's identity (PROCESS).
  const std::string queue_rights = "SELECT, INSERT, UPDATE, DELETE, CREATE ON S.*", process = "PROCESS ON *.*";
  const std::string master_rights = "SELECT, INSERT, UPDATE, DELETE, CREATE ON R.*";
  const Case cases[] = {
      {"quenlow", {queue_rights, master_rights, process}, "", "ok    slave: DELETE on coldslave\n"},
      {"quenlow",
       {"SELECT, INSERT, UPDATE, CREATE ON S.*", master_rights, process},
       "FAIL  slave: DELETE on coldslave: DELETE command denied|GRANT DELETE ON `pfslave`.`coldslave` TO 'pfuser'@'%'"},
      {"quenlow",
       {queue_rights, "SELECT, INSERT, UPDATE, CREATE ON R.*", process},
       "FAIL  master: DELETE on velmoor_applied|GRANT DELETE ON `pfreceiver`.`velmoor_applied`"},
      {"quenlow",
       {queue_rights, master_rights},
       "FAIL  slave: PROCESS: Access denied|GRANT PROCESS ON *.* TO 'pfuser'@'%'"},
      {"quenlow",
       {"SELECT, INSERT, UPDATE, DELETE ON S.*", master_rights, process},
       "FAIL  slave: CREATE for velmoor_queue_state (missing: start-up creates it)|"
       "GRANT CREATE ON `pfslave`.`velmoor_queue_state` TO 'pfuser'@'%'"},
      {"tamsry",
       {queue_rights, "SELECT, INSERT, UPDATE, DELETE, CREATE, CREATE ROUTINE ON R.*", process},
       "",
       "ok    master: CREATE ROUTINE for do_liscreq_"},
      {"tamsry",
       {"SELECT, UPDATE, DELETE, CREATE ON S.*", "INSERT, CREATE ON S.velmoor_queue_state",
        "SELECT, INSERT, UPDATE, DELETE, CREATE, CREATE ROUTINE ON R.*", process},
       "FAIL  slave: INSERT on tamsry: INSERT command denied|GRANT INSERT ON `pfslave`.`tamsry`"},
      // What tamsry's procedures do on the master, as the user who creates them.
      {"tamsry",
       {queue_rights, "SELECT, INSERT, UPDATE, DELETE, CREATE, CREATE ROUTINE ON R.*", process},
       "",
       "ok    master: INSERT on requests (do_liscreq_0 runs as 'pfuser'@'%')\n"},
      {"tamsry",
       tamsry_grants_without("INSERT", "requests"),
       "FAIL  master: INSERT on requests (do_liscreq_0 runs as 'pfuser'@'%'): INSERT command denied|"
       "GRANT INSERT ON `pfreceiver`.`requests` TO 'pfuser'@'%'"},
      {"tamsry",
       tamsry_grants_without("UPDATE", "requests"),
       "FAIL  master: UPDATE on requests (do_liscreq_0 runs as 'pfuser'@'%'): UPDATE command denied|"
       "GRANT UPDATE ON `pfreceiver`.`requests` TO 'pfuser'@'%'"},
      {"tamsry",
       tamsry_grants_without("UPDATE", "hostnames"),
       "FAIL  master: UPDATE on hostnames (get_id_from_strtable_0 runs as 'pfuser'@'%'): UPDATE command denied|"
       "GRANT UPDATE ON `pfreceiver`.`hostnames` TO 'pfuser'@'%'"},
      // A procedure another account left, differing (or unreadable to this user):
      // start-up replaces it.
      {"tamsry",
       {queue_rights, "SELECT, INSERT, UPDATE, DELETE, CREATE, CREATE ROUTINE, EXECUTE ON R.*", process},
       "FAIL  master: ALTER ROUTINE on get_id_from_strtable_0 (differs from this release's: start-up replaces it): "
       "not granted to 'pfuser'@'%'|GRANT ALTER ROUTINE ON PROCEDURE `pfreceiver`.`get_id_from_strtable_0` TO "
       "'pfuser'@'%'",
       "",
       {kStub}},
      {"tamsry",
       {queue_rights, "SELECT, INSERT, UPDATE, DELETE, CREATE, CREATE ROUTINE, EXECUTE ON R.*", process,
        "ALTER ROUTINE ON PROCEDURE R.get_id_from_strtable_0"},
       "",
       "ok    master: ALTER ROUTINE on get_id_from_strtable_0 (differs from this release's: start-up replaces it)\n",
       {kStub}},
      // Procedures as this release ships them, left alone by start-up: they run as
      // their definer, whose grants the user reads.
      {"tamsry",
       {queue_rights, "SELECT, INSERT, UPDATE, DELETE, CREATE, EXECUTE ON R.*", process, "SELECT ON mysql.*"},
       "FAIL  master: INSERT on requests (do_liscreq_0 runs as its definer 'pfowner'@'%'): not granted to "
       "'pfowner'@'%'|GRANT INSERT ON `pfreceiver`.`requests` TO 'pfowner'@'%'",
       "",
       {"CREATE USER pfowner", "GRANT SELECT, UPDATE, EXECUTE ON pfreceiver.* TO pfowner",
        "GRANT INSERT ON pfreceiver.uid3s TO pfowner", "GRANT INSERT ON pfreceiver.envtypes TO pfowner",
        "GRANT INSERT ON pfreceiver.distros TO pfowner", "GRANT INSERT ON pfreceiver.majordistros TO pfowner",
        "GRANT INSERT ON pfreceiver.contacts TO pfowner", "GRANT INSERT ON pfreceiver.kernels TO pfowner",
        "GRANT INSERT ON pfreceiver.hostnames TO pfowner", "GRANT INSERT ON pfreceiver.server_configs TO pfowner",
        "GRANT INSERT ON pfreceiver.fingerprints TO pfowner",
        shipped(Tamsry::Procedures::procedure_get_id_from_strtable(), "pfowner"),
        shipped(Tamsry::Procedures::procedure_do_liscreq(), "pfowner")}},
      // Without the right to read the definer's grants, they are not checked.
      {"tamsry",
       {queue_rights, "SELECT, INSERT, UPDATE, DELETE, CREATE, EXECUTE ON R.*", process, "SELECT ON mysql.proc"},
       "",
       "warn  master: grants of 'pfowner'@'%': Access denied for user 'pfuser'@'%' to database 'mysql', so what it "
       "needs is not checked\n",
       {"CREATE USER pfowner", shipped(Tamsry::Procedures::procedure_get_id_from_strtable(), "pfowner"),
        shipped(Tamsry::Procedures::procedure_do_liscreq(), "pfowner")}},
      {"orvendel", {"SELECT, DELETE ON S.*", "SELECT, INSERT, UPDATE ON R.*"}, "", "ok    oidc: SELECT on SP_APP\n"},
      {"orvendel",
       {"SELECT, DELETE ON S.*", "SELECT, UPDATE ON R.*", "INSERT ON R.SP_APP", "INSERT ON R.IDN_OAUTH_CONSUMER_APPS",
        "INSERT ON R.SP_INBOUND_AUTH"},
       "FAIL  oidc: INSERT on UM_HYBRID_ROLE|GRANT INSERT ON `pfreceiver`.`UM_HYBRID_ROLE`"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const frame::Config config = fresh_daemon(c.daemon, dir);
    server().exec("DROP USER IF EXISTS pfowner");
    for (const std::string& sql : c.before) server().exec(sql, kReceiver);
    make_user(c.grants);
    const auto run = testing_support::run_daemon(c.daemon, {"--preflight"},
                                                 EtcConfig::file(testing_support::config_text(config)));
    const std::string label = c.daemon + " " + testing::PrintToString(c.grants) + "\n" + run.out + run.err;
    EXPECT_EQ(run.err, "") << label;
    if (c.failure.empty()) {
      EXPECT_EQ(run.exit_status, 0) << label;
      EXPECT_EQ(fail_lines(run.out), std::vector<std::string>()) << label;
      EXPECT_THAT(run.out, HasSubstr(c.daemon + " would run.\n")) << label;
      EXPECT_THAT(run.out, HasSubstr(c.line)) << label;
      continue;
    }
    EXPECT_EQ(run.exit_status, 1) << label;
    const std::vector<std::string> failed = fail_lines(run.out);
    ASSERT_EQ(failed.size(), 1u) << label;
    const std::size_t bar = c.failure.find('|');
    EXPECT_EQ(failed[0].rfind(c.failure.substr(0, bar), 0), 0u) << label;
    EXPECT_THAT(failed[0], HasSubstr(c.failure.substr(bar + 1))) << label;
    EXPECT_THAT(run.out, HasSubstr(c.daemon + " would not run: 1 check failed.\n")) << label;
  }
}

TEST(Preflight, AWrongPasswordNamesTheConnectionWithoutPrintingThePassword) {
  TempDir dir;
  frame::Config config = fresh_daemon("quenlow", dir);
  make_user({"SELECT, INSERT, UPDATE, DELETE, CREATE ON S.*", "SELECT, INSERT, UPDATE, DELETE, CREATE ON R.*",
             "PROCESS ON *.*"});
  config["master_dbpass"] = "wrong-s3cret";
  const auto run = testing_support::run_daemon("quenlow", {"--preflight"},
                                               EtcConfig::file(testing_support::config_text(config)));
  EXPECT_EQ(run.exit_status, 1) << run.out;
  const std::vector<std::string> failed = fail_lines(run.out);
  ASSERT_EQ(failed.size(), 1u) << run.out;
  EXPECT_THAT(failed[0], HasSubstr("FAIL  master: cannot connect as pfuser@127.0.0.1:"));
  EXPECT_THAT(failed[0], HasSubstr("Access denied for user 'pfuser'"));
  EXPECT_THAT(run.out + run.err, Not(HasSubstr("wrong-s3cret")));
  EXPECT_THAT(run.out + run.err, Not(HasSubstr(kPassword)));
  EXPECT_THAT(run.out, HasSubstr("ok    slave: SELECT on coldslave")) << "the other connection is still checked";
}

TEST(Preflight, ChangesNothingAndWritesNoFile) {
  TempDir dir;
  frame::Config config = fresh_daemon("quenlow", dir);
  config["metrics_file"] = dir.file("metrics.prom");
  make_user({"SELECT, INSERT, UPDATE, DELETE, CREATE ON S.*", "SELECT, INSERT, UPDATE, DELETE, CREATE ON R.*",
             "PROCESS ON *.*"});
  server().exec("INSERT INTO coldslave (MYSQLQUERY) VALUES ('insert into t values (7)')", kSlave);
  const auto run = testing_support::run_daemon("quenlow", {"--preflight"},
                                               EtcConfig::file(testing_support::config_text(config)));
  EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
  auto slave = server().connect(kSlave);
  auto receiver = server().connect(kReceiver);
  EXPECT_EQ(slave->select_value("SELECT GROUP_CONCAT(MYSQLQUERY) FROM coldslave"), "insert into t values (7)");
  EXPECT_EQ(receiver->select_value("SELECT COUNT(*) FROM t"), "0");
  EXPECT_EQ(receiver->select_value("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = '" +
                                   std::string(kReceiver) + "' AND TABLE_NAME = 'velmoor_applied'"),
            "0")
      << "the ledger is checked as the privilege to create it, not created";
  for (const char* file : {"status.yml", "cron.yml", "metrics.prom"}) {
    EXPECT_FALSE(std::ifstream(dir.file(file)).good()) << file;
  }
  EXPECT_THAT(run.out, HasSubstr("ok    master: CREATE for velmoor_applied (missing: start-up creates it)"));
  EXPECT_THAT(run.out, HasSubstr("info  master: max_allowed_packet 67108864 bytes"));
}

TEST(Preflight, AnUnreadableConfigurationFailsAsCheckConfigSaysIt) {
  const auto run = testing_support::run_daemon("orvendel", {"--preflight"}, EtcConfig::file("oidc_dbserver = x\n"));
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_THAT(run.out, HasSubstr("orvendel would not start:\n"));
  EXPECT_THAT(run.out, HasSubstr("Missing config value"));
}

}  // namespace
