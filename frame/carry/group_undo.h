#ifndef QZ_FRAME_CARRY_GROUP_UNDO_H_
#define QZ_FRAME_CARRY_GROUP_UNDO_H_

// Undoing a transaction of group mode that went wrong: its ROLLBACK, and the rows
// whose changes to tables that have no transactions stay all the same, which are
// named loudly (error priority) since a later try applies them again.

#include <cstddef>
#include <string>
#include <vector>

#include "frame/carry/group_batch.h"

namespace frame {

// Rolls back a transaction that went wrong with `error` (`error_number`) after
// `reached` members were sent (the server may have rolled it back itself), naming
// rows whose changes to non-transactional tables stay: those of `touched` (the
// ids applied in it, if known) and of members[touched.size() .. reached). Returns
// kFailed with what it was given, or kEndsBatch when the ROLLBACK failed (a lost
// connection, not reported here; anything else reported, kBroken).
Outcome undo(GroupBatch& batch, std::vector<unsigned long long> touched, const std::vector<std::size_t>& members,
             std::size_t reached, const std::string& error, unsigned error_number);

// A transaction that cannot be carried out: rolled back, and reported as "Failed
// to <what> on <receiver> :: <its last error>". Returns `outcome` ending the batch
// as kBroken.
Outcome broken(Daemon& daemon, DB::Connection& receiver, Outcome outcome, const std::string& what);

// After a ROLLBACK of the rows `ids`: reports them when the server warned that
// non-transactional changes stay.
void warn_if_not_rolled_back(Daemon& daemon, DB::Connection& receiver, const std::vector<unsigned long long>& ids);

}  // namespace frame

#endif  // QZ_FRAME_CARRY_GROUP_UNDO_H_
