/*
 * Checks, text for text, what the daemons' log and error functions write to standard error. Each
 * call runs under a capture of that stream; a second helper also sets the environment so that the
 * captured stream looks like the systemd journal, where each line gets a priority in front. The
 * error tests then follow the same message into the daemon's health status, both in memory and in
 * the status file, and check what happens to a connection the error names. The expected texts
 * differ by profile, so a daemon is built from the profile whose form is being checked.
 */
#include "frame/log.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>

#include "orvendel/profile.h"
#include "orvendel/report.h"
#include "quenlow/profile.h"
#include "tamsry/profile.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;
using testing_support::TempDir;

// The call must not throw: the capture would stay open and the next one could not start. Tests of
// throwing functions therefore catch inside the lambda they pass.
template <typename Call>
std::string stderr_of(Call call) {
  CaptureStderr();
  call();
  return GetCapturedStderr();
}

// An empty optional still takes its place between two blanks, and blanks inside a part are kept
// beside the joining one, so " queries" ends up after two.
TEST(Tlog, JoinsItsPartsWithSingleBlanks) {
  EXPECT_EQ(stderr_of([] { frame::tlog("Still", 3, "rows"); }), "Still 3 rows\n");
  EXPECT_EQ(stderr_of([] { frame::tlog(); }), "\n");
  EXPECT_EQ(stderr_of([] { frame::tlog("a", std::optional<std::string>(), "b"); }), "a  b\n");
  EXPECT_EQ(stderr_of([] { frame::tlog("Load ", 12u, " queries"); }), "Load  12  queries\n");
}

// What the operations write while standard error is the journal: $JOURNAL_STREAM
// names the captured standard error (or, for `elsewhere`, another file).
template <typename Call>
std::string journal_stderr_of(Call call, bool elsewhere = false) {
  // The capture comes first because it puts another file behind descriptor 2, and fstat has to see
  // that file.
  CaptureStderr();
  struct stat file {};
  fstat(elsewhere ? STDIN_FILENO : STDERR_FILENO, &file);
  // systemd gives the journal's stream as device:inode. With `elsewhere` the variable is set but
  // holds standard input's numbers, so the mere presence of the variable is not enough to get the
  // priorities.
  setenv("JOURNAL_STREAM", (std::to_string(file.st_dev) + ":" + std::to_string(file.st_ino)).c_str(), 1);
  call();
  // The environment belongs to the whole process; left set, it would reach the tests that run
  // later.
  unsetenv("JOURNAL_STREAM");
  return GetCapturedStderr();
}

TEST(JournalPriority, EachLineCarriesItsPriorityOnlyInTheJournal) {
  frame::Daemon daemon(Orvendel::profile());
  daemon.debug_mode = true;
  // The digits are syslog levels: 3 error, 4 warning, 6 information, 7 debug. The journal takes
  // each line as an entry of its own, so the second line of the two-line error needs its prefix
  // too.
  const struct {
    std::string label;
    std::function<void()> call;
    std::string journal, elsewhere;
  } cases[] = {
      {"tlog", [] { frame::tlog("Still", 3, "rows"); }, "<6>Still 3 rows\n", "Still 3 rows\n"},
      {"empty tlog", [] { frame::tlog(); }, "<6>\n", "\n"},
      {"warning", [] { frame::warning("Warning:", 2, "rows failed"); }, "<4>Warning: 2 rows failed\n",
       "Warning: 2 rows failed\n"},
      {"debug", [&] { frame::debug(daemon, "count", 5); }, "<7># [debug]  count 5\n",
       "# [debug]  count 5\n"},
      {"error", [&] { frame::error(daemon, "oidc", "Failed\nTable gone"); },
       "<3>ERROR: oidc Failed\n<3>Table gone\n", "ERROR: oidc Failed\nTable gone\n"},
      {"tlog_at", [] { frame::tlog_at(frame::Priority::kError, "lost"); }, "<3>lost\n", "lost\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(journal_stderr_of(c.call), c.journal) << c.label;
    EXPECT_EQ(journal_stderr_of(c.call, true), c.elsewhere) << c.label;
  }
}

TEST(Debug, WritesOnlyInDebugModeInTheDaemonsForm) {
  const struct {
    const frame::Profile& profile;
    bool debug_mode;
    std::string line;
  } cases[] = {
      {Quenlow::profile(), false, ""},
      {Quenlow::profile(), true, "count 5\n"},
      {Orvendel::profile(), false, ""},
      {Orvendel::profile(), true, "# [debug]  count 5\n"},
      {Tamsry::profile(), true, "count 5\n"},
  };
  for (const auto& c : cases) {
    frame::Daemon daemon(c.profile);
    daemon.debug_mode = c.debug_mode;
    EXPECT_EQ(stderr_of([&] { frame::debug(daemon, "count", 5); }), c.line) << c.profile.name;
  }
}

class ErrorTest : public ::testing::Test {
 protected:
  // A daemon has no health status until this is called, which lets a test see an error both before
  // and after the status exists.
  void give_health(frame::Daemon& daemon) {
    daemon.health = std::make_unique<HealthStatus>(dir_.file("status.yml"));
  }
  std::string status_file() { return testing_support::read_file(dir_.file("status.yml")); }
  TempDir dir_;
};

TEST_F(ErrorTest, QuenlowLogsAndReportsUnknownWhenTheStatusExists) {
  frame::Daemon daemon(Quenlow::profile());
  EXPECT_EQ(stderr_of([&] { frame::error(daemon, "a", "b"); }), "ERROR: a b\n");

  give_health(daemon);
  EXPECT_EQ(stderr_of([&] { frame::error(daemon, "a", "b"); }), "ERROR: a b\n");
  // UNKNOWN is the name of the check, while the first of the pair is its level, here CRITICAL.
  const auto unknown = daemon.health->check("UNKNOWN");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->first, "CRITICAL");
  EXPECT_EQ(unknown->second, "Cold Slave Failure:\nERROR: a b\n");
  // The status file holds the message on one line: both newlines have become blanks, the last one
  // just before the closing quote.
  EXPECT_NE(status_file().find("FINALMSG: \"UNKNOWN - Cold Slave Failure: ERROR: a b \""),
            std::string::npos)
      << status_file();
}

TEST_F(ErrorTest, TamsryNeedsItsStatusBeforeItCanReport) {
  frame::Daemon daemon(Tamsry::profile());
  std::string message;
  const std::string logged = stderr_of([&] {
    try {
      frame::error(daemon, "early");
    } catch (const std::runtime_error& e) {
      message = e.what();
    }
  });
  EXPECT_EQ(message, "HealthStatus not initialized");
  // Nothing was logged, so the missing status is noticed before the line is written.
  EXPECT_EQ(logged, "");

  give_health(daemon);
  EXPECT_EQ(stderr_of([&] { frame::error(daemon, "late"); }), "ERROR: late\n");
  EXPECT_EQ(daemon.health->check("UNKNOWN")->second, "Cold Slave Failure:\nERROR: late\n");
}

TEST_F(ErrorTest, OrvendelForgetsTheConnectionItNamesButTheHolderKeepsIt) {
  frame::Daemon daemon(Orvendel::profile());
  give_health(daemon);
  std::shared_ptr<DB::Connection> held = testing_support::TestServer::shared().connect("", "slave");
  // The slot and `held` share the connection, so emptying the slot leaves it open for the other
  // holder.
  daemon.slots["slave"] = held;

  // The log call only logs.
  EXPECT_EQ(stderr_of([&] { frame::error(daemon, "slave", "Failed"); }), "ERROR: slave Failed\n");
  EXPECT_EQ(daemon.slots["slave"], held);

  EXPECT_EQ(stderr_of([&] { Orvendel::report_and_drop(daemon, *held, "Failed to do slave query"); }),
            "ERROR: slave Failed to do slave query\n");
  EXPECT_EQ(daemon.slots["slave"], nullptr);
  EXPECT_EQ(held->select_value("select 1"), "1") << "the batch's connection must stay usable";
  EXPECT_EQ(daemon.health->check("UNKNOWN")->second,
            "OpenID Slave Failure:\nERROR: slave Failed to do slave query\n");
}

// An absent part goes together with its blank, unlike an empty optional given to tlog. The
// exception carries the joined text without the "ERROR: " that the log line has.
TEST_F(ErrorTest, ErrorAndDieDropsAbsentPartsAndRaisesTheRest) {
  frame::Daemon daemon(Orvendel::profile());
  give_health(daemon);
  std::string raised;
  const std::string logged = stderr_of([&] {
    try {
      frame::error_and_die(daemon, {"oidc", std::nullopt, "Failed", std::nullopt, "twice"});
    } catch (const std::runtime_error& e) {
      raised = e.what();
    }
  });
  EXPECT_EQ(logged, "ERROR: oidc Failed twice\n");
  EXPECT_EQ(raised, "oidc Failed twice");
}

}  // namespace
