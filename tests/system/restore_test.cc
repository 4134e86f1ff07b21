// quenlow in group mode through the operator's own data work: a queue emptied and
// refilled, a queue's server restored from a dump, a master restored from a backup.
// Every queued row is applied exactly once, or, where the daemon cannot know, it
// holds the queue, names what it found ("Went back" CRITICAL) and applies nothing
// until the operator answers with `quenlow --went-back=...`. The work an operator
// does every day (a drain, a server restart, a standby taking over, an upgrade with
// rows in flight) raises no such alarm.
//
// The master's table t has no unique key, so that a row applied twice shows; each
// queued text inserts its own number into it. Each test prints one line: queued,
// lost, applied twice, held, what the daemon said.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/dumps.h"
#include "tests/support/outage.h"
#include "tests/support/program_run.h"
#include "tests/support/quenlow_bed.h"

namespace {

using testing::HasSubstr;
using testing_support::EtcConfig;
using testing_support::occurrences;
using testing_support::ProgramResult;
using testing_support::RunningDaemon;
using testing_support::TempDir;
using testing_support::TestServer;
using testing_support::wait_for_value;

// How long a hold may take to show: one cycle is 2 seconds; the machine is shared.
constexpr std::chrono::seconds kOneCycle(20);

// How many times each value of t is expected on the master.
using Expected = std::map<long long, long long>;

void expect_once(Expected& expected, long long from, long long to) {
  for (long long v = from; v <= to; ++v) ++expected[v];
}

struct Tally {
  long long lost = 0, doubled = 0;
};

// An item of the status file: its level ("" when absent) and its message.
struct StatusItem {
  std::string level, text;
};

// The item `check` of the status file `path`: entries are listed as
// `  - "<check> - <message>"` under their level.
StatusItem status_item(const std::string& path, const std::string& check) {
  std::istringstream lines(testing_support::read_file(path));
  std::string line, level;
  const std::string entry = "  - \"" + check + " - ";
  while (std::getline(lines, line)) {
    if (!line.empty() && line[0] != ' ' && line.back() == ':') level = line.substr(0, line.size() - 1);
    if (line.rfind(entry, 0) == 0) {
      std::string text = line.substr(entry.size());
      if (!text.empty() && text.back() == '"') text.pop_back();
      return {level, text};
    }
  }
  return {};
}

// The log lines that bear on the queue's history, and how many rows were found in
// the ledger, for the summary.
std::string what_was_said(const std::string& log) {
  std::string line, said;
  for (const char* part : {"went back", "Went back", "re-created", "connection lost", "ledger table"}) {
    std::istringstream again(log);
    while (std::getline(again, line)) {
      if (line.find(part) != std::string::npos && said.find(line.substr(0, 60)) == std::string::npos) {
        said += "[" + line.substr(0, 160) + "] ";
      }
    }
  }
  const std::size_t found = occurrences(log, "was applied before (it is in the ledger)");
  if (found > 0) said += "[debug: " + std::to_string(found) + " rows found in the ledger, deleted unapplied] ";
  return said.empty() ? "nothing above debug" : said;
}

// quenlow in group mode (groups of 256) on two databases of `server`, made afresh.
struct Bed {
  Bed(const TestServer& on, std::string slave, std::string master)
      : server(on), slave_db(std::move(slave)), master_db(std::move(master)) {
    testing_support::make_quenlow_databases(server, slave_db, master_db);
    config = testing_support::quenlow_config(server, dir, slave_db, master_db);
    config["coldslavegroupcommit"] = "256";
    config["debug"] = "1";  // rows found in the ledger are named
  }

  std::string conf() const { return testing_support::config_text(config); }
  std::unique_ptr<RunningDaemon> start() const {
    return std::make_unique<RunningDaemon>("quenlow", std::vector<std::string>{}, EtcConfig::file(conf()));
  }
  // The operator's answer, from a second run of the program with the same configuration.
  ProgramResult answer(const std::string& what) const {
    return testing_support::run_daemon("quenlow", {"--went-back=" + what}, EtcConfig::file(conf()));
  }

  // Queues the texts that insert `from` .. `to` into t, each taking `sleep` seconds.
  // Returns the id of the first: one statement's ids follow each other.
  long long queue(long long from, long long to, const std::string& sleep = "") const {
    const std::string value = sleep.empty() ? "seq" : "concat(seq, ' + sleep(" + sleep + ")')";
    auto slave = server.connect(slave_db);
    EXPECT_TRUE(slave->run("INSERT INTO coldslave (MYSQLQUERY) SELECT concat('insert into t values (', " + value +
                           ", ')') FROM seq_" + std::to_string(from) + "_to_" + std::to_string(to)))
        << slave->last_error();
    return std::stoll(slave->select_value("select LAST_INSERT_ID()").value_or("0"));
  }

  long long number(const std::string& database, const std::string& sql) const {
    return std::stoll(server.connect(database)->select_value(sql).value_or("-1"));
  }
  long long queued() const { return number(slave_db, "select count(*) from coldslave"); }
  long long applied() const { return number(master_db, "select count(*) from t"); }
  std::string ledger_count_sql() const {
    return "select count(*) from velmoor_applied where queue = '" + slave_db + ".coldslave'";
  }
  bool drained(std::chrono::seconds timeout = std::chrono::seconds(60)) const {
    return wait_for_value(server, slave_db, "select count(*) from coldslave", "0", timeout);
  }

  // The rows of t against what was expected.
  Tally tally(const Expected& expected) const {
    Expected found;
    const auto rows = server.connect(master_db)->select("select v, count(*) from t group by v");
    EXPECT_TRUE(rows);
    if (rows) {
      for (const DB::Row& row : *rows) found[std::stoll(row.at(0).value_or("0"))] = std::stoll(row.at(1).value_or("0"));
    }
    Tally tally;
    for (const auto& [v, times] : expected) {
      const long long got = found.count(v) ? found.at(v) : 0;
      if (got < times) tally.lost += times - got;
    }
    for (const auto& [v, got] : found) {
      const long long want = expected.count(v) ? expected.at(v) : 0;
      if (got > want) tally.doubled += got - want;
    }
    return tally;
  }

  StatusItem went_back() const { return status_item(dir.file("status.yml"), "Went back"); }
  // Waits until the status file shows the hold; false when `timeout` passed first.
  bool wait_for_hold(std::chrono::seconds timeout = kOneCycle) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (went_back().level == "CRITICAL") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  }

  // A dump of `database` as the server's own tool makes it, in one transaction.
  std::string dump(const std::string& database, const std::string& name) const {
    const std::string file = dir.file(name + ".sql");
    std::string error;
    EXPECT_TRUE(testing_support::dump(server, "--single-transaction " + database, file, error)) << error;
    return file;
  }
  // `database` restored from `file` through the server's own client.
  void restore(const std::string& database, const std::string& file) const {
    std::string error;
    EXPECT_TRUE(testing_support::restore(server, database, file, error)) << error;
  }

  const TestServer& server;
  const std::string slave_db, master_db;
  TempDir dir;
  frame::Config config;
};

std::string stop(RunningDaemon& daemon) {
  daemon.signal(SIGTERM);
  const ProgramResult result = daemon.wait();
  EXPECT_EQ(result.exit_status, 0) << result.err;
  return result.err;
}

// Runs the daemon once on an empty queue, so that the tables it keeps beside the
// queue exist before the operator's first dump.
void first_start(const Bed& bed) {
  auto daemon = bed.start();
  EXPECT_TRUE(daemon->wait_for_out("starting up")) << daemon->err();
  std::this_thread::sleep_for(std::chrono::seconds(3));  // a cycle on the empty queue
  stop(*daemon);
}

// The sessions whose statement is a DELETE from the queue, waiting.
std::string waiting_deletes_sql(const Bed& bed) {
  return "select count(*) from information_schema.PROCESSLIST where DB = '" + bed.slave_db +
         "' and INFO like 'delete from%'";
}

void kill_waiting_deletes(const Bed& bed) {
  auto admin = bed.server.connect();
  const auto ids = admin->select("select ID from information_schema.PROCESSLIST where DB = '" + bed.slave_db +
                                 "' and INFO like 'delete from%'");
  ASSERT_TRUE(ids);
  for (const DB::Row& id : *ids) admin->run("KILL " + id.at(0).value_or("0"));
}

// A session that holds the rows queued now, and only them (no gap: the daemon's
// start-up writes a test row into the queue), until it rolls back.
std::unique_ptr<DB::Connection> lock_queued_rows(const Bed& bed) {
  auto locker = bed.server.connect(bed.slave_db);
  EXPECT_TRUE(locker->run("SET SESSION TRANSACTION ISOLATION LEVEL READ COMMITTED"));
  EXPECT_TRUE(locker->run("START TRANSACTION"));
  EXPECT_TRUE(locker->select("select QUERYID from coldslave for update"));
  return locker;
}

// Leaves the `rows` rows queued applied on the master (and in the ledger) and still
// queued, as a daemon killed between its group's commit and its queue delete does:
// another session holds the queued rows, so that the daemon's delete waits on them;
// the daemon is killed, and its waiting delete with it. Returns the daemon's log.
std::string kill_with_rows_in_flight(const Bed& bed, long long rows) {
  auto locker = lock_queued_rows(bed);
  auto daemon = bed.start();
  const std::string n = std::to_string(rows);
  EXPECT_TRUE(wait_for_value(bed.server, bed.master_db, "select count(*) from t", n)) << daemon->err();
  EXPECT_TRUE(wait_for_value(bed.server, bed.master_db, bed.ledger_count_sql(), n));
  EXPECT_TRUE(wait_for_value(bed.server, bed.slave_db, waiting_deletes_sql(bed), "1")) << daemon->err();
  daemon->signal(SIGKILL);
  const ProgramResult killed = daemon->wait();
  kill_waiting_deletes(bed);  // a dead client's statement would still commit
  EXPECT_TRUE(locker->run("ROLLBACK"));
  EXPECT_EQ(bed.queued(), rows) << "the rows in flight left the queue";
  return killed.err;
}

void summary(const std::string& what, long long queued, const Tally& tally, bool held, const std::string& said) {
  std::cout << "SUMMARY " << what << ": queued " << queued << ", lost " << tally.lost << ", applied twice "
            << tally.doubled << ", held " << (held ? "yes" : "no") << ", said: " << said << "\n";
}

// Nothing of the held queue is applied or deleted for a few cycles.
void expect_nothing_moves(const Bed& bed, long long applied, long long queued) {
  std::this_thread::sleep_for(std::chrono::seconds(5));
  EXPECT_EQ(bed.applied(), applied) << "rows applied while held";
  EXPECT_EQ(bed.queued(), queued) << "rows deleted while held";
}

// ---------------------------------------------------------------------------
// The queue emptied and refilled by the operator.

TEST(QueueEmptiedByTheOperator, NewRowsWithTheTextsOfRowsInFlightHoldUntilAnsweredThenAreAppliedOnce) {
  const TestServer& server = TestServer::shared();
  const struct {
    const char* what;
    const char* empty;
  } cases[] = {
      {"TRUNCATE", "TRUNCATE TABLE coldslave"},
      {"DROP and CREATE",
       "DROP TABLE coldslave; CREATE TABLE coldslave (QUERYID int unsigned NOT NULL AUTO_INCREMENT PRIMARY KEY, "
       "MYSQLQUERY longblob)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Bed bed(server, "eslave", "emaster");
    Expected expected;
    bed.queue(1, 200);
    expect_once(expected, 1, 200);
    std::string log = kill_with_rows_in_flight(bed, 200);

    server.exec(c.empty, bed.slave_db);
    bed.queue(1, 600);  // ids 1 to 600 again, the same texts as rows 1 to 200 before
    expect_once(expected, 1, 600);
    auto daemon = bed.start();
    const bool held = bed.wait_for_hold();
    EXPECT_TRUE(held) << daemon->err();
    const StatusItem item = bed.went_back();
    if (held) {
      EXPECT_THAT(item.text, HasSubstr("200 queued rows, ids 1 to 200")) << "the count and the ids";
      expect_nothing_moves(bed, 200, 600);
      const ProgramResult answered = bed.answer("new");
      EXPECT_EQ(answered.exit_status, 0) << answered.out << answered.err;
    }
    EXPECT_TRUE(bed.drained()) << daemon->err();
    log += stop(*daemon);
    const Tally tally = bed.tally(expected);
    EXPECT_EQ(tally.lost, 0);
    EXPECT_EQ(tally.doubled, 0);
    EXPECT_EQ(bed.applied(), 800);
    summary(std::string("queue emptied by ") + c.what + ", 600 new rows with the texts of 200 in flight", 600,
            tally, held, item.level.empty() ? what_was_said(log) : item.level + ": " + item.text);
  }
}

TEST(QueueEmptiedByTheOperator, ADeletePendingOverAReconnectionNeverDeletesTheNewRowsUnapplied) {
  const TestServer& server = TestServer::shared();
  Bed bed(server, "pslave", "pmaster");
  // A queue user of its own, so that its account can be locked alone.
  server.exec("DROP USER IF EXISTS 'rq'@'%'; CREATE USER 'rq'@'%' IDENTIFIED BY 'rqpass'; "
              "GRANT ALL ON pslave.* TO 'rq'@'%'; GRANT PROCESS ON *.* TO 'rq'@'%'");
  bed.config["slave_dbuser"] = "rq";
  bed.config["slave_dbpass"] = "rqpass";
  Expected expected;
  bed.queue(1, 200);
  expect_once(expected, 1, 200);

  auto locker = lock_queued_rows(bed);
  auto daemon = bed.start();
  EXPECT_TRUE(wait_for_value(server, bed.master_db, "select count(*) from t", "200")) << daemon->err();
  EXPECT_TRUE(wait_for_value(server, bed.slave_db, waiting_deletes_sql(bed), "1")) << daemon->err();
  // The daemon's queue session goes and it cannot come back for a moment.
  server.exec("ALTER USER 'rq'@'%' ACCOUNT LOCK");
  {
    auto admin = server.connect();
    const auto ids = admin->select("select ID from information_schema.PROCESSLIST where USER = 'rq'");
    ASSERT_TRUE(ids);
    for (const DB::Row& id : *ids) admin->run("KILL " + id.at(0).value_or("0"));
  }
  EXPECT_TRUE(locker->run("ROLLBACK"));
  server.exec("TRUNCATE TABLE coldslave", bed.slave_db);
  // Rows of other texts, ids 1 to 600 again.
  server.exec("INSERT INTO coldslave (MYSQLQUERY) SELECT concat('insert into t values (', 1000 + seq, ')') "
              "FROM seq_1_to_600",
              bed.slave_db);
  expect_once(expected, 1001, 1600);
  std::this_thread::sleep_for(std::chrono::seconds(3));  // a reconnection refused
  server.exec("ALTER USER 'rq'@'%' ACCOUNT UNLOCK");

  EXPECT_TRUE(bed.drained()) << daemon->err();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const StatusItem item = bed.went_back();
  const std::string log = stop(*daemon);
  const Tally tally = bed.tally(expected);
  EXPECT_EQ(tally.lost, 0) << "new rows deleted unapplied";
  EXPECT_EQ(tally.doubled, 0);
  EXPECT_NE(item.level, "CRITICAL") << item.text;
  summary("delete pending over a reconnection, queue TRUNCATEd and refilled with 600 other texts", 600, tally,
          item.level == "CRITICAL", item.level.empty() ? what_was_said(log) : item.level + ": " + item.text);
  server.exec("DROP USER IF EXISTS 'rq'@'%'");
}

// ---------------------------------------------------------------------------
// The queue's server restored from a dump of the queue's database.

TEST(QueueServerRestored, RowsThatComeBackAreNotAppliedAgain) {
  const TestServer& server = TestServer::shared();
  const struct {
    const char* what;
    long long rows;
    long long dump_at;  // rows applied when the dump is taken
  } cases[] = {
      {"dump before the drain", 1000, 0},
      {"dump mid-drain", 2000, 600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Bed bed(server, "rslave", "rmaster");
    first_start(bed);
    bed.queue(1, c.rows, "0.003");
    Expected expected;
    expect_once(expected, 1, c.rows);
    std::string dump;
    auto daemon = c.dump_at == 0 ? nullptr : bed.start();
    if (daemon) {
      EXPECT_TRUE(wait_for_value(server, bed.master_db,
                                 "select count(*) >= " + std::to_string(c.dump_at) + " from t", "1"))
          << daemon->err();
    }
    dump = bed.dump(bed.slave_db, "queue");
    if (!daemon) daemon = bed.start();
    EXPECT_TRUE(bed.drained()) << daemon->err();
    std::string log = stop(*daemon);

    // The daemon is stopped while the queue's database is restored.
    bed.restore(bed.slave_db, dump);
    const long long back = bed.queued();
    daemon = bed.start();
    bool held = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end && !held && bed.queued() > 0) {
      held = bed.went_back().level == "CRITICAL";
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const StatusItem item = bed.went_back();
    std::string said = item.level.empty() ? "" : item.level + ": " + item.text;
    if (held) {
      const ProgramResult answered = bed.answer("restored");
      EXPECT_EQ(answered.exit_status, 0) << answered.out << answered.err;
      said += " (answered --went-back=restored)";
    }
    EXPECT_TRUE(bed.drained()) << daemon->err();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    log += stop(*daemon);
    const Tally tally = bed.tally(expected);
    EXPECT_EQ(tally.lost, 0);
    EXPECT_EQ(tally.doubled, 0) << back << " rows came back";
    if (!held) {
      EXPECT_THAT(log, HasSubstr("The queue's server went back"));
      EXPECT_EQ(bed.went_back().level, "WARNING");
    }
    summary(std::string("queue's server restored from a ") + c.what + " (" + std::to_string(back) +
                " rows came back)",
            c.rows, tally, held, said.empty() ? what_was_said(log) : said);
  }
}

// ---------------------------------------------------------------------------
// The master restored from a consistent backup.

TEST(MasterRestored, TheDaemonHoldsNamingTheRowsTheMasterLacksAndResumesWhenAnswered) {
  const TestServer& server = TestServer::shared();
  for (const bool running : {false, true}) {
    SCOPED_TRACE(running ? "daemon running during the restore" : "daemon stopped during the restore");
    const Bed bed(server, "mslave", "mmaster");
    // Groups of 256 rows of 10 ms each: the backup comes after the third, with 768
    // rows applied, before the fourth commits.
    bed.queue(1, 1000, "0.01");
    auto daemon = bed.start();
    EXPECT_TRUE(wait_for_value(server, bed.master_db, "select count(*) >= 700 from t", "1")) << daemon->err();
    const std::string backup = bed.dump(bed.master_db, "master");
    // Rows 1001 on get ids of their own: the daemon's start-up test row took one.
    const long long second = bed.queue(1001, 2000);
    auto id_of = [&](long long v) { return v <= 1000 ? v : second + v - 1001; };
    EXPECT_TRUE(bed.drained()) << daemon->err();
    std::this_thread::sleep_for(std::chrono::seconds(3));  // the ledger's and marks' last writes
    std::string log;
    if (!running) log += stop(*daemon);
    bed.restore(bed.master_db, backup);
    // What the backup holds: every row up to its last one, once.
    const long long kept = bed.applied();
    EXPECT_EQ(bed.number(bed.master_db, "select count(distinct v) from t"), kept);
    EXPECT_EQ(bed.number(bed.master_db, "select max(v) from t"), kept) << "the backup is not a prefix";
    const long long lacking = 2000 - kept;
    bed.queue(2001, 2300);
    if (!running) daemon = bed.start();

    const bool held = bed.wait_for_hold();
    EXPECT_TRUE(held) << daemon->err();
    const StatusItem item = bed.went_back();
    const std::string range = std::to_string(id_of(kept + 1)) + " to " + std::to_string(id_of(2000));
    if (held) {
      EXPECT_THAT(item.text, HasSubstr(std::to_string(lacking) + " rows, ids " + range)) << "the count and the ids";
      expect_nothing_moves(bed, kept, 300);
      const ProgramResult answered = bed.answer("resume");
      EXPECT_EQ(answered.exit_status, 0) << answered.out << answered.err;
    }
    EXPECT_TRUE(bed.drained()) << daemon->err();
    log += stop(*daemon);
    Expected expected;
    expect_once(expected, 1, kept);
    expect_once(expected, 2001, 2300);
    const Tally tally = bed.tally(expected);
    EXPECT_EQ(tally.lost, 0) << "rows still queued were lost";
    EXPECT_EQ(tally.doubled, 0);
    summary(std::string("master restored from a backup with ") + std::to_string(kept) + " applied, daemon " +
                (running ? "running" : "stopped") + "; the backup lacks " + std::to_string(lacking) +
                " rows, ids " + range + "; lost besides",
            2300, tally, held, item.level.empty() ? what_was_said(log) : item.level + ": " + item.text);
  }
}

// ---------------------------------------------------------------------------
// Everyday work that must raise no alarm.

// No "Went back" CRITICAL was ever shown, and the log has no such line.
void expect_no_alarm(const Bed& bed, const std::string& log) {
  EXPECT_NE(bed.went_back().level, "CRITICAL") << bed.went_back().text;
  EXPECT_THAT(log, testing::Not(HasSubstr("went back"))) << log;
}

TEST(NoFalseAlarm, ANormalDrain) {
  const Bed bed(TestServer::shared(), "nslave", "nmaster");
  bed.queue(1, 1000);
  auto daemon = bed.start();
  EXPECT_TRUE(bed.drained()) << daemon->err();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const std::string log = stop(*daemon);
  Expected expected;
  expect_once(expected, 1, 1000);
  const Tally tally = bed.tally(expected);
  EXPECT_EQ(tally.lost, 0);
  EXPECT_EQ(tally.doubled, 0);
  expect_no_alarm(bed, log);
  EXPECT_THAT(bed.went_back().level, testing::AnyOf("", "OK")) << bed.went_back().text;
  summary("a normal drain", 1000, tally, bed.went_back().level == "CRITICAL", what_was_said(log));
}

TEST(NoFalseAlarm, AQueueEmptiedByTheDaemonThenTheServerRestarted) {
  TestServer own;
  const Bed bed(own, "zslave", "zmaster");
  bed.queue(1, 500);
  auto daemon = bed.start();
  EXPECT_TRUE(bed.drained()) << daemon->err();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  own.stop();
  own.start();
  const long long next_id = bed.number(bed.slave_db, "select AUTO_INCREMENT from information_schema.TABLES "
                                                     "where TABLE_SCHEMA = 'zslave' and TABLE_NAME = 'coldslave'");
  bed.queue(501, 1000);
  EXPECT_TRUE(bed.drained()) << daemon->err();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const std::string log = stop(*daemon);
  Expected expected;
  expect_once(expected, 1, 1000);
  const Tally tally = bed.tally(expected);
  EXPECT_EQ(tally.lost, 0);
  EXPECT_EQ(tally.doubled, 0);
  expect_no_alarm(bed, log);
  summary("queue emptied by the daemon, server restarted (next id after it " + std::to_string(next_id) + ")", 1000,
          tally, bed.went_back().level == "CRITICAL", what_was_said(log));
}

TEST(NoFalseAlarm, AQueueTruncatedWhileEmptyAndRefilledWithOtherTexts) {
  const Bed bed(TestServer::shared(), "uslave", "umaster");
  bed.queue(1, 500);
  auto daemon = bed.start();
  EXPECT_TRUE(bed.drained()) << daemon->err();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  bed.server.exec("TRUNCATE TABLE coldslave", bed.slave_db);
  bed.queue(1001, 1500);  // ids 1 to 500 again, other texts
  EXPECT_TRUE(bed.drained(std::chrono::seconds(30))) << "not carried at once\n" << daemon->err();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const std::string log = stop(*daemon);
  Expected expected;
  expect_once(expected, 1, 500);
  expect_once(expected, 1001, 1500);
  const Tally tally = bed.tally(expected);
  EXPECT_EQ(tally.lost, 0);
  EXPECT_EQ(tally.doubled, 0);
  EXPECT_NE(bed.went_back().level, "CRITICAL") << bed.went_back().text;
  const StatusItem item = bed.went_back();
  summary("queue TRUNCATEd while empty, refilled with 500 other texts", 1000, tally, item.level == "CRITICAL",
          item.level.empty() ? what_was_said(log) : item.level + ": " + item.text);
}

TEST(NoFalseAlarm, AStandbyTakingOverMidDrain) {
  const TestServer& server = TestServer::shared();
  const Bed bed(server, "bslave", "bmaster");
  // The standby's configuration differs only in where it writes its status.
  TempDir standby_dir;
  frame::Config standby_config = bed.config;
  standby_config["healthstatus_file"] = standby_dir.file("status.yml");
  standby_config["cron_healthstatus_file"] = standby_dir.file("cron.yml");
  bed.queue(1, 3000, "0.002");
  auto first = bed.start();
  EXPECT_TRUE(first->wait_for_out("starting up")) << first->err();
  RunningDaemon standby("quenlow", {}, EtcConfig::file(testing_support::config_text(standby_config)));
  EXPECT_TRUE(wait_for_value(server, bed.master_db, "select count(*) >= 1000 from t", "1")) << first->err();
  first->signal(SIGKILL);
  std::string log = first->wait().err;
  EXPECT_TRUE(bed.drained()) << standby.err();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  log += stop(standby);
  Expected expected;
  expect_once(expected, 1, 3000);
  const Tally tally = bed.tally(expected);
  EXPECT_EQ(tally.lost, 0);
  EXPECT_EQ(tally.doubled, 0);
  expect_no_alarm(bed, log);
  const StatusItem item = status_item(standby_dir.file("status.yml"), "Went back");
  EXPECT_NE(item.level, "CRITICAL") << item.text;
  summary("a standby taking over mid-drain", 3000, tally, item.level == "CRITICAL", what_was_said(log));
}

// The ledger as the previous release made it: entries only for rows in flight.
const char* const kPreviousLedger =
    "CREATE TABLE velmoor_applied (queue varchar(191) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL, "
    "queue_id bigint unsigned NOT NULL, digest binary(32) NOT NULL, "
    "applied_at timestamp NOT NULL DEFAULT CURRENT_TIMESTAMP, PRIMARY KEY (queue, queue_id, digest)) ENGINE=InnoDB";

TEST(NoFalseAlarm, AnUpgradeFromThePreviousReleaseWithRowsInFlight) {
  const TestServer& server = TestServer::shared();
  const Bed bed(server, "gslave", "gmaster");
  bed.queue(1, 500);
  // The previous release applied rows 1 to 200 and was stopped before deleting them.
  server.exec(kPreviousLedger, bed.master_db);
  server.exec("INSERT INTO t SELECT seq FROM seq_1_to_200", bed.master_db);
  server.exec("INSERT INTO gmaster.velmoor_applied (queue, queue_id, digest) SELECT 'gslave.coldslave', QUERYID, "
              "UNHEX(SHA2(MYSQLQUERY, 256)) FROM coldslave WHERE QUERYID <= 200",
              bed.slave_db);
  auto daemon = bed.start();
  EXPECT_TRUE(bed.drained()) << daemon->err();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const std::string log = stop(*daemon);
  Expected expected;
  expect_once(expected, 1, 500);
  const Tally tally = bed.tally(expected);
  EXPECT_EQ(tally.lost, 0);
  EXPECT_EQ(tally.doubled, 0);
  expect_no_alarm(bed, log);
  EXPECT_EQ(occurrences(log, "was applied before (it is in the ledger)"), 200u);
  summary("upgrade from the previous release with 200 rows in flight", 500, tally,
          bed.went_back().level == "CRITICAL", what_was_said(log));
}

// ---------------------------------------------------------------------------
// The operator's answer, given from any host with the configuration.

TEST(TheAnswer, IsStoredOnlyForTheHoldInForceAndOnlyWhereItFits) {
  const TestServer& server = TestServer::shared();
  const Bed bed(server, "aslave", "amaster");
  first_start(bed);
  const struct {
    const char* what;
    const char* hold;  // stored on the queue's server first; "" for none
    const char* word;
    int status;
    const char* says;
    const char* stored;  // the answer stored afterwards
  } cases[] = {
      {"nothing held", "", "new", 1, "Queue aslave.coldslave is not held: there is nothing to answer.", ""},
      {"not an answer", "queue 1-5", "maybe", 2, "--went-back takes restored, new or resume, not \"maybe\"", ""},
      {"the queue's hold answered with resume", "queue 1-5", "resume", 2,
       "The hold of queue 1-5 of queue aslave.coldslave is answered with restored or new, not resume.", ""},
      {"the master's hold answered with new", "master 7-9", "new", 2,
       "The hold of master 7-9 of queue aslave.coldslave is answered with resume, not new.", ""},
      {"the queue's hold answered", "queue 1-5", "restored", 0,
       "Answered restored to the hold of queue 1-5 of queue aslave.coldslave", "restored"},
      {"the master's hold answered", "master 7-9", "resume", 0,
       "Answered resume to the hold of master 7-9 of queue aslave.coldslave", "resume"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server.exec(std::string("UPDATE velmoor_queue_state SET answer = NULL, hold = ") +
                    (*c.hold ? "'" + std::string(c.hold) + "'" : std::string("NULL")),
                bed.slave_db);
    const ProgramResult result = bed.answer(c.word);
    EXPECT_EQ(result.exit_status, c.status) << result.out << result.err;
    EXPECT_THAT(result.out, HasSubstr(c.says));
    EXPECT_EQ(server.connect(bed.slave_db)->select_value("SELECT ifnull(answer, '') FROM velmoor_queue_state"),
              c.stored);
  }
}

}  // namespace
