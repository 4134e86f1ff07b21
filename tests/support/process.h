#ifndef QZ_TESTS_SUPPORT_PROCESS_H_
#define QZ_TESTS_SUPPORT_PROCESS_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace testing_support {

// Starts `argv` (no shell) with its standard output and error appended to `log`;
// the pid, or -1 when fork failed. The child gets SIGTERM when the test binary
// dies, so a server it started is never left running.
pid_t spawn(const std::vector<std::string>& argv, const std::string& log);

// Runs `argv` to its end with its output appended to `log`; true when it exited 0.
bool run_to_end(const std::vector<std::string>& argv, const std::string& log);

// Ends `pid` with SIGTERM, then SIGKILL when it is still there after `grace_ms`,
// and reaps it.
void stop_process(pid_t pid, int grace_ms = 15000);

// Kills `pid` outright (SIGKILL) and reaps it.
void kill_process(pid_t pid);

// Stops the test binary with `why` on standard error: a test must not pass
// without the servers it needs.
[[noreturn]] void give_up(const std::string& who, const std::string& why);

}  // namespace testing_support

#endif  // QZ_TESTS_SUPPORT_PROCESS_H_
