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
// A queue table's identity is its creation time and, where the server keeps it,
// its InnoDB table id: TRUNCATE, DROP and CREATE, a restore from a dump and a
// rebuild (OPTIMIZE, ALTER) all change it. Reading the table id needs the PROCESS
// privilege. On a Galera queue server the id is each node's own, so only the
// creation time is used there.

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
  bool recreated() const { return present && identity != identity_now; }
};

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
