#ifndef QZ_LIB_RPM_H_
#define QZ_LIB_RPM_H_

#include <functional>
#include <optional>
#include <string>
#include <vector>

// Which installed package owns a file, asked of the RPM database through `rpm`.
namespace RPM {

// Waits between two queries; an empty Sleeper waits one second.
using Sleeper = std::function<void()>;

// The "<VERSION>-<RELEASE>" of the package that owns `path` (by default the path the
// program was started under, argv[0]), for example "1.2-3".
//
// Returns nullopt at once, without a retry, when rpm is missing, fails (the file is
// owned by no package, say), hangs past its time-out, or prints nothing. While the
// file is reported as owned by more than one package the query is repeated, up to
// 30 queries in all with `sleep` between them; after the 30th it writes
// "# " + red("Stopping daemon - owned by more than one single RPM.") + "\n" to
// standard output and throws std::runtime_error("Cannot get version for binary " + path).
std::optional<std::string> version(std::optional<std::string> path = std::nullopt,
                                   const Sleeper& sleep = {});

// One query: runs {"rpm", "-qf", "--queryformat", "%{VERSION}-%{RELEASE}\n", path}
// (rpm looked up on PATH, error output discarded; `path` defaults as for version()).
// Returns rpm's output split into lines, each keeping its line feed, or nullopt when
// rpm could not be run or did not exit with status 0.
std::optional<std::vector<std::string>> _rpm_cmd(const std::optional<std::string>& path);

}  // namespace RPM

#endif  // QZ_LIB_RPM_H_
