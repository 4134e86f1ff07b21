// The real tamsry program against the test server: start-up with its procedures,
// the queue table named by the program's path, the API status of failed rows, and
// privileges its preflight asks for that the daemon cannot do without.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "lib/db.h"
#include "tests/support/outage.h"
#include "tests/support/program_run.h"
#include "tests/support/quenlow_bed.h"
#include "tests/support/tamsry_bed.h"

namespace {

using testing::HasSubstr;
using testing_support::EtcConfig;
using testing_support::RunningDaemon;
using testing_support::TempDir;
using testing_support::TestServer;

// The level list ("OK", "WARNING", "CRITICAL") under which a status file lists
// `entry`; "" when it lists it nowhere.
std::string level_of(const std::string& status, const std::string& entry) {
  std::string level;
  std::size_t at = 0;
  while (at < status.size()) {
    // Without a final newline find gives npos, so min cuts the line at the end of the text; `at`
    // then becomes size + 1 and the loop ends.
    const std::size_t end = std::min(status.find('\n', at), status.size());
    const std::string line = status.substr(at, end - at);
    // A heading starts in the first column and ends in a colon, and holds for the indented entries
    // below it until the next heading.
    if (!line.empty() && line[0] != ' ' && line.back() == ':')
      level = line.substr(0, line.size() - 1);
    // The whole line has to match, quotes included, so asking for "9 Requests failed" can't be
    // answered by an entry that merely contains it.
    if (line == "  - \"" + entry + "\"") return level;
    at = end + 1;
  }
  return "";
}

// Runs the program as a separate process: tests change `config`, the `rpm` script or the databases
// first, start the daemon, and judge it by its output, its status file and what it left in the two
// databases.
class TamsryDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::make_tamsry_databases(server(), "eslave", "emaster");
    config = testing_support::tamsry_config(server(), dir, "eslave", "emaster");
    // run_once depends on this line as its sign of life.
    config["debug"] = "1";  // the batch's count line shows that the loop runs
    master = server().connect("emaster");
    slave = server().connect("eslave");
    // Without a package: the rpm stand-in knows no owner.
    dir.write("rpm", "#!/bin/sh\nexit 1\n", 0755);
  }
  static const TestServer& server() { return TestServer::shared(); }
  std::map<std::string, std::string> env() const {
    // The temporary directory comes first in PATH, so the `rpm` script written there is found
    // before the machine's own; a test changes the package version by rewriting that script.
    return {{"PATH", dir.path() + ":/usr/bin:/bin"}};
  }

  // Runs tamsry until its first batch has counted `table`, then stops it.
  std::string run_once(const std::string& table = "tamsry") {
    RunningDaemon daemon("tamsry", {}, EtcConfig::file(testing_support::config_text(config)),
                         env());
    // The line names the table, so seeing it also proves which queue the program chose. It is
    // printed only in debug mode.
    EXPECT_TRUE(
        daemon.wait_for_err(" count(*) from " + table + " table: ", 1, std::chrono::seconds(20)))
        << daemon.err() << daemon.out();
    // Callers read the databases as soon as this returns, so the daemon has to finish the batch it
    // has just counted before it exits on SIGTERM.
    daemon.signal(SIGTERM);
    const auto result = daemon.wait();
    EXPECT_EQ(result.exit_status, 0) << result.err;
    return result.err;
  }
  std::string procedures() {
    // group_concat over no rows is NULL, which ifnull turns into an empty list; "?" is left for a
    // query that gave no value, so a failed query can't pass for "no procedures".
    return master
        ->select_value(
            "select ifnull(group_concat(name order by name), '') from mysql.proc where db = "
            "'emaster'")
        .value_or("?");
  }
  std::string created_today() {
    // The window is one hour, not the calendar day. Tests backdate the existing procedures first,
    // so whatever is listed here was created by the start that followed.
    return master
        ->select_value(
            "select ifnull(group_concat(name order by name), '') from mysql.proc "
            "where db = 'emaster' and created > now() - interval 1 hour")
        .value_or("?");
  }
  // Changes the server's own procedure table, as the creation time can't be chosen in CREATE
  // PROCEDURE. `like` is a LIKE pattern, in which an underscore stands for any one character.
  void backdate(const std::string& like, int days) {
    ASSERT_TRUE(master->run("update mysql.proc set created = now() - interval " +
                            std::to_string(days) + " day where db = 'emaster' and name like " +
                            master->quote(like)));
  }
  void queue(const std::string& table, const std::string& json) {
    ASSERT_TRUE(slave->run("insert into " + DB::quote_identifier(table) +
                           " (json, created_at) values (" + slave->quote(json) +
                           ", '2026-01-01 10:00:00')"))
        << slave->last_error();
  }

  TempDir dir;
  // Turned into text anew at each start, so a change takes effect with the next daemon and not in
  // a running one.
  frame::Config config;
  std::unique_ptr<DB::Connection> master, slave;
};

TEST_F(TamsryDaemonTest, WithoutAPackageItInstallsSuffixZeroAndLeavesItAlone) {
  run_once();
  // The `rpm` script exits with 1, so there is no package version and the suffix is 0.
  EXPECT_EQ(procedures(), "do_liscreq_0,get_id_from_strtable_0");
  // One day is well outside the hour that created_today looks back, so procedures from the first
  // start no longer show up there.
  backdate("%", 1);
  run_once();
  EXPECT_EQ(created_today(), "") << "a start replaced procedures that match its own";
  EXPECT_EQ(slave->select_value("select count(*) from tamsry"), "0")
      << "the start-up test row is gone";
}

TEST_F(TamsryDaemonTest, AReleaseCreatesItsProceduresOnceAndCleansUpOldOnes) {
  // The version and release printed here, 31-2, become the procedure suffix 31_2.
  dir.write("rpm", "#!/bin/sh\necho 31-2\n", 0755);
  for (const char* old :
       {"do_liscreq_11_86_0_12", "do_liscreq_11_86_0_11", "do_liscreq_11_85_0_3"}) {
    // Empty bodies will do, as these are never called; the clean-up has only their names and
    // creation times to go by.
    ASSERT_TRUE(master->run("CREATE PROCEDURE " + std::string(old) + "() BEGIN END"));
  }
  // All three get the same age of 20 days, yet only 11_85_0_3 disappears below while both 11_86_0
  // procedures stay: age alone does not condemn a procedure.
  backdate("do_liscreq_11_%", 20);
  run_once();
  EXPECT_EQ(
      procedures(),
      "do_liscreq_11_86_0_11,do_liscreq_11_86_0_12,do_liscreq_31_2,get_id_from_strtable_31_2");
  backdate("%_31_2", 1);
  // The second start must still be able to use the procedures it left alone, so it gets a request
  // to record; the host name "Host" is stored as "host".
  queue("tamsry", R"({"LISCID":31,"HOSTNAME":"Host"})");
  run_once();
  EXPECT_EQ(created_today(), "") << "the release's procedures were left alone";
  EXPECT_EQ(
      master->select_value("select concat(liscid, '@', (select str from hostnames)) from requests"),
      "31@host");
}

// The test runner starts <build>/tamsry/tamsry: in `build` that is a script that
// starts the real program under the name qztamsry_eu. Point QZ_BUILD_DIR there.
void lay_out_region_program(const TempDir& build) {
  // A relative link target would be looked up from the directory of the link, so the path is made
  // absolute first.
  const std::string real = std::filesystem::absolute(testing_support::program_path("tamsry"));
  ASSERT_EQ(symlink(real.c_str(), build.file("qztamsry_eu").c_str()), 0);
  std::filesystem::create_directories(build.file("tamsry"));
  // exec keeps the process id, so the SIGTERM sent to the started process reaches the daemon and
  // not a waiting shell.
  build.write("tamsry/tamsry", "#!/bin/sh\nexec " + build.file("qztamsry_eu") + " \"$@\"\n", 0755);
}

TEST_F(TamsryDaemonTest, AProgramNamedForARegionDrainsThatRegionsQueue) {
  testing_support::make_tamsry_databases(server(), "eslave", "emaster", "tamsry_eu");
  queue("tamsry_eu", R"({"LISCID":7})");
  TempDir build;
  lay_out_region_program(build);
  const std::string saved = testing_support::build_dir();
  // The environment belongs to the whole test process, so the variable is changed only around the
  // start and then put back for later tests.
  setenv("QZ_BUILD_DIR", build.path().c_str(), 1);
  const std::string err = run_once("tamsry_eu");
  setenv("QZ_BUILD_DIR", saved.c_str(), 1);
  EXPECT_EQ(slave->select_value("select count(*) from tamsry_eu"), "0");
  EXPECT_EQ(master->select_value("select liscid from requests"), "7") << err;
}

// Two regions on one master, both without a package (suffix 0): one drains while
// the other starts and stops again and again. Not one request of the draining
// instance may fail for a procedure that a start dropped.
TEST_F(TamsryDaemonTest, AnotherRegionStartingNeverFailsTheRequestsOfOneDraining) {
  // Five rounds of 800 rows make 4000 requests, each with a licence id of its own.
  constexpr int kStarts = 5, kRowsPerStart = 800;
  testing_support::make_tamsry_databases(server(), "eslave", "emaster", "tamsry_eu");
  // SetUp had made a queue of this name; the call above lays the databases out again with
  // tamsry_eu as the queue, so the draining instance needs its table back.
  ASSERT_TRUE(slave->run("CREATE TABLE tamsry LIKE tamsry_eu"));
  config["debug"] = "0";
  // Batches of 150 with a second between them: the drain outlasts the starts.
  config["coldslavemaxreplication"] = "150";
  // 800 rows need six batches of at most 150, so one round alone keeps the drain busy for about
  // five seconds.
  config["coldslavefloodinterval"] = "1";
  // Started while QZ_BUILD_DIR still names the normal build, so this instance drains `tamsry`; the
  // ones started in the loop run as qztamsry_eu.
  RunningDaemon drain("tamsry", {}, EtcConfig::file(testing_support::config_text(config)), env());
  ASSERT_TRUE(drain.wait_for_out("starting up")) << drain.err();

  // A directory of its own keeps the second instance's files, such as its status file, apart from
  // those of the draining one.
  TempDir eu_dir, build;
  lay_out_region_program(build);
  frame::Config eu = testing_support::tamsry_config(server(), eu_dir, "eslave", "emaster");
  const std::string saved = testing_support::build_dir();
  int busy_starts = 0;
  for (int start = 0; start < kStarts; ++start) {
    // Round 0 queues licences 1 to 800, round 1 queues 801 to 1600 and so on; without repeats, the
    // distinct count at the end reveals any lost request.
    ASSERT_TRUE(slave->run("INSERT INTO tamsry (json, created_at) SELECT concat('{\"LISCID\":', seq, '}'), "
                           "'2026-01-01 10:00:00' FROM seq_" + std::to_string(start * kRowsPerStart + 1) +
                           "_to_" + std::to_string((start + 1) * kRowsPerStart)));
    setenv("QZ_BUILD_DIR", build.path().c_str(), 1);
    RunningDaemon other("tamsry", {}, EtcConfig::file(testing_support::config_text(eu)), env());
    setenv("QZ_BUILD_DIR", saved.c_str(), 1);
    EXPECT_TRUE(other.wait_for_out("starting up")) << other.err();
    // Rows still queued once the other instance is up show that its start overlapped the drain; a
    // start beside an idle drain would prove nothing.
    if (slave->select_value("select count(*) > 0 from tamsry") == "1") ++busy_starts;
    other.signal(SIGTERM);
    EXPECT_EQ(other.wait().exit_status, 0);
  }
  EXPECT_EQ(busy_starts, kStarts) << "the drain ran ahead of the starts";
  EXPECT_TRUE(testing_support::wait_for_value(server(), "eslave", "select count(*) from tamsry", "0"))
      << drain.err();
  drain.signal(SIGTERM);
  const auto result = drain.wait();
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(master->select_value("select count(distinct liscid) from requests"),
            std::to_string(kStarts * kRowsPerStart));
  EXPECT_THAT(result.err, testing::Not(HasSubstr("does not exist"))) << result.err;
  EXPECT_THAT(result.err, testing::Not(HasSubstr("Requests failed")));
}

// The master's user of its own, "erecorder", holding `grants` on emaster, in the
// configuration. The procedures that start-up creates run with its rights.
void use_master_user(frame::Config& config, const std::vector<std::string>& grants) {
  const TestServer& server = TestServer::shared();
  server.exec("DROP USER IF EXISTS erecorder; CREATE USER erecorder IDENTIFIED BY 'pw'");
  for (const std::string& grant : grants) server.exec("GRANT " + grant + " TO erecorder");
  config["master_dbuser"] = "erecorder";
  config["master_dbpass"] = "pw";
}

testing_support::ProgramResult preflight(const frame::Config& config, const std::map<std::string, std::string>& env) {
  return testing_support::run_daemon("tamsry", {"--preflight"}, EtcConfig::file(testing_support::config_text(config)),
                                     env);
}

// As an operator meets it: the master's user lacks INSERT on requests. The
// preflight fails naming the GRANT; the daemon starts, but every request is
// refused and stays queued. Granted, the preflight passes and the row is recorded.
TEST_F(TamsryDaemonTest, WithoutInsertOnRequestsThePreflightFailsAndNoRequestIsRecorded) {
  std::vector<std::string> grants = {"SELECT, UPDATE, CREATE ROUTINE ON emaster.*"};
  for (const char* table : {"uid3s", "envtypes", "distros", "majordistros", "contacts", "kernels", "hostnames",
                            "server_configs", "fingerprints", "mutex"}) {
    grants.push_back("INSERT ON emaster." + std::string(table));
  }
  use_master_user(config, grants);
  queue("tamsry", R"({"LISCID":7})");

  const auto refused = preflight(config, env());
  EXPECT_EQ(refused.exit_status, 1) << refused.out;
  EXPECT_THAT(refused.out,
              HasSubstr("FAIL  master: INSERT on requests (do_liscreq_0 runs as 'erecorder'@'%'): INSERT command "
                        "denied to user 'erecorder'@"));
  EXPECT_THAT(refused.out, HasSubstr("  (GRANT INSERT ON `emaster`.`requests` TO 'erecorder'@'%')\n"));
  EXPECT_THAT(refused.out, HasSubstr("tamsry would not run: 1 check failed.\n"));
  run_once();
  EXPECT_EQ(slave->select_value("select count(*) from tamsry"), "1") << "the request was not kept queued";
  EXPECT_EQ(master->select_value("select count(*) from requests"), "0");

  server().exec("GRANT INSERT ON emaster.requests TO erecorder");
  const auto passed = preflight(config, env());
  EXPECT_EQ(passed.exit_status, 0) << passed.out;
  run_once();
  EXPECT_EQ(slave->select_value("select count(*) from tamsry"), "0");
  EXPECT_EQ(master->select_value("select liscid from requests"), "7");
  server().exec("DROP USER erecorder");
}

// A get_id_from_strtable_0 that another account left with another body: without
// ALTER ROUTINE on it the preflight fails naming the GRANT, and the daemon runs on
// through the stub, which records no string. Granted, start-up replaces it.
TEST_F(TamsryDaemonTest, AProcedureThatDiffersIsReplacedOnlyWithAlterRoutineOnIt) {
  ASSERT_TRUE(master->run("CREATE PROCEDURE get_id_from_strtable_0(IN tab_name VARCHAR(32), IN in_value "
                          "VARCHAR(128), OUT out_id BIGINT UNSIGNED) BEGIN SET out_id = 0; END"))
      << master->last_error();
  use_master_user(config, {"SELECT, INSERT, UPDATE, CREATE ROUTINE, EXECUTE ON emaster.*"});
  queue("tamsry", R"({"LISCID":7,"HOSTNAME":"Host"})");

  const auto refused = preflight(config, env());
  EXPECT_EQ(refused.exit_status, 1) << refused.out;
  EXPECT_THAT(refused.out,
              HasSubstr("FAIL  master: ALTER ROUTINE on get_id_from_strtable_0 (differs from this release's: "
                        "start-up replaces it): not granted to 'erecorder'@'%'  (GRANT ALTER ROUTINE ON PROCEDURE "
                        "`emaster`.`get_id_from_strtable_0` TO 'erecorder'@'%')\n"));
  EXPECT_THAT(refused.out, HasSubstr("tamsry would not run: 1 check failed.\n"));
  EXPECT_THAT(run_once(), HasSubstr("alter routine command denied to user 'erecorder'@'%'"));
  EXPECT_EQ(master->select_value("select concat(liscid, ':', (select count(*) from hostnames)) from requests"), "7:0")
      << "the request went through the stub";

  server().exec("GRANT ALTER ROUTINE ON PROCEDURE emaster.get_id_from_strtable_0 TO erecorder");
  const auto passed = preflight(config, env());
  EXPECT_EQ(passed.exit_status, 0) << passed.out;
  queue("tamsry", R"({"LISCID":8,"HOSTNAME":"Host"})");
  run_once();
  EXPECT_EQ(master->select_value("select group_concat(str) from hostnames"), "host");
  server().exec("DROP USER erecorder");
}

TEST_F(TamsryDaemonTest, FailedRowsStayQueuedAndRaiseTheApiCheck) {
  // A short pause between passes lets the tenth failure, queued while the daemon runs, be noticed
  // soon.
  config["coldslaveinterval"] = "2";
  // Nine failures are the most that still give a warning; the tenth makes it critical.
  for (int i = 0; i < 9; ++i) queue("tamsry", "not json " + std::to_string(i));
  queue("tamsry", R"({"LISCID":1})");
  RunningDaemon daemon("tamsry", {}, EtcConfig::file(testing_support::config_text(config)), env());
  const std::string status_file = dir.file("status.yml");
  // The debug line comes just before the status file is written: wait for the file.
  auto level_soon = [&](const std::string& entry) {
    std::string level;
    // Polls up to 500 times, 10 ms apart, so about five seconds; on a timeout the level stays
    // empty and the comparison fails.
    for (int i = 0; i < 500 && level.empty(); ++i) {
      level = level_of(testing_support::read_file(status_file), entry);
      if (level.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return level;
  };
  ASSERT_TRUE(daemon.wait_for_err("Warning: 9 API Requests failed")) << daemon.err();
  EXPECT_EQ(level_soon("FingerPrint API - 9 Requests failed"), "WARNING");

  // Valid JSON that is not an object fails as well, which brings the count from 9 to 10.
  queue("tamsry", "[\"an array\"]");
  ASSERT_TRUE(daemon.wait_for_err("Critical: 10 API Requests failed")) << daemon.err();
  EXPECT_EQ(level_soon("FingerPrint API - 10 Requests failed"), "CRITICAL");
  EXPECT_EQ(
      level_of(testing_support::read_file(status_file), "Flood detection - Tamsry is not flood."),
      "OK");
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait().exit_status, 0);
  // The ten unusable rows are kept, while the good one queued among them was recorded and deleted.
  EXPECT_EQ(slave->select_value("select count(*) from tamsry"), "10");
  EXPECT_EQ(master->select_value("select liscid from requests"), "1");
}

TEST_F(TamsryDaemonTest, AQueueThatCannotBeUsedStopsStartUp) {
  ASSERT_TRUE(slave->run("DROP TABLE tamsry"));
  // No signal is sent: the daemon has to give up by itself, with exit status 1.
  const auto result = testing_support::run_daemon(
      "tamsry", {}, EtcConfig::file(testing_support::config_text(config)), env());
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_THAT(result.err,
              HasSubstr("Could not select from table tamsry on qz@127.0.0.1/eslave: Table "
                        "'eslave.tamsry' doesn't exist\n"));
  // The reason reaches the status file too, for whoever watches that and not the error output.
  EXPECT_EQ(level_of(testing_support::read_file(dir.file("status.yml")),
                     "Schema - Could not select from table tamsry on qz@127.0.0.1/eslave: Table "
                     "'eslave.tamsry' "
                     "doesn't exist"),
            "CRITICAL");
}

TEST(TamsryOutage, ServerCrashesMidDrainLoseNothingAndCountNoRequestAsFailed) {
  // A server of its own, because it gets killed and the shared one serves other tests. The setting
  // flushes the log at each commit, so a committed request survives the crash and a missing one is
  // the daemon's doing.
  TestServer own(TestServer::Options{.flush_log_at_trx_commit = 1});
  testing_support::make_tamsry_databases(own, "oslave", "omaster");
  constexpr int kRows = 3000;
  own.exec("INSERT INTO tamsry (json, created_at) SELECT concat('{\"LISCID\":', seq, '}'), "
           "'2026-01-01 10:00:00' FROM seq_1_to_" + std::to_string(kRows), "oslave");
  TempDir dir;
  dir.write("rpm", "#!/bin/sh\nexit 1\n", 0755);
  const frame::Config config = testing_support::tamsry_config(own, dir, "oslave", "omaster");
  RunningDaemon tamsry("tamsry", {}, EtcConfig::file(testing_support::config_text(config)),
                       {{"PATH", dir.path() + ":/usr/bin:/bin"}});
  ASSERT_TRUE(tamsry.wait_for_out("starting up")) << tamsry.err();

  // Progress is measured by the rows in `requests`, so that the three crashes fall inside the
  // drain.
  const int outages = testing_support::crash_during_work(
      own, "omaster", "select count(*) from requests", kRows, 3);
  EXPECT_EQ(outages, 3) << "the drain ran ahead of the crashes";
  // Recording a request and deleting it from the queue are separate steps, so an empty queue is
  // waited for even when `requests` is full.
  EXPECT_TRUE(testing_support::wait_for_value(own, "oslave", "select count(*) from tamsry", "0"))
      << tamsry.err();
  std::this_thread::sleep_for(std::chrono::seconds(3));  // one more cycle writes the status
  tamsry.signal(SIGTERM);
  const auto result = tamsry.wait();
  EXPECT_EQ(result.exit_status, 0);

  auto master = own.connect("omaster");
  EXPECT_EQ(master->select_value("select count(*) from requests"), std::to_string(kRows))
      << "requests lost";
  // Each licence is queued once, so the counters should add up to 3000. A crash after the commit
  // but before the daemon hears of it makes it send that request again, so three outages allow up
  // to 3003.
  const long long counted =
      std::stoll(master->select_value("select sum(request_counter) from requests").value_or("0"));
  EXPECT_LE(counted - kRows, outages) << "more than the request in flight counted twice";
  EXPECT_THAT(result.err, HasSubstr("connection lost"));
  const std::string status = testing_support::read_file(dir.file("status.yml"));
  // Requests interrupted by an outage are retried and must not linger as failures of the API.
  EXPECT_EQ(level_of(status, "FingerPrint API - Last API Requests succeed"), "OK") << status;
  EXPECT_EQ(level_of(status, "MySQL Connection - Connected!"), "OK") << status;
}

}  // namespace
