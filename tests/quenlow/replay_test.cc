#include "quenlow/replay.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "frame/queue/applied_rows.h"
#include "frame/carry/queue_delete.h"
#include "frame/connections.h"
#include "frame/stop.h"
#include "quenlow/profile.h"
#include "tests/support/quenlow_bed.h"

namespace {

using testing::HasSubstr;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;
using testing_support::TempDir;
using testing_support::TestServer;

// Trailing semicolons and white space are stripped before one semicolon and the tag are added. A
// text that already holds the tag's characters anywhere gets the semicolon alone: 'ls:h2' contains
// ls:h, so even that quoted literal counts as tagged. A text with nothing left after stripping
// still becomes a semicolon and the tag.
TEST(CommentAndProtect, RewritesOnlyTheEndOfEachText) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"select 1;;  ", "select 1; /* ls:h */"},
      {"select 1", "select 1; /* ls:h */"},
      {"select 1 ;\t; \n", "select 1; /* ls:h */"},
      {"select 1 /* ls:h */", "select 1 /* ls:h */;"},
      {"select 'ls:h2'", "select 'ls:h2';"},
      // Several statements on several lines keep the semicolons between them.
      {"insert into t values (1);\ninsert into t values (2);\n",
       "insert into t values (1);\ninsert into t values (2); /* ls:h */"},
      {"a;  \nb  ", "a;  \nb; /* ls:h */"},
      {"a; -- note", "a; -- note; /* ls:h */"},
      {"", "; /* ls:h */"},
      {" ; ;; ", "; /* ls:h */"},
  };
  std::vector<std::string> queries;
  for (const auto& c : cases) queries.push_back(c.in);
  EXPECT_TRUE(Quenlow::comment_and_protect_queries(queries, "ls:h"));
  for (std::size_t i = 0; i < queries.size(); ++i) EXPECT_EQ(queries[i], cases[i].out) << cases[i].in;
}

class ReplayTest : public testing_support::QuenlowBatchTest {
 protected:
  // The slave database, which holds the queue, comes first and the master second, hence
  // qmaster.nowhere in the errors below.
  ReplayTest() : QuenlowBatchTest("qslave", "qmaster") {}
};

TEST_F(ReplayTest, AnEmptyQueueCostsOneCount) {
  std::string log;
  EXPECT_EQ(batch(&log), 0u);
  EXPECT_EQ(log, "");
}

TEST_F(ReplayTest, ReplaysInOrderTagsEachTextAndDeletesWhatWasReplayed) {
  // The general log, kept in a table, shows the texts as the master received them, which the
  // values in t cannot.
  ASSERT_TRUE(master->run("SET GLOBAL log_output = 'TABLE'; SET GLOBAL general_log = 1"));
  queue("insert into t values (1);;  ");
  queue("insert into t values (2); insert into t values (3);\ninsert into t values (4);\n");
  queue("insert into t values (5) /* ls:" + Quenlow::shorthostname() + " */");
  EXPECT_EQ(batch(), 0u);
  EXPECT_EQ(master_values(), "1,2,3,4,5");
  EXPECT_EQ(queued_ids(), "");
  EXPECT_TRUE(daemon.known_failures.empty());

  const std::string tag = " /* ls:" + Quenlow::shorthostname() + " */";
  auto received = master->select(
      "select argument from mysql.general_log where argument like 'insert into t%' order by event_time");
  // Logging is a server-wide setting, so it is turned off before received is asserted: a failed
  // ASSERT leaves the test at once and would leave it on.
  ASSERT_TRUE(master->run("SET GLOBAL general_log = 0; TRUNCATE mysql.general_log"));
  ASSERT_TRUE(received);
  std::vector<std::string> texts;
  for (const auto& row : *received) texts.push_back(row[0].value_or(""));
  EXPECT_THAT(texts, testing::ElementsAre(
                         "insert into t values (1);" + tag,
                         "insert into t values (2); insert into t values (3);\ninsert into t values (4);" + tag,
                         // the server logs a single statement without its closing ";"
                         "insert into t values (5) /* ls:" + Quenlow::shorthostname() + " */"));
}

TEST_F(ReplayTest, AFailedStatementStaysQueuedIsReportedAndSkippedUntilRestart) {
  queue("insert into t values (1)");
  queue("insert into nowhere values (1)");
  // This third row fails in its middle statement: value 3 is already stored, value 4 is not
  // reached, and the whole text stays queued.
  queue("insert into t values (3); insert into nowhere values (2); insert into t values (4)");
  std::string log;
  EXPECT_EQ(batch(&log), 2u) << "the failed rows still count as queued";
  const std::string tag = "; /* ls:" + Quenlow::shorthostname() + " */";
  EXPECT_EQ(log,
            "ERROR: Sending query to master :: Table 'qmaster.nowhere' doesn't exist ; Retried:  1 ; "
            "ID:  2 ; SQL:  insert into nowhere values (1)" + tag + "\n"
            "ERROR: Sending query to master :: Table 'qmaster.nowhere' doesn't exist ; Retried:  1 ; "
            "ID:  3 ; SQL:  insert into t values (3); insert into nowhere values (2); insert into t values (4)" +
                tag + "\n");
  EXPECT_EQ(queued_ids(), "2,3");
  EXPECT_EQ(master_values(), "1,3") << "statements before the failing one stay done";
  EXPECT_EQ(daemon.known_failures, (std::vector<unsigned long long>{2, 3}));
  EXPECT_EQ(daemon.health->check("UNKNOWN")->first, "CRITICAL");

  // Known failures are left out of later batches but still count as queued.
  for (int v = 10; v < 20; ++v) queue("insert into t values (" + std::to_string(v) + ")");
  // Twelve rows are queued here: the ten new ones are replayed and the 2 known failures are
  // returned as left over. The next batch finds nothing new to replay and returns 0.
  EXPECT_EQ(batch(&log), 2u);
  EXPECT_EQ(log, "");
  EXPECT_EQ(batch(), 0u);
  EXPECT_EQ(queued_ids(), "2,3");
}

TEST_F(ReplayTest, ALongFailingStatementIsShownCut) {
  const std::string statement = "insert into nowhere values ('" + std::string(3000, 'x') + "')";
  queue(statement);
  std::string log;
  batch(&log);
  EXPECT_THAT(log, HasSubstr("; SQL:  " + statement.substr(0, 2048) + "...\n"));
  // Adds up the end of the log: 8 characters of label, 2,048 of the statement, three dots and a
  // newline. Equality shows that nothing follows the cut.
  EXPECT_EQ(log.size(), log.find("; SQL:  ") + 8 + 2048 + 4);
}

TEST_F(ReplayTest, OddTextsAreReplayedOrReportedAndNothingIsLost) {
  const std::string big = "select '" + std::string(16 << 20, 'b') + "'";
  const std::string texts[] = {
      "",                                     // empty: the server refuses it
      "  ;; ;",                               // only semicolons
      big,                                    // 16 MB
      std::string("select 'caf\xe9'"),        // not UTF-8
      std::string("select 'nul\0byte'", 16),  // a NUL byte
      "insert into t values (7)",
  };
  for (const auto& text : texts) queue(text);
  std::string log;
  // Only rows 1 and 2 are required to fail, so this is a lower bound; the checks below allow
  // either outcome for rows 3 to 5.
  EXPECT_GT(batch(&log), 0u);
  EXPECT_EQ(batch(), 0u) << "known failures are not fetched again";
  EXPECT_EQ(master_values(), "7") << "the connection stays usable after every failure";
  // What failed is still queued and known; everything else was deleted.
  const std::string still = queued_ids();
  std::string known;
  for (auto id : daemon.known_failures) {
    if (!known.empty()) known += ",";
    known += std::to_string(id);
  }
  EXPECT_EQ(still, known);
  EXPECT_THAT(still, HasSubstr("1,2")) << log.substr(0, 500);
  EXPECT_EQ(still.find('6'), std::string::npos);
}

// Holds row 1 of `table` and then asks for row 2 while quenlow's replay holds row 2
// and waits for row 1: one of the two is chosen as the deadlock victim, and the
// heavier open transaction here makes it quenlow's statement.
void deadlock_once(const TestServer& server, const std::string& table, frame::Daemon& daemon,
                   unsigned long long& rows, std::string& log) {
  auto other = server.connect("qmaster");
  ASSERT_TRUE(other->run("BEGIN"));
  // Eighteen changed rows that the replay does not touch add the weight: InnoDB prefers to roll
  // back the transaction that changed fewer rows.
  ASSERT_TRUE(other->run("UPDATE " + table + " SET localip = 'other' WHERE id BETWEEN 3 AND 20"));
  ASSERT_TRUE(other->run("UPDATE " + table + " SET localip = 'other' WHERE id = 1"));
  std::thread replaying([&] {
    CaptureStderr();
    rows = Quenlow::process_COLDSLAVE(daemon);
    log = GetCapturedStderr();
  });
  // quenlow may take a while to reach its statement (a sanitized build is slow):
  // the deadlock needs it waiting for row 1 first. Its statement shows in the
  // process list once sent; the lock wait follows at once.
  auto watcher = server.connect("qmaster");
  // Polls for about a minute at most, 6,000 tries 10 ms apart. The pattern is anchored at UPDATE,
  // so the watcher's own select is not counted.
  bool sent = false;
  for (int i = 0; i < 6000 && !sent; ++i) {
    sent = watcher->select_value("select count(*) from information_schema.processlist where info like "
                                 "'UPDATE " + table + " SET localip = ''quenlow''%'") == "1";
    if (!sent) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(sent) << "quenlow's statement never reached the server";
  // A statement in the process list may not hold row 2 yet; the pause gives it time to lock that
  // row and block on row 1.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(other->run("UPDATE " + table + " SET localip = 'other' WHERE id = 2")) << other->last_error();
  // Must come before the join: a retried statement needs the rows this transaction holds, and
  // would wait for them while this thread waited for it.
  EXPECT_TRUE(other->run("COMMIT"));
  replaying.join();
}

TEST_F(ReplayTest, ADeadlockedLicenseIpdataStatementIsTriedAgain) {
  // The descending order makes the replay lock row 2 before row 1, the reverse of the other
  // connection, so each can end up waiting for the other.
  queue("UPDATE license_ipdata SET localip = 'quenlow' WHERE id IN (1, 2) ORDER BY id DESC");
  unsigned long long rows = 99;
  std::string log;
  deadlock_once(server(), "license_ipdata", daemon, rows, log);
  EXPECT_EQ(rows, 0u);
  EXPECT_EQ(log, "");
  ASSERT_EQ(pauses.size(), 1u);
  EXPECT_GE(pauses[0], 1u);
  EXPECT_LE(pauses[0], 4u);
  EXPECT_EQ(queued_ids(), "");
  EXPECT_EQ(master->select_value("select group_concat(localip order by id) from license_ipdata where id <= 2"),
            "quenlow,quenlow");
}

TEST_F(ReplayTest, OnlyLicenseIpdataStatementsAreTriedAgain) {
  // The copy has the same keys and rows, so it deadlocks in the same way. Its name only adds a
  // digit, which would expose a retry rule that matched just the start of the table name.
  ASSERT_TRUE(master->run("CREATE TABLE license_ipdata2 LIKE license_ipdata;"
                          "INSERT INTO license_ipdata2 SELECT * FROM license_ipdata"));
  queue("UPDATE license_ipdata2 SET localip = 'quenlow' WHERE id IN (1, 2) ORDER BY id DESC");
  unsigned long long rows = 99;
  std::string log;
  deadlock_once(server(), "license_ipdata2", daemon, rows, log);
  EXPECT_TRUE(pauses.empty());
  EXPECT_THAT(log, HasSubstr("Deadlock found when trying to get lock; try restarting transaction ; Retried:  1 ;"));
  EXPECT_EQ(queued_ids(), "1");

  // Nor is any other error of a license_ipdata statement.
  queue("UPDATE license_ipdata SET nosuchcolumn = 1");
  batch(&log);
  EXPECT_THAT(log, HasSubstr("Unknown column 'nosuchcolumn'"));
  EXPECT_THAT(log, HasSubstr(" ; Retried:  1 ;"));
  EXPECT_TRUE(pauses.empty());
}

TEST_F(ReplayTest, AStopMidBatchDeletesWhatWasReplayedAndKeepsTheRest) {
  // Six texts of at least 0.1 s each need 0.6 s, so the stop after 250 ms lands inside the batch.
  // Ids and values both count from 1, which lets the two lists be joined and compared below.
  for (int v = 1; v <= 6; ++v) queue("insert into t values (" + std::to_string(v) + "); do sleep(0.1)");
  std::thread stopper([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    frame::stop::request();
  });
  const unsigned long long rows = batch();
  stopper.join();
  const std::string replayed = master_values();
  const std::string queued = queued_ids();
  EXPECT_FALSE(replayed.empty());
  EXPECT_FALSE(queued.empty());
  EXPECT_EQ(replayed + "," + queued, "1,2,3,4,5,6") << "replayed: " << replayed << " queued: " << queued;
  // The batch returns the number of rows left: a list such as 4,5,6 has two commas and stands for
  // 3 rows.
  EXPECT_EQ(rows, static_cast<unsigned long long>(std::count(queued.begin(), queued.end(), ',') + 1));
}

// The server id of the daemon's own connection `name`, opening the slots first.
std::string connection_id_of(frame::Daemon& daemon, const std::string& name) {
  EXPECT_TRUE(frame::dbconnect(daemon));
  return daemon.slots[name]->select_value("select connection_id()").value_or("?");
}

std::string check_of(const frame::Daemon& daemon, const std::string& name) {
  const auto level = daemon.health->check(name);
  return level ? level->first + " " + level->second.value_or("") : "unset";
}

TEST_F(ReplayTest, ALostMasterConnectionStopsTheBatchWithoutFailingAnyRow) {
  // The second text ends the daemon's own master connection while it runs.
  queue("insert into t values (1)");
  queue("KILL CONNECTION " + connection_id_of(daemon, "master"));
  queue("insert into t values (3)");
  std::string log;
  EXPECT_EQ(batch(&log), 0u);
  EXPECT_THAT(log, testing::MatchesRegex(
                       "Database 'master' connection lost while applying queue row 2, which may "
                       "have been applied: [^\n]+\\. \\[reconnecting\\]\n"));
  EXPECT_THAT(check_of(daemon, "MySQL Connection"),
              testing::StartsWith("CRITICAL Database 'master' connection lost: "));
  EXPECT_EQ(check_of(daemon, "UNKNOWN"), "unset");
  EXPECT_TRUE(daemon.known_failures.empty());
  EXPECT_EQ(master_values(), "1");
  EXPECT_EQ(queued_ids(), "2,3");
  EXPECT_EQ(daemon.metrics.batch_ends("connection_lost"), 1u);

  // Reconnected, the row in flight runs again: the server now refuses it (the old
  // connection is gone), which is the statement's own failure.
  EXPECT_EQ(batch(&log), 1u);
  EXPECT_THAT(log, testing::StartsWith("ERROR: Sending query to master :: Unknown thread id: "));
  EXPECT_EQ(check_of(daemon, "MySQL Connection"), "OK Connected!");
  EXPECT_EQ(daemon.known_failures, (std::vector<unsigned long long>{2}));
  EXPECT_EQ(master_values(), "1,3");
  EXPECT_EQ(queued_ids(), "2");
}

// Both inserts have already run on the master when the delete is cut off. The next batch must
// finish that delete before it reads the queue, or it would fetch rows 1 and 2 again and insert
// them twice.
TEST_F(ReplayTest, ADeleteCutOffByALostSlaveConnectionIsRetriedBeforeAnythingIsRead) {
  queue("insert into t values (1)");
  queue("insert into t values (2)");
  // The delete waits for this lock, and its connection is killed while it waits.
  ASSERT_TRUE(slave->run("BEGIN; SELECT * FROM coldslave FOR UPDATE"));
  // Looks for the blocked delete for about 10 s, 2,000 tries 5 ms apart, and kills its connection
  // from a separate one.
  std::thread killer([this] {
    auto admin = server().connect();
    for (int i = 0; i < 2000; ++i) {
      const DB::Value id = admin->select_value(
          "select id from information_schema.processlist where info like 'delete from coldslave%'");
      if (id) {
        admin->run("KILL CONNECTION " + *id);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::string log;
  EXPECT_EQ(batch(&log), 0u);
  killer.join();
  ASSERT_TRUE(slave->run("ROLLBACK"));
  EXPECT_THAT(log, testing::MatchesRegex(
                       "Database 'slave' connection lost: [^\n]+\\. \\[reconnecting\\]\n"));
  EXPECT_EQ(queued_ids(), "1,2");
  queue("insert into t values (3)");

  EXPECT_EQ(batch(&log), 0u);
  EXPECT_EQ(log, "");
  EXPECT_EQ(master_values(), "1,2,3") << "nothing replayed twice";
  EXPECT_EQ(queued_ids(), "");
}

TEST_F(ReplayTest, ADeleteTheSlaveRefusesIsKeptAndRetriedAtTheStop) {
  // The SIGNAL makes the delete fail with an SQL error while the connection stays up, unlike the
  // killed connection in the test before.
  ASSERT_TRUE(slave->run("CREATE TRIGGER keep BEFORE DELETE ON coldslave FOR EACH ROW "
                         "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'kept'"));
  queue("insert into t values (1)");
  queue("insert into t values (2)");
  std::string log;
  EXPECT_EQ(batch(&log), 0u);
  EXPECT_EQ(log,
            "ERROR: Failed to delete rows from COLDSLAVE table :: kept delete from coldslave "
            "where QUERYID IN (1,2)\n");
  // Still refused: the next batch reads nothing and replays nothing again.
  EXPECT_EQ(batch(&log), 0u);
  EXPECT_EQ(master_values(), "1,2");
  ASSERT_TRUE(slave->run("DROP TRIGGER keep"));
  // With the trigger gone, the kept delete goes through without another batch, and the master's
  // values must not change.
  frame::delete_applied_before_exit(daemon);
  EXPECT_EQ(queued_ids(), "");
  EXPECT_EQ(master_values(), "1,2");
}

}  // namespace
