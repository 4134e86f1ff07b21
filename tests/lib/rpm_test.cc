/*
 * Checks how the version of a file's RPM is asked for, and asked for again while several packages
 * claim the file. Each test sets the answers of a script that takes the place of rpm, calls
 * RPM::version or RPM::_rpm_cmd, and then reads back what the script recorded. The pause between
 * queries is passed in as a function that only counts, so no test really waits. PATH belongs to
 * the whole process, so it is changed before each test and put back after it.
 */
#include "lib/rpm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>  // program_invocation_name
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/colored_text.h"
#include "tests/support/temp_dir.h"

namespace {

// A stand-in rpm first on PATH. Query n prints the file "outN" when it exists, else
// "out", and exits with the status in "status"; every query's arguments are
// appended to "argv", NUL-separated, and one line to "count".
class RpmStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_path_ = getenv("PATH");
    // The script finds its fixture files beside itself.
    dir_.write("rpm",
               "#!/bin/sh\n"
               "d=${0%/*}\n"
               "printf '%s\\0' \"$@\" >> \"$d/argv\"\n"
               "echo x >> \"$d/count\"\n"
               "n=$(wc -l < \"$d/count\")\n"
               "if [ -f \"$d/out$n\" ]; then cat \"$d/out$n\"; else cat \"$d/out\"; fi\n"
               "echo 'rpm: noise' >&2\n"
               "exit $(cat \"$d/status\")\n",
               0755);
    // By default rpm succeeds and names no package. Both files must exist, since the script reads
    // them on its way out.
    dir_.write("out", "");
    dir_.write("status", "0");
    // The old PATH stays behind the fixture directory because the script itself needs wc and cat
    // from it.
    ASSERT_EQ(setenv("PATH", (dir_.path() + ":" + saved_path_).c_str(), 1), 0);
  }
  void TearDown() override { setenv("PATH", saved_path_.c_str(), 1); }

  // Every run of the script adds one line to "count", so the line feeds are the number of queries.
  // Needs at least one query before it, as the script creates the file.
  int queries() const {
    const std::string count = testing_support::read_file(dir_.file("count"));
    return static_cast<int>(std::count(count.begin(), count.end(), '\n'));
  }
  // The arguments of all queries stand one after another in "argv". Each query passes four, so the
  // last four belong to the latest one; after two queries the file holds eight and the second half
  // is returned.
  std::vector<std::string> last_argv() const {
    const std::string all = testing_support::read_file(dir_.file("argv"));
    std::vector<std::string> args;
    std::size_t start = 0;
    // Splitting at NUL keeps an argument with a line feed whole, and the query format ends in one.
    for (std::size_t end; (end = all.find('\0', start)) != std::string::npos; start = end + 1)
      args.push_back(all.substr(start, end - start));
    return {args.end() - std::min<std::size_t>(args.size(), 4), args.end()};
  }

  testing_support::TempDir dir_;
  std::string saved_path_;
  int sleeps_ = 0;
  RPM::Sleeper count_sleeps_ = [this] { ++sleeps_; };
};

TEST_F(RpmStandIn, AsksRpmForTheVersionOfTheGivenFile) {
  dir_.write("out", "1.2-3\n");
  const std::string path = "/opt/my app/bin's;x";  // one argument, never through a shell
  EXPECT_EQ(RPM::version(path, count_sleeps_), "1.2-3");
  EXPECT_EQ(last_argv(),
            (std::vector<std::string>{"-qf", "--queryformat", "%{VERSION}-%{RELEASE}\n", path}));
  EXPECT_EQ(queries(), 1);
  EXPECT_EQ(sleeps_, 0);
}

TEST_F(RpmStandIn, DefaultsToTheProgramsOwnPath) {
  dir_.write("out", "1.2-3\n");
  EXPECT_EQ(RPM::version(std::nullopt, count_sleeps_), "1.2-3");
  EXPECT_EQ(last_argv().back(), program_invocation_name);
  // The raw command keeps the line feed that version() strips.
  EXPECT_EQ(RPM::_rpm_cmd(std::nullopt), (std::vector<std::string>{"1.2-3\n"}));
  EXPECT_EQ(last_argv().back(), program_invocation_name);
}

TEST_F(RpmStandIn, WaitsWhileSeveralPackagesOwnTheFile) {
  struct Case {
    std::vector<std::string> outputs;  // query 1, 2, ...; the last one repeats
    int status;
    std::optional<std::string> expected;
    int queries, sleeps;
  };
  // In the first case query 1 names two packages, one sleep follows, and query 2 names one: two
  // queries, one sleep. No output at all means no version, but a lone line feed is one line and
  // gives an empty version.
  const Case cases[] = {
      {{"1.2-3\n1.2-4\n", "1.2-4\n"}, 0, "1.2-4", 2, 1},
      {{"1.2-3\n1.2-4\n", "a\nb\nc\n", "1.3-1"}, 0, "1.3-1", 3, 2},  // no final line feed
      {{"1.2-3\n1.2-4\n", ""}, 0, std::nullopt, 2, 1},
      {{"not owned\n"}, 1, std::nullopt, 1, 0},
      {{""}, 0, std::nullopt, 1, 0},
      {{"\n"}, 0, "", 1, 0},
  };
  for (const auto& c : cases) {
    // All outputs but the last go to numbered files; the last goes to "out", which answers every
    // later query.
    for (std::size_t i = 0; i + 1 < c.outputs.size(); ++i)
      dir_.write("out" + std::to_string(i + 1), c.outputs[i]);
    dir_.write("out", c.outputs.back());
    dir_.write("status", std::to_string(c.status));
    sleeps_ = 0;
    EXPECT_EQ(RPM::version("/usr/bin/quenlow", count_sleeps_), c.expected) << c.outputs.front();
    EXPECT_EQ(queries(), c.queries) << c.outputs.front();
    EXPECT_EQ(sleeps_, c.sleeps) << c.outputs.front();
    // The script picks its answer by the number of lines in "count", so the next case must start
    // without it and without this case's numbered answers. Removing a file that was not written
    // does no harm.
    for (const char* name : {"count", "argv", "out1", "out2"}) std::remove(dir_.file(name).c_str());
  }
}

TEST_F(RpmStandIn, StopsAfterThirtyQueriesThatEachNameSeveralPackages) {
  dir_.write("out", "1.2-3\n1.2-4\n");
  testing::internal::CaptureStdout();
  try {
    RPM::version("/usr/bin/quenlow", count_sleeps_);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Cannot get version for binary /usr/bin/quenlow");
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "# " + ColoredText::red("Stopping daemon - owned by more than one single RPM.") + "\n");
  EXPECT_EQ(queries(), 30);
  // One fewer than the queries: after the thirtieth it gives up without another pause.
  EXPECT_EQ(sleeps_, 29);
}

TEST(Rpm, MissingRpmGivesNothing) {
  testing_support::TempDir empty;
  const std::string saved = getenv("PATH");
  setenv("PATH", empty.path().c_str(), 1);
  // A missing program is final, not a reason to wait, so the sleeper itself fails the test when
  // called.
  EXPECT_EQ(RPM::version("/usr/bin/quenlow", [] { ADD_FAILURE() << "slept"; }), std::nullopt);
  EXPECT_EQ(RPM::_rpm_cmd("/usr/bin/quenlow"), std::nullopt);
  setenv("PATH", saved.c_str(), 1);
}

}  // namespace
