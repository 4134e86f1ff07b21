#ifndef QZ_FRAME_CARRY_GROUP_FALLBACK_H_
#define QZ_FRAME_CARRY_GROUP_FALLBACK_H_

// What follows a group that did not commit: its rows fall back to one at a time,
// each in a transaction of its own with its ledger entry (row_transaction). A
// conflict with another writer leaves nothing of such a row, so it is tried again
// for as long as the conflict lasts (see ConflictRetry) and never refused; any
// other refusal is the row's. A condition of the receiver ends the batch with the
// rows in hand still queued. The same group is never tried again.

#include <cstddef>
#include <vector>

#include "frame/carry/group_batch.h"

namespace frame {

// What follows a group's transaction over `members` that ended with `outcome`:
// committed, the members it reached are dealt with; ended the batch, it is ended
// for outcome.why (a lost connection reported here) and none is; failed, the
// members it reached are carried over one at a time, after a pause when it failed
// for a conflict. Returns how many members were dealt with: fewer than it reached
// when the batch ends (the queue's lock lost, the connection lost, a condition of
// the receiver, a stop asked for between tries of a row).
std::size_t after_group(GroupBatch& batch, const std::vector<std::size_t>& members, const Outcome& outcome);

}  // namespace frame

#endif  // QZ_FRAME_CARRY_GROUP_FALLBACK_H_
