#include "frame/carry/queue_delete.h"

#include <exception>

#include "frame/carry/ledger.h"
#include "frame/connections.h"
#include "frame/log.h"
#include "frame/queue/id_list.h"

namespace frame {

bool delete_applied(Daemon& daemon, DB::Connection& slave) {
  if (daemon.applied.empty()) return true;
  const Operations& operations = daemon.profile.operations;
  const std::string remove = "delete from " + queue_table_sql(daemon.profile) + " where " +
                             daemon.profile.queue.id_column + " IN (" + id_list(daemon.applied.ids()) + ")";
  if (daemon.profile.debug_delete_statement) debug(daemon, "Dumping query list: ", remove);
  if (slave.run(remove)) {
    daemon.metrics.left_queue(daemon.applied.ids());
    daemon.applied.clear();
    return true;
  }
  if (!report_if_lost(daemon, slave)) {
    operations.report_delete_failure(daemon, slave, remove);
  }
  return false;
}


bool delete_carried_from_queue(Daemon& daemon, DB::Connection& slave) {
  const std::vector<std::string> deleted = daemon.applied.ids();
  if (!delete_applied(daemon, slave)) return false;
  if (group_size(daemon) != 0) {
    daemon.groups.ledger_prune.insert(daemon.groups.ledger_prune.end(), deleted.begin(), deleted.end());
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
