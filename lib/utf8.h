#ifndef QZ_LIB_UTF8_H_
#define QZ_LIB_UTF8_H_

// Reading and writing UTF-8 byte by byte: the project's one reader, for the files
// whose readers refuse anything else (the YAML status file, the Prometheus metrics
// file) and for tamsry's lower-casing of request fields.

#include <cstddef>
#include <string>
#include <string_view>

namespace Utf8 {

// U+FFFD, written in place of a byte that is not UTF-8.
inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the well-formed UTF-8 sequence at text[at] (1 for an ASCII byte),
// with its code point in `code_point`; 0 when the bytes there are not UTF-8: a
// stray continuation byte, an overlong form, a surrogate, a value past U+10FFFF or
// a sequence cut short. `at` must lie inside `text`.
std::size_t sequence(std::string_view text, std::size_t at, char32_t& code_point);

// Appends `code_point` (a scalar value: not a surrogate, at most U+10FFFF) to `out`
// in UTF-8.
void append(char32_t code_point, std::string& out);

}  // namespace Utf8

#endif  // QZ_LIB_UTF8_H_
