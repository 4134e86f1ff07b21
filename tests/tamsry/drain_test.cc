// tamsry's queue drain and its checks, in process against the test server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "frame/main_loop.h"
#include "frame/stop.h"
#include "tamsry/drain.h"
#include "tamsry/procedures.h"
#include "tamsry/profile.h"
#include "tamsry/status.h"
#include "tests/support/tamsry_bed.h"

namespace {

using testing::HasSubstr;
using testing::MatchesRegex;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;
using testing_support::TempDir;
using testing_support::TestServer;

// A request for licence 5 padded with an unknown key to about `size` bytes.
std::string json_of_size(std::size_t size) {
  return R"({"LISCID":5,"padding":")" + std::string(size, 'p') + "\"}";
}

// The suffix starts at the first "qztamsry_" in the path and runs to the end, slashes included. An
// empty suffix, or a path without the marker, gives plain tamsry, so "tamsry_eu" without the qz is
// not enough. A newline right after the marker spoils that match and the next marker counts, hence
// tamsry_us in the last case.
TEST(QueueTable, ComesFromTheProgramPath) {
  struct Case {
    std::string path, table;
  };
  const Case cases[] = {
      {"/usr/bin/tamsry", "tamsry"},
      {"/usr/bin/qztamsry_eu", "tamsry_eu"},
      {"qztamsry_eu", "tamsry_eu"},
      {"/usr/bin/qztamsry_", "tamsry"},
      {"/usr/bin/qztamsry", "tamsry"},
      {"/usr/bin/tamsry_eu", "tamsry"},
      {"/opt/qztamsry_a/bin/qztamsry_b", "tamsry_a/bin/qztamsry_b"},
      {"/opt/qztamsry_\n/qztamsry_us", "tamsry_us"},
  };
  for (const auto& c : cases) EXPECT_EQ(Tamsry::queue_table_for(c.path), c.table) << c.path;
}

// tamsry with its queue and master on the test server, the procedures installed
// (suffix 0) and pauses recorded instead of slept.
class DrainTest : public ::testing::Test {
 protected:
  DrainTest() : daemon(Tamsry::profile()) {}
  void SetUp() override {
    // The order matters: the databases must exist before the daemon connects, and init installs
    // the procedures through the daemon's own connection. The tests also rely on queue ids that
    // start at 1.
    testing_support::make_tamsry_databases(server(), "dslave", "dmaster");
    daemon.config = testing_support::tamsry_config(server(), dir, "dslave", "dmaster");
    daemon.health = std::make_unique<HealthStatus>(dir.file("status.yml"));
    daemon.sleep = [this](unsigned long long seconds) { pauses.push_back(seconds); };
    connections = *frame::dbconnect(daemon);
    // The suffix is kept outside the daemon object, so what an earlier test set has to be
    // forgotten before init runs again.
    Tamsry::Procedures::forget_for_tests();
    Tamsry::Procedures::init(connections.receiver.get(), "dmaster", [] { return std::nullopt; });
    // The set of failed rows to leave out is not tied to this daemon either. Left as it was, a
    // failed id 1 of an earlier test could hide row 1 of this one.
    Tamsry::retry_known_failures();
    // The test looks at the tables through connections of its own, because the drain may drop the
    // daemon's.
    slave = server().connect("dslave");
    master = server().connect("dmaster");
  }
  // A stop request outlives the test that made it and would end the next main loop early.
  void TearDown() override { frame::stop::clear(); }
  static const TestServer& server() { return TestServer::shared(); }

  // The table hands out ids in the order of these calls, and the tests name rows by them. A failed
  // insert ends this helper but not the calling test.
  void queue(const std::string& json, const std::string& created_at = "2026-01-01 10:00:00") {
    auto insert = slave->prepare("insert into tamsry (json, created_at) values (?, ?)");
    ASSERT_TRUE(insert && insert->execute({json, created_at})) << slave->last_error();
  }
  // group_concat over no rows is NULL, which ifnull turns into an empty string; "?" stands for a
  // query that gave no value, so an empty queue and a failed look at it stay apart.
  std::string queued_ids() {
    return slave->select_value("select ifnull(group_concat(id order by id), '') from tamsry")
        .value_or("?");
  }
  std::string value(const std::string& sql) { return master->select_value(sql).value_or("NULL"); }
  // Runs one batch and returns the rows reported as still queued, failed ones included. 0 tells
  // the caller to stop: only known failures are left, or the count or the delete failed. Google
  // Test allows one stderr capture at a time, so this must not be called inside another capture.
  unsigned long long batch(std::string* log = nullptr) {
    CaptureStderr();
    const unsigned long long rows = Tamsry::process_RawRequests(daemon, &connections);
    const std::string written = GetCapturedStderr();
    if (log) *log = written;
    return rows;
  }
  std::string check(const std::string& name) {
    const auto level = daemon.health->check(name);
    return level ? level->first + " " + level->second.value_or("") : "unset";
  }

  // Members are destroyed in reverse order, so the directory outlives the daemon, whose health
  // status writes a file in it.
  TempDir dir;
  frame::Daemon daemon;
  frame::Connections connections;
  std::vector<unsigned long long> pauses;
  std::unique_ptr<DB::Connection> slave, master;
};

TEST_F(DrainTest, AnEmptyQueueCostsOneCountAndSaysSoInDebugMode) {
  std::string log;
  EXPECT_EQ(batch(&log), 0u);
  EXPECT_EQ(log, "");
  daemon.debug_mode = true;
  EXPECT_EQ(batch(&log), 0u);
  // MatchesRegex has to match the whole text, so an extra line in debug mode fails the test. The
  // blank in the day's first class allows for a space-padded day.
  EXPECT_THAT(
      log,
      MatchesRegex("[A-Z][a-z][a-z] [A-Z][a-z][a-z] [ 1-3][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9] "
                   "[0-9]+ count\\(\\*\\) from tamsry table: 0 rows\n"
                   "Batch ended: queue_empty\n"));
}

TEST_F(DrainTest, RecordsEachRowAndDeletesWhatWasRecorded) {
  queue(R"({"LISCID":1,"HOSTNAME":"a"})", "2026-01-01 10:00:00");
  queue(R"({"LISCID":1,"HOSTNAME":"a"})", "2026-01-01 11:00:00");
  queue(R"({"LISCID":2})", "2026-01-01 12:00:00");
  std::string log;
  EXPECT_EQ(batch(&log), 0u);
  EXPECT_EQ(log, "");
  EXPECT_EQ(queued_ids(), "");
  // The two equal rows share one record: its counter reaches 2 and last_seen moves to 11:00, the
  // created_at of the later row and not the time of the drain.
  EXPECT_EQ(value("select group_concat(concat_ws('/', liscid, request_counter, last_seen) order by "
                  "id) from requests"),
            "1/2/2026-01-01 11:00:00,2/1/2026-01-01 12:00:00");
  EXPECT_TRUE(daemon.known_failures.empty());
}

TEST_F(DrainTest, FailedRowsStayQueuedAndAreKnownOnce) {
  queue(R"({"LISCID":1})");
  // Cut off after the key, this is row 2, the one that fails. Three rows less two recorded gives
  // the 1 that the first batch returns.
  queue(R"({"LISCID":)");
  queue(R"({"LISCID":3})");
  std::string log;
  EXPECT_EQ(batch(&log), 1u) << "the failed row still counts as queued";
  EXPECT_EQ(log, "") << "a failed row is only counted";
  EXPECT_EQ(queued_ids(), "2");
  EXPECT_EQ(daemon.known_failures, (std::vector<unsigned long long>{2}));
  EXPECT_EQ(batch(), 0u) << "nothing but known failures is left";
  Tamsry::retry_known_failures();
  EXPECT_EQ(batch(), 0u) << "tried again, failed again";
  EXPECT_EQ(daemon.known_failures, (std::vector<unsigned long long>{2}));
}

TEST_F(DrainTest, BadInputIsRecordedAsConvertedOrKeptQueuedAndNeverStopsTheDrain) {
  struct Case {
    std::string json;
    bool recorded;
  };
  const std::string deep = "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  // Several cases sit on a limit: CURRENTUSERS takes 65535 but not 65536, HOSTNAMEHITS refuses
  // 40000, and LISCID takes 18446744073709551615, the largest unsigned 64-bit number, but not -1.
  // The byte e9 on its own is not valid UTF-8. Valid JSON that is not an object, such as an array
  // or a bare string, fails as well.
  const Case cases[] = {
      {"not json", false},
      {R"({"LISCID":5,"HOSTNAME":"trunc)", false},
      {std::string("{\"HOSTNAME\":\"caf\xe9\"}"), false},
      {deep, false},
      {R"([{"LISCID":5}])", false},
      {R"("LISCID")", false},
      {"", false},
      {json_of_size(1 << 20), true},  // a megabyte of other keys
      {R"({"HOSTNAME":")" + std::string(1 << 20, 'h') + "\"}",
       false},  // too long for its parameter
      {R"({"CURRENTUSERS":{"a":1},"TOTAL_USERS":[2],"HOSTNAME":7,"ENVTYPE":true})", true},
      {R"({"CURRENTUSERS":65535,"uid2_inodea":-1,"uid2_inodeb":4294967296})", true},
      {R"({"CURRENTUSERS":65536})", false},
      {R"({"VERSION":"11.99999.0.1"})", false},
      {R"({"LISCID":-1})", false},
      {R"({"LISCID":"abc"})", false},
      {R"({"LISCID":true})", false},
      {R"({"LISCID":18446744073709551615})", true},
      {R"({"HOSTNAMEHITS":40000})", false},
      {R"({"IPADDR":"1234567890.1234567"})", false},  // longer than its parameter
  };
  for (const auto& c : cases) queue(c.json);
  queue(R"({"LISCID":99})");
  // This ends although failed rows stay in the table, because a batch that finds only known
  // failures returns 0.
  while (batch() > 0) {
  }
  std::string expected_queue;
  // The cases were queued first, so case i has id i + 1.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    if (cases[i].recorded) continue;
    if (!expected_queue.empty()) expected_queue += ",";
    expected_queue += std::to_string(i + 1);
  }
  EXPECT_EQ(queued_ids(), expected_queue);
  EXPECT_EQ(value("select count(*) from requests where liscid = 99"), "1")
      << "the row behind them is recorded";
  EXPECT_EQ(value("select concat_ws(',', currentusers, total_users) from server_configs order by "
                  "id limit 1"),
            "0,0");
}

TEST_F(DrainTest, FailedRowsAtTheHeadDoNotHoldBackTheRowsBehindThem) {
  // With batches of four, the four bad rows fill the first one completely and nothing leaves the
  // queue: 10. The second leaves them out and records licences 1 to 4, which leaves 6; the third
  // records 5 and 6, which leaves the 4 bad rows.
  daemon.config["coldslavemaxreplication"] = "4";
  for (int i = 0; i < 4; ++i) queue("[" + std::to_string(i) + "]");
  for (int liscid = 1; liscid <= 6; ++liscid) queue("{\"LISCID\":" + std::to_string(liscid) + "}");
  EXPECT_EQ(batch(), 10u) << "the rows behind still wait";
  EXPECT_EQ(batch(), 6u);
  EXPECT_EQ(batch(), 4u);
  EXPECT_EQ(batch(), 0u);
  EXPECT_EQ(queued_ids(), "1,2,3,4");
  EXPECT_EQ(value("select group_concat(liscid order by liscid) from requests"), "1,2,3,4,5,6");
  EXPECT_EQ(daemon.known_failures.size(), 4u);

  // Next pass: the known failures are tried first, and the drain still goes on.
  Tamsry::retry_known_failures();
  queue(R"({"LISCID":7})");
  EXPECT_EQ(batch(), 4u);
  EXPECT_EQ(batch(), 0u);
  EXPECT_EQ(value("select max(liscid) from requests"), "7");
}

TEST_F(DrainTest, ARowThatFailedThroughAPassingFaultIsRecordedOnTheNextPass) {
  // With the table renamed, the call fails for a reason that has nothing to do with the row, which
  // is sound JSON.
  ASSERT_TRUE(master->run("RENAME TABLE requests TO requests_away"));
  queue(R"({"LISCID":1})");
  EXPECT_EQ(batch(), 1u);
  ASSERT_TRUE(master->run("RENAME TABLE requests_away TO requests"));
  queue(R"({"LISCID":2})");
  EXPECT_EQ(batch(), 1u) << "within the pass the failed row is left out";
  EXPECT_EQ(batch(), 0u);
  EXPECT_EQ(queued_ids(), "1");

  Tamsry::retry_known_failures();
  EXPECT_EQ(batch(), 0u);
  EXPECT_EQ(queued_ids(), "");
  // Ordered by record id, licence 2 comes first: it was recorded while row 1 was still being left
  // out.
  EXPECT_EQ(value("select group_concat(liscid order by id) from requests"), "2,1");
  EXPECT_EQ(daemon.known_failures, (std::vector<unsigned long long>{1}))
      << "a known failure stays known";
}

TEST_F(DrainTest, AQueueThatCannotBeCountedIsReportedAndTheConnectionsDropped) {
  ASSERT_TRUE(slave->run("DROP TABLE tamsry"));
  std::string log;
  EXPECT_EQ(batch(&log), 0u);
  EXPECT_EQ(log,
            "ERROR: Failure to query tamsry for row count: Table 'dslave.tamsry' doesn't exist\n");
  // Both slots are emptied, although only the queue's side failed.
  EXPECT_FALSE(daemon.slots["slave"]);
  EXPECT_FALSE(daemon.slots["master"]);
  EXPECT_EQ(check("UNKNOWN"),
            "CRITICAL Cold Slave Failure:\nERROR: Failure to query tamsry for row count: Table "
            "'dslave.tamsry' doesn't exist\n");
}

TEST_F(DrainTest, AFailedDeleteIsReportedAndRetriedWithoutRecordingTheRowsAgain) {
  // The trigger makes the server refuse each delete, while reading the queue still works.
  ASSERT_TRUE(
      slave->run("CREATE TRIGGER keep BEFORE DELETE ON tamsry FOR EACH ROW "
                 "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'kept'"));
  queue(R"({"LISCID":1})");
  queue(R"({"LISCID":1})");
  std::string log;
  // Two rows are still queued, yet 0 comes back, so a failing delete does not keep the drain
  // looping.
  EXPECT_EQ(batch(&log), 0u);
  EXPECT_EQ(log,
            "ERROR: Failed to delete rows from tamsry table :: kept delete from `tamsry` where id "
            "IN (1,2)\n");
  EXPECT_EQ(queued_ids(), "1,2");
  queue(R"({"LISCID":1})");
  // While the delete keeps failing nothing new is read, and nothing is recorded again.
  EXPECT_EQ(batch(&log), 0u);
  EXPECT_EQ(log,
            "ERROR: Failed to delete rows from tamsry table :: kept delete from `tamsry` where id "
            "IN (1,2)\n");
  EXPECT_EQ(value("select request_counter from requests"), "2");
  ASSERT_TRUE(slave->run("DROP TRIGGER keep"));
  // One batch now does both: it deletes rows 1 and 2, left over from before, then records and
  // deletes row 3, which takes the counter from 2 to 3.
  EXPECT_EQ(batch(), 0u);
  EXPECT_EQ(queued_ids(), "");
  EXPECT_EQ(value("select request_counter from requests"), "3");
}

TEST_F(DrainTest, AMissingProcedureFailsTheRowsAndKeepsThemQueued) {
  queue(R"({"LISCID":1})");
  // Dropped after SetUp installed it, so the failure shows up in the drain and not at the start.
  ASSERT_TRUE(master->run("DROP PROCEDURE do_liscreq_0"));
  EXPECT_EQ(batch(), 1u);
  EXPECT_EQ(queued_ids(), "1");
  EXPECT_EQ(daemon.known_failures.size(), 1u);
}

TEST_F(DrainTest, TheApiCheckCountsDistinctFailedIds) {
  // Needed for the messages that report() returns: the backlog test below raises the same flood
  // warning without debug mode and prints no such line.
  daemon.debug_mode = true;
  auto report = [this](const Tamsry::KnownFailuresOptions& options) {
    CaptureStderr();
    Tamsry::check_KnownFailures(daemon, options);
    return GetCapturedStderr();
  };
  EXPECT_EQ(report({}), "");
  EXPECT_EQ(check("FingerPrint API"), "OK Last API Requests succeed");
  EXPECT_EQ(check("Flood detection"), "OK Tamsry is not flood.");
  // Nine failures are still a warning; the tenth, queued further down, makes the check critical.
  for (int i = 0; i < 9; ++i) queue("[]");
  batch();
  batch();
  EXPECT_EQ(report({}), "Warning: 9 API Requests failed\n");
  EXPECT_EQ(check("FingerPrint API"), "WARNING 9 Requests failed");
  Tamsry::retry_known_failures();
  batch();
  report({});
  EXPECT_EQ(check("FingerPrint API"), "WARNING 9 Requests failed") << "the same ids again";
  queue("{");
  batch();
  EXPECT_EQ(report({.is_flooding = true, .txt = "5 rows remaining"}),
            "Critical: 10 API Requests failed\nWarning: flood detected\n");
  EXPECT_EQ(check("FingerPrint API"), "CRITICAL 10 Requests failed");
  EXPECT_EQ(check("Flood detection"), "WARNING Too many pending queries pending: 5 rows remaining");
  EXPECT_THAT(testing_support::read_file(dir.file("status.yml")), HasSubstr("10 Requests failed"));
  // Without a text the message ends in the colon and its space.
  report({.is_flooding = true});
  EXPECT_EQ(check("Flood detection"), "WARNING Too many pending queries pending: ");
}

TEST_F(DrainTest, ABacklogOfMoreThanOneBatchIsWorkedOffWithFloodPauses) {
  // seq_1_to_20000 is a virtual table of MariaDB's sequence engine, which saves 20000 single
  // inserts.
  ASSERT_TRUE(
      slave->run("INSERT INTO tamsry (json, created_at) SELECT concat('{\"LISCID\":', seq, '}'), "
                 "'2026-01-01 10:00:00' FROM seq_1_to_20000"));
  std::vector<std::string> flood_at_pause;
  // Replaces the fixture's recorder, to read the flood check at the very moment of each pause.
  daemon.sleep = [&](unsigned long long seconds) {
    pauses.push_back(seconds);
    flood_at_pause.push_back(check("Flood detection"));
    if (seconds == 2) frame::stop::request();  // the main sleep: one pass is enough
  };
  DB::OptimizeSlaveTables optimizer(0, {"tamsry"});
  CaptureStderr();
  frame::main_loop(daemon, optimizer);
  // Each batch takes 8192 rows: 20000 - 8192 = 11808, then 11808 - 8192 = 3616. Only the first
  // remainder brings a flood pause; the second is less than one batch and is worked off at once.
  EXPECT_EQ(GetCapturedStderr(),
            "Still 11808 rows to process.\n"
            "Sleeping 1 sec (flood interval) and trying again.\n"
            "Still 3616 rows to process.\n");
  EXPECT_EQ(pauses, (std::vector<unsigned long long>{1, 2}));
  EXPECT_EQ(flood_at_pause[0], "WARNING Too many pending queries pending: 11808 rows remaining");
  // By the main sleep the queue is empty and the flood warning has been taken back.
  EXPECT_EQ(flood_at_pause[1], "OK Tamsry is not flood.");
  EXPECT_EQ(check("FingerPrint API"), "OK Last API Requests succeed");
  EXPECT_EQ(queued_ids(), "");
  EXPECT_EQ(value("select count(*) from requests"), "20000");
  EXPECT_THAT(testing_support::read_file(dir.file("status.yml")),
              HasSubstr("Tamsry is not flood."));
}

}  // namespace
