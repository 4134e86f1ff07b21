#include "quenlow/statements.h"

#include <array>
#include <cctype>
#include <string>

namespace Quenlow {
namespace {

// Reads one statement's first word and walks to its end. Fails (returns false) on
// anything that cannot be read with certainty.
class Reader {
 public:
  // `backslash_escapes`: whether a backslash escapes the next byte inside quotes, as
  // it does unless the server runs with NO_BACKSLASH_ESCAPES.
  Reader(std::string_view text, bool backslash_escapes)
      : text_(text), backslash_escapes_(backslash_escapes) {}

  bool done() const { return at_ >= text_.size(); }
  char next() const { return text_[at_]; }

  // Skips white space and comments. False on an unterminated or executable comment.
  bool skip_blank() {
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (is_space(c)) {
        ++at_;
      } else if (c == '#' || line_comment()) {
        const std::size_t end = text_.find('\n', at_);
        at_ = end == std::string_view::npos ? text_.size() : end + 1;
      } else if (starts("/*")) {
        if (at_ + 2 < text_.size() && (text_[at_ + 2] == '!' || text_[at_ + 2] == 'M')) return false;
        const std::size_t end = text_.find("*/", at_ + 2);
        if (end == std::string_view::npos) return false;
        at_ = end + 2;
      } else {
        return true;
      }
    }
    return true;
  }

  std::string word() {
    std::string out;
    while (at_ < text_.size() && is_word_char(text_[at_])) {
      out += static_cast<char>(std::toupper(static_cast<unsigned char>(text_[at_++])));
    }
    return out;
  }

  // Walks past the rest of the statement and its ";". False on an unterminated
  // quote or comment, an executable comment, or a statement the text leaves open
  // (no ";" before its end, as when a line comment swallowed it).
  bool skip_statement() {
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (c == ';') {
        ++at_;
        return true;
      }
      if (c == '\'' || c == '"' || c == '`') {
        if (!skip_quoted(c)) return false;
      } else if (c == '#' || line_comment() || starts("/*")) {
        if (!skip_blank()) return false;
      } else {
        ++at_;
      }
    }
    return false;
  }

 private:
  bool starts(std::string_view prefix) const { return text_.substr(at_, prefix.size()) == prefix; }
  // "-- " starts a comment only with white space (or the end) after the dashes.
  bool line_comment() const {
    return starts("--") && (at_ + 2 >= text_.size() || is_space(text_[at_ + 2]));
  }
  static bool is_word_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '$';
  }

  bool skip_quoted(char quote) {
    for (++at_; at_ < text_.size(); ++at_) {
      const char c = text_[at_];
      if (c == '\\' && quote != '`' && backslash_escapes_) {
        ++at_;  // the escaped byte, whatever it is
      } else if (c == quote) {
        if (at_ + 1 < text_.size() && text_[at_ + 1] == quote) {
          ++at_;  // a doubled quote stands for itself
        } else {
          ++at_;
          return true;
        }
      }
    }
    return false;
  }

  std::string_view text_;
  bool backslash_escapes_;
  std::size_t at_ = 0;
};

std::size_t row_changes(std::string_view text, bool backslash_escapes) {
  static const std::array<std::string, 4> kAllowed = {"INSERT", "REPLACE", "UPDATE", "DELETE"};
  Reader reader(text, backslash_escapes);
  std::size_t statements = 0;
  for (;;) {
    if (!reader.skip_blank()) return 0;
    if (reader.done()) return statements;
    if (reader.next() == ';') return 0;  // an empty statement: the server refuses it
    const std::string first = reader.word();
    bool allowed = false;
    for (const std::string& word : kAllowed) allowed = allowed || first == word;
    if (!allowed || !reader.skip_statement()) return 0;
    ++statements;
  }
}

}  // namespace

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::size_t row_change_statements(std::string_view text) {
  // The server's sql_mode decides whether a backslash escapes a quote; the text
  // must read the same either way to be certain.
  const std::size_t escaped = row_changes(text, true);
  return escaped == row_changes(text, false) ? escaped : 0;
}

bool changes_rows_only(std::string_view text) { return row_change_statements(text) > 0; }

}  // namespace Quenlow
