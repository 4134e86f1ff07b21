#ifndef QZ_LIB_UTF8_H_
#define QZ_LIB_UTF8_H_

// Reading UTF-8 byte by byte, for the files whose readers refuse anything else
// (the YAML status file, the Prometheus metrics file).

#include <cstddef>
#include <string_view>

namespace Utf8 {

// U+FFFD, written in place of a byte that is not UTF-8.
inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the well-formed UTF-8 sequence at text[at] (1 for an ASCII byte),
// with its code point in `code_point`; 0 when the bytes there are not UTF-8: a
// stray continuation byte, an overlong form, a surrogate, a value past U+10FFFF or
// a sequence cut short. `at` must lie inside `text`.
std::size_t sequence(std::string_view text, std::size_t at, char32_t& code_point);

}  // namespace Utf8

#endif  // QZ_LIB_UTF8_H_
