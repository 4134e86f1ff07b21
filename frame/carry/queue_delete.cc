#include "frame/carry/queue_delete.h"

#include <exception>

#include "frame/queue/applied_rows.h"
#include "frame/carry/ledger.h"
#include "frame/connections.h"
#include "frame/log.h"

namespace frame {

bool delete_carried_from_queue(Daemon& daemon, DB::Connection& slave) {
  const std::vector<std::string> deleted = daemon.applied.ids();
  if (!delete_applied(daemon, slave)) return false;
  if (group_size(daemon) != 0) {
    daemon.ledger_prune.insert(daemon.ledger_prune.end(), deleted.begin(), deleted.end());
  }
  return true;
}

bool delete_carried(Daemon& daemon, DB::Connection& slave, DB::Connection& receiver) {
  if (!delete_carried_from_queue(daemon, slave)) return false;
  // A failed prune is reported and tried again next time.
  if (group_size(daemon) != 0) ledger::prune(daemon, receiver);
  return true;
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
      delete_carried(daemon, *queue, *receiver);
    } else {
      delete_applied(daemon, *queue);
    }
  } catch (const std::exception& failure) {
    tlog_at(Priority::kError, "Failed to delete the rows carried over before stopping:",
            failure.what());
  }
}

}  // namespace frame
