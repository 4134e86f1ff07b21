/*
 * Tells whether a descriptor leads to the journal and shapes text for it. The test compares the
 * device and inode in $JOURNAL_STREAM with those fstat reports, reading the environment anew at
 * each call. for_standard_output builds on that test, while with_priority_prefix works on any text
 * without it.
 */
#include "lib/journal_stream.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>

#include "lib/colored_text.h"

namespace Systemd {
namespace {

// One decimal number that fills `text` exactly.
bool parse_number(std::string_view text, std::uint64_t& value) {
  if (text.empty()) return false;
  // For an unsigned type from_chars accepts no sign or leading blank and reports overflow; the end
  // check then refuses trailing text such as "12a".
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

bool is_journal_stream(int fd) {
  const char* value = std::getenv("JOURNAL_STREAM");
  if (value == nullptr) return false;
  const std::string_view stream = value;
  const std::size_t colon = stream.find(':');
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  if (colon == std::string_view::npos || !parse_number(stream.substr(0, colon), device) ||
      !parse_number(stream.substr(colon + 1), inode)) {
    return false;
  }
  struct stat file {};
  if (fstat(fd, &file) != 0) return false;
  return static_cast<std::uint64_t>(file.st_dev) == device &&
         static_cast<std::uint64_t>(file.st_ino) == inode;
}

std::string with_priority_prefix(Priority priority, std::string_view text) {
  // Syslog priorities are single digits, 0 to 7.
  std::string prefix = "<0>";
  prefix[1] = static_cast<char>('0' + static_cast<int>(priority));
  std::string out;
  out.reserve(text.size() + prefix.size());
  bool line_start = true;
  for (const char c : text) {
    // The prefix waits for a character to follow, so "a\nb\n" at kError becomes "<3>a\n<3>b\n"
    // with no "<3>" after the last line feed.
    if (line_start) out += prefix;
    out += c;
    line_start = c == '\n';
  }
  if (text.empty()) out += prefix;
  return out;
}

std::string for_standard_output(std::string text) {
  if (!is_journal_stream(STDOUT_FILENO)) return text;
  return ColoredText::plain(text);
}

}  // namespace Systemd
