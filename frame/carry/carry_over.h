#ifndef QZ_FRAME_CARRY_CARRY_OVER_H_
#define QZ_FRAME_CARRY_CARRY_OVER_H_

// Carries a batch of fetched queue rows over to the receiving database, in queue
// order, the same way for every daemon; the daemon says only how one row is
// applied (RowSink).
//
// One row at a time (coldslavegroupcommit absent, 0 or 1): each row is its own
// statement text; a deadlock is retried as the sink allows, with a pause of 1 to 4
// seconds; a refused row is handed to the sink as failed.
//
// Group mode: consecutive rows that may share a transaction are applied in one, at
// most group_size rows and at most kGroupTimeLimit long, several rows to a round
// trip (to a Galera node one statement a round trip: see one_statement_a_round_trip
// in frame/commit_protection.h), and every row applied is recorded in the
// applied-rows ledger before the COMMIT. A row the ledger knows already is not
// applied again. Group mode ends as the one-row mode does: when anything in a group
// goes wrong (a refused row, a deadlock or lock wait time-out, a round trip whose
// results do not match the statements counted for its rows), the group is rolled
// back and its rows are carried over one at a time, each in a transaction of its own
// with its ledger entry. There a conflict with another writer (a deadlock, a lock
// wait time-out, a Galera certification failure) rolls the row's transaction back
// and tries the row again, whatever its text, for as long as the conflict lasts, and
// never refuses it (frame/carry/conflict_retry.h); any other refusal is the row's, which
// keeps what its statements before the refused one did, as it would outside a
// transaction. The same group is never tried again. Rows that may not share a
// transaction run alone, as in the one-row mode, and are a barrier: the rows before
// one are committed and deleted from the queue first, and it is deleted right after
// it is applied, before any later row is carried over, so that after a crash at most
// that one row is applied again, and never after rows that came later.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/daemon.h"
#include "lib/db.h"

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

struct FetchedRow {
  unsigned long long id = 0;
  std::string queued;      // the bytes as queued; the ledger's digest is taken of them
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

struct Carried {
  std::size_t applied = 0;  // rows added to daemon.applied (applied, or found in the ledger)
  bool stopped = false;     // a lost connection or a failed ledger write ended the batch early
};

// Carries `rows` over on `receiver` (the daemon's second connection), in order,
// adding every row applied to daemon.applied; in group mode the rows applied before
// a row that runs alone, and that row, are deleted from the queue on `queue` (see
// settle_applied) on the way. Ends early after a stop request (the group in hand is
// committed first), or when the connection is lost (reported once with the row in
// flight; that row and the rest stay queued and none is failed), the ledger cannot
// be written (reported through error) or a delete from the queue fails (reported;
// the rows stay in daemon.applied).
Carried carry_over(Daemon& daemon, DB::Connection& queue, DB::Connection& receiver,
                   const std::vector<FetchedRow>& rows, RowSink& sink);

// Deletes the carried-over rows from the queue (delete_applied) and then, in group
// mode, their ledger entries. False when the queue's delete failed (reported).
bool settle_applied(Daemon& daemon, DB::Connection& slave, DB::Connection& receiver);

// settle_applied without the ledger: the rows deleted from the queue join
// daemon.ledger_prune, for the next settle_applied.
bool delete_settled(Daemon& daemon, DB::Connection& slave);

// The rows a batch that counted `total` queued rows leaves to go after carrying
// `carried` over; a batch that carried the last of them has caught up
// (Metrics::caught_up), and the queue is reported clear.
unsigned long long rows_left(Daemon& daemon, unsigned long long total, const Carried& carried);

// What every batch does before it reads its queue: takes or confirms the queue's
// lock (a standby goes no further), tries rows held back for their size again on a
// new connection once the receiver takes them (see packet_limit::raised), and
// settles the rows carried over earlier whose delete failed, so that none of them
// can be carried twice. False when the batch must end here (reported where it is
// a failure).
bool ready_to_fetch(Daemon& daemon, DB::Connection& queue, DB::Connection& receiver);

}  // namespace frame

#endif  // QZ_FRAME_CARRY_CARRY_OVER_H_
