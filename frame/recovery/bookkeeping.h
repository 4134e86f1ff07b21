#ifndef QZ_FRAME_RECOVERY_BOOKKEEPING_H_
#define QZ_FRAME_RECOVERY_BOOKKEEPING_H_

// What group mode keeps on the servers so that every queued row is applied exactly
// once through crashes, a second copy and restores, and what this process knows of
// it between batches. Its parts, one concern a file:
//   kept_tables.h      the tables kept on each server: definitions, columns, the
//                      privileges they need, start-up's proof
//   ledger.h           the applied-rows ledger on the master: a row's entry commits
//                      with the row, kept for a window of ids
//   marks.h            how far each side carried the queue
//   judgement.h        the pure decision: what each fetched row is, or a hold
//   batch_judgement.h  a batch's judgement read, acted on and reported
//   hold_reports.h     what a hold, an answer and a restore say
//   answer_command.h   the operator's answer to a hold (--went-back)
//
// Bookkeeping owns the state; the transport (frame/carry/) asks it for the ledger's
// entries of a batch and their INSERT, the queue's delete asks it to run the
// delete with the queue side's mark, then to trim the ledger's window.

#include <cstddef>
#include <string>
#include <utility>

#include "lib/db.h"

namespace frame {

struct Daemon;

namespace recovery {

class Bookkeeping {
 public:
  // The queue as the bookkeeping names it: `key` is "<database>.<table>", the key
  // of the queue's rows in every kept table; `table` the queue table's own name,
  // `table_sql` as statements write it, `id_column` its id.
  struct Queue {
    std::string key, table, table_sql, id_column;
  };
  // `keep`: how many ids behind the newest the ledger keeps.
  Bookkeeping(Queue queue, unsigned long long keep) : queue_(std::move(queue)), keep_(keep) {}

  const std::string& queue() const { return queue_.key; }
  unsigned long long keep() const { return keep_; }

  // The SQL that yields the queue table's identity now (one value,
  // "<id counter>/<table id>", see marks.h): the next id the table hands out and,
  // but on a Galera queue server, its InnoDB table id; "-" for either unknown.
  std::string identity_sql(DB::Connection& queue) const;

  // What a batch read of both sides' marks: the queue side's mark, the ledger's end
  // and how far its window was trimmed.
  void read(unsigned long long queue_mark, unsigned long long ledger_to, unsigned long long kept_after);
  // The batch's rows are deleted from the queue table of `identity` only (its
  // table id; and never while its counter is at or below the ids deleted).
  void judged(std::string identity) { queue_identity_ = std::move(identity); }
  // Both marks started again (a re-created queue table whose rows are new).
  void new_life() { queue_mark_ = ledger_to_ = kept_after_ = 0; }

  // The delete of carried rows: `remove` (the queue's DELETE, the highest id it
  // names `top`) with the queue side's mark in one transaction, and only while the
  // queue table is the one the rows were carried from.
  enum class Delete {
    kDeleted,    // committed; the mark moved to `top`
    kRecreated,  // the table was re-created meanwhile: rolled back, and said
    kFailed,     // a call failed (the connection's last error), rolled back
  };
  Delete delete_with_mark(Daemon& daemon, DB::Connection& queue, const std::string& remove,
                          unsigned long long top, std::size_t rows);

  // Once a batch, after a delete: removes the oldest kTrimChunk entries of this
  // queue below the ledger's window (with any other entry of the last id removed)
  // and records on the master the highest id removed as the window's floor, with
  // the queue side's mark as this process knows it (never moving the master's
  // record back), in one transaction and one round trip. False when the master
  // failed (reported, but for a missing ledger or a condition of the master, which
  // the next batch meets); tried again next batch.
  bool trim(Daemon& daemon, DB::Connection& master);

  // After the daemon optimised the queue table itself (a rebuild that empties
  // nothing): the identity recorded as `before` becomes `after`, on the queue's
  // server and here. False on failure.
  bool carry_identity_over(DB::Connection& queue, const std::string& before, const std::string& after);

  // The key of the hold last reported ("" for none), so that it is logged once.
  const std::string& hold_reported() const { return hold_reported_; }
  void reported_hold(std::string key) { hold_reported_ = std::move(key); }

 private:
  const Queue queue_;
  const unsigned long long keep_;
  // The queue side's mark as this process last read or wrote it, and the queue
  // table's identity the last batch was judged at.
  unsigned long long queue_mark_ = 0;
  std::string queue_identity_;
  // The master's side as the last batch read it: the highest id of the queue in
  // the ledger, and up to where its window was trimmed.
  unsigned long long ledger_to_ = 0;
  unsigned long long kept_after_ = 0;
  std::string hold_reported_;
};

}  // namespace recovery
}  // namespace frame

#endif  // QZ_FRAME_RECOVERY_BOOKKEEPING_H_
