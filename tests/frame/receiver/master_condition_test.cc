// A condition of the receiving database (read-only, a full table, ...) holds rows
// back instead of refusing them: reported under "MySQL Connection", waited out, and
// the same rows carried over once it ends, exactly once, without a restart; rows
// that fail for their own sake are still refused in the same runs.

#include "frame/receiver/master_condition.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>


#include "frame/recovery/kept_tables.h"
#include "frame/daemon.h"
#include "frame/watch/metrics_file.h"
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

TEST(MasterCondition, OneListTellsTheServersStateFromTheStatementsFault) {
  struct Case {
    unsigned code;
    const char* message;
    const char* condition;  // "" for the row's own refusal
  };
  // The code alone does not settle every case: 1290 is a condition when the message names
  // --read-only, but the row's own refusal when it names --secure-file-priv. 1317 and 1969 have
  // similar words, yet only the first, a killed statement, holds rows back. Deadlocks and lock
  // timeouts are not conditions either.
  const Case cases[] = {
      {1290, "The MariaDB server is running with the --read-only option so it cannot execute this statement",
       "read_only"},
      {1290, "The MariaDB server is running with the --secure-file-priv option so it cannot execute this "
             "statement",
       ""},
      {1836, "Running in read-only mode", "read_only"},
      {1036, "Table 't' is read only", "read_only"},
      {1114, "The table 'items' is full", "disk_full"},
      {1021, "Disk full (/tmp/x); waiting for someone to free some space...", "disk_full"},
      {1878, "Temporary file write failure", "disk_full"},
      {1037, "Out of memory; restart server and try again (needed 65536 bytes)", "out_of_memory"},
      {1038, "Out of sort memory, consider increasing server sort buffer size", "out_of_memory"},
      {1041, "Out of memory", "out_of_memory"},
      {1047, "WSREP has not yet prepared node for application use", "node_not_ready"},
      {1317, "Query execution was interrupted", "statement_killed"},
      {1064, "You have an error in your SQL syntax", ""},
      {1062, "Duplicate entry '1' for key 'PRIMARY'", ""},
      {1146, "Table 'm.nope' doesn't exist", ""},
      {1142, "INSERT command denied to user 'q'@'localhost' for table 'x'", ""},
      {1213, "Deadlock found when trying to get lock; try restarting transaction", ""},
      {1205, "Lock wait timeout exceeded; try restarting transaction", ""},
      {1969, "Query execution was interrupted (max_statement_time exceeded)", ""},
  };
  for (const Case& c : cases) {
    // A null result means the row itself is at fault, which the table writes as "".
    const frame::master_condition::Condition* found = frame::master_condition::of(c.code, c.message);
    EXPECT_EQ(found ? std::string(found->name) : "", c.condition) << c.code << " " << c.message;
  }
}

// quenlow in process against its databases, its master user holding only what a
// production daemon has (no SUPER, no READ ONLY ADMIN).
class HeldBack : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    testing_support::make_quenlow_databases(server(), "hslave", "hmaster");
    server().exec(frame::recovery::ledger_table().definition(), "hmaster");
    server().exec("CREATE TABLE mem (v int, pad char(200)) ENGINE=MEMORY", "hmaster");
    // The shared server keeps its accounts between tests, so a later SetUp may find the user
    // already there.
    server().exec("CREATE USER IF NOT EXISTS 'plain'@'%' IDENTIFIED BY 'plainpass';"
                  "GRANT SELECT, INSERT, UPDATE, DELETE, CREATE, ALTER, INDEX, CREATE TEMPORARY TABLES, "
                  "EXECUTE ON hmaster.* TO 'plain'@'%'");
    daemon.config = testing_support::quenlow_config(server(), dir, "hslave", "hmaster");
    // The drain must write to the master under this account: one with SUPER would write straight
    // through read_only, and nothing would be held back.
    daemon.config["master_dbuser"] = "plain";
    daemon.config["master_dbpass"] = "plainpass";
    // The empty parameter leaves the setting out, which gives the one-row mode; "256" turns group
    // commit on. It has to be in the configuration before configure_group_mode runs.
    if (*GetParam()) daemon.config["coldslavegroupcommit"] = GetParam();
    frame::configure_group_mode(daemon);
    daemon.health = std::make_unique<HealthStatus>(dir.file("status.yml"));
    // Waits return at once, so a batch that is held back does not slow the test.
    daemon.sleep = [](unsigned long long) {};
  }
  // read_only is global on a server that other tests share, so it is switched off here even when a
  // test stops early.
  void TearDown() override { server().exec("SET GLOBAL read_only = OFF"); }
  static const TestServer& server() { return TestServer::shared(); }

  std::string batch() {
    testing::internal::CaptureStderr();
    Quenlow::process_COLDSLAVE(daemon);
    return testing::internal::GetCapturedStderr();
  }
  std::string value(const std::string& database, const std::string& sql) {
    // Each call opens a connection of its own, so it does not look from inside the daemon's
    // transaction. An absent value comes back as the text NULL.
    return server().connect(database)->select_value(sql).value_or("NULL");
  }
  void queue_inserts(const std::string& table, int rows) {
    // The sequence table supplies the numbers: for table t and 20 rows this queues "insert into t
    // (v) values (1)" up to (20). As each v is distinct, a missing row and a repeated one can be
    // told apart later.
    server().exec("INSERT INTO coldslave (MYSQLQUERY) SELECT concat('insert into " + table +
                      " (v) values (', seq, ')') FROM seq_1_to_" + std::to_string(rows),
                  "hslave");
  }
  std::string status() {
    daemon.health->needs_update(true);
    daemon.health->update_nagios();
    return testing_support::read_file(dir.file("status.yml"));
  }

  // Declared before the daemon so that it is destroyed after it: the daemon's health status uses a
  // file in this directory.
  TempDir dir;
  frame::Daemon daemon{Quenlow::profile()};
};

TEST_P(HeldBack, AReadOnlyMasterRefusesNoRowAndTheDrainResumesWhenItIsWritableAgain) {
  queue_inserts("t", 20);
  server().exec("INSERT INTO coldslave (MYSQLQUERY) VALUES ('insert into no_such_table values (1)')", "hslave");
  // The id is read back rather than taken to be 21, since INSERT ... SELECT can leave gaps in
  // generated ids.
  const unsigned long long at_fault =
      std::stoull(value("hslave", "select QUERYID from coldslave where MYSQLQUERY = 'insert into no_such_table values (1)'"));
  server().exec("SET GLOBAL read_only = ON");
  const std::string log = batch();
  batch();  // waited out: said once
  EXPECT_EQ(testing_support::occurrences(log, "Database 'master' is read-only"), 1u) << log;
  EXPECT_EQ(value("hmaster", "select count(*) from t"), "0");
  // All 21 rows stay queued, the 20 good ones and the one for the missing table, which is not
  // blamed either while the master is read-only.
  EXPECT_EQ(value("hslave", "select count(*) from coldslave"), "21");
  EXPECT_TRUE(daemon.known_failures.empty()) << "no row is blamed";
  EXPECT_EQ(daemon.metrics.condition(), "read_only");
  // Both batches ran into the condition, and each one counts as an end of its own.
  EXPECT_EQ(daemon.metrics.batch_ends("receiver_condition"), 2u);
  EXPECT_THAT(status(), HasSubstr("MySQL Connection - Database 'master' is read-only"));
  EXPECT_THAT(frame::metrics_text(daemon),
              HasSubstr("velmoor_receiver_condition{daemon=\"quenlow\",queue=\"hslave.coldslave\","
                        "condition=\"read_only\"} 1"));

  server().exec("SET GLOBAL read_only = OFF");
  const std::string after = batch();
  EXPECT_THAT(after, HasSubstr("takes rows again"));
  EXPECT_EQ(value("hmaster", "select count(*) from t"), "20");
  // Together with the plain count this shows that no row was lost and none applied twice.
  EXPECT_EQ(value("hmaster", "select count(distinct v) from t"), "20");
  EXPECT_EQ(daemon.known_failures, std::vector<unsigned long long>{at_fault}) << "the row at fault is refused";
  if (*GetParam()) {
    // The group met the row at fault: each row went in a transaction of its own, and
    // the refused row's, which applied nothing, is not counted.
    EXPECT_EQ(daemon.metrics.transactions_committed(), 20u);
  }
  // The condition has to clear by itself once rows go through, in the metrics as well as in the
  // status file.
  EXPECT_EQ(daemon.metrics.condition(), "");
  EXPECT_THAT(status(), Not(HasSubstr("is read-only")));
}

TEST_P(HeldBack, AFullTableHoldsTheRestBackUntilThereIsRoomAgain) {
  const bool group_mode = *GetParam();
  // A MEMORY table of at most 16 KiB fills after a few dozen rows.
  server().exec("SET SESSION max_heap_table_size = 16384; ALTER TABLE mem ENGINE=MEMORY", "hmaster");
  // A row needs at least 204 bytes, 4 for v and 200 for pad, so 16384 bytes hold about 80 at the
  // very most and 300 rows cannot fit.
  queue_inserts("mem", 300);
  const std::string log = batch();
  EXPECT_THAT(log, HasSubstr("Database 'master' has a full disk or table: The table 'mem' is full"));
  const std::string applied = value("hmaster", "select count(*) from mem");
  EXPECT_LT(std::stoi(applied), 300);
  EXPECT_TRUE(daemon.known_failures.empty());

  // A MEMORY table takes its size limit when it is created or rebuilt, so raising the variable
  // alone would change nothing. Both statements go in one exec because the variable belongs to the
  // session. The rebuild keeps the rows already applied.
  server().exec("SET SESSION max_heap_table_size = 16777216; ALTER TABLE mem ENGINE=MEMORY", "hmaster");
  std::string later;
  // Allows up to three batches and stops as soon as the queue is empty.
  for (int i = 0; i < 3 && value("hslave", "select count(*) from coldslave") != "0"; ++i) later += batch();
  // Distinct values show in both modes that nothing is missing. The plain count is compared only
  // in one-row mode, because rows applied again after a group's rollback can raise it above 300.
  EXPECT_EQ(value("hmaster", "select count(distinct v) from mem"), "300");
  EXPECT_TRUE(daemon.known_failures.empty());
  if (!group_mode) {
    EXPECT_EQ(value("hmaster", "select count(*) from mem"), "300");
  } else {
    // A MEMORY table keeps what a rolled-back group wrote to it: those rows are
    // applied again, and named.
    EXPECT_THAT(log + later, HasSubstr("changed non-transactional tables, which keep those changes"));
  }
}

// Every HeldBack test runs once per mode; an empty parameter starts with the terminating zero,
// which selects the name one_row.
INSTANTIATE_TEST_SUITE_P(BothModes, HeldBack, testing::Values("", "256"),
                         [](const auto& test) { return std::string(*test.param ? "group" : "one_row"); });

}  // namespace
