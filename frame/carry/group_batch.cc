/*
 * Builds the outcomes of group mode's transactions, turns members, which are places in batch.rows,
 * into queue ids and ledger entries, and records committed rows for the delete and the metrics.
 */
#include "frame/carry/group_batch.h"

#include <algorithm>

#include "frame/carry/one_row.h"
#include "frame/receiver/master_condition.h"

namespace frame {

Outcome failed_at(std::size_t reached, const std::string& error, unsigned error_number) {
  return {Outcome::Kind::kFailed, CarryEnd::kCarried, reached, error, error_number};
}

Outcome ends_batch(CarryEnd why, std::size_t reached, const std::string& error, unsigned error_number) {
  return {Outcome::Kind::kEndsBatch, why, reached, error, error_number};
}

std::string rows_named(const GroupBatch& batch, const std::vector<std::size_t>& members, std::size_t at,
                       std::size_t count) {
  // A count of 0 is taken as 1, so the subtraction cannot wrap: from at = 2, count 0 names
  // members[2] alone and count 3 names members[2] to members[4].
  return queue_rows(batch.rows[members[at]].id, batch.rows[members[at + std::max<std::size_t>(count, 1) - 1]].id);
}

std::vector<unsigned long long> ids_of(const GroupBatch& batch, const std::vector<std::size_t>& members,
                                       std::size_t count) {
  std::vector<unsigned long long> ids;
  for (std::size_t k = 0; k < count; ++k) ids.push_back(batch.rows[members[k]].id);
  return ids;
}

std::vector<recovery::ledger::Entry> ledger_entries(const GroupBatch& batch, const std::vector<std::size_t>& members,
                                          std::size_t count) {
  std::vector<recovery::ledger::Entry> entries;
  // Digests are indexed by place in the batch, as rows are: with members {4, 5}, k = 0 pairs
  // rows[4] with digests[4].
  for (std::size_t k = 0; k < count; ++k) entries.push_back({batch.rows[members[k]].id, batch.digests[members[k]]});
  return entries;
}

void note_committed(GroupBatch& batch, const std::vector<unsigned long long>& ids) {
  Daemon& daemon = batch.daemon;
  // The queue's delete goes by daemon.applied, so an id added before its COMMIT took could lose
  // the row.
  for (const unsigned long long id : ids) daemon.applied.add(id);
  // The transaction of a row that was refused applied nothing worth counting.
  if (!ids.empty()) {
    daemon.metrics.committed();
    master_condition::ended(daemon, batch.receiver);
  }
  daemon.metrics.carried(ids.size());
  batch.carried.applied += ids.size();
}

}  // namespace frame
