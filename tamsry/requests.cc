/*
 * Turns the JSON text of one queue row into the 23 arguments of a recorded request. parse_request
 * checks nesting and shape; request_arguments then picks fields by key and passes them through
 * converters, first by type (text, number, inode), then by meaning (distribution, version,
 * address, legacy id). Absent, null or unreadable values become fixed fallbacks, so refusing a row
 * is left to parse_request. Nothing is kept between calls except the locale that lower_case uses.
 */
#include "lib/text.h"
#include "lib/utf8.h"
#include "tamsry/requests.h"

#include <locale.h>
#include <wctype.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace Tamsry {
namespace {

// 2^32, so as_inode yields 0 to 4294967295.
constexpr long double kInodeModulus = 4294967296.0L;

using Text::is_digit;

// Text that is empty or all zeros gives a single "0". With the zeros gone, the length bounds the
// value, which lets callers check the size before std::stoi and so keep it from overflowing.
std::string without_leading_zeros(std::string_view digits) {
  const std::size_t first = digits.find_first_not_of('0');
  return first == std::string_view::npos ? "0" : std::string(digits.substr(first));
}

// True when the JSON text opens more than kMaxJsonDepth arrays and objects at once.
bool nests_too_deep(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        // The character after a backslash is skipped whatever it is, so an escaped quote does not
        // end the string and the second of two backslashes does not escape what follows.
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // Exactly kMaxJsonDepth open levels still pass; the next one refuses the text.
      if (++depth > kMaxJsonDepth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The depth is unsigned: the check above keeps a stray closing bracket from wrapping it
      // round. Mismatched brackets are left for the parser to refuse.
      --depth;
    }
  }
  return false;
}

// The leading decimal number of `text` after white space, as the number reader of
// the request producers' language reads it; nullopt when there is none.
std::optional<std::string> leading_number(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size() && Text::is_space(text[at])) ++at;
  const std::size_t start = at;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
  // Counts digits on both sides of the point, so ".5" and "5." are numbers but "." and "-" are
  // not.
  std::size_t digits = 0;
  while (at < text.size() && is_digit(text[at])) ++at, ++digits;
  if (at < text.size() && text[at] == '.') {
    ++at;
    while (at < text.size() && is_digit(text[at])) ++at, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    // The exponent is taken only when a digit follows it: "5e3x" gives "5e3", while "5e" and "5e+"
    // give "5".
    std::size_t exponent = at + 1;
    if (exponent < text.size() && (text[exponent] == '+' || text[exponent] == '-')) ++exponent;
    if (exponent < text.size() && is_digit(text[exponent])) {
      at = exponent;
      while (at < text.size() && is_digit(text[at])) ++at;
    }
  }
  return std::string(text.substr(start, at - start));
}

std::string integral_text(long double value) {
  value = std::trunc(value);
  if (value == 0) return "0";  // no "-0"
  char buffer[64];
  // snprintf returns the length the full text needs even when it cuts it off, so a number too long
  // for the buffer is printed again into a string of that size plus the final NUL.
  const int n = std::snprintf(buffer, sizeof buffer, "%.0Lf", value);
  if (n > 0 && static_cast<std::size_t>(n) < sizeof buffer) return buffer;
  std::string big(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), "%.0Lf", value);
  big.resize(static_cast<std::size_t>(n));
  return big;
}

// The value as a number; nullopt for "not a number" (which counts as 0). `text` is
// set to the digits of a string whose number no float holds.
std::optional<long double> numeric(const nlohmann::json& value, std::string* text) {
  switch (value.type()) {
    case nlohmann::json::value_t::number_integer:
      return static_cast<long double>(value.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return static_cast<long double>(value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      return static_cast<long double>(value.get<double>());
    case nlohmann::json::value_t::string: {
      const std::optional<std::string> number = leading_number(value.get_ref<const std::string&>());
      if (!number) return std::nullopt;
      // leading_number has already cut the text down to decimal form, so strtold never sees the
      // "inf", "nan" or hexadecimal spellings it would accept: "0x1F" arrives as "0".
      const long double parsed = std::strtold(number->c_str(), nullptr);
      if (!std::isfinite(parsed) && text != nullptr) *text = *number;
      return parsed;
    }
    default:
      return std::nullopt;
  }
}

// Created once and kept for the life of the process, independent of the locale the process runs
// in. Null when the system lacks C.UTF-8; lower_case then changes ASCII letters only.
locale_t utf8_locale() {
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  return locale;
}

// The field of `request` under `key` as text; `fallback` when absent or null.
std::string field_text(const nlohmann::json& request, const char* key, const char* fallback) {
  const auto it = request.find(key);
  if (it == request.end() || it->is_null()) return fallback;
  return as_text(*it);
}

std::string field_number(const nlohmann::json& request, const char* key) {
  const auto it = request.find(key);
  if (it == request.end() || it->is_null()) return "0";
  return as_number(*it);
}

std::string field_inode(const nlohmann::json& request, const char* key) {
  const auto it = request.find(key);
  if (it == request.end() || it->is_null()) return "0";
  return as_inode(*it);
}

}  // namespace

// An SQL NULL is treated as empty text, which is not valid JSON and so gives nullopt. The nesting
// check comes before the parse because as_text may later dump a nested value, which recurses once
// per level.
std::optional<nlohmann::json> parse_request(const std::optional<std::string>& text) {
  const std::string& json = text ? *text : std::string();
  if (nests_too_deep(json)) return std::nullopt;
  nlohmann::json parsed = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

// Strings come back without quotes; other values as their JSON text, so 5 gives "5" and true gives
// "true".
std::string as_text(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

// Fractions are cut off, not rounded: 12.9 and "12.9abc" both give "12". A string number too large
// for a long double is passed on as written instead of as infinity.
std::string as_number(const nlohmann::json& value) {
  std::string too_large;
  const std::optional<long double> number = numeric(value, &too_large);
  if (!number) return "0";
  if (!std::isfinite(*number)) return too_large;
  return integral_text(*number);
}

std::string as_inode(const nlohmann::json& value) {
  const std::optional<long double> number = numeric(value, nullptr);
  if (!number || !std::isfinite(*number)) return "0";
  // fmod keeps the sign of its first operand, so a negative rest is moved up by one modulus: -1
  // gives 4294967295, and 4294967297 gives 1.
  long double rest = std::fmod(std::trunc(*number), kInodeModulus);
  if (rest < 0) rest += kInodeModulus;
  return integral_text(rest);
}

std::string lower_case(std::string_view text) {
  const locale_t locale = utf8_locale();
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    char32_t code = 0;
    const std::size_t length = Utf8::sequence(text, at, code);
    if (length == 0) {  // not UTF-8 (a stray byte, an overlong form, a surrogate...): the byte stays
      out += text[at++];
      continue;
    }
    if (code < 0x80) {
      out += static_cast<char>(code >= 'A' && code <= 'Z' ? code + ('a' - 'A') : code);
    } else if (locale != nullptr) {
      // The lower-case form may take a different number of bytes than the original, so it is
      // encoded afresh rather than written in place.
      Utf8::append(static_cast<char32_t>(towlower_l(static_cast<wint_t>(code), locale)), out);
    } else {
      out.append(text.substr(at, length));
    }
    at += length;
  }
  return out;
}

std::string major_distribution(std::string_view distro) {
  constexpr std::string_view kAmazon = "amazon enterprise";
  if (distro.substr(0, kAmazon.size()) == kAmazon) return std::string(kAmazon);
  // The part before the blank must be one line long and not empty.
  const std::size_t first_line_end = std::min(distro.find('\n'), distro.size());
  // Searches from the right, so the last blank before a digit wins: "centos linux 7.9" gives
  // "centos linux 7". For empty input size() - 1 wraps to the largest value, but first_line_end is
  // 0, so the loop does not run and the answer is "unknown".
  for (std::size_t blank = std::min(first_line_end, distro.size() - 1); blank >= 1; --blank) {
    if (blank + 1 >= distro.size() || !Text::is_space(distro[blank]) ||
        !is_digit(distro[blank + 1])) {
      continue;
    }
    std::size_t end = blank + 1;
    while (end < distro.size() && is_digit(distro[end])) ++end;
    return std::string(distro.substr(0, end));
  }
  return "unknown";
}

std::string uid2_address(const std::string& value) {
  std::size_t groups = 0;
  bool above_255 = false;
  for (std::size_t at = 0;; ++groups) {
    const std::size_t dot = std::min(value.find('.', at), value.size());
    const std::string_view group = std::string_view(value).substr(at, dot - at);
    if (!Text::is_number(group)) return "0.0.0.11";
    const std::string number = without_leading_zeros(group);
    // Does not return at once, since a later malformed group or a wrong group count takes
    // precedence over the range.
    if (number.size() > 3 || std::stoi(number) > 255) above_255 = true;
    if (dot == value.size()) break;
    at = dot + 1;
  }
  // The break skips the last increment, so groups is one less than the number of groups read.
  if (groups + 1 != 4) return "0.0.0.11";
  return above_255 ? "0.0.0.10" : value;
}

std::pair<std::string, std::string> version_parts(const std::string& version) {
  // The third group takes all the remaining text, so a fourth group leaves a dot in it and the
  // match fails.
  auto three_groups = [](std::string_view text, std::string_view(&group)[3]) {
    for (int i = 0; i < 3; ++i) {
      const std::size_t dot = i < 2 ? text.find('.') : text.size();
      if (dot == std::string_view::npos) return false;
      group[i] = text.substr(0, dot);
      if (!Text::is_number(group[i])) return false;
      text.remove_prefix(i < 2 ? dot + 1 : dot);
    }
    return true;
  };
  std::string_view group[3];
  const std::string_view text = version;
  const bool matched = (text.substr(0, 3) == "11." && three_groups(text.substr(3), group)) ||
                       three_groups(text, group);
  if (!matched) return {"0", "0"};
  auto padded = [](std::string_view digits) {
    std::string number = without_leading_zeros(digits);
    if (number.size() < 4) number.insert(0, 4 - number.size(), '0');
    return number;
  };
  return {std::string(group[0]), padded(group[1]) + padded(group[2])};
}

std::string legacy_uid3(const std::string& uid3, const std::string& version_major) {
  const std::string major = without_leading_zeros(version_major);
  // A VERSION that could not be split arrives as "0" and therefore counts as old.
  const bool old_version =
      !Text::is_number(version_major) || (major.size() <= 2 && std::stoi(major) < 68);
  if (!old_version) return uid3;
  std::size_t start = uid3.size();
  while (start > 0 && !Text::is_space(uid3[start - 1])) --start;
  if (start == 0) return uid3;  // no blank before the last field
  const std::string_view last = std::string_view(uid3).substr(start);
  std::size_t characters = 0;
  for (char c : last) {
    // Skips UTF-8 continuation bytes, so the minimum of three is counted in characters, not bytes.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++characters;
  }
  // A short, empty or purely numeric last field keeps the id: "ab 123" stays, "ab 12f" is
  // replaced.
  if (characters < 3 || Text::is_number(last)) return uid3;
  return "legacy virtuozzo id";
}

RequestArguments request_arguments(const nlohmann::json& request,
                                   const std::optional<std::string>& created_at) {
  // Lower-cased first because major_distribution compares with a lower-case name.
  const std::string distro = lower_case(field_text(request, "DISTRO", ""));
  const auto [version_major, version_minor] = version_parts(field_text(request, "VERSION", ""));
  // The values are positional, so their order must stay in step with the parameters of do_liscreq;
  // swapping two would still compile.
  return {
      legacy_uid3(field_text(request, "UNIQID3", ""), version_major),
      field_text(request, "ENVTYPE", ""),
      distro,
      major_distribution(distro),
      lower_case(field_text(request, "CONTACT", "")),
      lower_case(field_text(request, "OSVER", "")),
      lower_case(field_text(request, "HOSTNAME", "")),
      field_text(request, "IPADDR", "0.0.0.0"),
      field_number(request, "CURRENTUSERS"),
      field_number(request, "TOTAL_USERS"),
      field_number(request, "SUSPENDED_USERS"),
      field_number(request, "RESERVED_USERS"),
      field_number(request, "DOMAINLESS_USERS"),
      field_number(request, "CURRENTDOMAINS"),
      version_major,
      version_minor,
      uid2_address(field_text(request, "uid2_ipaddr", "0.0.0.0")),
      field_inode(request, "uid2_inodea"),
      field_inode(request, "uid2_inodeb"),
      field_text(request, "LISCID", "0"),
      field_text(request, "UNIQID4", "0"),
      field_text(request, "HOSTNAMEHITS", "0"),
      created_at.value_or("0"),
  };
}

}  // namespace Tamsry
