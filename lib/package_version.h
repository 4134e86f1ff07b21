#ifndef QZ_LIB_PACKAGE_VERSION_H_
#define QZ_LIB_PACKAGE_VERSION_H_

#include <optional>
#include <string>

// Which installed package owns a file, asked of the Debian package database
// through `dpkg-query`, and the one answer of whichever package database owns it.
namespace Dpkg {

// The Version field of the Debian package that owns `path` ("31-1", say), asked
// with {"dpkg-query", "-S", <path>} and then {"dpkg-query", "-W", "-f", "${Version}",
// <package>} (no shell). `path` is made absolute, links resolved, first: dpkg knows
// files by the path it installed them under. Returns nullopt when dpkg-query is
// missing or fails, the file belongs to no package or to more than one, or the
// version is empty.
std::optional<std::string> version(const std::string& path);

}  // namespace Dpkg

namespace Package {

// The version of the installed package that owns `path` (by default the running
// program): RPM::version first, with its retries and its error when several RPMs
// own the file; when no RPM owns it, Dpkg::version of the program file itself
// (/proc/self/exe when `path` is absent). nullopt when neither database owns it,
// as for a build from source; callers use "0" then.
std::optional<std::string> version(const std::optional<std::string>& path = std::nullopt);

}  // namespace Package

#endif  // QZ_LIB_PACKAGE_VERSION_H_
