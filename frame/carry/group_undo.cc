/*
 * Ends a failed transaction and names the queue rows whose changes a ROLLBACK cannot take back,
 * going by one warning code of the server. Warnings belong to the statement last run, so they must
 * be read before another one goes over the same connection.
 */
#include "frame/carry/group_undo.h"

#include <algorithm>

#include "frame/log.h"
#include "frame/queue/id_list.h"

namespace frame {
namespace {

bool not_rolled_back(const std::vector<unsigned>& codes) {
  return std::find(codes.begin(), codes.end(), DB::kNonTransactionalNotRolledBack) != codes.end();
}

void report_not_rolled_back(Daemon& daemon, const std::vector<unsigned long long>& ids) {
  error(daemon, "Rolled back queue rows changed non-transactional tables, which keep those changes; "
                "queue ids: " + id_list(ids));
}

}  // namespace

Outcome undo(GroupBatch& batch, std::vector<unsigned long long> touched, const std::vector<std::size_t>& members,
             std::size_t reached, const std::string& error, unsigned error_number) {
  DB::Connection& receiver = batch.receiver;
  // A warning from the failed statement would be lost with the ROLLBACK below, so it is looked for
  // first; one raised by the ROLLBACK is looked for after it.
  const bool kept = not_rolled_back(receiver.warning_codes());
  if (receiver.in_transaction() && !receiver.run("ROLLBACK")) {
    if (receiver.connection_lost()) return ends_batch(CarryEnd::kConnectionLost, reached, error);
    return broken(batch.daemon, receiver, ends_batch(CarryEnd::kBroken, reached, error), "roll back a transaction");
  }
  // The ids in touched stand for the first members, in order: with 2 of them and reached 5, those
  // of members[2] to members[4] are added.
  for (std::size_t k = touched.size(); k < reached; ++k) touched.push_back(batch.rows[members[k]].id);
  if (kept || not_rolled_back(receiver.warning_codes())) report_not_rolled_back(batch.daemon, touched);
  return failed_at(reached, error, error_number);
}

Outcome broken(Daemon& daemon, DB::Connection& receiver, Outcome outcome, const std::string& what) {
  // Taken before the ROLLBACK, whose own result would replace the error to report.
  const std::string reason = receiver.last_error();
  receiver.run("ROLLBACK");
  error(daemon, failed_to(what + " on " + receiver.name(), reason));
  // Only kind and why are overwritten; the caller's reached stays.
  outcome.kind = Outcome::Kind::kEndsBatch;
  outcome.why = CarryEnd::kBroken;
  return outcome;
}

void warn_if_not_rolled_back(Daemon& daemon, DB::Connection& receiver, const std::vector<unsigned long long>& ids) {
  if (not_rolled_back(receiver.warning_codes())) report_not_rolled_back(daemon, ids);
}

}  // namespace frame
