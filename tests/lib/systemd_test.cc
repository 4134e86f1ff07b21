#include "lib/systemd.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "lib/colored_text.h"
#include "tests/support/temp_dir.h"

namespace {

using Systemd::ServiceInfo;

TEST(SystemdShowParsing, StopsAtTheFirstLineThatIsNoProperty) {
  struct Case {
    std::string output;
    ServiceInfo expected;
  };
  // A property is a name of letters, digits and underscores, then the first '='; the value is the
  // rest of the line, so "Env=A=1 B=2" gives "A=1 B=2" and a CR stays in it. The first line of
  // another shape ends the reading, but what was read before it is kept. A repeated name keeps its
  // last value.
  const Case cases[] = {
      {"Type=simple\nMainPID=4242\nExecMainStartTimestamp=\n",
       {{"Type", "simple"}, {"MainPID", "4242"}, {"ExecMainStartTimestamp", ""}}},
      {"Type=simple\n\nMainPID=4242\n", {{"Type", "simple"}}},
      {"Env=A=1 B=2\nId_9=x", {{"Env", "A=1 B=2"}, {"Id_9", "x"}}},  // no final line feed
      {"MainPID=1\nMainPID=2\n", {{"MainPID", "2"}}},
      {"Type=simple\n MainPID=4242\n", {{"Type", "simple"}}},
      {"Type=simple\nMain-PID=4242\n", {{"Type", "simple"}}},
      {"=value\nMainPID=4242\n", {}},
      {"MainPID\n", {}},
      {"MainPID=4242\r\n", {{"MainPID", "4242\r"}}},
      {"\x7f\x45LF\x02\x01\x01\n\xff\xfeMainPID=1", {}},
      {"", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Systemd::parse_show_output(c.output), c.expected) << c.output;
}

// A stand-in systemctl that records its arguments and LANG, prints a fixture and
// exits with a chosen status.
class SystemctlStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* lang = getenv("LANG")) saved_lang_ = lang;
    // Set to something other than C, so that a C seen by the child can only have been put there by
    // the code under test.
    ASSERT_EQ(setenv("LANG", "de_DE.UTF-8", 1), 0);
    // A test run started by a systemd unit must not count as started by ours.
    if (const char* id = getenv("INVOCATION_ID")) saved_invocation_ = id;
    unsetenv("INVOCATION_ID");
    // The script finds its fixture files beside itself.
    systemctl_ = dir_.write("systemctl",
                            "#!/bin/sh\n"
                            "d=${0%/*}\n"
                            "printf '%s\\n' \"$@\" > \"$d/argv\"\n"
                            "printf '%s' \"$LANG\" > \"$d/lang\"\n"
                            "echo noise >&2\n"
                            "cat \"$d/out\"\n"
                            "exit $(cat \"$d/status\")\n",
                            0755);
    // Both files must exist before the first run, since the script reads them each time.
    answer("", 0);
  }
  // A variable that was unset is removed again rather than left empty, so later tests find the
  // environment as it was.
  void TearDown() override {
    if (saved_lang_)
      setenv("LANG", saved_lang_->c_str(), 1);
    else
      unsetenv("LANG");
    if (saved_invocation_)
      setenv("INVOCATION_ID", saved_invocation_->c_str(), 1);
    else
      unsetenv("INVOCATION_ID");
  }

  // The script reads these files at every run, so an answer holds until the next call of this
  // method.
  void answer(const std::string& output, int status) {
    dir_.write("out", output);
    dir_.write("status", std::to_string(status));
  }
  // Shows the latest run only, because the script overwrites the file each time. The file is
  // missing as long as the script has not run.
  std::string argv() const { return testing_support::read_file(dir_.file("argv")); }

  testing_support::TempDir dir_;
  std::string systemctl_;
  std::optional<std::string> saved_lang_;
  std::optional<std::string> saved_invocation_;
};

TEST_F(SystemctlStandIn, ShowsTheUnitWithLangCForTheChildOnly) {
  struct Case {
    std::string service, unit;
  };
  // The ".service" ending is added only when the name does not already have it.
  const Case cases[] = {
      {"quenlow", "quenlow.service"},
      {"quenlow.service", "quenlow.service"},
      {"my unit;rm -rf x", "my unit;rm -rf x.service"},  // one argument, no shell
  };
  answer("Type=simple\nMainPID=4242\n", 0);
  for (const auto& c : cases) {
    EXPECT_EQ(Systemd::get_service_info(c.service, systemctl_),
              (ServiceInfo{{"Type", "simple"}, {"MainPID", "4242"}}));
    // The script prints each argument on its own line, so a name with spaces and a semicolon on a
    // single line proves that it was passed as one argument.
    EXPECT_EQ(argv(), "show\n" + c.unit + "\n") << c.service;
    EXPECT_EQ(testing_support::read_file(dir_.file("lang")), "C");
    // The child's LANG must not leak into this process, whose own locale would change with it.
    EXPECT_STREQ(getenv("LANG"), "de_DE.UTF-8");
  }
}

TEST_F(SystemctlStandIn, EmptyNameRunsNothing) {
  answer("MainPID=1\n", 0);
  EXPECT_TRUE(Systemd::get_service_info("", systemctl_).empty());
  // No argument file means the script never ran; the empty map alone would not show that.
  EXPECT_FALSE(testing_support::file_exists(dir_.file("argv")));
}

TEST_F(SystemctlStandIn, FailedQueryGivesAnEmptyMap) {
  // The output is well formed, so only the exit status can be the reason for the empty map.
  answer("MainPID=4242\n", 1);
  EXPECT_TRUE(Systemd::get_service_info("quenlow", systemctl_).empty());
  EXPECT_TRUE(Systemd::get_service_info("quenlow", dir_.file("missing")).empty());
}

TEST_F(SystemctlStandIn, StartedFromSystemdWhenMainPidIsUsOrOurParent) {
  const std::string self = std::to_string(getpid());
  // The parent counts as well, which covers a unit whose main process starts this one as its
  // child.
  const std::string parent = std::to_string(getppid());
  struct Case {
    std::string output;
    int status;
    bool expected;
  };
  // A match must be the whole text of the value: our id with a 0 behind it is another process, and
  // with a 0 before it is the same number but different text. With exit status 1 even the right id
  // does not help, and since SetUp removed the invocation id, nothing else speaks for systemd. In
  // the last case the blank first line ends the parsing before MainPID is reached.
  const Case cases[] = {
      {"MainPID=" + self + "\n", 0, true},
      {"Type=simple\nMainPID=" + parent + "\n", 0, true},
      {"MainPID=0\n", 0, false},
      {"MainPID=\n", 0, false},
      {"Type=simple\n", 0, false},
      {"MainPID=" + self + "0\n", 0, false},
      {"MainPID=0" + self + "\n", 0, false},  // compared as text
      {"MainPID=" + self + "\n", 1, false},
      {"\nMainPID=" + self + "\n", 0, false},
  };
  for (const auto& c : cases) {
    answer(c.output, c.status);
    EXPECT_EQ(Systemd::is_started_from_systemd("quenlow", systemctl_), c.expected) << c.output;
  }
  EXPECT_FALSE(Systemd::is_started_from_systemd("quenlow", dir_.file("missing")));
}

TEST_F(SystemctlStandIn, WarnsUnlessStartedFromSystemd) {
  const std::string marker = ColoredText::red("/!\\ WARNING /!\\");
  // Pins the exact escape sequences, bold red before and reset after, because the expected texts
  // below are built from the marker and would follow any change in it.
  EXPECT_EQ(marker, "\x1b[1;31m/!\\ WARNING /!\\\x1b[0;39m");
  // A program that cannot be run gives no answer, and without an invocation id the process counts
  // as started by hand, so each case gets the warning.
  const std::string missing = dir_.file("missing");
  struct Case {
    std::string service, expected;
  };
  const Case cases[] = {
      {"quenlow", marker + " quenlow should not be started from the command line in production.\n" +
                      marker + " Please use 'systemctl restart quenlow.service'\n"},
      {"quenlow.service",
       marker + " quenlow.service should not be started from the command line in production.\n" +
           marker + " Please use 'systemctl restart quenlow.service.service'\n"},
      {"", marker + "  should not be started from the command line in production.\n" + marker +
               " Please use 'systemctl restart .service'\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Systemd::warning_use_systemd(c.service, missing), c.expected);

  answer("MainPID=" + std::to_string(getpid()) + "\n", 0);
  // An empty text is the sign that there is nothing to warn about.
  EXPECT_EQ(Systemd::warning_use_systemd("quenlow", systemctl_), "");
}

// Without the system bus an unprivileged systemctl cannot answer; the process then
// tells by what systemd gave it: an invocation id and the unit's own cgroup.
TEST_F(SystemctlStandIn, WithoutAnAnswerTheInvocationIdAndTheUnitsCgroupTell) {
  struct Case {
    std::string label, output;
    int status;
    const char* invocation_id;
    std::optional<std::string> cgroups;  // nullopt: the file cannot be read
    bool expected;
  };
  // With unified cgroups a process has the single line "0::" and its path. In the hybrid layout
  // the unit stands on the name=systemd line while the "0::" line shows only "/", so looking at
  // that line alone would miss it.
  const std::string unified = "0::/system.slice/quenlow.service\n";
  const std::string hybrid = "9:name=systemd:/system.slice/quenlow.service\n1:cpu:/\n0::/\n";
  // Both signs are needed: an invocation id that is not empty, and a cgroup path ending in this
  // very unit. "xquenlow.service" ends in the same letters, so the name must match from the slash
  // on. In the last case both signs are present, yet MainPID=0 from a successful systemctl
  // outweighs them.
  const Case cases[] = {
      {"unified cgroups", "", 1, "0123abcd", unified, true},
      {"hybrid cgroups", "", 1, "0123abcd", hybrid, true},
      {"no invocation id", "", 1, nullptr, unified, false},
      {"empty invocation id", "", 1, "", unified, false},
      {"another unit", "", 1, "0123abcd", "0::/system.slice/orvendel.service\n", false},
      {"a longer name", "", 1, "0123abcd", "0::/system.slice/xquenlow.service\n", false},
      {"a login session", "", 1, "0123abcd", "0::/user.slice/user-0.slice/session-1.scope\n", false},
      {"unreadable cgroups", "", 1, "0123abcd", std::nullopt, false},
      // systemctl answered: its word stands.
      {"unit not running", "MainPID=0\n", 0, "0123abcd", unified, false},
  };
  for (const auto& c : cases) {
    answer(c.output, c.status);
    if (c.invocation_id)
      setenv("INVOCATION_ID", c.invocation_id, 1);
    else
      unsetenv("INVOCATION_ID");
    // A case without cgroup text gets a path at which no file is ever written.
    const std::string cgroups =
        c.cgroups ? dir_.write("cgroup", *c.cgroups) : dir_.file("no-such-cgroup-file");
    EXPECT_EQ(Systemd::is_started_from_systemd("quenlow", systemctl_, cgroups), c.expected) << c.label;
    // Given the same inputs, the warning must be empty exactly when the check above says yes.
    EXPECT_EQ(Systemd::warning_use_systemd("quenlow", systemctl_, cgroups).empty(), c.expected)
        << c.label;
  }
}

}  // namespace
