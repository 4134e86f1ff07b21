// Group mode (coldslavegroupcommit): quenlow and tamsry apply consecutive queue rows
// in shared master transactions and record each in the applied-rows ledger, so that
// neither a killed daemon nor a killed server loses a row or applies one twice.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <random>
#include <set>
#include <thread>

#include "frame/recovery/kept_tables.h"
#include "frame/recovery/kept_tables.h"
#include "frame/daemon.h"
#include "frame/stop.h"
#include "lib/db.h"
#include "quenlow/profile.h"
#include "quenlow/replay.h"
#include "tests/support/outage.h"
#include "tests/support/program_run.h"
#include "tests/support/quenlow_bed.h"
#include "tests/support/tamsry_bed.h"
#include "tools/delay_relay.h"

namespace {

using testing::HasSubstr;
using testing_support::EtcConfig;
using testing_support::occurrences;
using testing_support::RunningDaemon;
using testing_support::TempDir;
using testing_support::TestServer;

constexpr const char* kGroup = "64";

// ---------------------------------------------------------------------------
// The real programs in group mode.

std::string status_of(const TempDir& dir) { return testing_support::read_file(dir.file("status.yml")); }

// Starts a daemon, kills it with SIGKILL once the committed work that `progress_sql`
// counts on `database` passes a point somewhat past the next of `kills` evenly
// spaced steps below `total`, and starts it again, `kills` times; the daemon is left
// running. Returns how many kills came while work was still to go (fewer than
// `kills` only when the work ran ahead). `logs` collects each killed run's
// standard error.
// Starts the daemon and SIGKILLs and restarts it `kills` times while it carries
// `total` rows over, queued by `queue` a step ahead of the drain.
int kill_during_work(const TestServer& server, const std::string& database, const std::string& progress_sql,
                     long long total, int kills, const testing_support::QueueRows& queue,
                     const std::function<std::unique_ptr<RunningDaemon>()>& start,
                     std::unique_ptr<RunningDaemon>& daemon, std::string& logs) {
  daemon = start();
  const int killed = testing_support::interrupt_during_work(
      server, database, progress_sql, total, kills, true,
      [&] {
        daemon->signal(SIGKILL);
        const auto result = daemon->wait();
        EXPECT_EQ(result.exit_status, 128 + SIGKILL);
        logs += result.err;
        daemon = start();
      },
      [&] { return daemon->running(); }, queue);
  if (!daemon->running()) ADD_FAILURE() << "the daemon ended by itself:\n" << daemon->err();
  return killed;
}

frame::Config quenlow_group_config(const TestServer& server, const TempDir& dir, const std::string& slave_db,
                                   const std::string& master_db) {
  frame::Config config = testing_support::quenlow_config(server, dir, slave_db, master_db);
  config["coldslavegroupcommit"] = kGroup;
  config["debug"] = "1";  // rows found in the ledger are named
  return config;
}

// Each row takes about a millisecond on the master, so that the drain lasts long
// enough to be interrupted many times; v is the row's number, from + 1 to `to`.
void queue_slow_inserts(const TestServer& server, const std::string& slave_db, long long from, long long to) {
  server.exec("INSERT INTO coldslave (MYSQLQUERY) SELECT concat('insert into t values (', seq, "
              "' + sleep(0.001))') FROM seq_" + std::to_string(from + 1) + "_to_" + std::to_string(to),
              slave_db);
}
void queue_slow_inserts(const TestServer& server, const std::string& slave_db, int rows) {
  queue_slow_inserts(server, slave_db, 0, rows);
}

std::string ledger_count_sql(const std::string& queue) {
  return "select count(*) from velmoor_applied where queue = '" + queue + "'";
}

// After the kills: the daemon empties its queue `queue_table` on `slave_db`, then
// stops cleanly on SIGTERM; its log joins `logs`.
void drain_and_stop(const TestServer& server, const std::string& slave_db, const std::string& queue_table,
                    RunningDaemon& daemon, std::string& logs) {
  EXPECT_TRUE(testing_support::wait_for_value(server, slave_db, "select count(*) from " + queue_table, "0"))
      << daemon.err();
  daemon.signal(SIGTERM);
  const auto result = daemon.wait();
  EXPECT_EQ(result.exit_status, 0) << result.err;
  logs += result.err;
}

TEST(QuenlowGroupMode, KilledTwentyTimesMidDrainItLosesNoRowAndAppliesNoneTwice) {
  TestServer own(TestServer::Options{.flush_log_at_trx_commit = 1});
  testing_support::make_quenlow_databases(own, "kslave", "kmaster");
  constexpr int kRows = 5000;
  TempDir dir;
  const std::string conf = testing_support::config_text(quenlow_group_config(own, dir, "kslave", "kmaster"));
  std::unique_ptr<RunningDaemon> quenlow;
  std::string logs;
  const int kills = kill_during_work(
      own, "kmaster", "select count(*) from t", kRows, 20,
      [&](long long from, long long to) { queue_slow_inserts(own, "kslave", from, to); },
      [&] { return std::make_unique<RunningDaemon>("quenlow", std::vector<std::string>{}, EtcConfig::file(conf)); },
      quenlow, logs);
  EXPECT_EQ(kills, 20) << "the drain ran ahead of the kills";
  drain_and_stop(own, "kslave", "coldslave", *quenlow, logs);

  auto master = own.connect("kmaster");
  EXPECT_EQ(master->select_value("select count(distinct v) from t"), std::to_string(kRows)) << "rows lost";
  EXPECT_EQ(master->select_value("select count(*) from t"), std::to_string(kRows)) << "rows applied twice";
  // The queue is deleted once a batch is over, so a kill leaves committed rows
  // queued: the restarts had to find them in the ledger.
  EXPECT_GT(occurrences(logs, "was applied before (it is in the ledger): deleted, not applied again"), 0u);
  EXPECT_THAT(logs, testing::Not(HasSubstr("ERROR")));
  EXPECT_THAT(logs, testing::Not(HasSubstr("Rolled back a group"))) << "the statements were miscounted";
}

// The master 10 and 30 ms away behind a delaying relay, the queue near: each group
// is sent while those before it are still on their way, so a kill finds texts on
// their way, answered or not, and committed groups not yet deleted from the queue.
// At 30 ms, groups of a few quick rows put several on their way at once.
TEST(QuenlowGroupMode, AMasterFarAwayKilledMidDrainLosesNoRowAndAppliesNoneTwice) {
  struct Case {
    const char* what;
    std::chrono::milliseconds one_way;
    const char* group;
    int rows;
    int kills;
    std::size_t on_the_way;  // at least, at once, in some batch
  };
  const std::vector<Case> cases = {
      {"10 ms", std::chrono::milliseconds(5), kGroup, 4000, 12, 2},
      {"30 ms", std::chrono::milliseconds(15), "8", 1500, 8, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestServer own(TestServer::Options{.flush_log_at_trx_commit = 1});
    testing_support::make_quenlow_databases(own, "fslave", "fmaster");
    const DelayRelay relay(own.port(), c.one_way);
    TempDir dir;
    frame::Config config = quenlow_group_config(own, dir, "fslave", "fmaster");
    config["master_dbport"] = std::to_string(relay.port());
    config["coldslavegroupcommit"] = c.group;
    const std::string conf = testing_support::config_text(config);
    std::unique_ptr<RunningDaemon> quenlow;
    std::string logs;
    const int kills = kill_during_work(
        own, "fmaster", "select count(*) from t", c.rows, c.kills,
        [&](long long from, long long to) { queue_slow_inserts(own, "fslave", from, to); },
        [&] { return std::make_unique<RunningDaemon>("quenlow", std::vector<std::string>{}, EtcConfig::file(conf)); },
        quenlow, logs);
    EXPECT_EQ(kills, c.kills) << "the drain ran ahead of the kills";
    drain_and_stop(own, "fslave", "coldslave", *quenlow, logs);
    EXPECT_GE(relay.connections(), static_cast<unsigned long long>(c.kills + 1)) << "the master was not reached through the relay";

    auto master = own.connect("fmaster");
    EXPECT_EQ(master->select_value("select count(distinct v) from t"), std::to_string(c.rows)) << "rows lost";
    EXPECT_EQ(master->select_value("select count(*) from t"), std::to_string(c.rows)) << "rows applied twice";
    EXPECT_THAT(logs, testing::Not(HasSubstr("ERROR")));
    EXPECT_THAT(logs, testing::Not(HasSubstr("Rolled back a group"))) << "the statements were miscounted";
    std::size_t most = 0;
    const std::string line = "Groups on their way at once: ";
    for (std::size_t at = logs.find(line); at != std::string::npos; at = logs.find(line, at + 1)) {
      most = std::max<std::size_t>(most, std::strtoul(logs.c_str() + at + line.size(), nullptr, 10));
    }
    EXPECT_GE(most, c.on_the_way) << "groups on their way at once";
  }
}

// Three quenlow instances drain three queues into one master. Every text logs its
// number in t and adds 1 to the two rows of `hot`, in an order of its own,
// so that the instances' transactions deadlock and wait on each other all the time;
// one instance after another is killed with SIGKILL and started again.
TEST(QuenlowGroupMode, ThreeQueuesWithTextsThatDeadlockIntoOneMasterKilledLoseNothingRefuseNothing) {
  TestServer own(TestServer::Options{.flush_log_at_trx_commit = 1});
  const std::vector<std::string> queues = {"dslave1", "dslave2", "dslave3"};
  testing_support::make_quenlow_databases(own, queues[0], "dmaster");
  own.exec("CREATE TABLE hot (id INT PRIMARY KEY, n INT NOT NULL) ENGINE=InnoDB; "
           "INSERT INTO hot SELECT seq, 0 FROM seq_1_to_2", "dmaster");
  constexpr int kRowsPerQueue = 1500, kKills = 6;
  for (std::size_t q = 0; q < queues.size(); ++q) {
    if (q > 0) {
      own.fresh_database(queues[q]);
      own.exec("CREATE TABLE coldslave LIKE " + queues[0] + ".coldslave", queues[q]);
    }
    // Row `seq` of queue q logs q * 100000 + seq and adds 1 to both rows of hot,
    // in an order that alternates from row to row.
    own.exec("INSERT INTO coldslave (MYSQLQUERY) SELECT concat("
             "'insert into t values (', " + std::to_string(q * 100000) + " + seq, '); ', "
             "'update hot set n = n + 1 + 0 * sleep(0.005) where id = ', 1 + (seq + " + std::to_string(q) +
             ") % 2, '; ', 'update hot set n = n + 1 where id = ', 2 - (seq + " + std::to_string(q) +
             ") % 2) FROM seq_1_to_" + std::to_string(kRowsPerQueue),
             queues[q]);
  }
  std::vector<std::unique_ptr<TempDir>> dirs;
  std::vector<std::string> configs;
  for (const std::string& queue : queues) {
    dirs.push_back(std::make_unique<TempDir>());
    configs.push_back(testing_support::config_text(quenlow_group_config(own, *dirs.back(), queue, "dmaster")));
  }
  auto start = [&](std::size_t q) {
    return std::make_unique<RunningDaemon>("quenlow", std::vector<std::string>{}, EtcConfig::file(configs[q]));
  };
  std::vector<std::unique_ptr<RunningDaemon>> daemons;
  for (std::size_t q = 0; q < queues.size(); ++q) daemons.push_back(start(q));
  std::string logs;
  std::size_t next = 0;
  const long long total = kRowsPerQueue * static_cast<long long>(queues.size());
  const int kills = testing_support::interrupt_during_work(
      own, "dmaster", "select count(*) from t", total, kKills, true, [&] {
        daemons[next]->signal(SIGKILL);
        logs += daemons[next]->wait().err;
        daemons[next] = start(next);
        next = (next + 1) % queues.size();
      });
  EXPECT_EQ(kills, kKills) << "the drain ran ahead of the kills";
  for (const std::string& queue : queues) {
    EXPECT_TRUE(testing_support::wait_for_value(own, queue, "select count(*) from coldslave", "0"))
        << queue << " still holds rows";
  }
  for (auto& daemon : daemons) {
    daemon->signal(SIGTERM);
    const auto result = daemon->wait();
    EXPECT_EQ(result.exit_status, 0) << result.err;
    logs += result.err;
  }
  auto master = own.connect("dmaster");
  EXPECT_EQ(master->select_value("select count(distinct v) from t"), std::to_string(total)) << "rows lost";
  EXPECT_EQ(master->select_value("select count(*) from t"), std::to_string(total)) << "rows applied twice";
  EXPECT_EQ(master->select_value("select sum(n) from hot"), std::to_string(2 * total)) << "a text half applied";
  EXPECT_THAT(logs, testing::Not(HasSubstr("ERROR"))) << "a row was refused";
  const std::size_t conflicts = occurrences(logs, "Deadlock found") + occurrences(logs, "Lock wait timeout");
  EXPECT_GT(conflicts, 0u) << "the texts never met";
  std::cout << "three queues, " << total << " rows, " << kills << " kills, " << conflicts
            << " conflicts met, 0 lost, 0 doubled, 0 refused\n";
}

TEST(QuenlowGroupMode, ServerKilledMidGroupFiveTimesLosesNoRowAndAppliesNoneTwice) {
  TestServer own(TestServer::Options{.flush_log_at_trx_commit = 1});
  testing_support::make_quenlow_databases(own, "cslave", "cmaster");
  constexpr int kRows = 5000;
  queue_slow_inserts(own, "cslave", kRows);
  TempDir dir;
  RunningDaemon quenlow("quenlow", {},
                        EtcConfig::file(testing_support::config_text(quenlow_group_config(own, dir, "cslave", "cmaster"))));
  ASSERT_TRUE(quenlow.wait_for_out("starting up")) << quenlow.err();

  const int outages = testing_support::crash_during_work(own, "cmaster", "select count(*) from t", kRows, 5);
  EXPECT_EQ(outages, 5) << "the drain ran ahead of the crashes";
  EXPECT_TRUE(testing_support::wait_for_value(own, "cslave", "select count(*) from coldslave", "0")) << quenlow.err();
  quenlow.signal(SIGTERM);
  const auto result = quenlow.wait();
  EXPECT_EQ(result.exit_status, 0);

  auto master = own.connect("cmaster");
  EXPECT_EQ(master->select_value("select count(distinct v) from t"), std::to_string(kRows)) << "rows lost";
  EXPECT_EQ(master->select_value("select count(*) from t"), std::to_string(kRows)) << "rows applied twice";
  EXPECT_THAT(result.err, HasSubstr("connection lost"));
  EXPECT_THAT(result.err, testing::Not(HasSubstr("Sending query to master")));
  EXPECT_THAT(status_of(dir), HasSubstr("  - \"MySQL Connection - Connected!\""));
}

TEST(QuenlowGroupMode, AStopCommitsTheGroupInHandAndLeavesTheRestQueued) {
  const TestServer& server = TestServer::shared();
  testing_support::make_quenlow_databases(server, "sslave", "smaster");
  constexpr int kRows = 3000;
  queue_slow_inserts(server, "sslave", kRows);
  TempDir dir;
  RunningDaemon quenlow("quenlow", {},
                        EtcConfig::file(testing_support::config_text(quenlow_group_config(server, dir, "sslave", "smaster"))));
  ASSERT_TRUE(testing_support::wait_for_value(server, "smaster", "select count(*) > 0 from t", "1")) << quenlow.err();
  quenlow.signal(SIGTERM);
  const auto result = quenlow.wait(std::chrono::seconds(10));
  EXPECT_EQ(result.exit_status, 0) << result.err;

  // Every row is either applied and deleted, or still queued: never both.
  auto master = server.connect("smaster");
  const auto applied = master->select_value("select count(*) from t");
  const auto queued = server.connect("sslave")->select_value("select count(*) from coldslave");
  ASSERT_TRUE(applied && queued);
  EXPECT_GT(std::stoi(*queued), 0) << "the stop came too late to show anything";
  EXPECT_EQ(std::stoi(*applied) + std::stoi(*queued), kRows);
  EXPECT_EQ(master->select_value("select count(*) from smaster.t join sslave.coldslave c on c.MYSQLQUERY = "
                                 "concat('insert into t values (', t.v, ' + sleep(0.001))')"),
            "0");
  EXPECT_EQ(master->select_value(ledger_count_sql("sslave.coldslave")), *applied)
      << "the ledger holds each row applied, once";
}

// tamsry with an rpm stand-in that names no package, on `server`.
struct TamsryBed {
  TamsryBed(const TestServer& server, const std::string& slave_db, const std::string& master_db)
      : config(testing_support::tamsry_config(server, dir, slave_db, master_db)) {
    dir.write("rpm", "#!/bin/sh\nexit 1\n", 0755);
    config["coldslavegroupcommit"] = kGroup;
    config["debug"] = "1";
  }
  std::unique_ptr<RunningDaemon> start() const {
    return std::make_unique<RunningDaemon>("tamsry", std::vector<std::string>{},
                                           EtcConfig::file(testing_support::config_text(config)),
                                           std::map<std::string, std::string>{{"PATH", dir.path() + ":/usr/bin:/bin"}});
  }
  TempDir dir;
  frame::Config config;
};

// Requests for licences from + 1 to `to`.
void queue_requests(const TestServer& server, const std::string& slave_db, const std::string& table, long long from,
                    long long to) {
  server.exec("INSERT INTO " + table + " (json, created_at) SELECT concat('{\"LISCID\":', seq, '}'), "
              "'2026-01-01 10:00:00' FROM seq_" + std::to_string(from + 1) + "_to_" + std::to_string(to),
              slave_db);
}

TEST(TamsryGroupMode, KilledTwentyTimesMidDrainItLosesNoRequestAndCountsNoneTwice) {
  TestServer own(TestServer::Options{.flush_log_at_trx_commit = 1});
  testing_support::make_tamsry_databases(own, "tslave", "tmaster");
  constexpr int kRows = 5000;
  const TamsryBed bed(own, "tslave", "tmaster");
  std::unique_ptr<RunningDaemon> tamsry;
  std::string logs;
  const int kills = kill_during_work(
      own, "tmaster", "select count(*) from requests", kRows, 20,
      [&](long long from, long long to) { queue_requests(own, "tslave", "tamsry", from, to); },
      [&] { return bed.start(); }, tamsry, logs);
  EXPECT_EQ(kills, 20) << "the drain ran ahead of the kills";
  drain_and_stop(own, "tslave", "tamsry", *tamsry, logs);

  auto master = own.connect("tmaster");
  EXPECT_EQ(master->select_value("select count(*) from requests"), std::to_string(kRows)) << "requests lost";
  EXPECT_EQ(master->select_value("select sum(request_counter) from requests"), std::to_string(kRows))
      << "requests counted twice";
  EXPECT_GT(occurrences(logs, "was applied before (it is in the ledger): deleted, not applied again"), 0u);
  EXPECT_THAT(logs, testing::Not(HasSubstr("Rolled back a group"))) << "the CALL's results were miscounted";
}

// tamsry with its master 10 ms away behind a delaying relay, killed mid-drain.
TEST(TamsryGroupMode, AMasterTenMillisecondsAwayKilledMidDrainLosesNoRequestAndCountsNoneTwice) {
  TestServer own(TestServer::Options{.flush_log_at_trx_commit = 1});
  testing_support::make_tamsry_databases(own, "fslave", "fmaster");
  constexpr int kRows = 3000;
  const DelayRelay relay(own.port(), std::chrono::milliseconds(5));
  TamsryBed bed(own, "fslave", "fmaster");
  bed.config["master_dbport"] = std::to_string(relay.port());
  std::unique_ptr<RunningDaemon> tamsry;
  std::string logs;
  const int kills = kill_during_work(
      own, "fmaster", "select count(*) from requests", kRows, 10,
      [&](long long from, long long to) { queue_requests(own, "fslave", "tamsry", from, to); },
      [&] { return bed.start(); }, tamsry, logs);
  EXPECT_EQ(kills, 10) << "the drain ran ahead of the kills";
  drain_and_stop(own, "fslave", "tamsry", *tamsry, logs);
  EXPECT_GE(relay.connections(), 11u) << "the master was not reached through the relay";

  auto master = own.connect("fmaster");
  EXPECT_EQ(master->select_value("select count(*) from requests"), std::to_string(kRows)) << "requests lost";
  EXPECT_EQ(master->select_value("select sum(request_counter) from requests"), std::to_string(kRows))
      << "requests counted twice";
  EXPECT_THAT(logs, testing::Not(HasSubstr("Rolled back a group"))) << "the CALL's results were miscounted";
}

TEST(TamsryGroupMode, RequestsThatCannotBeRecordedStayQueuedWhileTheRestOfTheirGroupIsRecorded) {
  const TestServer& server = TestServer::shared();
  testing_support::make_tamsry_databases(server, "fslave", "fmaster");
  auto slave = server.connect("fslave");
  const std::string requests[] = {R"({"LISCID":1,"HOSTNAME":"a"})", "not json",
                                  R"({"LISCID":2,"HOSTNAME":")" + std::string(300, 'h') + R"("})",
                                  R"({"LISCID":3,"HOSTNAME":"b"})"};
  for (const std::string& json : requests) {
    ASSERT_TRUE(slave->run("insert into tamsry (json, created_at) values (" + slave->quote(json) +
                           ", '2026-01-01 10:00:00')"));
  }
  const TamsryBed bed(server, "fslave", "fmaster");
  auto tamsry = bed.start();
  ASSERT_TRUE(tamsry->wait_for_err("Warning: 2 API Requests failed")) << tamsry->err();
  tamsry->signal(SIGTERM);
  const auto result = tamsry->wait();
  EXPECT_EQ(result.exit_status, 0) << result.err;
  auto master = server.connect("fmaster");
  EXPECT_EQ(master->select_value("select group_concat(liscid order by liscid) from requests"), "1,3");
  EXPECT_EQ(master->select_value("select group_concat(str order by str) from hostnames"), "a,b");
  EXPECT_EQ(slave->select_value("select group_concat(json like 'not json%' order by id) from tamsry"), "1,0");
  EXPECT_EQ(master->select_value(ledger_count_sql("fslave.tamsry")), "2")
      << "the ledger holds the requests recorded, not those left queued";
}

// A tamsry bed whose program is named for `region` (qztamsry_<region>), so that it
// drains the queue tamsry_<region>.
struct RegionalTamsry {
  RegionalTamsry(const TestServer& server, const std::string& region)
      : bed(server, "rslave", "rmaster") {
    const std::string real = std::filesystem::absolute(testing_support::program_path("tamsry"));
    const std::string name = "qztamsry_" + region;
    EXPECT_EQ(symlink(real.c_str(), build.file(name).c_str()), 0);
    std::filesystem::create_directories(build.file("tamsry"));
    build.write("tamsry/tamsry", "#!/bin/sh\nexec " + build.file(name) + " \"$@\"\n", 0755);
    // Procedures made once, by the first start, and left alone by later ones.
    bed.dir.write("rpm", "#!/bin/sh\necho 31-2\n", 0755);
  }
  // The program runner finds the program in the build tree QZ_BUILD_DIR names.
  std::unique_ptr<RunningDaemon> start() const {
    const std::string saved = testing_support::build_dir();
    setenv("QZ_BUILD_DIR", build.path().c_str(), 1);
    auto daemon = bed.start();
    setenv("QZ_BUILD_DIR", saved.c_str(), 1);
    return daemon;
  }
  TamsryBed bed;
  TempDir build;
};

TEST(TamsryGroupMode, TwoRegionsWithTheSameIdsAndRequestsKilledAndRestartedEachLoseNothing) {
  TestServer own(TestServer::Options{.flush_log_at_trx_commit = 1});
  testing_support::make_tamsry_databases(own, "rslave", "rmaster", "tamsry_eu");
  own.exec("CREATE TABLE tamsry_us LIKE tamsry_eu", "rslave");
  // Both queues hold the same bytes under the same ids: only the ledger's queue
  // name tells their entries apart.
  constexpr int kRows = 1500;
  const RegionalTamsry eu(own, "eu"), us(own, "us");
  std::unique_ptr<RunningDaemon> eu_daemon = eu.start();
  ASSERT_TRUE(eu_daemon->wait_for_out("starting up")) << eu_daemon->err();  // the procedures are made
  std::unique_ptr<RunningDaemon> us_daemon = us.start();
  ASSERT_TRUE(us_daemon->wait_for_out("starting up")) << us_daemon->err();

  auto probe = own.connect("rmaster");
  constexpr int kKills = 4;
  // The progress counts both regions' requests: each step queues its half in each.
  const int kills = testing_support::interrupt_during_work(
      own, "rmaster", "select ifnull(sum(request_counter), 0) from requests", 2LL * kRows, kKills, false,
      [&] {
        for (auto* daemon : {&eu_daemon, &us_daemon}) {
          (*daemon)->signal(SIGKILL);
          (*daemon)->wait();
        }
        eu_daemon = eu.start();
        us_daemon = us.start();
      },
      {},
      [&](long long from, long long to) {
        for (const char* table : {"tamsry_eu", "tamsry_us"}) queue_requests(own, "rslave", table, from / 2, to / 2);
      });
  EXPECT_EQ(kills, kKills) << "the drain ran ahead of the kills";
  for (const char* table : {"tamsry_eu", "tamsry_us"}) {
    EXPECT_TRUE(testing_support::wait_for_value(own, "rslave", std::string("select count(*) from ") + table, "0"))
        << table << "\n" << eu_daemon->err() << us_daemon->err();
  }
  for (auto* daemon : {&eu_daemon, &us_daemon}) {
    (*daemon)->signal(SIGTERM);
    EXPECT_EQ((*daemon)->wait().exit_status, 0);
  }
  // Every licence was asked about once in each region.
  EXPECT_EQ(probe->select_value("select count(distinct liscid) from requests"), std::to_string(kRows));
  EXPECT_EQ(probe->select_value("select count(*) from (select liscid from requests group by liscid "
                                "having sum(request_counter) <> 2) wrong"),
            "0");
}

// ---------------------------------------------------------------------------
// Start-up in group mode with a user that may not use a table group mode keeps:
// the master's user and the ledger, the queue's user and the mark beside the queue.

// What the user 'gm' may do on one side: `grant` on the side's database; or, when
// the side's kept table is made beforehand, every row privilege on each of the
// side's own tables and `grant` on the kept table.
struct SideGrant {
  bool table_exists;
  const char* grant;
};

// One side's database, its own tables, its kept table and how that is made.
struct GrantedSide {
  const char* database;
  std::vector<const char*> own_tables;
  const char* kept_table;
  std::string definition;
};

// Grants 'gm' on `side` what `granted` says, making the kept table first when asked.
void grant_side(const TestServer& server, const GrantedSide& side, const SideGrant& granted) {
  const std::string database = side.database;
  if (!granted.table_exists) {
    server.exec(std::string("GRANT ") + granted.grant + " ON " + database + ".* TO 'gm'@'%'");
    return;
  }
  server.exec(side.definition, database);
  for (const char* table : side.own_tables) {
    server.exec("GRANT SELECT, INSERT, UPDATE, DELETE ON " + database + "." + table + " TO 'gm'@'%'");
  }
  server.exec(std::string("GRANT ") + granted.grant + " ON " + database + "." + side.kept_table + " TO 'gm'@'%'");
}

TEST(GroupModeStartUp, AUserThatCannotUseAKeptTableStopsStartUpNamingWhatItNeeds) {
  const TestServer& server = TestServer::shared();
  const GrantedSide master{"pmaster", {"license_ipdata", "license_qzconf", "t"}, "velmoor_applied",
                           frame::recovery::ledger_table().definition()};
  const GrantedSide queue{"pslave", {"coldslave"}, "velmoor_queue_state", frame::recovery::queue_mark_table().definition()};
  const SideGrant every_row{false, "SELECT, INSERT, UPDATE, DELETE"};
  const SideGrant and_create{false, "SELECT, INSERT, UPDATE, DELETE, CREATE"};
  const struct {
    const char* what;
    SideGrant on_master, on_queue;
    bool process;
    const char* message;
    const char* needs;
  } cases[] = {
      // The master's user may not use the ledger.
      {"no CREATE privilege, the table missing", every_row, every_row, false,
       "Cannot create the ledger table velmoor_applied on master: CREATE command denied to user 'gm'@'",
       "(the master user needs the CREATE privilege"},
      {"only SELECT on the table", {true, "SELECT"}, every_row, false,
       "Cannot write the ledger table velmoor_applied on master: INSERT command denied to user 'gm'@'",
       "(the master user needs the INSERT and DELETE privileges on it)"},
      {"SELECT and INSERT on the table", {true, "SELECT, INSERT"}, every_row, false,
       "Cannot write the ledger table velmoor_applied on master: DELETE command denied to user 'gm'@'",
       "(the master user needs the INSERT and DELETE privileges on it)"},
      // The queue's user, with every privilege on the master, lacks one the marks
      // beside the queue need.
      {"no CREATE on the queue's database", and_create, every_row, true,
       "Cannot create the table velmoor_queue_state on slave: CREATE command denied to user 'gm'@'",
       "GRANT CREATE ON `pslave`.`velmoor_queue_state` TO 'gm'@'%'"},
      {"the mark table there, only SELECT on it", and_create, {true, "SELECT"}, true,
       "Cannot write the table velmoor_queue_state on slave: INSERT command denied to user 'gm'@'",
       "GRANT SELECT, INSERT, UPDATE ON `pslave`.`velmoor_queue_state` TO 'gm'@'%'"},
      {"no PROCESS", and_create, and_create, false,
       "Cannot read the identity of the queue table pslave.coldslave on slave: Access denied",
       "GRANT PROCESS ON *.* TO 'gm'@'%'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::make_quenlow_databases(server, "pslave", "pmaster");
    server.exec("DROP USER IF EXISTS 'gm'@'%'; CREATE USER 'gm'@'%' IDENTIFIED BY 'gmpass'");
    grant_side(server, master, c.on_master);
    grant_side(server, queue, c.on_queue);
    if (c.process) server.exec("GRANT PROCESS ON *.* TO 'gm'@'%'");
    TempDir dir;
    frame::Config config = testing_support::quenlow_config(server, dir, "pslave", "pmaster");
    config["coldslavegroupcommit"] = kGroup;
    for (const char* connection : {"slave", "master"}) {
      config[std::string(connection) + "_dbuser"] = "gm";
      config[std::string(connection) + "_dbpass"] = "gmpass";
    }
    const auto result =
        testing_support::run_daemon("quenlow", {}, EtcConfig::file(testing_support::config_text(config)));
    EXPECT_EQ(result.exit_status, 1) << result.err;
    EXPECT_THAT(result.err, HasSubstr(c.message));
    EXPECT_THAT(result.err, HasSubstr(c.needs));
    EXPECT_THAT(status_of(dir), HasSubstr(std::string("CRITICAL:\n  - \"Schema - ") + c.message));
  }
  server.exec("DROP USER IF EXISTS 'gm'@'%'");
}

}  // namespace
