/*
 * Finds a package version by asking rpm first and dpkg-query second. The Debian side takes two
 * queries: one maps the resolved file to its owner, the next maps that owner to its version, and a
 * step without a single usable answer ends in nullopt. An exception from RPM::version leaves
 * before dpkg-query is asked.
 */
#include "lib/package_version.h"

#include <filesystem>
#include <vector>

#include "lib/command.h"
#include "lib/rpm.h"

namespace Dpkg {
namespace {

std::string resolved(const std::string& path) {
  // The error_code overload reports a missing file or broken link here instead of throwing; the
  // path is then used as given.
  std::error_code failed;
  const std::filesystem::path canonical = std::filesystem::canonical(path, failed);
  return failed ? path : canonical.string();
}

std::string trimmed(std::string text) {
  const auto first = text.find_first_not_of(" \n");
  const auto last = text.find_last_not_of(" \n");
  return first == std::string::npos ? "" : text.substr(first, last - first + 1);
}

// The packages that `dpkg-query -S` names for `file`: its lines read
// "<package>[, <package>...]: <file>"; diversion lines name no owner.
std::vector<std::string> owners(const std::string& answer, const std::string& file) {
  std::vector<std::string> packages;
  std::size_t start = 0;
  while (start < answer.size()) {
    std::size_t end = answer.find('\n', start);
    if (end == std::string::npos) end = answer.size();
    const std::string line = answer.substr(start, end - start);
    start = end + 1;
    // Matched at the end of the line, because a package name can itself hold a colon, as
    // "libc6:amd64" does.
    const std::string tail = ": " + file;
    if (line.size() <= tail.size() || line.compare(line.size() - tail.size(), tail.size(), tail) != 0 ||
        line.rfind("diversion by ", 0) == 0) {
      continue;
    }
    const std::string names = line.substr(0, line.size() - tail.size());
    // For "a, b" the first pass pushes "a" and moves to 3; the second finds no comma, pushes "b"
    // and moves to 6, past the size of 4, which ends the loop.
    for (std::size_t from = 0; from <= names.size();) {
      std::size_t comma = names.find(", ", from);
      if (comma == std::string::npos) comma = names.size();
      packages.push_back(names.substr(from, comma - from));
      from = comma + 2;
    }
  }
  return packages;
}

}  // namespace

std::optional<std::string> version(const std::string& path) {
  const std::string file = resolved(path);
  const std::optional<std::string> answer = command::run_capture({"dpkg-query", "-S", file});
  if (!answer) return std::nullopt;
  const std::vector<std::string> packages = owners(*answer, file);
  if (packages.size() != 1) return std::nullopt;
  const std::optional<std::string> version =
      command::run_capture({"dpkg-query", "-W", "-f", "${Version}", packages.front()});
  if (!version || trimmed(*version).empty()) return std::nullopt;
  return trimmed(*version);
}

}  // namespace Dpkg

namespace Package {

std::optional<std::string> version(const std::optional<std::string>& path) {
  if (std::optional<std::string> rpm = RPM::version(path)) return rpm;
  // /proc/self/exe is a link to the running program, which resolved() follows to the real path.
  return Dpkg::version(path.value_or("/proc/self/exe"));
}

}  // namespace Package
