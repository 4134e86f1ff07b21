/*
 * Takes rows that were applied out of the queue first and, in group mode, out of the ledger
 * afterwards. The ids deleted from the queue wait in daemon.ledger_prune between the two steps.
 * ready_to_fetch runs both before a queue is read, and delete_applied_before_exit tries them a
 * last time at a stop.
 */
#include "frame/carry/settle.h"

#include <exception>

#include "frame/applied_rows.h"
#include "frame/carry/ledger.h"
#include "frame/connections.h"
#include "frame/log.h"
#include "frame/packet_limit.h"
#include "frame/queue_lock.h"

namespace frame {

bool delete_settled(Daemon& daemon, DB::Connection& slave) {
  // Copied first, because a successful delete_applied forgets the rows.
  const std::vector<std::string> deleted = daemon.applied.ids();
  if (!delete_applied(daemon, slave)) return false;
  if (group_size(daemon) != 0) {
    daemon.ledger_prune.insert(daemon.ledger_prune.end(), deleted.begin(), deleted.end());
  }
  return true;
}

bool settle_applied(Daemon& daemon, DB::Connection& slave, DB::Connection& receiver) {
  // A ledger entry must outlive its queued row: without it, a row whose delete failed would look
  // as if it had never been applied.
  if (!delete_settled(daemon, slave)) return false;
  // A failed prune is reported and tried again next time.
  if (group_size(daemon) != 0) ledger::prune(daemon, receiver);
  return true;
}

unsigned long long rows_left(Daemon& daemon, unsigned long long total, const Carried& carried) {
  // Compared before subtracting, as the counts are unsigned: 4 applied of 10 leave 6, 12 applied
  // of 10 leave 0.
  if (total > carried.applied) return total - carried.applied;
  daemon.metrics.caught_up();
  return 0;
}

bool ready_to_fetch(Daemon& daemon, DB::Connection& queue, DB::Connection& receiver) {
  return queue_lock::hold(daemon, queue) && !packet_limit::raised(daemon, receiver) &&
         settle_applied(daemon, queue, receiver);
}

void delete_applied_before_exit(Daemon& daemon) {
  if (daemon.applied.empty()) return;
  const std::shared_ptr<DB::Connection> queue = queue_slot(daemon);
  if (!queue) {
    tlog("Stopping with", daemon.applied.size(),
         "rows carried over but not deleted from the queue: no slave connection.");
    return;
  }
  try {
    if (const std::shared_ptr<DB::Connection> receiver = receiver_slot(daemon)) {
      settle_applied(daemon, *queue, *receiver);
    } else {
      delete_applied(daemon, *queue);
    }
  } catch (const std::exception& failure) {
    tlog_at(Priority::kError, "Failed to delete the rows carried over before stopping:",
            failure.what());
  }
}

}  // namespace frame
