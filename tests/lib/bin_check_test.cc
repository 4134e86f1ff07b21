#include "lib/bin_check.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

namespace {

using Quillon::BinCheck::print_vmrss;

TEST(PrintVmRss, ReportsEveryLineWithASizeInKilobytes) {
  struct Case {
    std::string status, expected;
  };
  const Case cases[] = {
      {"Name:\tquenlow\nVmPeak:\t  30000 kB\nVmRSS:\t   23512 kB\nRssAnon:\t 1 kB\n",
       "VmRSS (in KBytes): 23512\n"},
      {"VmRSS: 7 kB", "VmRSS (in KBytes): 7\n"},           // no final line feed
      {"xVmRSS:  7  kBytes\n", "VmRSS (in KBytes): 7\n"},  // anywhere in the line
      {"VmRSS: VmRSS: 5 kB\n", "VmRSS (in KBytes): 5\n"},  // first tag has no size
      {"VmRSS: 1 kB\nVmRSS: 2 kB\n", "VmRSS (in KBytes): 1\nVmRSS (in KBytes): 2\n"},
      {"VmRSS:7 kB\n", ""},
      {"VmRSS: 7kB\n", ""},
      {"VmRSS: 7 MB\n", ""},
      {"VmRSS: 7 KB\n", ""},
      {"VmRSS: -7 kB\n", ""},
      {"vmrss: 7 kB\n", ""},
      {"VmRSS:\n 7 kB\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.status);
    std::ostringstream out;
    print_vmrss(in, out);
    EXPECT_EQ(out.str(), c.expected) << c.status;
  }
}

// What a forked child wrote to standard output and how it ended. A child whose body
// returns exits with kReturned.
constexpr int kReturned = 42;
struct Outcome {
  int status;
  std::string output;
};

Outcome run_in_child(const std::function<void()>& body) {
  std::cout.flush();
  std::fflush(nullptr);
  int fds[2];
  if (pipe(fds) != 0) return {-1, ""};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    body();
    _exit(kReturned);
  }
  close(fds[1]);
  std::string output;
  char buffer[256];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) output.append(buffer, n);
  close(fds[0]);
  int status = -1;
  waitpid(pid, &status, 0);
  return {status, output};
}

bool exited_with(const Outcome& o, int code) {
  return WIFEXITED(o.status) && WEXITSTATUS(o.status) == code;
}

TEST(BinCheckHook, AnswersOnlyAnExactFirstArgument) {
  struct Case {
    const char* argument;
    int exit_code;
    std::string output_pattern;
  };
  const Case cases[] = {
      {"--bincheck", 0, "BinCheck ok\n"}, {"--basemem", 0, "VmRSS \\(in KBytes\\): [0-9]+\n"},
      {"--BINCHECK", kReturned, ""},      {"-bincheck", kReturned, ""},
      {"--bincheck ", kReturned, ""},     {"bincheck", kReturned, ""},
      {"--basemem=1", kReturned, ""},     {"", kReturned, ""},
      {nullptr, kReturned, ""},
  };
  for (const auto& c : cases) {
    const char* label = c.argument ? c.argument : "(none)";
    const Outcome o = run_in_child([&] { Quillon::BinCheck::process(c.argument); });
    EXPECT_TRUE(exited_with(o, c.exit_code)) << label << " status " << o.status;
    EXPECT_TRUE(std::regex_match(o.output, std::regex(c.output_pattern)))
        << label << ": " << o.output;
  }
}

TEST(BinCheckHook, BasememWithoutProcSaysNothingAndSucceeds) {
  constexpr int kNoNamespace = 77;
  const Outcome o = run_in_child([] {
#ifdef __SANITIZE_ADDRESS__
    // The leak checker reads /proc when the process exits, and it is about to be
    // hidden: the check is made now instead, which also turns off the one at exit.
    __lsan_do_leak_check();
#endif
    // A private mount namespace with an empty /proc: the status file cannot be opened.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/proc", "tmpfs", 0, nullptr) != 0)
      _exit(kNoNamespace);
    Quillon::BinCheck::basemem();
  });
  if (exited_with(o, kNoNamespace)) GTEST_SKIP() << "needs root for a private mount namespace";
  EXPECT_TRUE(exited_with(o, 0)) << o.status;
  EXPECT_EQ(o.output, "");
}

}  // namespace
