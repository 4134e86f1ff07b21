#ifndef QZ_FRAME_CARRY_ROWS_H_
#define QZ_FRAME_CARRY_ROWS_H_

// The types that carrying rows over shares with the daemons: the rows fetched from
// a queue, a row's text for a shared round trip, the daemon's part (RowSink: how
// one row is applied and how a refused one is recorded), what came of a batch
// (Carried, CarryEnd), and group mode's limits on a group's time and a round
// trip's bytes. The one-row path (one_row.h) and the files of group mode
// (groups.h and the group_*.h it uses) work with these.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace frame {

// How long a group's transaction may stay open before it is committed, so that a
// row's effect becomes visible soon even when rows trickle in slowly.
inline constexpr std::chrono::milliseconds kGroupTimeLimit{1000};

// The most bytes of row texts sent in one round trip (a single longer text goes
// alone), well below any server's max_allowed_packet.
inline constexpr std::size_t kRoundTripBytes = 512 * 1024;

// The most bytes of a group's text sent while the group before it is still on its
// way. The socket buffers on both sides take it without the server reading, so the
// send does not wait for the group before to end; a longer one waits for its
// answer first.
inline constexpr std::size_t kPipelinedBytes = 128 * 1024;

// The most bytes of groups' texts on their way at once: a group sent ahead waits
// for the answers of the oldest before it until it fits.
inline constexpr std::size_t kBytesOnTheWay = 1024 * 1024;

struct FetchedRow {
  unsigned long long id = 0;
  // The bytes as queued, held by the daemon's batch for as long as the rows are
  // carried (a batch holds each text once); the ledger's digest is taken of them.
  std::string_view queued;
  bool groupable = true;   // may share a transaction with other rows
};

// A row as statements that can be sent together with other rows'.
struct RowText {
  std::string sql;          // every statement closed by ";"; comments may follow the last
  std::size_t results = 1;  // how many results the server answers it with, one a statement
  bool trailing_comment = false;  // comments follow the last ";": the server answers them
                                  // with one more result when the text ends a round trip
  // Where each statement of `sql` ends, just after its ";", for a receiver that is
  // sent one statement a round trip (see one_statement_a_round_trip); empty when
  // `sql` is a single statement.
  std::vector<std::size_t> statement_ends;
};

// The daemon's part: applying one row and recording one that the database refused.
class RowSink {
 public:
  virtual ~RowSink() = default;
  // Applies row `index` on the receiving connection, inside a group's transaction
  // or on its own. True when the row was applied; otherwise the connection's last
  // error says why.
  virtual bool apply(std::size_t index) = 0;
  // Row `index` as one SQL text that may share a round trip with other rows' texts
  // in group mode; nothing when the row must go through apply(). The connection
  // must take several statements in one text.
  virtual std::optional<RowText> text(std::size_t) { return std::nullopt; }
  // Attempts in all when the database reports a deadlock (1: no retry).
  virtual int attempts_on_deadlock(std::size_t index) const = 0;
  // The database refused row `index` after `attempts` attempts with `error`: the
  // row stays queued; the sink records and reports it.
  virtual void failed(std::size_t index, const std::string& error, unsigned long long attempts) = 0;
};

// Why carrying a batch's rows ended where it did. Every reason but kCarried ends it early: the rows
// not dealt with stay queued, and the next cycle reconnects first.
enum class CarryEnd {
  kCarried,            // every row was dealt with, or a stop was asked for between rows
                       // (the rest stays queued for the next start): not an early end
  kConnectionLost,     // the receiving connection went (reported, with the row in flight
                       // where one was); the ledger tells later what committed
  kReceiverCondition,  // a condition of the receiver (read-only, full, not ready, ...)
                       // holds the rows back (reported); none of them is at fault
  kLockLost,           // another copy may have taken the queue over: the rest is left to it
  kLedgerFailed,       // the ledger could not be read, made again or written (reported)
  kQueueDeleteFailed,  // deleting carried rows from the queue failed (reported; they stay
                       // in daemon.applied)
  kBroken,             // a transaction could not be started or rolled back, a group not
                       // sent, or which groups committed not read (reported)
  kLeftToNextBatch,    // the ledger holds rows of a group already: a copy that held the
                       // queue before committed them late; the next batch finds them there
  kHeld,               // a side went back and the rows cannot be told apart: the queue is
                       // held until an operator answers (reported; frame/recovery/judgement.h)
};

// The reason's name, as the metrics count it and the batch's debug line names it
// (snake_case, never empty); nullptr for a value CarryEnd does not have, so that
// every reason can be listed by counting up from 0.
constexpr const char* end_name(CarryEnd end) {
  switch (end) {
    case CarryEnd::kCarried: return "carried";
    case CarryEnd::kConnectionLost: return "connection_lost";
    case CarryEnd::kReceiverCondition: return "receiver_condition";
    case CarryEnd::kLockLost: return "lock_lost";
    case CarryEnd::kLedgerFailed: return "ledger_failed";
    case CarryEnd::kQueueDeleteFailed: return "queue_delete_failed";
    case CarryEnd::kBroken: return "broken";
    case CarryEnd::kLeftToNextBatch: return "left_to_next_batch";
    case CarryEnd::kHeld: return "held";
  }
  return nullptr;
}

struct Carried {
  std::size_t applied = 0;          // rows added to daemon.applied (applied, or found in the ledger)
  CarryEnd end = CarryEnd::kCarried;
  // Ends the batch for `why`; the first reason given is the one kept.
  void end_batch(CarryEnd why) {
    if (end == CarryEnd::kCarried) end = why;
  }
  // The batch ended before its last row for a failure (reported): the next cycle
  // reconnects first.
  bool ended_early() const { return end != CarryEnd::kCarried; }
};

}  // namespace frame

#endif  // QZ_FRAME_CARRY_ROWS_H_
