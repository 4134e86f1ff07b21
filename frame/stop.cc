#include "frame/stop.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>

#include "lib/db.h"

namespace frame::stop {
namespace {

volatile sig_atomic_t g_requested = 0;
// Self-pipe: readable once a stop was asked for, so that waits in poll() end at
// once without racing against the flag.
int g_pipe[2] = {-1, -1};

void make_pipe() {
  if (g_pipe[0] >= 0) return;
  if (pipe2(g_pipe, O_NONBLOCK | O_CLOEXEC) != 0) g_pipe[0] = g_pipe[1] = -1;
  DB::set_interrupt_fd(g_pipe[0]);
}

void on_signal(int signal_number) {
  if (g_requested) {
    // Asked twice: do what the signal would have done without us.
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
    return;
  }
  const int saved = errno;
  request();
  errno = saved;
}

}  // namespace

void request() {
  g_requested = 1;
  if (g_pipe[1] >= 0) {
    const char byte = 's';
    [[maybe_unused]] const ssize_t ignored = ::write(g_pipe[1], &byte, 1);
  }
}

void clear() {
  g_requested = 0;
  char buffer[64];
  while (g_pipe[0] >= 0 && ::read(g_pipe[0], buffer, sizeof buffer) > 0) {
  }
}

void install() {
  make_pipe();
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocking call returns and the loop looks
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

bool requested() { return g_requested != 0; }

bool sleep(unsigned long long seconds) {
  make_pipe();
  using Clock = std::chrono::steady_clock;
  const auto capped = std::chrono::seconds(seconds > LLONG_MAX / 1000 ? LLONG_MAX / 1000 : seconds);
  const Clock::time_point until = Clock::now() + capped;
  while (!requested()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    pollfd wake{g_pipe[0], POLLIN, 0};
    const int timeout = left.count() > INT_MAX ? INT_MAX : static_cast<int>(left.count());
    ::poll(&wake, g_pipe[0] >= 0 ? 1 : 0, timeout);
  }
  return true;
}

}  // namespace frame::stop
