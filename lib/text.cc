/*
 * Classifies and searches text by comparing plain character ranges, with no use of the C library's
 * locale-dependent functions.
 */
#include "lib/text.h"

#include <algorithm>

namespace Text {
namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool is_word_char(char c) { return is_digit(c) || (ascii_lower(c) >= 'a' && ascii_lower(c) <= 'z') || c == '_'; }

// The empty test is needed because all_of is true for an empty range.
bool is_number(std::string_view text) { return !text.empty() && std::all_of(text.begin(), text.end(), is_digit); }

bool contains_word(std::string_view text, std::string_view word, bool any_case) {
  auto same = [any_case](char a, char b) { return any_case ? ascii_lower(a) == ascii_lower(b) : a == b; };
  if (word.empty() || text.size() < word.size()) return false;
  for (std::size_t at = 0; at + word.size() <= text.size(); ++at) {
    // Looking for "lock" in "deadlock lock", position 4 is passed over because "d" precedes it,
    // and position 9 matches, bounded by the blank and the text's end.
    if (at > 0 && is_word_char(text[at - 1])) continue;
    const std::size_t end = at + word.size();
    if (end < text.size() && is_word_char(text[end])) continue;
    if (std::equal(word.begin(), word.end(), text.begin() + static_cast<std::ptrdiff_t>(at), same)) return true;
  }
  return false;
}

// The result points into the caller's characters and must not outlive them; text of white space
// alone shrinks to an empty view.
std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string upper(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return result;
}

}  // namespace Text
