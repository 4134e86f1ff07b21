#ifndef QZ_QUENLOW_STATEMENTS_H_
#define QZ_QUENLOW_STATEMENTS_H_

// What a queued SQL text does, as far as group mode needs to know. The reading
// follows the server's own lexer (MariaDB, on a connection that speaks utf8mb4,
// the client library's default that the daemon keeps); a text is accepted only
// where that reading is certain, since an accepted text shares a round trip with
// other rows' texts and a different split on the server would mix their fates.

#include <cstddef>
#include <string_view>
#include <vector>

namespace Quenlow {

// How the server splits a text that changes rows only.
struct Reading {
  std::size_t statements = 0;  // 0: the text is not certain to change rows only
  // Comments follow the last ";". The server answers them with one more, empty,
  // result when they end the text it was sent (and with none when another text
  // follows them on a new line).
  bool trailing_comment = false;
  // Where each statement ends, just after its ";" (one offset a statement).
  std::vector<std::size_t> ends;
};

// Reads `text`. It changes rows only when every statement (split at ";" outside
// quotes, back-quotes and comments) starts, after white space and comments, with
// INSERT, REPLACE, UPDATE or DELETE, in any letter case, is closed by ";", and the
// text holds at least one statement; only white space and comments may follow the
// last ";". Such a text may share a transaction, and a round trip, with others.
//
// Anything the reader cannot be sure the server reads the same way gives 0
// statements: a NUL or other control byte than tab, line feed and carriage return
// (the server takes form feed, vertical tab and \x1a for no white space, and "--"
// followed by any control byte for a comment); bytes that are not valid UTF-8; an
// unterminated quote or comment; "/*" inside a comment (the server does not nest
// them); an executable comment ("/*!...", "/*M...") or a hint ("/*+"); an empty
// statement; a quote whose reading changes with the server's NO_BACKSLASH_ESCAPES
// or ANSI_QUOTES mode. White space is blank, tab, line feed and carriage return; a
// "#" comment, and "--" followed by white space or the end, run to the next line
// feed (a carriage return does not end them).
Reading read_statements(std::string_view text);

// read_statements(text).statements.
std::size_t row_change_statements(std::string_view text);

// True when row_change_statements(text) > 0.
bool changes_rows_only(std::string_view text);

}  // namespace Quenlow

#endif  // QZ_QUENLOW_STATEMENTS_H_
