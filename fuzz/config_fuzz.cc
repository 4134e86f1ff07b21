// Any bytes as a daemon's configuration file: read by the file format's rules, then
// completed and checked by each daemon's own validation. Whatever is accepted must
// hold what the rest of the daemon takes for granted; whatever is refused must be
// refused with a StartupError whose text is fit for an operator's terminal.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "frame/config.h"
#include "fuzz/check.h"
#include "lib/text.h"
#include "orvendel/profile.h"
#include "quenlow/profile.h"
#include "tamsry/profile.h"

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool trimmed(std::string_view text) {
  return text.empty() || (!is_space(text.front()) && !is_space(text.back()));
}

bool holds_line_break_or_nul(std::string_view text) {
  return text.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos;
}

// " ; " with something after it starts an inline comment, so no value holds one.
bool holds_inline_comment(std::string_view value) {
  for (std::size_t i = 0; i + 3 < value.size(); ++i) {
    if (is_space(value[i]) && value[i + 1] == ';' && is_space(value[i + 2])) return true;
  }
  return false;
}

// 1 to 65535 in decimal digits, leading zeros allowed: checked here by value.
bool is_port(const std::string& text) {
  if (!Text::is_number(text)) return false;
  unsigned long value = 0;
  for (char c : text) {
    value = value * 10 + static_cast<unsigned long>(c - '0');
    if (value > 65535) return false;
  }
  return value >= 1;
}

// Messages reach the operator's terminal and the journal: printable, one line each.
void check_read_error(std::string_view message) {
  QZ_FUZZ_REQUIRE(!message.empty());
  QZ_FUZZ_REQUIRE(message.size() < 400);  // a long line is cut short
  for (const char c : message) {
    QZ_FUZZ_REQUIRE((static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) || c == '\t');
  }
}

void check_read(const frame::Config& config) {
  for (const auto& [key, value] : config) {
    QZ_FUZZ_REQUIRE(!key.empty());
    QZ_FUZZ_REQUIRE(trimmed(key) && trimmed(value));
    QZ_FUZZ_REQUIRE(!holds_line_break_or_nul(key) && !holds_line_break_or_nul(value));
    QZ_FUZZ_REQUIRE(key.find('=') == std::string::npos);
    QZ_FUZZ_REQUIRE(key.front() != '#' && key.front() != ';');
    QZ_FUZZ_REQUIRE(!holds_inline_comment(value));
  }
}

void check_valid(const frame::Profile& profile, const frame::Config& read,
                 const frame::Config& valid) {
  // Nothing read is changed or lost; only the profile's defaults are added.
  for (const auto& [key, value] : read) {
    const auto it = valid.find(key);
    QZ_FUZZ_REQUIRE(it != valid.end() && it->second == value);
  }
  for (const auto& [key, value] : valid) {
    QZ_FUZZ_REQUIRE(read.count(key) || profile.defaults.count(key));
  }
  for (const std::string& key : profile.non_empty) {
    QZ_FUZZ_REQUIRE(valid.count(key) && !valid.at(key).empty());
  }
  for (const std::string& key : profile.numbers) {
    QZ_FUZZ_REQUIRE(valid.count(key) && Text::is_number(valid.at(key)));
  }
  for (const std::string& key : profile.present) QZ_FUZZ_REQUIRE(valid.count(key));
  QZ_FUZZ_REQUIRE(frame::config_number(valid, "coldslaveinterval") >= 2);
  for (const frame::ConnectionProfile& connection : profile.connections) {
    const auto port = valid.find(connection.name + "_dbport");
    QZ_FUZZ_REQUIRE(port == valid.end() || is_port(port->second));
  }
}

// One problem a line, each in one of the validation's forms.
void check_validation_error(std::string_view message) {
  QZ_FUZZ_REQUIRE(!message.empty());
  while (!message.empty()) {
    const std::size_t end = message.find('\n');
    const std::string_view line = message.substr(0, end);
    QZ_FUZZ_REQUIRE(line.rfind("Missing config value ", 0) == 0 ||
                    line.rfind("Config value ", 0) == 0 ||
                    line.rfind("coldslaveinterval (", 0) == 0);
    QZ_FUZZ_REQUIRE(line.find('\r') == std::string_view::npos);
    if (end == std::string_view::npos) break;
    message.remove_prefix(end + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  frame::Config read;
  try {
    read = frame::parse_config_text(text, "/etc/fuzz.conf");
  } catch (const frame::StartupError& error) {
    check_read_error(error.what());
    return 0;
  }
  check_read(read);
  for (const frame::Profile* profile : {&Quenlow::profile(), &Orvendel::profile(), &Tamsry::profile()}) {
    try {
      check_valid(*profile, read, frame::validate_config(*profile, read));
    } catch (const frame::StartupError& error) {
      check_validation_error(error.what());
    }
  }
  return 0;
}
