#ifndef QZ_FRAME_CARRY_GROUP_TRANSACTION_H_
#define QZ_FRAME_CARRY_GROUP_TRANSACTION_H_

// A transaction of group mode run round trip by round trip, with nothing else on
// the way: its START TRANSACTION (in the first round trip's text where the
// connection takes several statements in one text), its rows' texts several to a
// round trip (to a Galera node in compound statements, the first with the START
// TRANSACTION, the ledger entries' INSERT and the COMMIT in another; a row's own
// transaction there one statement a round trip), rows without a text
// one by one through the sink, then its ledger entries and its COMMIT. A group
// that is sent whole as one text goes through groups_ahead.h instead.

#include <cstddef>
#include <vector>

#include "frame/carry/group_batch.h"
#include "frame/carry/group_pace.h"

namespace frame {

// `members` in one transaction, every row recorded in the ledger before the
// COMMIT. It commits early once the master has spent kGroupTimeLimit on it or a
// stop is asked for (Outcome::reached says how many members it carried), learns
// the master's pace from it, and fails whole on any trouble: rolled back (see
// group_undo.h), kFailed. A lost connection, a transaction that cannot be started
// or rolled back, or a ledger INSERT that fails end the batch (kEndsBatch).
Outcome group_transaction(GroupBatch& batch, GroupPace& pace, const std::vector<std::size_t>& members);

// Row `index` in a transaction of its own with its ledger entry. A refusal that is
// the row's own (not a conflict, not a condition of the receiver) keeps what the
// row did before it, as the server does outside a transaction: the row is
// recorded as refused and what it did is committed without a ledger entry
// (kCommitted). Otherwise as group_transaction.
Outcome row_transaction(GroupBatch& batch, std::size_t index);

}  // namespace frame

#endif  // QZ_FRAME_CARRY_GROUP_TRANSACTION_H_
