#include "frame/carry/group_fallback.h"

#include "frame/carry/conflict_retry.h"
#include "frame/carry/group_transaction.h"
#include "frame/carry/one_row.h"
#include "frame/connections.h"
#include "frame/log.h"
#include "frame/queue/refusals.h"
#include "frame/receiver/master_condition.h"
#include "frame/stop.h"

namespace frame {
namespace {

// Ends the batch for the reason a transaction gave, reporting a lost connection.
void end_batch_for(GroupBatch& batch, const Outcome& outcome) {
  if (outcome.why == CarryEnd::kConnectionLost) report_if_lost(batch.daemon, batch.receiver);
  batch.carried.end_batch(outcome.why);
}

// A failure that a condition of the receiver explains (reported): the batch ends
// with the rows in hand still queued, to be tried again once it is over.
bool held_back_by_receiver(GroupBatch& batch, const Outcome& outcome) {
  if (!master_condition::held_back(batch.daemon, batch.receiver, outcome.error_number, outcome.error)) return false;
  batch.carried.end_batch(CarryEnd::kReceiverCondition);
  return true;
}

// Row `index` in a transaction of its own with its ledger entry, tried again for
// as long as a conflict lasts. False when the batch must end (a lost connection,
// a condition of the receiver, a stop asked for between tries).
bool fall_back_row(GroupBatch& batch, std::size_t index) {
  const unsigned long long id = batch.rows[index].id;
  ConflictRetry retry(batch.daemon, queue_rows(id, id));
  for (unsigned tries = 1;; ++tries) {
    const Outcome outcome = row_transaction(batch, index);
    if (outcome.kind == Outcome::Kind::kCommitted) {
      retry.applied();
      return true;
    }
    if (outcome.kind == Outcome::Kind::kEndsBatch) {
      end_batch_for(batch, outcome);
      return false;
    }
    if (held_back_by_receiver(batch, outcome)) return false;
    if (!is_conflict(outcome.error_number)) {
      record_refusal(batch.daemon, id, outcome.error, tries);
      batch.sink.failed(index, outcome.error, tries);
      return true;
    }
    if (stop::requested()) return false;  // the row stays queued for the next start
    retry.after_conflict(outcome.error);
  }
}

}  // namespace

std::size_t after_group(GroupBatch& batch, const std::vector<std::size_t>& members, const Outcome& outcome) {
  if (outcome.kind == Outcome::Kind::kCommitted) return outcome.reached;
  if (outcome.kind == Outcome::Kind::kEndsBatch) {
    end_batch_for(batch, outcome);
    return 0;
  }
  if (held_back_by_receiver(batch, outcome)) return 0;
  debug(batch.daemon, "Rolled back a group of", outcome.reached, "queue rows, now carried over one at a time:",
        outcome.error);
  if (is_conflict(outcome.error_number) || mentions_deadlock(outcome.error)) {
    batch.daemon.metrics.deadlock_retry();
    batch.daemon.pause(deadlock_pause());
  }
  for (std::size_t k = 0; k < outcome.reached; ++k) {
    if (!queue_still_ours(batch.daemon, batch.queue, batch.carried) || !fall_back_row(batch, members[k])) return k;
  }
  return outcome.reached;
}

}  // namespace frame
