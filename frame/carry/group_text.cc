/*
 * Joins row texts while adding up the results the server should answer them with, so that a caller
 * can hold the count against the real answer and take a difference for a failure.
 */
#include "frame/carry/group_text.h"

#include <algorithm>

namespace frame {

std::size_t RowTexts::round_trip_bytes() const {
  return limit == 0 ? kRoundTripBytes : std::min(kRoundTripBytes, limit);
}

bool RowTexts::fits_round_trip(std::size_t index) const {
  // A row without a text passes: it goes through the sink, so this limit does not apply here.
  return limit == 0 || !of[index] || of[index]->sql.size() <= limit;
}

Chunk RowTexts::chunk(const std::vector<std::size_t>& members, std::size_t at, std::size_t most) const {
  Chunk chunk;
  bool trailing = false;
  for (std::size_t k = at; k < members.size() && chunk.rows < most; ++k) {
    const std::optional<RowText>& row = of[members[k]];
    // The first row is taken whatever its size, so an oversized one still makes a chunk and the
    // caller moves on.
    if (!row || (chunk.rows > 0 && chunk.sql.size() + row->sql.size() > round_trip_bytes())) break;
    chunk.sql += row->sql + "\n";
    chunk.results += row->results;
    trailing = row->trailing_comment;
    ++chunk.rows;
  }
  if (trailing) ++chunk.results;
  chunk.trailing = trailing;
  return chunk;
}

WholeGroupText whole_group_text(const Chunk& chunk, const std::string& ledger_insert,
                                unsigned long long number) {
  WholeGroupText text;
  // Comments that end the last row's text open the ledger's INSERT: no result of their own.
  text.sql = "START TRANSACTION;\n" + chunk.sql + ledger_insert + ";\nCOMMIT;\nSET " + kGroupVariable +
             " = " + std::to_string(number);
  // Four results with a trailing comment among them: 1 + 4 - 1 = 4 come before the INSERT, and
  // INSERT, COMMIT and SET make 7.
  text.ledger_at = 1 + chunk.results - (chunk.trailing ? 1 : 0);
  text.results = text.ledger_at + 3;
  return text;
}

std::string miscounted(std::size_t answered, std::size_t counted) {
  return "the server answered " + std::to_string(answered) + " results where " + std::to_string(counted) +
         " statements were counted";
}

}  // namespace frame
