/*
 * The colour functions share one wrapper, and a single forward scan takes such sequences out
 * again.
 */
#include "lib/colored_text.h"

namespace ColoredText {

namespace {

std::string _colored(std::string_view text, std::string_view code) {
  std::string out;
  // A two-digit code adds 7 bytes before and 7 after, 14 in all, so 16 is enough.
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

std::string plain(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text.compare(i, 2, "\x1b[") == 0) {
      std::size_t end = i + 2;
      while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == ';')) ++end;
      // Without a closing m, as in ESC "[2K" or a cut-off text, i has not moved: ESC is copied and
      // scanning resumes at "[".
      if (end < text.size() && text[end] == 'm') {
        i = end + 1;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

}  // namespace ColoredText
