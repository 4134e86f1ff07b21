#ifndef QZ_FRAME_CARRY_GROUPS_H_
#define QZ_FRAME_CARRY_GROUPS_H_

// Group mode over one batch (see frame/carry/carry_over.h for what it promises):
// rows in shared transactions on the receiver, each recorded in the ledger with
// its row; a group that goes wrong falls back to its rows one at a time, each in a
// transaction of its own with its ledger entry, conflicts retried.

#include <vector>

#include "frame/carry/rows.h"
#include "frame/daemon.h"
#include "lib/db.h"

namespace frame {

// Carries `rows` over in groups of at most group_size(daemon), noting what came of
// it in `carried`, as carry_over describes.
void carry_in_groups(Daemon& daemon, DB::Connection& queue, DB::Connection& receiver,
                     const std::vector<FetchedRow>& rows, RowSink& sink, Carried& carried);

}  // namespace frame

#endif  // QZ_FRAME_CARRY_GROUPS_H_
