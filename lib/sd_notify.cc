/*
 * Speaks the service side of systemd's notification protocol, driven by environment variables that
 * are read at each call. notify resolves the socket address, opens a socket for that one message
 * and sends it as a single datagram. status_line only builds text that a caller can pass to
 * notify, and watchdog_interval reads the time-out without sending anything.
 */
#include "lib/sd_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace Systemd {
namespace {

// Owns one socket descriptor.
class Socket {
 public:
  // Non-blocking, so a full receiver queue makes the send fail instead of stalling the caller.
  Socket() : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice.
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int fd() const { return fd_; }

 private:
  int fd_;
};

// The address $NOTIFY_SOCKET names, or false when it names none we can reach.
bool notify_address(sockaddr_un& address, socklen_t& length) {
  const char* value = std::getenv("NOTIFY_SOCKET");
  if (value == nullptr) return false;
  const std::string_view name = value;
  // The zeroed bytes supply the leading NUL of an abstract name and the final NUL of a path.
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (name.size() >= 2 && name.front() == '@') {
    // Abstract: a leading NUL, then the name, with no terminator counted.
    if (name.size() > sizeof address.sun_path) return false;
    std::memcpy(address.sun_path + 1, name.data() + 1, name.size() - 1);
    // The length marks where an abstract name ends: "@abc" counts 4 bytes, its NUL included. A
    // path such as "/abc" counts 5, with the NUL after it.
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    return true;
  }
  if (name.size() >= 2 && name.front() == '/') {
    if (name.size() >= sizeof address.sun_path) return false;  // room for the NUL
    std::memcpy(address.sun_path, name.data(), name.size());
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1);
    return true;
  }
  return false;
}

// Decimal digits only, within `limit`; nothing otherwise.
std::optional<std::uint64_t> parse_digits(const char* text, std::uint64_t limit) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  std::uint64_t value = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(*c - '0');
    // Tests before multiplying, so value never passes the limit or wraps. With limit 25 and value
    // 2, digit 5 gives (25 - 5) / 10 = 2 and is accepted; digit 6 gives 1 and is refused. The
    // limit must be at least 9, or the subtraction wraps.
    if (value > (limit - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

bool notify(std::string_view state) {
  if (state.empty()) return false;
  sockaddr_un address;
  socklen_t length = 0;
  if (!notify_address(address, length)) return false;
  const Socket socket;
  if (socket.fd() < 0) return false;
  ssize_t sent;
  do {
    sent = ::sendto(socket.fd(), state.data(), state.size(), MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&address), length);
  } while (sent < 0 && errno == EINTR);
  // True means the socket took the whole message, not that the receiver has acted on it.
  return sent >= 0 && static_cast<std::size_t>(sent) == state.size();
}

std::string status_line(std::string_view text) {
  std::string line = "STATUS=";
  line.reserve(line.size() + text.size());
  // A line feed separates assignments in the protocol, so one left in the text would start another
  // assignment.
  for (char c : text) line += (c == '\n' || c == '\r') ? ' ' : c;
  return line;
}

std::optional<std::chrono::microseconds> watchdog_interval() {
  if (const char* pid = std::getenv("WATCHDOG_PID")) {
    const auto owner = parse_digits(pid, std::numeric_limits<pid_t>::max());
    // A different process id means the watchdog settings were inherited and belong to another
    // process; without WATCHDOG_PID they are taken as they stand.
    if (!owner || *owner != static_cast<std::uint64_t>(::getpid())) return std::nullopt;
  }
  using Rep = std::chrono::microseconds::rep;
  // The limit is the largest value the duration can hold, which keeps the cast below from changing
  // the number.
  const auto usec = parse_digits(std::getenv("WATCHDOG_USEC"),
                                 static_cast<std::uint64_t>(std::numeric_limits<Rep>::max()));
  if (!usec || *usec == 0) return std::nullopt;
  return std::chrono::microseconds(static_cast<Rep>(*usec));
}

}  // namespace Systemd
