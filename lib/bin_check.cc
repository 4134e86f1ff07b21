#include "lib/bin_check.h"
#include "lib/text.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

namespace Quillon::BinCheck {

namespace {

constexpr std::string_view kVmRssTag = "VmRSS:";

using Text::is_digit;

// The digits when `text` starts with whitespace, digits, whitespace and "kB".
// Blanks and digits never overlap, so taking each run whole is the only way to match.
std::optional<std::string_view> kilobytes_after_tag(std::string_view text) {
  std::size_t i = 0;
  const auto skip = [&](bool (*in_run)(char)) {
    const std::size_t start = i;
    while (i < text.size() && in_run(text[i])) ++i;
    return i - start;
  };
  if (skip(Text::is_space) == 0) return std::nullopt;
  const std::size_t digits_start = i;
  const std::size_t digits = skip(is_digit);
  if (digits == 0 || skip(Text::is_space) == 0) return std::nullopt;
  if (text.substr(i, 2) != "kB") return std::nullopt;
  return text.substr(digits_start, digits);
}

}  // namespace

void print_vmrss(std::istream& status, std::ostream& out) {
  std::string line;
  while (std::getline(status, line)) {
    const std::string_view text(line);
    // The leftmost tag that is followed by a size counts; at most one report a line.
    for (std::size_t at = text.find(kVmRssTag); at != std::string_view::npos;
         at = text.find(kVmRssTag, at + 1)) {
      if (const auto kb = kilobytes_after_tag(text.substr(at + kVmRssTag.size()))) {
        out << "VmRSS (in KBytes): " << *kb << "\n";
        break;
      }
    }
  }
}

void bincheck() {
  std::cout << "BinCheck ok\n" << std::flush;
  std::exit(0);
}

void basemem() {
  std::ifstream status("/proc/" + std::to_string(getpid()) + "/status");
  if (status) print_vmrss(status, std::cout);
  std::cout << std::flush;
  std::exit(0);
}

void process(const char* first_argument) {
  if (first_argument == nullptr) return;
  if (std::strcmp(first_argument, "--bincheck") == 0) bincheck();
  if (std::strcmp(first_argument, "--basemem") == 0) basemem();
}

}  // namespace Quillon::BinCheck
