#include "lib/command.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

using std::chrono::milliseconds;

// Every child the runner started has been reaped: none is left as a zombie.
void expect_no_child_left() {
  int status = 0;
  errno = 0;
  EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(RunCapture, ReturnsOutputOnlyForExitStatusZero) {
  struct Case {
    std::vector<std::string> argv;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {{"sh", "-c", "printf 'a\\nb'"}, "a\nb"},
      {{"/bin/sh", "-c", "true"}, ""},
      {{"sh", "-c", "echo partial; exit 3"}, std::nullopt},
      {{"sh", "-c", "kill -9 $$"}, std::nullopt},
      {{"qz-no-such-program"}, std::nullopt},
      {{"/nonexistent/program"}, std::nullopt},
      {{}, std::nullopt},
      // Arguments reach the program as they are: no shell splits or expands them.
      {{"printf", "%s|", "a b", "$HOME", "'q'", "*"}, "a b|$HOME|'q'|*|"},
      // Standard input and error output are /dev/null.
      {{"readlink", "/proc/self/fd/0", "/proc/self/fd/2"}, "/dev/null\n/dev/null\n"},
  };
  for (const auto& c : cases) {
    const std::string label = c.argv.empty() ? "(empty)" : c.argv.back();
    EXPECT_EQ(command::run_capture(c.argv), c.expected) << label;
    expect_no_child_left();
  }
}

TEST(RunCapture, ExtraEnvironmentReachesOnlyTheChild) {
  ASSERT_EQ(setenv("QZ_COMMAND_TEST", "ours", 1), 0);
  EXPECT_EQ(command::run_capture({"sh", "-c", "printf '%s %s' \"$QZ_COMMAND_TEST\" \"$QZ_NEW\""},
                                 {{"QZ_COMMAND_TEST", "theirs"}, {"QZ_NEW", "x=y"}}),
            "theirs x=y");
  EXPECT_STREQ(getenv("QZ_COMMAND_TEST"), "ours");
  EXPECT_EQ(getenv("QZ_NEW"), nullptr);
  unsetenv("QZ_COMMAND_TEST");
}

TEST(RunCapture, KillsAChildThatOutlivesItsTimeOut) {
  const std::vector<std::string> hanging[] = {
      {"sleep", "30"},
      {"sh", "-c", "echo started; sleep 30"},
      {"sh", "-c", "exec >&-; sleep 30"},  // output closed, process lingers
  };
  for (const auto& argv : hanging) {
    EXPECT_EQ(command::run_capture(argv, {}, milliseconds(200)), std::nullopt) << argv.back();
    expect_no_child_left();
  }
}

// A background process the child started holds the output open; on time-out the
// whole process group goes, not just the child.
TEST(RunCapture, TimeOutAlsoEndsWhatTheChildStarted) {
  testing_support::TempDir dir;
  const std::string pid_file = dir.file("grandchild");
  EXPECT_EQ(command::run_capture({"sh", "-c", "sleep 30 & echo $! > " + pid_file + "; wait"}, {},
                                 milliseconds(300)),
            std::nullopt);
  std::ifstream in(pid_file);
  pid_t grandchild = 0;
  ASSERT_TRUE(in >> grandchild);
  // A SIGKILL takes a moment to land; the sleep itself would last 30 seconds.
  std::string stat;
  for (int tries = 0; tries < 500; ++tries) {
    stat = testing_support::read_file("/proc/" + std::to_string(grandchild) + "/stat");
    if (stat.empty() || stat.find(") Z ") != std::string::npos) break;  // gone, or dead unreaped
    usleep(10000);
  }
  EXPECT_TRUE(stat.empty() || stat.find(") Z ") != std::string::npos) << stat;
}

TEST(RunCapture, RefusesOutputBeyondTheCap) {
  EXPECT_EQ(command::run_capture({"head", "-c", "1000", "/dev/zero"}, {}, milliseconds(5000), 1000),
            std::string(1000, '\0'));
  EXPECT_EQ(command::run_capture({"head", "-c", "1001", "/dev/zero"}, {}, milliseconds(5000), 1000),
            std::nullopt);
  EXPECT_EQ(command::run_capture({"yes"}, {}, milliseconds(5000), 1 << 16), std::nullopt);
  expect_no_child_left();
}

}  // namespace
