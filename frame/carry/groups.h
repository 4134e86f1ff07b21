#ifndef QZ_FRAME_CARRY_GROUPS_H_
#define QZ_FRAME_CARRY_GROUPS_H_

// Group mode over one batch (see frame/carry/carry_over.h for what it promises):
// rows in shared transactions on the receiver, each recorded in the ledger with
// its row; a group that goes wrong falls back to its rows one at a time, each in a
// transaction of its own with its ledger entry, conflicts retried.
//
// This file holds the loop over the batch: the rows the ledger knows already are
// set aside, a row that may not share a transaction runs alone as a barrier, and
// the others go in groups, by one of two ways:
//   groups_ahead.h       a group as one text, the next sent before it is answered
//   group_transaction.h  a group round trip by round trip, nothing else on the way
// and what they use:
//   group_text.h         the texts of a round trip and of a whole group
//   group_pace.h         how many rows a group and a round trip carry
//   group_fallback.h     a group that did not commit: its rows one at a time
//   group_undo.h         the ROLLBACK of a transaction that went wrong
//   group_batch.h        the state they share over the batch

#include <vector>

#include "frame/carry/rows.h"
#include "frame/daemon.h"
#include "lib/db.h"

namespace frame {

// Carries `rows` over in groups of at most group_mode.size, noting what came of it
// in `carried`, as carry_over describes.
void carry_in_groups(Daemon& daemon, GroupMode& group_mode, DB::Connection& queue, DB::Connection& receiver,
                     const std::vector<FetchedRow>& rows, RowSink& sink, Carried& carried);

// A batch with no row to carry: the bookkeeping still compares both sides' marks
// (recovery::judge_batch with no rows), so that a master restored while the queue
// is empty is held at the next cycle, and a hold that ended is said, without
// waiting for a row. kCarried when nothing is in doubt; otherwise why the batch
// ends (reported).
CarryEnd judge_without_rows(Daemon& daemon, GroupMode& group_mode, DB::Connection& queue,
                            DB::Connection& receiver);

}  // namespace frame

#endif  // QZ_FRAME_CARRY_GROUPS_H_
