#ifndef QZ_QUENLOW_STATEMENTS_H_
#define QZ_QUENLOW_STATEMENTS_H_

// What a queued SQL text does, as far as group mode needs to know.

#include <string_view>

namespace Quenlow {

// True when every statement of `text` (split at ";" outside quotes, back-quotes and
// comments; empty statements and comments ignored) starts, after white space and
// comments, with INSERT, REPLACE, UPDATE or DELETE, in any letter case, and the
// text holds at least one statement. Such a text changes rows only and may share a
// transaction with others. False for anything else, and for whatever cannot be read
// with certainty: an unterminated quote or comment, an executable comment
// ("/*!...*/", "/*M!...*/"), a DELIMITER line.
bool changes_rows_only(std::string_view text);

}  // namespace Quenlow

#endif  // QZ_QUENLOW_STATEMENTS_H_
