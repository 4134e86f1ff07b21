#ifndef QZ_FRAME_CARRY_GROUP_TEXT_H_
#define QZ_FRAME_CARRY_GROUP_TEXT_H_

// Building a group's text in group mode: the rows' texts put together in chunks
// that fit in one round trip and under the receiver's statement limit, and a whole
// group as one text with its START TRANSACTION, its ledger INSERT, its COMMIT and
// then its number in a session variable. Only texts are built here; nothing is
// sent.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "frame/carry/rows.h"

namespace frame {

// The session variable in which a group sent as one text leaves its number once it
// has committed, and the most bytes the check of it adds to the next text.
inline constexpr const char* kGroupVariable = "@velmoor_group";
inline constexpr std::size_t kCheckBytes = 160;

// Texts of rows that share one round trip.
struct Chunk {
  std::string sql;
  std::size_t rows = 0;     // 0: its first member has no text and goes through the sink
  std::size_t results = 0;  // the results the server answers the text with
  bool trailing = false;    // comments end it: `results` counts one for them
};

// Each row's text for shared round trips (nothing for a row that goes through the
// sink), under the receiver's statement limit.
struct RowTexts {
  std::vector<std::optional<RowText>> of;  // by the row's place in the batch
  std::size_t limit = 0;                   // the receiver's statement limit; 0 for none known

  // The most bytes of texts in one round trip: never more than the receiver takes.
  std::size_t round_trip_bytes() const;

  // Whether row `index`'s shared text fits in a round trip. One that does not goes
  // alone, through the sink (whose form may be smaller) or refused for its size.
  bool fits_round_trip(std::size_t index) const;

  // The texts of members[at...] that fit in one round trip (at most `most` rows;
  // none when members[at] has no text). Rows are put on lines of their own, so
  // that a line comment at the end of a text cannot swallow what follows; comments
  // after a text's last ";" then open the next text's first statement and answer
  // with a result of their own only at the end.
  Chunk chunk(const std::vector<std::size_t>& members, std::size_t at, std::size_t most) const;
};

// A whole group as one text.
struct WholeGroupText {
  std::string sql;
  std::size_t results = 0;    // the results of the text run whole
  std::size_t ledger_at = 0;  // the results before its ledger entries' INSERT
};

// `chunk` (every member of the group) as one text: START TRANSACTION, the rows,
// `ledger_insert`, COMMIT, and the SET of kGroupVariable to `number`.
WholeGroupText whole_group_text(const Chunk& chunk, const std::string& ledger_insert,
                                unsigned long long number);

// Why a round trip that succeeded is taken for a failure: the server answered
// `answered` results where `counted` were counted.
std::string miscounted(std::size_t answered, std::size_t counted);

}  // namespace frame

#endif  // QZ_FRAME_CARRY_GROUP_TEXT_H_
