// Group mode (coldslavegroupcommit) in process: quenlow's batch applies consecutive
// queue rows in shared master transactions and records each in the applied-rows
// ledger; a row a group cannot take is carried over one at a time, a conflict is
// tried again, and a crash applies nothing twice.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <iostream>
#include <random>
#include <set>
#include <thread>

#include "frame/connections.h"
#include "frame/daemon.h"
#include "frame/queue/id_list.h"
#include "frame/recovery/kept_tables.h"
#include "frame/recovery/ledger.h"
#include "lib/db.h"
#include "quenlow/profile.h"
#include "quenlow/replay.h"
#include "tests/support/outage.h"
#include "tests/support/program_run.h"
#include "tests/support/quenlow_bed.h"

namespace {

using testing::HasSubstr;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;
using testing_support::occurrences;
using testing_support::TestServer;

constexpr const char* kGroup = "64";

std::string tag() { return " /* ls:" + Quenlow::shorthostname() + " */"; }

// ---------------------------------------------------------------------------
// quenlow's batch in process, against a queue and a master on the shared server.

class QuenlowGroupTest : public testing_support::QuenlowBatchTest {
 protected:
  QuenlowGroupTest() : QuenlowBatchTest("gslave", "gmaster") {}
  void SetUp() override {
    QuenlowBatchTest::SetUp();
    daemon.config["coldslavegroupcommit"] = kGroup;
    daemon.debug_mode = true;
    // As start-up does in group mode: the ledger table is made when missing.
    ASSERT_TRUE(frame::dbconnect(daemon));
    frame::start_group_mode(daemon);
  }

  // The ledger's entries, "queue:id" in order.
  std::string ledger() {
    return master
        ->select_value("select ifnull(group_concat(concat(queue, ':', queue_id) order by queue, queue_id), '') "
                       "from velmoor_applied")
        .value_or("?");
  }
};

TEST_F(QuenlowGroupTest, ARefusedRowKeepsWhatItsEarlierStatementsDidAndStaysQueuedAsInTheOneRowMode) {
  queue("insert into t values (1)");
  // The first statement of this text succeeds and stays, as it does one row at a
  // time; the second fails and the row stays queued.
  queue("insert into t values (2); insert into nowhere values (2)");
  queue("insert into t values (3)");
  queue("insert into t values (4); insert into t values (5)");
  std::string log;
  EXPECT_EQ(batch(&log), 1u) << "the refused row still counts as queued";
  EXPECT_THAT(log, HasSubstr("ERROR: Sending query to master :: Table 'gmaster.nowhere' doesn't exist ; "
                             "Retried:  1 ; ID:  2 ; SQL:  insert into t values (2); insert into nowhere "
                             "values (2);" + tag() + "\n"));
  EXPECT_EQ(occurrences(log, "ERROR"), 1u) << log;
  EXPECT_EQ(master_values(), "1,2,3,4,5");
  EXPECT_EQ(queued_ids(), "2");
  EXPECT_EQ(daemon.known_failures, (std::vector<unsigned long long>{2}));
  EXPECT_EQ(daemon.health->check("UNKNOWN")->first, "CRITICAL");
  EXPECT_EQ(ledger(), "gslave.coldslave:1,gslave.coldslave:3,gslave.coldslave:4")
      << "the ledger keeps the rows applied, for its window, and only those";

  // The known failure is not read again; later rows are carried over.
  queue("insert into t values (6)");
  EXPECT_EQ(batch(&log), 1u);
  EXPECT_THAT(log, testing::Not(HasSubstr("ERROR")));
  EXPECT_EQ(master_values(), "1,2,3,4,5,6");
  EXPECT_EQ(queued_ids(), "2");
}

TEST_F(QuenlowGroupTest, TheLedgerAloneDecidesWhetherAFetchedRowWasAppliedBefore) {
  // A ledger entry matches a row only by queue, id and the digest of its bytes.
  const struct {
    const char* what;
    const char* ledger_queue;  // the entry's queue
    bool same_bytes;           // the entry's digest is of the row's own bytes
    bool applied;
  } cases[] = {
      {"applied before a crash", "gslave.coldslave", true, false},
      {"a re-used id with another text", "gslave.coldslave", false, true},
      {"the same id and text in another queue", "gslave.tamsry", true, true},
      {"the same id and text in another slave's queue", "other.coldslave", true, true},
  };
  int value = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ++value;
    const std::string text = "insert into t values (" + std::to_string(value) + ")";
    const unsigned long long id = queue(text);
    const std::string digested = c.same_bytes ? text : text + " ";
    ASSERT_TRUE(master->run("insert into velmoor_applied (queue, queue_id, digest) values (" +
                            master->quote(c.ledger_queue) + ", " + std::to_string(id) + ", unhex(sha2(" +
                            master->quote(digested) + ", 256)))"))
        << master->last_error();
    std::string log;
    EXPECT_EQ(batch(&log), 0u);
    EXPECT_EQ(queued_ids(), "");
    const bool found = master->select_value("select count(*) from t where v = " + std::to_string(value)) == "1";
    EXPECT_EQ(found, c.applied) << log;
    EXPECT_EQ(occurrences(log, "Queue row " + std::to_string(id) +
                                   " was applied before (it is in the ledger): deleted, not applied again"),
              c.applied ? 0u : 1u)
        << log;
    // Entries stay for the ledger's window: this queue's row is recorded.
    const std::string own = "gslave.coldslave:" + std::to_string(id);
    EXPECT_THAT(ledger() + ",", HasSubstr(own + ","));
    if (std::string(c.ledger_queue) != "gslave.coldslave") {
      EXPECT_THAT(ledger(), HasSubstr(std::string(c.ledger_queue) + ":" + std::to_string(id)));
    }
  }
  EXPECT_EQ(master->select_value("select count(*) = count(distinct v) from t"), "1");
}

TEST_F(QuenlowGroupTest, TheLedgerKeepsAWindowOfQueueIdsAndTrimsWhatFallsBehindIt) {
  daemon.config["coldslaveledgerkeep"] = "3";
  frame::configure_group_mode(daemon);  // the window is read with the rest of group mode's settings
  for (int v = 1; v <= 10; ++v) queue("insert into t values (" + std::to_string(v) + ")");
  batch();
  EXPECT_EQ(occurrences(ledger(), "gslave.coldslave:"), 10u) << "the batch's rows stay for its window";
  // The next batch trims behind the ledger's end as it found it (id 10).
  queue("insert into t values (11)");
  batch();
  EXPECT_EQ(ledger(), "gslave.coldslave:8,gslave.coldslave:9,gslave.coldslave:10,gslave.coldslave:11");
  EXPECT_EQ(master->select_value("select concat(kept_after, '/', trimmed_rows, '/', queue_carried_to) "
                                 "from velmoor_carried"),
            "7/7/11");
  EXPECT_EQ(master_values(), "1,2,3,4,5,6,7,8,9,10,11");
}

// A trim removes at most a chunk of entries; the window's floor is the highest id
// it removed, also when the chunk was full (more entries fell behind the window
// than one trim removes), so that a row coming back from below it is known to be
// below the window.
TEST_F(QuenlowGroupTest, TheWindowsFloorIsTheHighestIdTrimmedAlsoWhenAChunkIsFull) {
  daemon.config["coldslaveledgerkeep"] = "100";
  daemon.config["coldslavemaxreplication"] = "10000";
  frame::configure_group_mode(daemon);
  const unsigned long long chunk = frame::recovery::ledger::kTrimChunk;
  const unsigned long long rows = chunk + 1100;
  ASSERT_TRUE(slave->run("insert into coldslave (QUERYID, MYSQLQUERY) select seq, concat('insert into t values (', "
                         "seq, ')') from seq_1_to_" + std::to_string(rows)));
  const auto window = [&] {
    return master->select_value("select concat(kept_after, '/', trimmed_rows) from velmoor_carried").value_or("?") +
           " from " + master->select_value("select min(queue_id) from velmoor_applied").value_or("?");
  };
  batch();
  EXPECT_EQ(window(), "0/0 from 1") << "nothing was behind the window when the batch read the ledger's end";
  // The ledger's end was then `rows`: a full chunk is trimmed, up to its last id.
  const unsigned long long next = queue("insert into t values (0)");
  batch();
  EXPECT_EQ(window(), std::to_string(chunk) + "/" + std::to_string(chunk) + " from " + std::to_string(chunk + 1));
  // The rest behind the window, the ledger's end then being `next`, goes with the
  // next trim, a chunk short of full.
  queue("insert into t values (0)");
  batch();
  const unsigned long long floor = next - 100;
  EXPECT_EQ(window(), std::to_string(floor) + "/" + std::to_string(floor) + " from " + std::to_string(floor + 1));
}

// The master keeps how far it saw the queue carried: a trim after a restore of the
// queue's server (its mark behind the master's record) leaves the record as it was,
// so that the next batches still know the queue went back.
TEST_F(QuenlowGroupTest, ATrimNeverMovesTheMastersRecordOfTheQueuesMarkBack) {
  for (int v = 1; v <= 3; ++v) queue("insert into t values (" + std::to_string(v) + ")");
  batch();
  ASSERT_TRUE(master->run("update velmoor_carried set queue_carried_to = 100"));
  queue("insert into t values (4)");
  batch();
  EXPECT_EQ(master_values(), "1,2,3,4");
  EXPECT_EQ(master->select_value("select queue_carried_to from velmoor_carried"), "100");
  EXPECT_EQ(slave->select_value("select carried_to from velmoor_queue_state"), "4");
}

// A master restored from a backup while the queue is empty lacks rows that left
// the queue: the next cycle holds the queue, before any row is queued, and the
// hold ends by itself once the master has them again (its binary logs replayed).
TEST_F(QuenlowGroupTest, AMasterThatWentBackIsHeldAtTheNextCycleWhileTheQueueIsEmpty) {
  for (int v = 1; v <= 3; ++v) queue("insert into t values (" + std::to_string(v) + ")");
  batch();
  ASSERT_EQ(queued_ids(), "");
  // The backup holds the first row only.
  ASSERT_TRUE(master->run("create table applied_later select * from velmoor_applied where queue_id > 1"));
  ASSERT_TRUE(master->run("delete from velmoor_applied where queue_id > 1; delete from t where v > 1"));
  std::string log;
  EXPECT_EQ(batch(&log), 0u);
  EXPECT_THAT(log, HasSubstr("CRITICAL: The master went back"));
  EXPECT_THAT(log, HasSubstr("2 rows, ids 2 to 3,"));
  EXPECT_EQ(daemon.metrics.batch_ends("held"), 1u);
  EXPECT_EQ(daemon.metrics.held(), "master");
  EXPECT_EQ(daemon.health->check("Went back")->first, "CRITICAL");
  // The binary logs replayed: the master has the rows, and their entries, again.
  ASSERT_TRUE(master->run("insert into velmoor_applied select * from applied_later; insert into t values (2), (3)"));
  batch(&log);
  EXPECT_THAT(log, HasSubstr("ended: what was in doubt is no longer; carrying on."));
  EXPECT_EQ(daemon.metrics.held(), "");
  EXPECT_EQ(daemon.health->check("Went back")->first, "OK");
  EXPECT_EQ(master_values(), "1,2,3");
}

// A re-created queue table is told by its id counter: a rebuild of the table by an
// operator keeps it, and changes nothing of what the daemon keeps (its new table id
// is taken silently); a TRUNCATE starts it again.
TEST_F(QuenlowGroupTest, ARebuildOfTheQueueTableIsNoReCreationAndATruncateIs) {
  for (int v = 1; v <= 3; ++v) queue("insert into t values (" + std::to_string(v) + ")");
  batch();
  ASSERT_TRUE(slave->run("optimize table coldslave"));
  ASSERT_TRUE(slave->run("alter table coldslave engine = InnoDB"));
  for (int v = 4; v <= 5; ++v) queue("insert into t values (" + std::to_string(v) + ")");
  std::string log;
  batch(&log);
  EXPECT_THAT(log, testing::Not(HasSubstr("re-created"))) << log;
  EXPECT_EQ(occurrences(ledger(), "gslave.coldslave:"), 5u) << "the queue's entries stay";
  EXPECT_EQ(master_values(), "1,2,3,4,5");

  ASSERT_TRUE(slave->run("truncate table coldslave"));
  queue("insert into t values (6)");
  batch(&log);
  EXPECT_THAT(log, HasSubstr("WARNING: The queue table gslave.coldslave was re-created")) << log;
  EXPECT_EQ(master_values(), "1,2,3,4,5,6");
  EXPECT_EQ(queued_ids(), "");
}

// Rows with ids the queue carried and deleted before, and the texts of rows applied
// before, queued again into the same table (the table restored on its own from a
// dump, once an earlier hold adopted its identity): held and named every time, then
// deleted unapplied or applied as the operator answers.
TEST_F(QuenlowGroupTest, RowsThatCameBackBelowTheMarkAreHeldUntilAnswered) {
  for (int v = 1; v <= 4; ++v) queue("insert into t values (" + std::to_string(v) + ")");
  batch();
  const struct {
    const char* answer;
    const char* applied;
  } cases[] = {{"restored", "1,2,3,4"}, {"new", "1,2,2,3,4"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    ASSERT_TRUE(master->run("delete from t where v > 4; delete from t where v = 2 limit 1"));
    ASSERT_TRUE(master->run("insert into t values (2)"));
    ASSERT_TRUE(slave->run("insert into coldslave (QUERYID, MYSQLQUERY) values (2, 'insert into t values (2)')"));
    std::string log;
    batch(&log);
    EXPECT_THAT(log, HasSubstr("CRITICAL: Queue rows of gslave.coldslave that were carried and deleted before "
                               "came back: 1 queued rows, id 2, have ids at or below id 4"))
        << log;
    EXPECT_EQ(queued_ids(), "2");
    EXPECT_EQ(daemon.metrics.held(), "queue");
    ASSERT_TRUE(slave->run(std::string("update velmoor_queue_state set answer = '") + c.answer + "'"));
    batch(&log);
    EXPECT_EQ(queued_ids(), "");
    EXPECT_EQ(master_values(), c.applied);
    EXPECT_EQ(daemon.metrics.held(), "");
  }
}

TEST_F(QuenlowGroupTest, ALedgerDroppedWhileRunningIsMadeAgainWithNothingInFlightAndTheQueueHeldUntilAnswered) {
  for (int v = 1; v <= 3; ++v) queue("insert into t values (" + std::to_string(v) + ")");
  batch();
  master->run("drop table velmoor_applied");
  for (int v = 4; v <= 5; ++v) queue("insert into t values (" + std::to_string(v) + ")");
  std::string log;
  batch(&log);
  EXPECT_THAT(log, HasSubstr("The ledger table velmoor_applied went missing on master and was created again"));
  // The master's record of the rows carried went with it, as in a restore of the
  // master: nothing is applied on top until an operator answers.
  EXPECT_THAT(log, HasSubstr("CRITICAL: The master went back"));
  EXPECT_THAT(log, HasSubstr("3 rows, ids 1 to 3,"));
  EXPECT_EQ(daemon.metrics.batch_ends("held"), 1u);
  EXPECT_EQ(master_values(), "1,2,3");
  EXPECT_EQ(queued_ids(), "4,5");
  ASSERT_TRUE(slave->run("update velmoor_queue_state set answer = 'resume'"));
  batch(&log);
  EXPECT_EQ(master_values(), "1,2,3,4,5");
  EXPECT_EQ(queued_ids(), "");
  daemon.health->needs_update(true);
  daemon.health->update_nagios();
  EXPECT_THAT(testing_support::read_file(dir.file("status.yml")),
              HasSubstr("Schema - The ledger table velmoor_applied went missing on master"));

  // Rows applied and not yet deleted from the queue are in flight: the table is not
  // made again under them.
  master->run("drop table velmoor_applied");
  daemon.applied.add(99);
  CaptureStderr();
  EXPECT_FALSE(frame::recovery::ledger::restore(daemon, *master));
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("rows of this daemon are in flight"));
  EXPECT_EQ(master->select_value("select count(*) from information_schema.tables where table_name = "
                                 "'velmoor_applied' and table_schema = 'gmaster'"),
            "0");
}

TEST_F(QuenlowGroupTest, AGroupOpenForASecondIsCommittedBeforeTheBatchIsOver) {
  // Eight rows of 0.3 s each fill no group of 64, but a group open for a second is
  // committed: some rows show before the batch is over.
  for (int v = 1; v <= 8; ++v) queue("insert into t values (" + std::to_string(v) + " + sleep(0.3))");
  std::atomic<bool> done = false;
  std::thread replaying([&] {
    batch();
    done = true;
  });
  auto watcher = server().connect("gmaster");
  std::set<std::string> seen;
  while (!done) {
    seen.insert(watcher->select_value("select count(*) from t").value_or("?"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  replaying.join();
  EXPECT_EQ(master_values(), "1,2,3,4,5,6,7,8");
  seen.erase("0");
  seen.erase("8");
  EXPECT_FALSE(seen.empty()) << "no row was visible before the whole batch was";
}

TEST_F(QuenlowGroupTest, AtMostGroupCommitRowsShareATransaction) {
  daemon.config["coldslavegroupcommit"] = "4";
  frame::configure_group_mode(daemon);
  for (int v = 1; v <= 10; ++v) queue("insert into t values (" + std::to_string(v) + ")");
  const std::string connection_id = daemon.slots["master"]->select_value("select connection_id()").value_or("?");
  ASSERT_TRUE(master->run("TRUNCATE mysql.general_log; SET GLOBAL log_output = 'TABLE'; SET GLOBAL general_log = 1"));
  batch();
  ASSERT_TRUE(master->run("SET GLOBAL general_log = 0"));
  // START TRANSACTION travels with the first texts of its group.
  const auto sent = master->select_value("select count(*) from mysql.general_log where command_type = 'Query' "
                                         "and argument like '%START TRANSACTION%' and thread_id = " + connection_id);
  ASSERT_TRUE(master->run("TRUNCATE mysql.general_log"));
  EXPECT_EQ(sent, "3");
  EXPECT_EQ(master_values(), "1,2,3,4,5,6,7,8,9,10");
}

TEST_F(QuenlowGroupTest, AGroupWhoseLedgerEntriesCannotBeWrittenIsUndoneAndTriedAgainLater) {
  ASSERT_TRUE(master->run("CREATE TRIGGER ledger_full BEFORE INSERT ON velmoor_applied FOR EACH ROW "
                          "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'the ledger is full'"));
  queue("insert into t values (1)");
  queue("insert into t values (2)");
  std::string log;
  batch(&log);
  EXPECT_THAT(log, HasSubstr("ERROR: Failed to record applied rows in the ledger table velmoor_applied :: "
                             "the ledger is full\n"));
  EXPECT_EQ(master_values(), "") << "rows without their ledger entries are undone";
  EXPECT_EQ(queued_ids(), "1,2");
  EXPECT_TRUE(daemon.known_failures.empty()) << "the rows themselves did not fail";

  ASSERT_TRUE(master->run("DROP TRIGGER ledger_full"));
  EXPECT_EQ(batch(&log), 0u);
  EXPECT_EQ(master_values(), "1,2");
  EXPECT_EQ(queued_ids(), "");
  EXPECT_EQ(ledger(), "gslave.coldslave:1,gslave.coldslave:2");
}

// The statements the daemon's connections `threads` ("id,id") sent while the
// general log was on, in order.
std::vector<std::string> logged_statements(DB::Connection& master, const std::string& threads) {
  std::vector<std::string> statements;
  // The log table is a CSV file: its rows come back in the order they were written.
  const auto rows = master.select("select argument from mysql.general_log where command_type = 'Query' "
                                  "and thread_id in (" + threads + ")");
  EXPECT_TRUE(rows) << master.last_error();
  if (rows) {
    for (const DB::Row& row : *rows) statements.push_back(row.at(0).value_or(""));
  }
  return statements;
}

TEST_F(QuenlowGroupTest, ATextThatRunsAloneIsABarrierDeletedFromTheQueueBeforeAnyLaterRow) {
  const std::string alone[] = {"create table u (i int)", "set @x = 1", "call nothing_here()"};
  for (const std::string& text : alone) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(master->run("delete from t"));
    const unsigned long long first = queue("insert into t values (1)");
    const unsigned long long second = queue("insert into t values (2)");
    const unsigned long long own = queue(text);
    queue("insert into t values (3)");
    const std::string threads = daemon.slots["master"]->select_value("select connection_id()").value_or("?") +
                                "," + daemon.slots["slave"]->select_value("select connection_id()").value_or("?");
    ASSERT_TRUE(master->run("TRUNCATE mysql.general_log; SET GLOBAL log_output = 'TABLE'; "
                            "SET GLOBAL general_log = 1"));
    std::string log;
    batch(&log);
    const std::vector<std::string> sent = logged_statements(*master, threads);
    ASSERT_TRUE(master->run("SET GLOBAL general_log = 0"));
    EXPECT_EQ(master_values(), "1,2,3") << log;

    // The text is sent as it is, on its own, after the group before it has
    // committed and left the queue, and it leaves the queue before the next group
    // starts.
    const auto at = std::find(sent.begin(), sent.end(), text + ";" + tag());
    ASSERT_NE(at, sent.end()) << testing::PrintToString(sent);
    const auto committed = std::find_if(sent.begin(), at, [](const std::string& s) {
      return s.find("COMMIT") != std::string::npos;
    });
    ASSERT_NE(committed, at) << testing::PrintToString(sent);
    const std::string before = "delete from coldslave where QUERYID IN (" + std::to_string(first) + "," +
                               std::to_string(second) + ")";
    EXPECT_NE(std::find(committed, at, before), at) << testing::PrintToString(sent);
    ASSERT_NE(at + 1, sent.end());
    // A group's transaction opens with the first texts of the group (the queue's
    // delete opens one of its own, alone).
    auto opens = [](const std::string& s) { return s.rfind("START TRANSACTION;", 0) == 0; };
    if (text == "call nothing_here()") {
      EXPECT_TRUE(opens(*(at + 1))) << "a refused text leaves nothing to delete: " << *(at + 1);
    } else {
      // Its ledger entry, then its delete, before the next group opens.
      EXPECT_THAT(*(at + 1), HasSubstr("insert into velmoor_applied")) << testing::PrintToString(sent);
      const auto removed =
          std::find(at, sent.end(), "delete from coldslave where QUERYID IN (" + std::to_string(own) + ")");
      EXPECT_LT(removed, std::find_if(at, sent.end(), opens)) << testing::PrintToString(sent);
    }
    // The rows before it shared one transaction.
    const auto opened = std::find_if(sent.begin(), at, opens);
    ASSERT_NE(opened, at) << testing::PrintToString(sent);
    EXPECT_EQ(std::count_if(opened, at, opens), 1) << testing::PrintToString(sent);
    for (const char* row : {"insert into t values (1)", "insert into t values (2)"}) {
      EXPECT_TRUE(std::any_of(opened, at, [row](const std::string& s) { return s.find(row) != std::string::npos; }))
          << row << " " << testing::PrintToString(sent);
    }
    daemon.known_failures.clear();
    server().exec("delete from coldslave", slave_db);
  }
  ASSERT_TRUE(master->run("TRUNCATE mysql.general_log"));
}

// kv: a table of keys with a value, for the cases the issue names.
void make_kv(DB::Connection& master) {
  ASSERT_TRUE(master.run("create table kv (k int primary key, v int, u varchar(20)) engine=InnoDB"))
      << master.last_error();
}

// The master's kv as "k=v" in order.
std::string kv_rows(DB::Connection& master) {
  return master.select_value("select ifnull(group_concat(concat(k, '=', v, ifnull(concat('/', u), '')) "
                             "order by k), '') from kv").value_or("?");
}

TEST_F(QuenlowGroupTest, OddBytesInOneTextDecideNoOtherRowsFateAndStallNothing) {
  using std::string_literals::operator""s;
  // Each queue ends the same in both modes: the master's kv, the ids still queued
  // and those reported as refused.
  const struct {
    const char* what;
    std::vector<std::string> texts;
  } cases[] = {
      {"a NUL after a comment, then a trailing comment after two line feeds",
       {"INSERT INTO kv (k, v) VALUES (1, 10); # note\0 more"s, "\n\nDELETE FROM kv WHERE k = 1; /* x */ -- y",
        "INSERT INTO kv (k, v) VALUES (2, 20);"}},
      {"\"--\" before an escape byte is a comment to the end of the line",
       {"INSERT INTO kv (k, v) VALUES (271, 1), (807, 2);",
        "UPDATE kv SET u = 'u49' WHERE k = 271 --\x1b note;UPDATE kv SET u = 'u60' WHERE k = 807;\r\n",
        "INSERT INTO kv (k, v) VALUES (3, 30);"}},
      {"the NUL row before three statements with RETURNING",
       {"INSERT INTO kv (k, v) VALUES (1, 10); # note\0 more"s,
        "INSERT INTO kv (k, v) VALUES (5, 50) RETURNING k, v; DELETE FROM kv WHERE k = 1 RETURNING k;\r\n"
        "DELETE FROM kv WHERE k = 99;",
        "INSERT INTO kv (k, v) VALUES (6, 60);"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string ends[2];
    for (const char* size : {"0", "7"}) {
      daemon.config["coldslavegroupcommit"] = size;
      frame::configure_group_mode(daemon);
      daemon.known_failures.clear();
      server().exec("delete from coldslave", slave_db);
      master->run("drop table if exists kv");
      make_kv(*master);
      std::vector<unsigned long long> ids;
      for (const std::string& text : c.texts) ids.push_back(queue(text));
      std::string log;
      for (int round = 0; round < 5 && batch(&log) > 0;) ++round;
      // Rows by their place in the queue, since the ids differ between the runs.
      auto places = [&ids](const std::string& list) {
        std::string out;
        for (std::size_t i = 0; i < ids.size(); ++i) {
          if (("," + list + ",").find("," + std::to_string(ids[i]) + ",") != std::string::npos) {
            out += std::to_string(i + 1) + " ";
          }
        }
        return out;
      };
      ends[size[0] == '7'] = kv_rows(*master) + " queued " + places(queued_ids()) + "refused " +
                             places(frame::id_list(daemon.known_failures));
    }
    EXPECT_EQ(ends[1], ends[0]);
  }
}

TEST_F(QuenlowGroupTest, ACrashAfterATextThatRunsAloneAppliesAtMostThatTextAgainAndInItsPlace) {
  make_kv(*master);
  // An executable comment: this text runs alone, at least once.
  queue("INSERT /*! IGNORE */ INTO kv (k, v) VALUES (91, 94)");
  queue("DELETE FROM kv WHERE k > 49 ORDER BY k LIMIT 1");
  // The queue's delete fails, as if the daemon were killed before it.
  server().exec("create trigger killed before delete on coldslave for each row "
                "signal sqlstate '45000' set message_text = 'killed'", slave_db);
  std::string log;
  batch(&log);
  EXPECT_EQ(kv_rows(*master), "91=94") << log;
  EXPECT_EQ(queued_ids(), "1,2");
  EXPECT_EQ(ledger(), "gslave.coldslave:1")
      << "no row after it may be carried over before it has left the queue";

  // A new process: the text, recorded in the ledger after it ran, is not applied
  // again (a crash before its entry would apply it again, in its place); then the
  // row after it.
  server().exec("drop trigger killed", slave_db);
  daemon.applied.clear();
  daemon.known_failures.clear();
  EXPECT_EQ(batch(&log), 0u);
  EXPECT_EQ(kv_rows(*master), "") << "as one row at a time: the DELETE removes the row the INSERT added";
  EXPECT_EQ(queued_ids(), "");
}

// Holds row 1 of license_ipdata and then asks for row 2 while quenlow's group holds
// row 2 and waits for row 1: one of the two is chosen as the deadlock victim, and the
// heavier open transaction here makes it quenlow's. The deadlock ends quenlow's
// whole transaction, rows applied before the deadlocked one included.
void deadlock_once(const TestServer& server, const std::function<void()>& batch) {
  auto other = server.connect("gmaster");
  ASSERT_TRUE(other->run("BEGIN"));
  ASSERT_TRUE(other->run("UPDATE license_ipdata SET localip = 'other' WHERE id BETWEEN 3 AND 20"));
  ASSERT_TRUE(other->run("UPDATE license_ipdata SET localip = 'other' WHERE id = 1"));
  std::thread replaying(batch);
  auto watcher = server.connect("gmaster");
  for (int i = 0; i < 500; ++i) {
    if (watcher->select_value("select count(*) from information_schema.innodb_trx where trx_state = 'LOCK WAIT'") ==
        "1") {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(other->run("UPDATE license_ipdata SET localip = 'other' WHERE id = 2")) << other->last_error();
  EXPECT_TRUE(other->run("COMMIT"));
  replaying.join();
}

TEST_F(QuenlowGroupTest, AGroupEndedByADeadlockIsCarriedOverOneRowAtATimeWithNothingDoubled) {
  queue("insert into t values (1)");
  queue("UPDATE license_ipdata SET localip = 'quenlow' WHERE id IN (1, 2) ORDER BY id DESC");
  queue("insert into t values (3)");
  unsigned long long rows = 99;
  std::string log;
  deadlock_once(server(), [&] { rows = batch(&log); });
  EXPECT_EQ(rows, 0u);
  EXPECT_THAT(log, testing::Not(HasSubstr("ERROR"))) << log;
  ASSERT_EQ(pauses.size(), 1u);
  EXPECT_GE(pauses[0], 1u);
  EXPECT_LE(pauses[0], 4u);
  EXPECT_EQ(queued_ids(), "");
  EXPECT_EQ(master_values(), "1,3") << "the row before the deadlocked one is applied once";
  EXPECT_EQ(master->select_value("select group_concat(localip order by id) from license_ipdata where id <= 2"),
            "quenlow,quenlow");
  EXPECT_EQ(ledger(), "gslave.coldslave:1,gslave.coldslave:2,gslave.coldslave:3");
}

// Another writer holds row 1 of the master's table `hot` (and rows 3 to 20) while
// quenlow's text holds row 2 and waits for row 1. With `deadlock`, the writer then asks for row 2:
// quenlow's transaction, the lighter one, is the deadlock victim. Without, the
// writer keeps row 1 for `hold`, through several of quenlow's lock wait time-outs.
// The writer rolls back in the end.
void conflict_with_other_writer(const TestServer& server, bool deadlock, std::chrono::milliseconds hold,
                                const std::function<void()>& batch) {
  auto other = server.connect("gmaster");
  ASSERT_TRUE(other->run("BEGIN"));
  ASSERT_TRUE(other->run("UPDATE hot SET w = w + 1 WHERE id BETWEEN 3 AND 19"));
  ASSERT_TRUE(other->run("UPDATE hot SET w = w + 1 WHERE id = 1"));
  std::thread replaying(batch);
  auto watcher = server.connect("gmaster");
  bool waits = false;
  for (int i = 0; i < 3000 && !waits; ++i) {
    // The server's list of sessions shows the statement that waits for row 1 (the
    // lock wait itself is not always listed by InnoDB at once).
    waits = watcher->select_value(
                "select count(*) from information_schema.processlist "
                "where info like 'UPDATE hot SET n = n + 1 WHERE id = 1%'") == "1";
    if (!waits) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(waits) << "quenlow never waited for row 1";
  if (deadlock) {
    EXPECT_TRUE(other->run("UPDATE hot SET w = w + 1 WHERE id = 2")) << other->last_error();
  } else {
    std::this_thread::sleep_for(hold);
  }
  EXPECT_TRUE(other->run("ROLLBACK"));
  replaying.join();
}

// In group mode every row that falls back runs in a transaction of its own with its
// ledger entry, so a conflict leaves nothing of it: it is tried again, whatever its
// text, until it goes through, and never refused.
TEST_F(QuenlowGroupTest, ARowThatMeetsAConflictIsTriedAgainUntilItGoesThroughNeverRefused) {
  struct Case {
    const char* what;
    bool deadlock;
  };
  const Case cases[] = {{"a deadlock", true}, {"lock wait time-outs", false}};
  for (const Case& c : cases) {
    server().exec("DROP TABLE IF EXISTS hot; CREATE TABLE hot (id INT PRIMARY KEY, n INT, w INT) ENGINE=InnoDB; "
                  "INSERT INTO hot SELECT seq, 0, 0 FROM seq_1_to_30",
                  master_db);
    ASSERT_TRUE(daemon.slots.at("master")->run("SET SESSION innodb_lock_wait_timeout = 1"));
    pauses.clear();
    // Statements after the first meet the conflict: retrying the text outside a
    // transaction would apply the first twice.
    const unsigned long long id = queue("UPDATE hot SET n = n + 10 WHERE id = 30; UPDATE hot SET n = n + 1 WHERE id = 2; "
                                        "UPDATE hot SET n = n + 1 WHERE id = 1");
    unsigned long long rows = 99;
    std::string log;
    conflict_with_other_writer(server(), c.deadlock, std::chrono::milliseconds(3500), [&] { rows = batch(&log); });
    EXPECT_EQ(rows, 0u) << c.what;
    EXPECT_THAT(log, testing::Not(HasSubstr("ERROR"))) << c.what << "\n" << log;
    EXPECT_EQ(queued_ids(), "") << c.what;
    EXPECT_EQ(daemon.metrics.rows_refused(), 0u) << c.what;
    EXPECT_TRUE(daemon.known_failures.empty()) << c.what;
    EXPECT_EQ(master->select_value("select group_concat(n order by id) from hot where id in (1, 2, 30)"),
              "1,1,10")
        << c.what << ": applied once";
    EXPECT_GE(pauses.size(), c.deadlock ? 1u : 2u) << c.what << ": the row was tried again\n" << log;
    EXPECT_EQ(occurrences(ledger() + ",", "gslave.coldslave:" + std::to_string(id) + ","), 1u)
        << c.what << ": recorded once";
  }
}

}  // namespace
