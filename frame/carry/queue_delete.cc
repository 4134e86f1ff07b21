#include "frame/carry/queue_delete.h"

#include <exception>

#include "frame/carry/ledger.h"
#include "frame/connections.h"
#include "frame/log.h"
#include "frame/queue/id_list.h"
#include "frame/carry/marks.h"
#include "lib/text.h"

#include <algorithm>
#include <optional>

namespace frame {

namespace {

unsigned long long highest(const std::vector<std::string>& ids) {
  unsigned long long top = 0;
  for (const std::string& id : ids) {
    if (Text::is_number(id)) top = std::max(top, std::stoull(id));
  }
  return top;
}

// The queue table was re-created since the rows were carried: they are not deleted
// from whatever it holds now, and the next batch decides (frame/carry/went_back.h).
void recreated_under_delete(Daemon& daemon, const std::string& identity) {
  tlog_at(Priority::kWarning, "WARNING: The queue table", queue_name(daemon), "was re-created while",
          daemon.applied.size(), "carried rows waited to be deleted from it (identity",
          daemon.groups.queue_identity, "then,", identity,
          "now): they are not deleted; the next batch decides what the rows queued now are.");
  daemon.applied.clear();
  daemon.groups.queue_identity.clear();
}

// In group mode the delete and the queue side's mark go in one transaction, and
// only while the queue table is the one the rows were carried from: the DELETE
// holds the table's metadata lock, so the identity read after it cannot change
// before COMMIT. The mark counts the rows the DELETE removed (ROW_COUNT(), read by
// the statement right after it).
bool delete_and_mark(Daemon& daemon, DB::Connection& slave, const std::string& remove) {
  const unsigned long long top = highest(daemon.applied.ids());
  bool ok = slave.run("START TRANSACTION") && slave.run(remove) &&
            slave.run(marks::queue_side_advance(daemon, slave, top));
  std::optional<std::string> identity;
  if (ok) {
    identity = slave.select_value(marks::identity_sql(daemon, slave));
    ok = identity.has_value() || slave.last_error().empty();
  }
  const std::string now = identity.value_or("");
  if (ok && !daemon.groups.queue_identity.empty() && now != daemon.groups.queue_identity) {
    slave.run("ROLLBACK");
    recreated_under_delete(daemon, now);
    return false;
  }
  if (!ok || !slave.run("COMMIT")) {
    slave.roll_back_after_failure();
    return false;
  }
  daemon.groups.queue_mark = std::max(daemon.groups.queue_mark, top);
  daemon.groups.queue_identity = now;
  return true;
}

}  // namespace

bool delete_applied(Daemon& daemon, DB::Connection& slave) {
  if (daemon.applied.empty()) return true;
  const Operations& operations = daemon.profile.operations;
  const std::string remove = "delete from " + queue_table_sql(daemon.profile) + " where " +
                             daemon.profile.queue.id_column + " IN (" + id_list(daemon.applied.ids()) + ")";
  if (daemon.profile.debug_delete_statement) debug(daemon, "Dumping query list: ", remove);
  const bool grouped = group_size(daemon) != 0;
  if (grouped ? delete_and_mark(daemon, slave, remove) : slave.run(remove)) {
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
  if (deletes && group_size(daemon) != 0) ledger::trim(daemon, receiver);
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
