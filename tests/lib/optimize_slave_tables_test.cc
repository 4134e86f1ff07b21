/*
 * Runs DB::OptimizeSlaveTables against a real server and checks when it optimises, which
 * statements it sends and how it behaves when a table is locked. Each test has one connection that
 * the optimizer works on and a second that reads the general log, where the statements are found
 * by the first connection's thread id. Time comes from the fixture's clock member, so a test can
 * step over days without waiting. Only the lock test depends on real time, as the server's lock
 * wait cannot be simulated.
 */
#include "lib/optimize_slave_tables.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_server.h"

namespace {

using testing_support::TestServer;

constexpr const char* kDatabase = "optimizetest";
constexpr std::time_t kStart = 1'700'000'000;
constexpr std::time_t kDay = 24 * 3600;

// The statements are observed where they land: the server's general log, read
// through a second connection and filtered on the optimised connection's thread.
class OptimizeSlaveTablesTest : public testing::Test {
 protected:
  // This runs once for all tests of the suite, so the tables and the log are shared. A test still
  // sees only its own statements, because the fixture opens new connections for each test and the
  // log is filtered by thread. Logging to a table is what makes the log readable with a SELECT.
  static void SetUpTestSuite() {
    const TestServer& server = TestServer::shared();
    server.fresh_database(kDatabase);
    for (const char* table : {"`a`", "`b`", "`coldslave`", "`a``b`"}) {
      server.exec(std::string("CREATE TABLE ") + table + " (id int primary key)", kDatabase);
    }
    server.exec("SET GLOBAL log_output = 'TABLE'");
    server.exec("SET GLOBAL general_log = 1");
  }

  // The OPTIMIZE statements that `connection` sent so far, in order.
  std::vector<std::string> optimizations(DB::Connection& connection) {
    // The id has to be asked for on the watched connection itself. This query is logged too, but
    // the filter on OPTIMIZE leaves it out.
    const auto thread = connection.select_value("select connection_id()");
    EXPECT_TRUE(thread) << connection.last_error();
    const auto rows = observer->select(
        "select argument from mysql.general_log where command_type = 'Query' and thread_id = " +
        thread.value_or("0") + " and argument like 'OPTIMIZE%'");
    EXPECT_TRUE(rows) << observer->last_error();
    std::vector<std::string> texts;
    for (const auto& row : rows.value_or(std::vector<DB::Row>{}))
      texts.push_back(row[0].value_or(""));
    return texts;
  }

  std::unique_ptr<DB::Connection> live = TestServer::shared().connect(kDatabase);
  std::unique_ptr<DB::Connection> observer = TestServer::shared().connect(kDatabase);
  std::time_t clock = kStart;
  // It reads the member on each call, so assigning clock moves the time of an optimizer that
  // already exists.
  TimeSource now = [this] { return clock; };
};

TEST_F(OptimizeSlaveTablesTest, OptimisesAtOnceThenOncePerPeriodFromTheStartOfTheLast) {
  DB::OptimizeSlaveTables optimizer(24, {"coldslave"}, now);
  // A next run at 0 lies before any time used here, which makes the first call due at once.
  EXPECT_EQ(optimizer.next_run_at(), 0);

  EXPECT_TRUE(optimizer.run(live.get()));
  EXPECT_EQ(optimizer.next_run_at(), kStart + kDay);
  EXPECT_EQ(optimizations(*live), std::vector<std::string>{"OPTIMIZE table `coldslave`"});

  clock = kStart + 1;
  EXPECT_FALSE(optimizer.run(live.get()));
  // One second before the due time nothing is sent, while the call at exactly that time runs.
  clock = kStart + kDay - 1;
  EXPECT_FALSE(optimizer.run(live.get()));
  EXPECT_EQ(optimizations(*live).size(), 1u);

  clock = kStart + kDay;
  EXPECT_TRUE(optimizer.run(live.get())) << "due exactly at next_run_at";
  EXPECT_EQ(optimizer.next_run_at(), kStart + 2 * kDay);
  EXPECT_EQ(optimizations(*live).size(), 2u);

  // A late call counts the next period from itself, not from the missed due time.
  clock = kStart + 5 * kDay + 7;
  EXPECT_TRUE(optimizer.run(live.get()));
  EXPECT_EQ(optimizer.next_run_at(), kStart + 6 * kDay + 7);
}

TEST_F(OptimizeSlaveTablesTest, AClockSteppedBackByMoreThanAPeriodMakesTheRunDue) {
  // With a period of one hour the first run sets the next one to kStart + 3600. Seen from kStart -
  // 1 that is 3601 seconds ahead, more than a period, which can only happen if the clock went
  // back. Without this rule a large step back would stop the optimisation until the clock caught
  // up.
  DB::OptimizeSlaveTables optimizer(1, {"coldslave"}, now);
  EXPECT_TRUE(optimizer.run(live.get()));
  clock = kStart;  // the next run is exactly a period ahead: not due
  EXPECT_FALSE(optimizer.run(live.get()));
  clock = kStart - 1;  // stepped back: more than a period ahead
  EXPECT_TRUE(optimizer.run(live.get()));
  EXPECT_EQ(optimizer.next_run_at(), kStart - 1 + 3600);
  EXPECT_EQ(optimizations(*live).size(), 2u);
}

TEST_F(OptimizeSlaveTablesTest, PeriodComesFromTheFrequencyInHours) {
  // No frequency at all means 24 hours, which is different from a frequency of 0, tested next.
  const struct {
    std::optional<unsigned long long> frequency;
    std::time_t period;
  } cases[] = {{std::nullopt, kDay}, {1, 3600}, {168, 7 * kDay}};
  for (const auto& c : cases) {
    DB::OptimizeSlaveTables optimizer(c.frequency, {"coldslave"}, now);
    EXPECT_TRUE(optimizer.run(live.get()));
    EXPECT_EQ(optimizer.next_run_at(), kStart + c.period) << c.frequency.value_or(0);
  }
}

TEST_F(OptimizeSlaveTablesTest, FrequencyZeroNeverOptimises) {
  DB::OptimizeSlaveTables optimizer(0, {"coldslave"}, now);
  for (std::time_t t : {kStart, kStart + kDay, kStart + 365 * kDay}) {
    clock = t;
    EXPECT_FALSE(optimizer.run(live.get()));
  }
  // The value stays at 0 as it does before a first run, so it alone does not tell a switched-off
  // optimizer from one that is due.
  EXPECT_EQ(optimizer.next_run_at(), 0);
  EXPECT_TRUE(optimizations(*live).empty());
}

TEST_F(OptimizeSlaveTablesTest, AHugeFrequencySaturatesInsteadOfWrapping) {
  // Multiplied by 3600 in 64 bits, the largest value would wrap to -3600 and put the next run an
  // hour in the past, making each call due.
  DB::OptimizeSlaveTables optimizer(std::numeric_limits<unsigned long long>::max(), {"a"}, now);
  EXPECT_TRUE(optimizer.run(live.get()));
  EXPECT_GT(optimizer.next_run_at(), kStart + 1000 * 365 * kDay);
  clock = kStart + 1000 * 365 * kDay;
  EXPECT_FALSE(optimizer.run(live.get()));
}

TEST_F(OptimizeSlaveTablesTest, WithoutALiveConnectionItWaitsForTheNextCall) {
  // A server of its own is stopped here, so the shared one stays up for the other tests.
  TestServer own;
  auto doomed = own.connect();
  own.stop();

  DB::OptimizeSlaveTables optimizer(24, {"coldslave"}, now);
  EXPECT_FALSE(optimizer.run(nullptr));
  // A skipped run must not start a period, or a short outage would cost a whole day.
  EXPECT_EQ(optimizer.next_run_at(), 0);
  EXPECT_FALSE(optimizer.run(doomed.get())) << "a failed ping skips the run";
  EXPECT_EQ(optimizer.next_run_at(), 0);

  clock = kStart + 1;
  EXPECT_TRUE(optimizer.run(live.get()));
  EXPECT_EQ(optimizer.next_run_at(), kStart + 1 + kDay);
  EXPECT_EQ(optimizations(*live), std::vector<std::string>{"OPTIMIZE table `coldslave`"});
}

TEST_F(OptimizeSlaveTablesTest, TablesGoInByteOrderAndAFailureDoesNotStopTheRest) {
  // The empty name makes the server reject its statement; the others still follow.
  DB::OptimizeSlaveTables optimizer(24, {"b", "a", "", "B"}, now);
  EXPECT_TRUE(optimizer.run(live.get()));
  // Byte order puts the empty name first and the capital B before a, whatever order the list was
  // given in.
  EXPECT_EQ(optimizations(*live),
            (std::vector<std::string>{"OPTIMIZE table ``", "OPTIMIZE table `B`",
                                      "OPTIMIZE table `a`", "OPTIMIZE table `b`"}));
  EXPECT_EQ(optimizer.next_run_at(), kStart + kDay) << "the period counts despite the failure";
}

TEST_F(OptimizeSlaveTablesTest, ABackQuoteInANameStaysInsideTheIdentifier) {
  EXPECT_EQ(DB::OptimizeSlaveTables::optimize_statement("a`b"), "OPTIMIZE table `a``b`");
  EXPECT_EQ(DB::OptimizeSlaveTables::optimize_statement("x`; DROP TABLE a; -- "),
            "OPTIMIZE table `x``; DROP TABLE a; -- `");

  // The server reads the doubled quote as part of the name and optimises that table.
  const auto rows = live->select(DB::OptimizeSlaveTables::optimize_statement("a`b"));
  ASSERT_TRUE(rows) << live->last_error();
  ASSERT_FALSE(rows->empty());
  EXPECT_EQ((*rows)[0][0], std::string(kDatabase) + ".a`b");

  DB::OptimizeSlaveTables optimizer(24, {"a`b"}, now);
  EXPECT_TRUE(optimizer.run(live.get()));
  EXPECT_EQ(optimizations(*live).back(), "OPTIMIZE table `a``b`");
}

// Any open transaction that has read the queue table (a consistent backup, a long
// report) holds the table's metadata lock; while an optimisation waits for it, the
// server queues every new writer of the table behind the optimisation.
TEST_F(OptimizeSlaveTablesTest, AnOpenReaderMakesItGiveUpWithinTheLimitWithoutHoldingUpWriters) {
  using Clock = std::chrono::steady_clock;
  constexpr unsigned kLimit = 2;
  const TestServer& server = TestServer::shared();
  auto reader = server.connect(kDatabase);
  // The lock taken by the SELECT lasts until the transaction ends, so it blocks the optimisation
  // until the COMMIT further down.
  ASSERT_TRUE(reader->run("START TRANSACTION"));
  ASSERT_TRUE(reader->select("select count(*) from coldslave"));
  // Kept to show later that the session's limit was put back to the server's setting.
  const auto global_wait = live->select_value("select @@global.lock_wait_timeout");

  std::vector<std::string> reports;
  DB::OptimizeSlaveTables optimizer(
      24, {"a", "coldslave"}, now, [&](const std::string& line) { reports.push_back(line); }, kLimit);

  // A writer that queues work while the optimisation waits.
  auto writer = server.connect(kDatabase);
  Clock::duration insert_took{};
  bool inserted = false;
  std::thread writing([&] {
    // The delay lets the optimisation reach its wait first. If that wait lasts about 2 seconds
    // from the start, an insert queued at 0.5 seconds is held for about 1.5, which is below the
    // bound checked later.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto start = Clock::now();
    inserted = writer->run("insert into coldslave (id) values (7)");
    insert_took = Clock::now() - start;
  });
  const auto start = Clock::now();
  EXPECT_TRUE(optimizer.run(live.get()));
  const auto run_took = Clock::now() - start;
  // The thread writes inserted and insert_took, so both may be read only after the join.
  writing.join();

  EXPECT_LT(run_took, std::chrono::seconds(kLimit + 2));
  EXPECT_TRUE(inserted) << writer->last_error();
  EXPECT_LT(insert_took, std::chrono::seconds(kLimit)) << "the writer waited behind the optimisation";
  EXPECT_EQ(optimizer.given_up(), std::vector<std::string>{"coldslave"}) << "table a was free";
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_THAT(reports[0], testing::StartsWith("OPTIMIZE table `coldslave` given up: Lock wait timeout exceeded"));
  EXPECT_THAT(reports[0], testing::HasSubstr("Trying again in 10 minutes."));
  EXPECT_EQ(live->select_value("select @@session.lock_wait_timeout"), global_wait)
      << "the limit outlived the optimisation";
  EXPECT_EQ(optimizer.next_run_at(), kStart + kDay) << "the period counts from this run";

  // Tried again once the retry is due, the given-up table only, long before the period.
  ASSERT_TRUE(reader->run("COMMIT"));
  clock = optimizer.retry_at() - 1;
  EXPECT_FALSE(optimizer.run(live.get()));
  clock = optimizer.retry_at();
  // The allowance of three seconds, the limit of 2 plus 1, covers a retry counted from the end of
  // the wait instead of its start.
  EXPECT_LE(clock, kStart + DB::OptimizeSlaveTables::kRetryDelay + kLimit + 1);
  EXPECT_TRUE(optimizer.run(live.get()));
  EXPECT_TRUE(optimizer.given_up().empty());
  EXPECT_EQ(optimizations(*live),
            (std::vector<std::string>{"OPTIMIZE table `a`", "OPTIMIZE table `coldslave`",
                                      "OPTIMIZE table `coldslave`"}));
  // The successful retry adds no report, and it leaves the regular period where the first run had
  // put it.
  EXPECT_EQ(reports.size(), 1u);
  EXPECT_EQ(optimizer.next_run_at(), kStart + kDay);
  clock += 1;
  EXPECT_FALSE(optimizer.run(live.get())) << "nothing left to retry";
}

TEST(OptimizeSlaveTablesConstruction, AnEmptyTableListIsRefused) {
  try {
    // The list is checked at construction, so this test needs neither the fixture nor a server.
    DB::OptimizeSlaveTables optimizer(24, {});
    FAIL() << "constructed without tables";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Missing tables to optimize");
  }
}

}  // namespace
