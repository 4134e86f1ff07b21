#ifndef QZ_TAMSRY_REQUESTS_H_
#define QZ_TAMSRY_REQUESTS_H_

// How one queued fingerprint request (a JSON object and the queue row's created_at)
// becomes the 23 arguments of the recording procedure. Pure: no database, no state.
//
// A field that is absent or null takes its default. Every argument is text; the
// server converts it to the procedure's parameter type, so values outside a
// parameter's range are the server's to clamp or refuse (a refusal fails the row).

#include <array>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace Tamsry {

inline constexpr std::size_t kRequestArguments = 23;
using RequestArguments = std::array<std::string, kRequestArguments>;

// Deeper nesting than this is refused before parsing, so that a hostile row can cost
// neither the stack nor much memory.
inline constexpr std::size_t kMaxJsonDepth = 512;

// The request object of a queue row's JSON text. nullopt when the text is absent,
// is not JSON, is not UTF-8, nests deeper than kMaxJsonDepth, or holds anything but
// an object at its top level (an array or a bare value is refused like bad JSON).
std::optional<nlohmann::json> parse_request(const std::optional<std::string>& text);

// The procedure's arguments, in its parameter order, from `request` (an object) and
// the queue row's created_at ("0" when that is NULL).
RequestArguments request_arguments(const nlohmann::json& request,
                                   const std::optional<std::string>& created_at);

// The field rules, one by one.

// A JSON value as text: a string as it is; numbers, true, false, arrays and
// objects as the JSON library writes them ("12", "1.5", "true", "{}").
std::string as_text(const nlohmann::json& value);

// A JSON value read as a number and truncated toward zero, as decimal text. A
// string counts by its leading decimal number ("12abc" is 12, " 7" is 7); a
// string without one, true, false, arrays and objects give "0". A string whose
// number is too large for any float stays its own digits, for the server to refuse.
std::string as_number(const nlohmann::json& value);

// as_number, then brought into 0 .. 4294967295 by modulo 4294967296 with a
// non-negative result (-1 gives 4294967295, 4294967296 gives 0).
std::string as_inode(const nlohmann::json& value);

// `text` lower-cased, non-ASCII letters included (UTF-8 in and out). Bytes that are
// not well-formed UTF-8 (a stray byte, an overlong form, a surrogate, a value past
// U+10FFFF, a sequence cut short) are copied as they are, one byte at a time: they
// are no letters, and reading an overlong "A" as "A" would let one letter have two
// spellings.
std::string lower_case(std::string_view text);

// The major distribution of a lower-cased distribution name: "amazon enterprise"
// for names that begin with it; otherwise everything up to and including the
// digits after the last blank (any ASCII white space) that a digit follows, when
// that part starts on the first line ("centos linux release 7.9.2009 (core)" gives
// "centos linux release 7"); otherwise "unknown".
std::string major_distribution(std::string_view distro);

// A uid2 address: four dot-separated runs of ASCII digits stay as they are unless
// one is above 255, which gives "0.0.0.10"; any other form gives "0.0.0.11".
std::string uid2_address(const std::string& value);

// The version's (major, minor) arguments: for "[11.]a.b.c" (ASCII digits) the major
// is a as written and the minor is b then c, each without leading zeros and padded
// with zeros to at least 4 digits ("11.86.0.12" gives 86 and 00000012; "11.86.0"
// gives 11 and 00860000). Anything else gives ("0", "0").
std::pair<std::string, std::string> version_parts(const std::string& version);

// The uid3 argument: "legacy virtuozzo id" when the version major is below 68 and
// `uid3` ends in white space followed by at least three non-white characters that
// are not all ASCII digits; otherwise `uid3` unchanged.
std::string legacy_uid3(const std::string& uid3, const std::string& version_major);

}  // namespace Tamsry

#endif  // QZ_TAMSRY_REQUESTS_H_
