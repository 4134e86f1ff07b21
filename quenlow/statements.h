#ifndef QZ_QUENLOW_STATEMENTS_H_
#define QZ_QUENLOW_STATEMENTS_H_

// What a queued SQL text does, as far as group mode needs to know.

#include <cstddef>
#include <string_view>

namespace Quenlow {

// True when every statement of `text` (split at ";" outside quotes, back-quotes and
// comments) starts, after white space and comments, with INSERT, REPLACE, UPDATE
// or DELETE, in any letter case, is closed by ";", and the text holds at least one
// statement; only white space and comments may follow the last ";". Such a text
// changes rows only and may share a transaction, and a round trip, with others.
// False for anything else, and for whatever cannot be read with certainty: an
// unterminated quote or comment, an executable comment ("/*!...*/", "/*M..."), an
// empty statement, a backslash that changes the reading depending on the server's
// NO_BACKSLASH_ESCAPES mode.
bool changes_rows_only(std::string_view text);

// White space as SQL texts have it: blank, tab, line end, form feed, vertical tab.
bool is_space(char c);

// The number of statements of a text changes_rows_only accepts; 0 for any other.
std::size_t row_change_statements(std::string_view text);

}  // namespace Quenlow

#endif  // QZ_QUENLOW_STATEMENTS_H_
