/*
 * Checks the messages a daemon sends to its service manager and the watchdog interval it reads
 * from its environment. In the socket tests a Listener is bound first, NOTIFY_SOCKET is pointed at
 * it, Systemd::notify sends, and receive() shows what arrived. Where nothing may be sent, a false
 * result is checked together with a listener that stays silent. The status line and the watchdog
 * interval need no socket and are checked from tables. Environment changes go through ScopedEnv,
 * so they end with the test or with the single case.
 */
#include "lib/sd_notify.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

using std::chrono::microseconds;
using testing_support::TempDir;

// Sets or unsets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  ~ScopedEnv() {
    // Backwards, so that a name set twice ends with its value from before the first.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      const auto& [name, old] = *it;
      if (old) {
        setenv(name.c_str(), old->c_str(), 1);
      } else {
        // A variable that did not exist before is removed again; an empty value would not be the
        // same, as the tables below treat the two as separate cases.
        unsetenv(name.c_str());
      }
    }
  }
  void set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    // The old value is copied before the change, because a later setenv or unsetenv may invalidate
    // the pointer from getenv.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A datagram socket standing in for the service manager's notification socket.
class Listener {
 public:
  // Binds `name`: a path, or an abstract name when it starts with '@'.
  explicit Listener(const std::string& name) : fd_(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Only the name's own bytes are copied; the zeroed address supplies the NUL after a path.
    std::memcpy(address.sun_path, name.data(), name.size());
    // A leading NUL byte marks an abstract name on Linux; the '@' is only its written form.
    if (name[0] == '@') address.sun_path[0] = '\0';
    // The length must cover the name and nothing more, because every counted byte belongs to an
    // abstract name. Counting the whole struct would bind a different name, padded with zeros,
    // that the sender would not reach.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    // Kept for bound(), since a gtest ASSERT cannot be used in a constructor. Each test asserts it
    // before sending, or a failed bind would look like a failed notification.
    bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0;
  }
  ~Listener() {
    if (fd_ >= 0) close(fd_);
  }
  // A copy would close the same descriptor a second time.
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  bool bound() const { return bound_; }

  // The next datagram, or nothing when none comes within `wait`.
  std::optional<std::string> receive(std::chrono::milliseconds wait = std::chrono::seconds(2)) {
    pollfd ready{fd_, POLLIN, 0};
    // Zero means the time ran out and -1 an error; both count as no datagram.
    if (poll(&ready, 1, static_cast<int>(wait.count())) != 1) return std::nullopt;
    char buffer[4096];
    // One recv takes exactly one datagram, so two states sent separately can never come back
    // joined. Anything beyond the buffer would be cut off, but the states used here are far
    // shorter.
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
  }

 private:
  int fd_;
  bool bound_ = false;
};

class Notify : public ::testing::Test {
 protected:
  TempDir dir_;
  // Declared after dir_ and so destroyed before it: the environment is restored while the
  // directory object still exists.
  ScopedEnv env_;
};

TEST_F(Notify, SendsEachStateAsOneDatagramToAPathSocket) {
  const std::string path = dir_.file("notify");
  Listener listener(path);
  ASSERT_TRUE(listener.bound());
  env_.set("NOTIFY_SOCKET", path);

  // The line feeds must arrive untouched, both a trailing one and the one that separates two
  // assignments in a single datagram.
  for (const std::string state : {"READY=1", "WATCHDOG=1", "STATUS=Still 12 rows to process.\n",
                                  "STOPPING=1\nSTATUS=stopping"}) {
    EXPECT_TRUE(Systemd::notify(state)) << state;
    EXPECT_EQ(listener.receive(), state);
  }
  // Each call finds the socket again: the variable is left in place.
  EXPECT_STREQ(std::getenv("NOTIFY_SOCKET"), path.c_str());
}

TEST_F(Notify, ReachesAnAbstractSocket) {
  // Abstract names are not tied to a directory, so the process id keeps test runs side by side
  // from taking each other's name.
  const std::string name = "@qz-sd-notify-test-" + std::to_string(getpid());
  Listener listener(name);
  ASSERT_TRUE(listener.bound());
  env_.set("NOTIFY_SOCKET", name);

  EXPECT_TRUE(Systemd::notify("READY=1"));
  EXPECT_EQ(listener.receive(), "READY=1");
}

TEST_F(Notify, DoesNothingWithoutAUsableSocket) {
  const std::string listening = dir_.file("notify");
  Listener listener(listening);
  ASSERT_TRUE(listener.bound());
  struct Case {
    const char* what;
    std::optional<std::string> socket;
  };
  const Case cases[] = {
      {"unset", std::nullopt},
      {"empty", ""},
      {"relative path", "notify"},
      {"bare @", "@"},
      {"nothing listens there", dir_.file("nobody")},
      {"not a socket", dir_.write("plain", "x")},
      {"directory missing", dir_.file("gone/notify")},
      {"too long for an address", "/" + std::string(200, 'a')},
      {"abstract name too long", "@" + std::string(200, 'a')},
  };
  for (const auto& c : cases) {
    env_.set("NOTIFY_SOCKET", c.socket);
    EXPECT_FALSE(Systemd::notify("READY=1")) << c.what;
  }
  // Waits only briefly, since silence is the expected result and the default of two seconds would
  // be spent in full.
  EXPECT_EQ(listener.receive(std::chrono::milliseconds(100)), std::nullopt);
}

TEST_F(Notify, AnEmptyStateIsNotSent) {
  const std::string path = dir_.file("notify");
  Listener listener(path);
  ASSERT_TRUE(listener.bound());
  env_.set("NOTIFY_SOCKET", path);

  EXPECT_FALSE(Systemd::notify(""));
  EXPECT_EQ(listener.receive(std::chrono::milliseconds(100)), std::nullopt);
}

// A service manager that stopped reading must not hang the daemon's watchdog ping.
TEST_F(Notify, GivesUpAtOnceWhenTheListenersQueueIsFull) {
  const std::string path = dir_.file("notify");
  Listener listener(path);
  ASSERT_TRUE(listener.bound());
  env_.set("NOTIFY_SOCKET", path);

  // Nothing reads while this loop runs, so the queue fills until notify() returns false. A send
  // that blocked would hang here; the limit ends the loop if sending never fails.
  int accepted = 0;
  while (accepted < 100000 && Systemd::notify("WATCHDOG=1")) ++accepted;
  EXPECT_GT(accepted, 0);
  EXPECT_LT(accepted, 100000) << "the queue never filled up";
  // Once the listener reads again, notifications get through again.
  EXPECT_EQ(listener.receive(), "WATCHDOG=1");
  // The one datagram just received made room for this one.
  EXPECT_TRUE(Systemd::notify("WATCHDOG=1"));
}

TEST(StatusLine, IsAlwaysOneLine) {
  struct Case {
    std::string text, line;
  };
  // Each CR and each LF becomes one space, so "\r\n" leaves two. Without this, "a\nREADY=1" would
  // carry a second assignment and announce readiness from a mere status text.
  const Case cases[] = {
      {"Still 12 rows to process.", "STATUS=Still 12 rows to process."},
      {"", "STATUS="},
      {"a\nREADY=1", "STATUS=a READY=1"},
      {"a\r\nb\n", "STATUS=a  b "},
  };
  for (const auto& c : cases) EXPECT_EQ(Systemd::status_line(c.text), c.line) << c.text;
}

TEST(WatchdogInterval, ComesFromTheVariablesMeantForUs) {
  const std::string own = std::to_string(getpid());
  const std::string parent = std::to_string(getppid());
  struct Case {
    std::optional<std::string> usec, pid;
    std::optional<microseconds> interval;
  };
  // A missing WATCHDOG_PID lets the interval stand, but one that is present must be exactly our
  // own process id. The interval must be a plain positive number: zero, a sign, a unit or a
  // leading space rejects it. 18446744073709551615 fits 64 unsigned bits but not a signed 64-bit
  // count of microseconds, so it gives nothing instead of wrapping to a negative interval.
  const Case cases[] = {
      {"600000000", std::nullopt, microseconds(600000000)},
      {"600000000", own, microseconds(600000000)},
      {"1", own, microseconds(1)},
      {"600000000", parent, std::nullopt},
      {"600000000", "", std::nullopt},
      {"600000000", own + "x", std::nullopt},
      {"600000000", "99999999999999999999", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, own, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"0", std::nullopt, std::nullopt},
      {"-5", std::nullopt, std::nullopt},
      {"5s", std::nullopt, std::nullopt},
      {" 5", std::nullopt, std::nullopt},
      {"18446744073709551615", std::nullopt, std::nullopt},
      {"99999999999999999999999", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Made anew for each case, so every case starts from the original environment.
    ScopedEnv env;
    env.set("WATCHDOG_USEC", c.usec);
    env.set("WATCHDOG_PID", c.pid);
    EXPECT_EQ(Systemd::watchdog_interval(), c.interval)
        << "WATCHDOG_USEC=" << c.usec.value_or("(unset)")
        << " WATCHDOG_PID=" << c.pid.value_or("(unset)");
  }
}

}  // namespace
