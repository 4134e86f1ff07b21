/*
 * Asks rpm for the version of a file's owner and waits out a spell in which several packages claim
 * it. _rpm_cmd makes one query and returns one line per owner; version repeats it and decides by
 * the number of lines. Only several lines lead to another attempt.
 */
#include "lib/rpm.h"

#include <unistd.h>

#include <cerrno>  // program_invocation_name
#include <iostream>
#include <stdexcept>

#include "lib/colored_text.h"
#include "lib/journal_stream.h"
#include "lib/command.h"

namespace RPM {

namespace {

constexpr int kMaxAttempts = 30;

std::string own_path() { return program_invocation_name; }

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    // The stop lies past the line feed, so "a\nb" yields "a\n" and "b"; empty text yields no
    // lines.
    const std::size_t stop = end == std::string::npos ? text.size() : end + 1;
    lines.push_back(text.substr(start, stop - start));
    start = stop;
  }
  return lines;
}

}  // namespace

std::optional<std::vector<std::string>> _rpm_cmd(const std::optional<std::string>& path) {
  // The line feed in the format makes rpm print one line per owning package.
  const std::optional<std::string> output = command::run_capture(
      {"rpm", "-qf", "--queryformat", "%{VERSION}-%{RELEASE}\n", path.value_or(own_path())});
  if (!output) return std::nullopt;
  return split_lines(*output);
}

std::optional<std::string> version(std::optional<std::string> path, const Sleeper& sleep) {
  // Fixed once, so that each query and the final error name the same file.
  const std::string file = path.value_or(own_path());
  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    std::optional<std::vector<std::string>> lines = _rpm_cmd(file);
    // This holds on later attempts too: a query that fails after several owners were seen ends the
    // wait with nullopt, not with the error.
    if (!lines || lines->empty()) return std::nullopt;
    if (lines->size() == 1) {
      std::string line = lines->front();
      if (!line.empty() && line.back() == '\n') line.pop_back();
      return line;
    }
    // Several owners is a passing state while packages are being replaced: wait.
    if (attempt == kMaxAttempts) break;
    if (sleep)
      sleep();
    else
      ::sleep(1);
  }
  std::cout << Systemd::for_standard_output(
                   "# " + ColoredText::red("Stopping daemon - owned by more than one single RPM.") + "\n")
            << std::flush;
  throw std::runtime_error("Cannot get version for binary " + file);
}

}  // namespace RPM
