// The shared main loop with a scripted batch operation: flood control, reports,
// the internal-error report and the graceful stop, without any database.

#include "frame/main_loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>

#include "frame/stop.h"
#include "orvendel/profile.h"
#include "quenlow/profile.h"
#include "tests/support/temp_dir.h"

namespace {

using testing::HasSubstr;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;
using testing_support::TempDir;

// Runs one main-loop cycle of `base` whose batch answers `results` in turn; the
// main sleep asks for a stop, so the loop ends after the cycle. Every pause is
// recorded with what the status file said at that moment.
struct Cycle {
  // The profile is copied, so the scripted batch set below does not reach the profile that other
  // tests use.
  Cycle(const frame::Profile& base, std::deque<unsigned long long> script, std::string max = "8192")
      : profile(base), daemon(profile) {
    // The lambdas here and below hold `this`, so a Cycle has to stay where it was made. The batch
    // answers with the number of rows still queued, and 0 once the script has run out.
    profile.operations.batch = [this](frame::Daemon& d, const frame::Connections*) {
      ++batches;
      const unsigned long long next = results.empty() ? 0 : results.front();
      if (!results.empty()) results.pop_front();
      if (next == 0 && queue_clear) d.metrics.caught_up();  // as a batch that found the queue clear
      return next;
    };
    results = std::move(script);
    // The two intervals must differ, 1 for a flood and 5 for the main sleep, because the sleep
    // below tells the pauses apart by their seconds alone.
    daemon.config = {{"coldslavemaxreplication", max}, {"coldslavefloodinterval", "1"},
                     {"coldslaveinterval", "5"},       {"cron_box", "0"}};
    daemon.health = std::make_unique<HealthStatus>(dir.file("status.yml"));
    daemon.cron_health = std::make_unique<HealthStatus>(dir.file("cron.yml"));
    daemon.sleep = [this](unsigned long long seconds) {
      // The status file is read at the pause itself, since a later step of the loop may write it
      // anew.
      pauses.push_back({seconds, testing_support::read_file(dir.file("status.yml"))});
      if (seconds == 5) frame::stop::request();
    };
  }
  // The stop request is not part of the Cycle; if it were left standing, the next test's loop
  // would find it already made.
  ~Cycle() { frame::stop::clear(); }

  std::string run() {
    DB::OptimizeSlaveTables optimizer(24, {"queue"});
    CaptureStderr();
    frame::main_loop(daemon, optimizer);
    return GetCapturedStderr();
  }

  struct Pause {
    unsigned long long seconds;
    std::string status;
  };
  // Members are made in this order and destroyed in reverse: the daemon is built from `profile`,
  // and its status files lie in `dir`, so both have to come before it.
  TempDir dir;
  frame::Profile profile;
  frame::Daemon daemon;
  std::deque<unsigned long long> results;
  std::vector<Pause> pauses;
  int batches = 0;
  bool queue_clear = true;  // false: a batch returns 0 because it could not go on
};

// 11808 rows left is more than one batch of 8192, so the loop reports the flood and pauses. 3616
// is less, so the next batch follows at once, and its 0 leads to the main sleep. The total stays
// at 11808, as the 3616 are part of it.
TEST(MainLoop, AFloodPausesBetweenBatchesAndIsReportedUntilTheQueueIsClear) {
  Cycle cycle(Quenlow::profile(), {11808, 3616, 0});
  EXPECT_EQ(cycle.run(),
            "Still 11808 rows to process.\n"
            "Sleeping 1 sec (flood interval) and trying again.\n"
            "Still 3616 rows to process.\n"
            "Processed 11808 total rows. No more rows to process for now. Main sleep.\n");
  ASSERT_EQ(cycle.pauses.size(), 2u);
  EXPECT_EQ(cycle.pauses[0].seconds, 1u);
  EXPECT_THAT(cycle.pauses[0].status,
              HasSubstr("WARNING:\n  - \"Flood detection - Too many queries to replicate: 11808 rows remaining\""));
  EXPECT_EQ(cycle.pauses[1].seconds, 5u);
  EXPECT_THAT(cycle.pauses[1].status, HasSubstr("  - \"Flood detection - Coldslave is clear.\""));
  EXPECT_THAT(cycle.pauses[1].status, HasSubstr("FINALSTATUS: \"OK\""));
}

// The batch returns 0 without calling caught_up(), so the 40 rows counted before still stand. They
// are reported at the main sleep although 40 is far below a batch of 8192.
TEST(MainLoop, ADrainThatEndedWithRowsLeftNeverCallsTheQueueClear) {
  Cycle cycle(Quenlow::profile(), {0});
  cycle.queue_clear = false;  // the master refused to take rows, say
  cycle.daemon.metrics.counted(40);
  cycle.run();
  ASSERT_EQ(cycle.pauses.size(), 1u);
  EXPECT_THAT(cycle.pauses[0].status, Not(HasSubstr("Coldslave is clear.")));
  EXPECT_THAT(cycle.pauses[0].status,
              HasSubstr("\"Flood detection - Too many queries to replicate: 40 rows remaining\""));
}

// Quenlow's threshold is the configured maximum, Orvendel's is half of it: with 2048, 1024 rows
// are no flood and 1025 are. With a maximum of 0 a single row is one.
TEST(MainLoop, OnlyMoreThanOneBatchIsAFlood) {
  const struct {
    const frame::Profile& profile;
    std::string max;
    unsigned long long rows;
    bool flood;
  } cases[] = {
      {Quenlow::profile(), "8192", 8192, false},
      {Quenlow::profile(), "8192", 8193, true},
      {Orvendel::profile(), "2048", 1024, false},
      {Orvendel::profile(), "2048", 1025, true},
      {Quenlow::profile(), "0", 1, true},
  };
  for (const auto& c : cases) {
    Cycle cycle(c.profile, {c.rows, 0}, c.max);
    const std::string log = cycle.run();
    // The "Sleeping" line is written for a flood pause only, so it tells the two outcomes apart.
    // Both run a second batch, with or without a pause before it.
    EXPECT_EQ(log.find("Sleeping") != std::string::npos, c.flood) << c.profile.name << " " << c.rows << "\n" << log;
    EXPECT_EQ(cycle.batches, 2);
  }
}

TEST(MainLoop, OrvendelsLinesAndNoFloodReport) {
  // 1500 is above 1024, half of the configured 2048, so the first batch leads to a flood pause.
  Cycle cycle(Orvendel::profile(), {1500, 0}, "2048");
  EXPECT_EQ(cycle.run(),
            "Still 1500 to process.\n"
            "Sleeping 1 sec (flood interval) and trying again.\n"
            "Processed 1500 total rows. No more rows to process for now. Main sleep.\n");
  EXPECT_EQ(cycle.pauses[0].status, "") << "orvendel writes no status while flooding";
}

TEST(MainLoop, KnownFailuresAreWarnedAboutAndKeepInvalidMySqlCritical) {
  Cycle cycle(Quenlow::profile(), {3, 0});
  // One known failure gives the "1 rows" and "1 queries" below. The 3 rows left are no flood, so
  // no "Processed" line is expected either.
  cycle.daemon.known_failures = {41};
  EXPECT_EQ(cycle.run(),
            "Still 3 rows to process.\n"
            "Warning: 1 rows failed to replicate since last restart. [ignored until next restart]\n");
  EXPECT_THAT(cycle.pauses.back().status,
              HasSubstr("CRITICAL:\n  - \"Invalid MySQL - Failed to replicate 1 queries\""));
}

TEST(MainLoop, AnEmptyQueueGoesStraightToTheMainSleepWithoutALine) {
  Cycle cycle(Quenlow::profile(), {0});
  EXPECT_EQ(cycle.run(), "");
  ASSERT_EQ(cycle.pauses.size(), 1u);
  EXPECT_EQ(cycle.pauses[0].seconds, 5u);
}

TEST(MainLoop, AStopDuringAFloodPauseEndsTheLoopAndWritesTheStatus) {
  Cycle cycle(Quenlow::profile(), {20000, 20000, 20000});
  // This replaces the recording sleep, so `pauses` stays empty and the first pause of any length
  // asks for the stop. The script has two more floods ready; a count of one batch shows that the
  // loop did not go on to them.
  cycle.daemon.sleep = [&](unsigned long long) { frame::stop::request(); };
  const std::string log = cycle.run();
  EXPECT_EQ(cycle.batches, 1);
  EXPECT_THAT(log, testing::Not(HasSubstr("Processed")));
  // The file is read after the loop has ended, so the flood must have been written by then.
  EXPECT_THAT(testing_support::read_file(cycle.dir.file("status.yml")),
              HasSubstr("Flood detection - Too many queries to replicate: 20000 rows remaining"));
}

TEST(InternalErrorReport, LogsOneLineAndReportsUnknown) {
  TempDir dir;
  frame::Daemon daemon(Quenlow::profile());
  daemon.health = std::make_unique<HealthStatus>(dir.file("status.yml"));
  const struct {
    // Each run of line breaks becomes one " - ", also at the end: "\n\n" gives one and so does
    // "\r\n". An empty text is shown as "Unknown".
    std::string text, shown;
  } cases[] = {{"boom\n\nline two\r\n", "boom - line two - "}, {"", "Unknown"}};
  for (const auto& c : cases) {
    CaptureStderr();
    frame::report_internal_error(daemon, c.text, "in the main loop of quenlow");
    EXPECT_EQ(GetCapturedStderr(), "(internal) [" + std::to_string(getpid()) + "] error: " + c.shown +
                                       " (in the main loop of quenlow)\n");
    // The place, "in the main loop of quenlow", goes into the log line but not into the status.
    EXPECT_EQ(daemon.health->check("UNKNOWN")->second, "Internal error: " + c.shown);
  }
  // The status now holds the last case, the empty text.
  EXPECT_THAT(testing_support::read_file(dir.file("status.yml")),
              HasSubstr("FINALMSG: \"UNKNOWN - Internal error: Unknown\""));
}

}  // namespace
