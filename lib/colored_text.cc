#include "lib/colored_text.h"

namespace ColoredText {

namespace {

std::string _colored(std::string_view text, std::string_view code) {
  std::string out;
  out.reserve(text.size() + 16);
  out += "\x1b[1;";
  out += code;
  out += 'm';
  out += text;
  out += "\x1b[0;39m";
  return out;
}

}  // namespace

std::string red(std::string_view text) { return _colored(text, "31"); }
std::string green(std::string_view text) { return _colored(text, "32"); }
std::string yellow(std::string_view text) { return _colored(text, "33"); }
std::string white(std::string_view text) { return _colored(text, "39"); }

}  // namespace ColoredText
