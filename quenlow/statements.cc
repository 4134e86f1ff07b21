#include "quenlow/statements.h"

#include <array>
#include <cctype>
#include <string>

#include "lib/utf8.h"

namespace Quenlow {
namespace {

// White space to the server's lexer: form feed, vertical tab and \x1a are not.
bool lexer_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Bytes whose reading differs between the server and a plain reader: a NUL ends a
// "#" comment and is a token of its own elsewhere, a control byte after "--" makes
// a comment, and outside quotes and comments each is a syntax error.
bool odd_control(unsigned char c) { return (c < 0x20 && !lexer_space(c)) || c == 0x7f; }

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view text) {
  char32_t code_point = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = Utf8::sequence(text, at, code_point);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

// A byte of an unquoted word to the server: any byte of a multi-byte character is.
bool word_byte(unsigned char c) { return std::isalnum(c) != 0 || c == '_' || c == '$' || c >= 0x80; }

// Which quotes a backslash escapes in: the server's NO_BACKSLASH_ESCAPES turns it
// off in both, ANSI_QUOTES makes "..." an identifier, where it never escapes.
struct Escapes {
  bool single_quote;
  bool double_quote;
};

// Reads one statement's first word and walks to its end. Fails (returns false) on
// anything that cannot be read with certainty.
class Reader {
 public:
  Reader(std::string_view text, Escapes escapes) : text_(text), escapes_(escapes) {}

  bool done() const { return at_ >= text_.size(); }
  char next() const { return text_[at_]; }
  std::size_t at() const { return at_; }

  // Skips white space and comments. False on an unterminated or executable comment,
  // a hint, or "/*" inside a comment.
  bool skip_blank() {
    while (at_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[at_]);
      if (lexer_space(c)) {
        ++at_;
      } else if (c == '#' || line_comment()) {
        const std::size_t end = text_.find('\n', at_);
        at_ = end == std::string_view::npos ? text_.size() : end + 1;
      } else if (starts("/*")) {
        if (at_ + 2 < text_.size() && (text_[at_ + 2] == '!' || text_[at_ + 2] == 'M' || text_[at_ + 2] == '+')) {
          return false;
        }
        const std::size_t end = text_.find("*/", at_ + 2);
        if (end == std::string_view::npos) return false;
        if (text_.substr(at_ + 2, end - at_ - 2).find("/*") != std::string_view::npos) return false;
        at_ = end + 2;
      } else {
        return true;
      }
    }
    return true;
  }

  std::string word() {
    std::string out;
    while (at_ < text_.size() && word_byte(static_cast<unsigned char>(text_[at_]))) {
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
  // "--" starts a comment only with white space (or the end) after the dashes.
  bool line_comment() const {
    return starts("--") && (at_ + 2 >= text_.size() || lexer_space(static_cast<unsigned char>(text_[at_ + 2])));
  }

  bool skip_quoted(char quote) {
    const bool escapes = quote == '\'' ? escapes_.single_quote : quote == '"' && escapes_.double_quote;
    for (++at_; at_ < text_.size(); ++at_) {
      const char c = text_[at_];
      if (c == '\\' && escapes) {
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
  Escapes escapes_;
  std::size_t at_ = 0;
};

Reading read_with(std::string_view text, Escapes escapes) {
  static const std::array<std::string, 4> kAllowed = {"INSERT", "REPLACE", "UPDATE", "DELETE"};
  Reader reader(text, escapes);
  Reading reading;
  std::size_t after_last = 0;
  for (;;) {
    if (!reader.skip_blank()) return {};
    if (reader.done()) break;
    if (reader.next() == ';') return {};  // an empty statement: the server refuses it
    const std::string first = reader.word();
    bool allowed = false;
    for (const std::string& word : kAllowed) allowed = allowed || first == word;
    if (!allowed || !reader.skip_statement()) return {};
    ++reading.statements;
    after_last = reader.at();
    reading.ends.push_back(after_last);
  }
  if (reading.statements == 0) return {};
  for (std::size_t at = after_last; at < text.size(); ++at) {
    reading.trailing_comment = reading.trailing_comment || !lexer_space(static_cast<unsigned char>(text[at]));
  }
  return reading;
}

}  // namespace

Reading read_statements(std::string_view text) {
  for (const char c : text) {
    if (odd_control(static_cast<unsigned char>(c))) return {};
  }
  if (!valid_utf8(text)) return {};
  // The server's sql_mode decides whether a backslash escapes a quote; the text
  // must read the same every way to be certain.
  const Reading reading = read_with(text, {true, true});
  for (const Escapes other : {Escapes{false, false}, Escapes{true, false}}) {
    const Reading again = read_with(text, other);
    if (again.ends != reading.ends || again.trailing_comment != reading.trailing_comment) return {};
  }
  return reading;
}

std::size_t row_change_statements(std::string_view text) { return read_statements(text).statements; }

bool changes_rows_only(std::string_view text) { return row_change_statements(text) > 0; }

}  // namespace Quenlow
