#ifndef QZ_LIB_COMMAND_H_
#define QZ_LIB_COMMAND_H_

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Running an outside program and capturing what it prints, without a shell.
namespace command {

// Runs argv[0] (looked up on our PATH when it holds no "/") with `argv` as its
// argument vector; nothing is ever passed through a shell, so arguments reach the
// program byte for byte. The child's standard input and error output are /dev/null;
// its standard output is captured. `extra_env` pairs are set (or replaced) in the
// child's environment only: our own environment is the same before and after. The
// service manager's NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID are not passed on.
//
// Returns the child's whole standard output when it exited with status 0.
// Returns nullopt when argv is empty, the program could not be started, it exited
// non-zero, it was killed by a signal, it did not end within `timeout`, or it printed
// more than `max_output` bytes. In the last two cases the child's process group
// (the child and whatever it started without leaving that group) is killed.
//
// The child is always reaped before this returns: no zombie is left behind.
// Not safe against a SIGCHLD handler elsewhere in the process that reaps children.
std::optional<std::string> run_capture(
    const std::vector<std::string>& argv,
    const std::vector<std::pair<std::string, std::string>>& extra_env = {},
    std::chrono::milliseconds timeout = std::chrono::seconds(10), std::size_t max_output = 1 << 20);

}  // namespace command

#endif  // QZ_LIB_COMMAND_H_
