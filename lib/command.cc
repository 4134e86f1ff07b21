#include "lib/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string_view>

#include "lib/fd.h"

extern char** environ;

namespace command {

namespace {

using Clock = std::chrono::steady_clock;

// posix_spawn's two setting objects, destroyed with their owner. `ok` is false when
// initialisation failed; the object must then not be used.
struct SpawnActions {
  posix_spawn_file_actions_t actions;
  bool ok = posix_spawn_file_actions_init(&actions) == 0;
  SpawnActions() = default;
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  ~SpawnActions() {
    if (ok) posix_spawn_file_actions_destroy(&actions);
  }
};

struct SpawnAttributes {
  posix_spawnattr_t attr;
  bool ok = posix_spawnattr_init(&attr) == 0;
  SpawnAttributes() = default;
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  ~SpawnAttributes() {
    if (ok) posix_spawnattr_destroy(&attr);
  }
};

// A started child that leads its own process group. Until the child has been reaped
// the destructor kills the whole group and waits for the child, so that no way out
// of run_capture leaves a zombie or a running child behind.
class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ~ChildProcess() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // True when the child ended by `deadline` with exit status 0. False when it ended
  // otherwise, or is still running at the deadline (the destructor then kills it).
  // Polls rather than blocks, because a child may close its output and linger.
  bool exited_cleanly_by(Clock::time_point deadline) {
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
      }
      if (r < 0 && errno != EINTR) {  // reaped by someone else: no status to trust
        pid_ = -1;
        return false;
      }
      const auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) return false;
      const auto nap = std::min<Clock::duration>(pause, left);
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(nap).count();
      const timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
      ::nanosleep(&ts, nullptr);
      pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
  }

 private:
  pid_t pid_;
};

// The service manager's variables address this daemon, not what it runs: a child
// that saw them could report readiness or errors in our name.
bool names_our_service_manager(std::string_view name) {
  return name == "NOTIFY_SOCKET" || name == "WATCHDOG_USEC" || name == "WATCHDOG_PID";
}

// Our environment with every name of `extra` replaced by (or added as) its value.
std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    const bool replaced = std::any_of(extra.begin(), extra.end(),
                                      [&](const auto& pair) { return pair.first == name; });
    if (!replaced && !names_our_service_manager(name)) env.emplace_back(text);
  }
  for (const auto& [name, value] : extra) env.push_back(name + "=" + value);
  return env;
}

// A null-terminated pointer array over `strings`, which must outlive it.
std::vector<char*> pointers_to(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Starts argv[0] in a process group of its own, with standard input and error
// output on /dev/null and standard output on `stdout_fd`. Returns its pid, or -1.
pid_t spawn(std::vector<std::string> argv, std::vector<std::string> env, int stdout_fd) {
  SpawnActions files;
  SpawnAttributes attributes;
  if (!files.ok || !attributes.ok) return -1;
  // The dup2 comes first: should the pipe sit on fd 0 or 2, the opens below must
  // not close it before it has reached fd 1.
  posix_spawn_file_actions_t* const actions = &files.actions;
  if (posix_spawn_file_actions_adddup2(actions, stdout_fd, STDOUT_FILENO) != 0 ||
      posix_spawn_file_actions_addopen(actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) != 0 ||
      posix_spawn_file_actions_addopen(actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0) != 0)
    return -1;

  // Signals we ignore or block must not stay ignored or blocked in the child.
  sigset_t defaults;
  sigset_t empty;
  sigemptyset(&defaults);
  sigemptyset(&empty);
  for (int sig : {SIGPIPE, SIGCHLD, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGALRM})
    sigaddset(&defaults, sig);
  if (posix_spawnattr_setflags(&attributes.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF |
                                                     POSIX_SPAWN_SETSIGMASK) != 0 ||
      posix_spawnattr_setpgroup(&attributes.attr, 0) != 0 ||
      posix_spawnattr_setsigdefault(&attributes.attr, &defaults) != 0 ||
      posix_spawnattr_setsigmask(&attributes.attr, &empty) != 0)
    return -1;

  std::vector<char*> arg_ptrs = pointers_to(argv);
  std::vector<char*> env_ptrs = pointers_to(env);
  pid_t pid = -1;
  if (posix_spawnp(&pid, arg_ptrs[0], &files.actions, &attributes.attr, arg_ptrs.data(),
                   env_ptrs.data()) != 0)
    return -1;
  return pid;
}

// Appends everything readable from `fd` to `out` until end of file. False when the
// deadline passes first, more than `max_output` bytes arrive, or reading fails.
bool read_to_end(int fd, Clock::time_point deadline, std::size_t max_output, std::string& out) {
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) continue;  // interrupted or timed out: the deadline check decides
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    if (n == 0) return true;
    if (out.size() + static_cast<std::size_t>(n) > max_output) return false;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

std::optional<std::string> run_capture(
    const std::vector<std::string>& argv,
    const std::vector<std::pair<std::string, std::string>>& extra_env,
    std::chrono::milliseconds timeout, std::size_t max_output) {
  if (argv.empty()) return std::nullopt;
  const auto deadline = Clock::now() + timeout;

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  const pid_t pid = spawn(argv, child_environment(extra_env), write_end.get());
  write_end.reset();  // only the child may hold the write end, or end of file never comes
  if (pid < 0) return std::nullopt;

  ChildProcess child(pid);
  std::string output;
  if (!read_to_end(read_end.get(), deadline, max_output, output)) return std::nullopt;
  if (!child.exited_cleanly_by(deadline)) return std::nullopt;
  return output;
}

}  // namespace command
