/*
 * Starts and ends the helper processes of the tests with plain fork, exec and signals. Whoever
 * calls spawn owns the pid and must hand it to stop_process or kill_process, which also reap it,
 * while run_to_end does its own waiting.
 */
#include "tests/support/process.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

namespace testing_support {

pid_t spawn(const std::vector<std::string>& argv, const std::string& log) {
  const pid_t pid = fork();
  if (pid == 0) {
    // This setting outlives execvp, so it holds for the started program too.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (std::freopen(log.c_str(), "a", stdout) == nullptr) _exit(126);
    // Standard error shares the stream opened above, so both outputs land in one log in the order
    // written.
    dup2(STDOUT_FILENO, STDERR_FILENO);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

bool run_to_end(const std::vector<std::string>& argv, const std::string& log) {
  const pid_t pid = spawn(argv, log);
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

void stop_process(pid_t pid, int grace_ms) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  // Polls every 50 ms, so a grace of 15000 allows 300 checks.
  for (int waited = 0; waited < grace_ms; waited += 50) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill_process(pid);
}

void kill_process(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

void give_up(const std::string& who, const std::string& why) {
  std::cerr << who << ": " << why << "\n";
  std::abort();
}

}  // namespace testing_support
