#ifndef QZ_FRAME_RECOVERY_MARKS_H_
#define QZ_FRAME_RECOVERY_MARKS_H_

// How far a queue has been carried over in group mode, as each side keeps it, so
// that a side that went back in time (a restored backup, an emptied queue) is seen
// before any row is applied or deleted (judgement.h decides what it
// means). All of it lives on the servers, so that a standby on another host reads
// what the copy before it wrote.
//
// - On the master, with its data (any consistent backup of it holds it): the
//   ledger itself, whose highest id of a queue is how far the master has carried
//   it, and the master's mark beside it (master_mark_table() in kept_tables.h): the queue side's mark as the master last saw
//   it, the floor an operator's "resume" sets, how far the ledger's window was
//   trimmed and how many entries went with it.
// - On the queue's server, beside the queue: the queue side's mark
//   (queue_mark_table()), written in the same
//   transaction as each delete of carried rows: the highest id deleted, how many
//   rows, the queue table's identity then, and a hold with the operator's answer.
//
// A queue table's identity is "<id counter>/<InnoDB table id>" (Bookkeeping::
// identity_sql): the next id the table hands out, and the id InnoDB gave the table.
// - The counter going back to ids the table gave before (at or below the queue
//   side's mark, or the ledger's end) says the table started again: TRUNCATE, DROP
//   and CREATE, a restore of the table alone from an older dump, a counter lowered
//   by hand. A rebuild (OPTIMIZE, ALTER), a restart, a data directory given another
//   owner and a Galera state transfer keep it; a Galera TRUNCATE starts it again
//   on every node.
// - The table id changes with TRUNCATE, DROP and CREATE, a restore, and also with
//   a rebuild: on its own it only puts in doubt rows in flight (in the ledger above
//   the mark), since a TRUNCATE refilled past the old ids cannot be told from a
//   rebuild by the counter. Reading it needs the PROCESS privilege. On a Galera
//   queue server each node has its own, so only the counter is used there.
// Older releases kept "<creation time>/<table id>": its table id reads the same.

#include <optional>
#include <string>
#include <vector>

#include "frame/recovery/bookkeeping.h"
#include "lib/db.h"

namespace frame::recovery::marks {

// What the queue's server says.
struct QueueSide {
  bool present = false;                // a mark for this queue exists (a row with an identity)
  unsigned long long carried_to = 0;   // the highest id deleted after it was carried
  unsigned long long carried_rows = 0; // rows deleted after they were carried, in all
  std::string identity;                // the queue table's identity when last written
  std::string identity_now;            // and now
  std::string hold;                    // the hold in force ("" for none)
  std::string answer;                  // the operator's answer to it ("" for none)
};

// The parts of an identity: the counter (nothing where unknown) and the table id
// ("" where unknown).
std::optional<unsigned long long> counter_of(const std::string& identity);
std::string table_id_of(const std::string& identity);

// Whether the table of identity `now` is still the one of `then` for a delete of
// ids up to `top`: the same table id where both are known, and a counter above `top`.
bool same_table(const std::string& then, const std::string& now, unsigned long long top);

// What the master says.
struct MasterSide {
  bool present = false;                  // a row for this queue exists
  unsigned long long ledger_to = 0;      // the highest id of this queue in the ledger
  unsigned long long floor = 0;          // set by an operator's "resume"
  unsigned long long queue_seen_to = 0;  // the queue side's carried_to as last seen
  unsigned long long kept_after = 0;     // ledger entries at or below it were trimmed
  unsigned long long trimmed_rows = 0;   // entries removed by trimming, in all
  unsigned long long carried_to() const { return ledger_to > floor ? ledger_to : floor; }
};

// Reads each side; nothing when the server failed (the connection's last error
// says why; a missing table is kNoSuchTable).
std::optional<QueueSide> read_queue_side(const Bookkeeping& books, DB::Connection& queue);
std::optional<MasterSide> read_master_side(const Bookkeeping& books, DB::Connection& master);
// The master's side as one SELECT, for a caller that sends it with other texts,
// and what that SELECT's rows say.
std::string master_side_statement(const Bookkeeping& books, DB::Connection& master);
MasterSide master_side_from(const std::vector<DB::Row>& rows);

// The entries of this queue in the ledger, for the count of rows a master lacks.
std::optional<unsigned long long> ledger_entries(const Bookkeeping& books, DB::Connection& master);

// The statement that follows the DELETE of carried rows in its transaction: it
// advances the queue side's mark to `carried_to` (never back), adds the rows the
// DELETE removed (ROW_COUNT()) and records the table's identity now.
std::string queue_side_advance(const Bookkeeping& books, DB::Connection& queue, unsigned long long carried_to);

// Sets the queue side's row to exactly these values, keeping hold and answer
// unless `clear_hold`. False on failure (the connection's last error).
bool set_queue_side(const Bookkeeping& books, DB::Connection& queue, unsigned long long carried_to,
                    unsigned long long carried_rows, const std::string& identity, bool clear_hold);

// Records `hold` (a hold's key) on the queue side, or clears it with its answer
// when empty. False on failure.
bool record_hold(const Bookkeeping& books, DB::Connection& queue, const std::string& hold);

// Sets the master's row: each value given replaces the stored one (a new row
// takes 0 for those not given). False on failure.
struct MasterUpdate {
  std::optional<unsigned long long> floor, queue_seen_to, kept_after, trimmed_rows;
};
bool update_master_side(const Bookkeeping& books, DB::Connection& master, const MasterUpdate& update);

// After a trim of the ledger's window: the master records the queue side's mark
// as this process knows it and how far the window is trimmed, neither ever back
// (a restore of the queue's server, once seen, stays seen until the queue is
// carried past where it was; only a new life or an operator's answer moves them
// back), and `removed` entries more trimmed. False on failure.
bool record_trim(const Bookkeeping& books, DB::Connection& master, unsigned long long queue_seen_to,
                 unsigned long long kept_after, unsigned long long removed);
// The same as one statement, with the window's end and the entries removed as SQL
// expressions, for a trim that sends it with the DELETE that removes them.
std::string record_trim_statement(const Bookkeeping& books, DB::Connection& master, unsigned long long queue_seen_to,
                                  const std::string& kept_after, const std::string& removed);

}  // namespace frame::recovery::marks

#endif  // QZ_FRAME_RECOVERY_MARKS_H_
