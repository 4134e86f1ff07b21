#ifndef QZ_FRAME_CARRY_GROUP_BATCH_H_
#define QZ_FRAME_CARRY_GROUP_BATCH_H_

// What group mode's mechanisms share over one batch (GroupBatch, taken by
// reference; each mechanism keeps its own state in its own type), how one of its
// transactions ends (Outcome), and the small steps they all take: naming rows,
// their ledger entries, and noting the rows of a transaction that committed.

#include <cstddef>
#include <string>
#include <vector>

#include "frame/carry/group_text.h"
#include "frame/recovery/ledger.h"
#include "frame/carry/rows.h"
#include "frame/daemon.h"
#include "lib/db.h"

namespace frame {

// One batch in group mode. Rows are named by their place in `rows`; `members` of a
// group are such places, in queue order. Nothing here owns the connections, the
// rows, the sink or `carried`: the caller of carry_over does.
struct GroupBatch {
  Daemon& daemon;
  GroupMode& group_mode;     // what group mode keeps from batch to batch
  DB::Connection& queue;     // the queue's connection: its lock, the deletes
  DB::Connection& receiver;  // the receiving connection: the transactions
  const std::vector<FetchedRow>& rows;
  RowSink& sink;
  Carried& carried;
  bool one_statement_a_trip = false;  // see one_statement_a_round_trip
  RowTexts texts;                     // what rows send in shared round trips
  std::vector<std::string> digests;   // of each row's queued bytes, for its ledger entry
};

// How a transaction of group mode ended.
struct Outcome {
  enum class Kind {
    kCommitted,  // the rows are applied (in a transaction of one row: or refused)
    kFailed,     // something went wrong for a row, or the server ended the transaction;
                 // nothing of the transaction is left
    kEndsBatch,  // the batch ends for `why` (reported, but for a lost connection,
                 // which the caller reports); the ledger will tell whether a COMMIT took
  };
  Kind kind = Kind::kCommitted;
  CarryEnd why = CarryEnd::kCarried;  // for kEndsBatch
  std::size_t reached = 0;            // members dealt with, or sent when it failed
  std::string error;                  // for kFailed
  unsigned error_number = 0;          // the server's number for `error`; 0 when it is not the server's
};

Outcome failed_at(std::size_t reached, const std::string& error, unsigned error_number);
Outcome ends_batch(CarryEnd why, std::size_t reached, const std::string& error = "",
                   unsigned error_number = 0);

// The rows of the round trip that carries `count` rows from members[at] (at
// least that one), as a wait report names them.
std::string rows_named(const GroupBatch& batch, const std::vector<std::size_t>& members, std::size_t at,
                       std::size_t count);

// The queue ids, and the ledger entries, of the first `count` members.
std::vector<unsigned long long> ids_of(const GroupBatch& batch, const std::vector<std::size_t>& members,
                                       std::size_t count);
std::vector<recovery::ledger::Entry> ledger_entries(const GroupBatch& batch, const std::vector<std::size_t>& members,
                                          std::size_t count);

// The rows `ids` of a transaction that committed: applied, to be deleted from the
// queue; counted in `carried` and in the metrics.
void note_committed(GroupBatch& batch, const std::vector<unsigned long long>& ids);

}  // namespace frame

#endif  // QZ_FRAME_CARRY_GROUP_BATCH_H_
