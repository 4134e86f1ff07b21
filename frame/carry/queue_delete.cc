#include "frame/carry/queue_delete.h"

#include <algorithm>
#include <exception>

#include "frame/connections.h"
#include "frame/queue/id_list.h"
#include "frame/recovery/group_mode.h"
#include "lib/text.h"

namespace frame {

namespace {

unsigned long long highest(const std::vector<std::string>& ids) {
  unsigned long long top = 0;
  for (const std::string& id : ids) {
    if (Text::is_number(id)) top = std::max(top, std::stoull(id));
  }
  return top;
}

// Runs the queue's DELETE `remove`; in group mode with the queue side's mark in one
// transaction, and only while the queue table is the one the rows were carried
// from: when it was re-created meanwhile the rows are forgotten, not deleted.
bool deleted(Daemon& daemon, DB::Connection& slave, const std::string& remove) {
  if (!daemon.group_mode) return slave.run(remove);
  using Delete = recovery::Bookkeeping::Delete;
  const unsigned long long top = highest(daemon.applied.ids());
  switch (daemon.group_mode->books.delete_with_mark(daemon, slave, remove, top, daemon.applied.size())) {
    case Delete::kDeleted: return true;
    case Delete::kRecreated: daemon.applied.clear(); return false;
    case Delete::kFailed: return false;
  }
  return false;
}

}  // namespace

bool delete_applied(Daemon& daemon, DB::Connection& slave) {
  if (daemon.applied.empty()) return true;
  const Operations& operations = daemon.profile.operations;
  const std::string remove = "delete from " + queue_table_sql(daemon.profile) + " where " +
                             daemon.profile.queue.id_column + " IN (" + id_list(daemon.applied.ids()) + ")";
  if (daemon.profile.debug_delete_statement) debug(daemon, "Dumping query list: ", remove);
  if (deleted(daemon, slave, remove)) {
    daemon.metrics.left_queue(daemon.applied.ids());
    daemon.applied.clear();
    return true;
  }
  if (daemon.applied.empty()) return false;  // not deleted, by design (said)
  if (!report_if_lost(daemon, slave)) {
    operations.report_delete_failure(daemon, slave, remove);
  }
  return false;
}

bool delete_carried(Daemon& daemon, DB::Connection& slave, DB::Connection& receiver) {
  const bool deletes = !daemon.applied.empty();
  if (!delete_applied(daemon, slave)) return false;
  // A failed trim is reported and tried again after the next delete.
  if (deletes && daemon.group_mode) daemon.group_mode->books.trim(daemon, receiver);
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
