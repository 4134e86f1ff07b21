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
// trip (to a Galera node in compound statements, anything else one statement a
// round trip: see one_statement_a_round_trip in frame/receiver/commit_protection.h),
// and every row applied is recorded in the applied-rows ledger before the COMMIT.
// A row the ledger knows already is not applied again. Group mode ends as the one-row mode does: when anything in a group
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
//
// Where each part lives: the one-row mode in one_row.h; group mode's loop over a
// batch in groups.h, which lists the files of its mechanisms (a group's text, its
// transaction round trip by round trip, groups sent ahead, the fall back to one
// row, undoing, pacing); the ledger in ledger.h; a batch's end and its reason
// (Carried, CarryEnd) in rows.h; the queue's deletes in queue_delete.h.

#include <vector>

#include "frame/carry/rows.h"
#include "frame/daemon.h"
#include "lib/db.h"

namespace frame {

// Carries `rows` over on `receiver` (the receiving connection), in order, adding
// every row applied to daemon.applied; in group mode the rows applied before a row
// that runs alone, and that row, are deleted from the queue on `queue` (see
// delete_carried in frame/carry/queue_delete.h) on the way. Ends after a stop
// request (the group in hand is committed first; not an early end). Ends early,
// with the reason in Carried::end (CarryEnd), when the connection is lost
// (reported once with the row in flight; that row and the rest stay queued and
// none is failed), the ledger cannot be written (reported through error) or a
// delete from the queue fails (reported; the rows stay in daemon.applied), among
// the other reasons CarryEnd names.
Carried carry_over(Daemon& daemon, DB::Connection& queue, DB::Connection& receiver,
                   const std::vector<FetchedRow>& rows, RowSink& sink);

}  // namespace frame

#endif  // QZ_FRAME_CARRY_CARRY_OVER_H_
