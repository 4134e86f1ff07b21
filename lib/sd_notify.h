#ifndef QZ_LIB_SD_NOTIFY_H_
#define QZ_LIB_SD_NOTIFY_H_

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

// The service manager's notification protocol: readiness, a status line, the
// watchdog ping and the start of a stop, each sent as one datagram to the socket
// systemd names in $NOTIFY_SOCKET. Without that variable (started by hand, or by a
// unit that is not Type=notify) every call is a no-op, so a daemon may call these
// unconditionally. Nothing here throws, logs or blocks.
//
// Part of the launch guard's namespace: both speak to the daemon's own unit.
namespace Systemd {

// Sends `state` (one or more "NAME=value" lines, e.g. "READY=1", "WATCHDOG=1",
// "STOPPING=1") as one datagram to $NOTIFY_SOCKET: a file system path when it
// starts with "/", an abstract socket name when it starts with "@". Returns true
// when the whole datagram was handed to the socket. Returns false, having sent
// nothing, when the variable is unset or empty, names neither form or is too long
// for a socket address, when `state` is empty, and on any failure of the socket
// (no listener, the listener's queue full: the send does not wait). The variable
// is left in the environment, so that each call finds the socket again.
bool notify(std::string_view state);

// "STATUS=" + `text` as one line: line ends in `text` become blanks, so that a
// status can never add a further NAME=value line to the datagram.
std::string status_line(std::string_view text);

// The interval within which the service manager wants a "WATCHDOG=1", from
// $WATCHDOG_USEC (microseconds, decimal digits, more than 0). Nothing when the
// variable is unset, empty, not a positive number or out of range, and when
// $WATCHDOG_PID is set to anything other than our own process id (the interval
// then belongs to another process, our parent say). A daemon should ping at
// least twice per interval.
std::optional<std::chrono::microseconds> watchdog_interval();

}  // namespace Systemd

#endif  // QZ_LIB_SD_NOTIFY_H_
