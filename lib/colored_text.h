#ifndef QZ_LIB_COLORED_TEXT_H_
#define QZ_LIB_COLORED_TEXT_H_

#include <string>
#include <string_view>

// Bold coloured console text. Each function returns `text` wrapped in the ANSI
// sequence ESC "[1;<code>m" and the reset ESC "[0;39m", which clears bold and the
// foreground colour together. Colouring is unconditional: nobody checks whether
// the output is a terminal. The text itself is passed through unchanged, line
// feeds and escape sequences included; an empty text still gets both sequences.
namespace ColoredText {

std::string red(std::string_view text);     // code 31
std::string green(std::string_view text);   // code 32
std::string yellow(std::string_view text);  // code 33
std::string white(std::string_view text);   // code 39, the terminal's default colour, not 37

// `text` without its select-graphic-rendition sequences (ESC "[", digits and ";",
// then "m"): what the functions above add, for output that is not a terminal.
// Every other byte, other escape sequences included, is kept.
std::string plain(std::string_view text);

}  // namespace ColoredText

#endif  // QZ_LIB_COLORED_TEXT_H_
