// Any bytes as a queued fingerprint request: parsed as tamsry parses a queue row's
// JSON, then turned into the recording procedure's arguments. Every request that is
// accepted must give arguments of the forms the procedure's parameters expect.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "tamsry/requests.h"

namespace {

using Tamsry::RequestArguments;

// Argument positions, in the procedure's parameter order.
constexpr std::size_t kUid3 = 0, kDistro = 2, kMajorDistro = 3, kContact = 4, kOsver = 5,
                      kHostname = 6, kFirstCount = 8, kLastCount = 13, kVersionMajor = 14,
                      kVersionMinor = 15, kUid2Address = 16, kInodeA = 17, kInodeB = 18,
                      kCreatedAt = 22;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!is_digit(c)) return false;
  }
  return true;
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// A whole number as the server reads it: "0", or digits without a leading zero after
// an optional "-" (never "-0").
bool is_integer(std::string_view text) {
  if (text == "0") return true;
  if (!text.empty() && text.front() == '-') text.remove_prefix(1);
  return all_digits(text) && text.front() != '0';
}

// A decimal number as written in the request: sign, digits, fraction, exponent.
bool is_decimal(std::string_view text) {
  std::size_t at = 0, digits = 0;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
  while (at < text.size() && is_digit(text[at])) ++at, ++digits;
  if (at < text.size() && text[at] == '.') {
    ++at;
    while (at < text.size() && is_digit(text[at])) ++at, ++digits;
  }
  if (digits == 0) return false;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    if (at == text.size()) return false;
    while (at < text.size() && is_digit(text[at])) ++at;
  }
  return at == text.size();
}

// A count is a whole number, or, when no float holds it, the number as it was sent
// (for the server to refuse).
bool is_count(const std::string& text) {
  if (is_integer(text)) return true;
  return is_decimal(text) && !std::isfinite(std::strtold(text.c_str(), nullptr));
}

bool is_inode(const std::string& text) {
  if (!is_integer(text) || text.front() == '-' || text.size() > 10) return false;
  return std::stoull(text) <= 4294967295ULL;
}

bool is_address(std::string_view text) {
  if (text == "0.0.0.10" || text == "0.0.0.11") return true;
  for (int group = 0; group < 4; ++group) {
    const std::size_t dot = group < 3 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return false;
    const std::string_view digits = text.substr(0, dot);
    if (!all_digits(digits)) return false;
    const std::size_t first = digits.find_first_not_of('0');
    if (first != std::string_view::npos &&
        (digits.size() - first > 3 || std::stoi(std::string(digits.substr(first))) > 255)) {
      return false;
    }
    text.remove_prefix(group < 3 ? dot + 1 : dot);
  }
  return text.empty();
}

bool well_formed_utf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    const std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3
                               : (lead >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || at + length > text.size()) return false;
    for (std::size_t i = 1; i < length; ++i) {
      if ((byte(at + i) & 0xC0) != 0x80) return false;
    }
    at += length;
  }
  return true;
}

bool has_ascii_capital(std::string_view text) {
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') return true;
  }
  return false;
}

// The major distribution is "unknown", "amazon enterprise" for a name that begins
// so, or a one-line part of the name, a blank and the digits that end it.
bool is_major_of(std::string_view major, std::string_view distro) {
  if (major == "unknown") return true;
  if (major == "amazon enterprise") return distro.rfind(major, 0) == 0;
  if (distro.substr(0, major.size()) != major || major.empty() || !is_digit(major.back())) {
    return false;
  }
  std::size_t blank = major.size();
  while (blank > 0 && is_digit(major[blank - 1])) --blank;
  if (blank < 2 || !is_blank(major[blank - 1])) return false;
  return major.substr(0, blank - 1).find('\n') == std::string_view::npos;
}

std::size_t depth(const nlohmann::json& value) {
  std::size_t deepest = 0;
  if (value.is_structured()) {
    for (const auto& item : value) deepest = std::max(deepest, depth(item));
    return deepest + 1;
  }
  return 0;
}

void check_arguments(const RequestArguments& arguments, const std::optional<std::string>& created_at,
                     const nlohmann::json& request) {
  for (const std::string& argument : arguments) QZ_FUZZ_REQUIRE(well_formed_utf8(argument));
  for (std::size_t i = kFirstCount; i <= kLastCount; ++i) QZ_FUZZ_REQUIRE(is_count(arguments[i]));
  QZ_FUZZ_REQUIRE(is_inode(arguments[kInodeA]) && is_inode(arguments[kInodeB]));
  QZ_FUZZ_REQUIRE(is_address(arguments[kUid2Address]));
  const std::string& major = arguments[kVersionMajor];
  const std::string& minor = arguments[kVersionMinor];
  QZ_FUZZ_REQUIRE((major == "0" && minor == "0") ||
                  (all_digits(major) && all_digits(minor) && minor.size() >= 8));
  for (std::size_t i : {kDistro, kContact, kOsver, kHostname}) {
    QZ_FUZZ_REQUIRE(!has_ascii_capital(arguments[i]));
  }
  QZ_FUZZ_REQUIRE(is_major_of(arguments[kMajorDistro], arguments[kDistro]));
  QZ_FUZZ_REQUIRE(arguments[kUid3] == "legacy virtuozzo id" ||
                  arguments[kUid3] == (request.contains("UNIQID3") && !request["UNIQID3"].is_null()
                                           ? Tamsry::as_text(request["UNIQID3"])
                                           : std::string()));
  QZ_FUZZ_REQUIRE(arguments[kCreatedAt] == created_at.value_or("0"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::optional<nlohmann::json> request = Tamsry::parse_request(text);
  if (!request) return 0;
  QZ_FUZZ_REQUIRE(request->is_object());
  QZ_FUZZ_REQUIRE(depth(*request) <= Tamsry::kMaxJsonDepth);
  // A NULL created_at and a set one, alternately.
  const std::optional<std::string> created_at =
      size % 2 ? std::optional<std::string>("2024-05-01 12:00:00") : std::nullopt;
  check_arguments(Tamsry::request_arguments(*request, created_at), created_at, *request);
  return 0;
}
