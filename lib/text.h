#ifndef QZ_LIB_TEXT_H_
#define QZ_LIB_TEXT_H_

// Small checks on text that the daemons, the frame and the library share. They
// read ASCII only, whatever the locale: a byte outside ASCII is never a digit, a
// letter or white space here.

#include <string>
#include <string_view>

namespace Text {

// '0' to '9'.
bool is_digit(char c);

// Blank, tab, line feed, carriage return, form feed, vertical tab: C's isspace in
// the "C" locale.
bool is_space(char c);

// An ASCII letter, digit or underscore: a character of an SQL or C word.
bool is_word_char(char c);

// True when `text` is one or more ASCII digits and nothing else (no sign, no
// blanks): a non-negative decimal number as the server prints one.
bool is_number(std::string_view text);

// True when `word` (not empty) occurs in `text` with no word character on either
// side; `any_case` compares ASCII letters without regard to case.
bool contains_word(std::string_view text, std::string_view word, bool any_case);

// `text` without the white space (is_space) at either end.
std::string_view trim(std::string_view text);

// `text` with its ASCII letters in upper case.
std::string upper(std::string_view text);

}  // namespace Text

#endif  // QZ_LIB_TEXT_H_
