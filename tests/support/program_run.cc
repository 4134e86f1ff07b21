/*
 * Runs the project's programs as child processes and collects their output and exit status.
 * start_program does the fork, redirection and exec; RunningDaemon builds on it, keeping the
 * output in files of its own temporary directory and polling those files and the pid, and
 * run_daemon wraps one such object from start to end. For a named daemon, the configuration is
 * laid out first and then mounted over /etc inside a private mount namespace.
 */
#include "tests/support/program_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>

namespace testing_support {
namespace {

// A variable that is set but empty counts as unset and gives the fallback.
std::string env_or(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value && *value ? value : fallback;
}

// Lays out the overlay's upper directory so that /etc/<name>.conf is `config`.
void lay_out(const TempDir& dir, const std::string& name, const EtcConfig& config) {
  // An overlay mount needs both directories to exist beforehand and to lie on the same filesystem,
  // so they are made side by side in one temporary directory.
  std::filesystem::create_directories(dir.file("upper"));
  std::filesystem::create_directories(dir.file("work"));
  const std::string target = dir.file("upper/" + name + ".conf");
  switch (config.kind) {
    case EtcConfig::Kind::kFile:
      dir.write("upper/" + name + ".conf", config.content, config.mode);
      break;
    case EtcConfig::Kind::kDirectory:
      std::filesystem::create_directories(target);
      break;
    case EtcConfig::Kind::kMissing:
      // An overlay whiteout: hides a file of that name in the real /etc, if any.
      mknod(target.c_str(), S_IFCHR | 0000, makedev(0, 0));
      break;
  }
}

}  // namespace

int start_program(const std::vector<std::string>& argv, const std::string& in, const std::string& out,
                  const std::string& err, const std::function<void()>& in_child) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  const int in_fd = open(in.c_str(), O_RDONLY);
  const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The child leaves with _exit, here and below, so that it neither runs the test binary's exit
  // handlers nor flushes its copied stdio buffers.
  if (in_fd < 0 || out_fd < 0 || err_fd < 0) _exit(125);
  dup2(in_fd, STDIN_FILENO);
  dup2(out_fd, STDOUT_FILENO);
  dup2(err_fd, STDERR_FILENO);
  // Runs after the redirection, so anything the callback prints goes to the program's files.
  if (in_child) in_child();
  std::vector<char*> raw;
  for (const auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
  raw.push_back(nullptr);
  execvp(raw[0], raw.data());
  _exit(127);
}

std::size_t occurrences(std::string_view text, std::string_view part) {
  std::size_t found = 0;
  // The search resumes one character after the last hit, not after its end, so "aa" is found twice
  // in "aaa".
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++found;
  return found;
}

std::string source_dir() { return env_or("QZ_SOURCE_DIR", "."); }
std::string build_dir() { return env_or("QZ_BUILD_DIR", "."); }

std::string program_path(const std::string& name) {
  return build_dir() + "/" + name + "/" + name;
}

RunningDaemon::RunningDaemon(const std::string& name, const std::vector<std::string>& args,
                             const EtcConfig& config, const std::map<std::string, std::string>& env) {
  lay_out(dir_, name, config);
  // With sh -c, the first argument after the script becomes $0 and the rest $@, so the program
  // path and its arguments need no quoting of their own. exec replaces the shell, which keeps pid_
  // the pid of the daemon itself, and signals reach it directly.
  const std::string script = "mount -t overlay overlay -o lowerdir=/etc,upperdir=" +
                             dir_.file("upper") + ",workdir=" + dir_.file("work") +
                             " /etc && exec \"$0\" \"$@\"";
  std::vector<std::string> argv = {"unshare", "-m", "sh", "-c", script, program_path(name)};
  argv.insert(argv.end(), args.begin(), args.end());
  start(argv, env);
}

RunningDaemon::RunningDaemon(const std::vector<std::string>& argv) { start(argv, {}); }

void RunningDaemon::start(const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& env) {
  // Standard input is /dev/null, so a program that reads it sees the end at once. Capturing env by
  // reference is enough, as the callback runs in the child before start_program gets any further.
  pid_ = start_program(argv, "/dev/null", dir_.file("stdout"), dir_.file("stderr"), [&env] {
    // Signals the test binary ignores or blocks must reach the daemon as usual.
    sigset_t none;
    sigemptyset(&none);
    // The signal mask and ignored signals are inherited through execvp, unlike handlers, which is
    // why both are reset here.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    for (const auto& [key, value] : env) setenv(key.c_str(), value.c_str(), 1);
  });
}

// This body runs before the members are destroyed, so the process is gone before dir_, which holds
// its files.
RunningDaemon::~RunningDaemon() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

// Also reaps the program once it has ended: the status is kept in status_ for a later wait(), and
// pid_ becomes -1 so that no signal can hit a reused pid.
bool RunningDaemon::running() {
  if (pid_ <= 0) return false;
  if (waitpid(pid_, &status_, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

std::string RunningDaemon::err() const { return read_file(dir_.file("stderr")); }
std::string RunningDaemon::out() const { return read_file(dir_.file("stdout")); }

bool RunningDaemon::wait_for_err(const std::string& text, int times, std::chrono::seconds timeout) {
  return wait_for("stderr", text, times, timeout);
}

bool RunningDaemon::wait_for_out(const std::string& text, std::chrono::seconds timeout) {
  return wait_for("stdout", text, 1, timeout);
}

bool RunningDaemon::wait_for(const std::string& file, const std::string& text, int times,
                             std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The file is read before the process is checked, so a program that wrote the text and has
    // already ended still gives true.
    if (occurrences(read_file(dir_.file(file)), text) >= static_cast<std::size_t>(times)) return true;
    if (!running() || std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void RunningDaemon::signal(int signal_number) {
  if (pid_ > 0) kill(pid_, signal_number);
}

ProgramResult RunningDaemon::wait(std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status_, 0);
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ProgramResult result;
  // An exit with code 3 gives 3; a program killed by SIGKILL, signal 9, gives 137.
  result.exit_status = WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
  result.out = out();
  result.err = err();
  return result;
}

ProgramResult run_daemon(const std::string& name, const std::vector<std::string>& args,
                         const EtcConfig& config, const std::map<std::string, std::string>& env,
                         std::chrono::seconds timeout) {
  RunningDaemon daemon(name, args, config, env);
  return daemon.wait(timeout);
}

}  // namespace testing_support
