/*
 * Builds one delete from the ids held in daemon.applied and runs it on the queue's connection; the
 * ids are forgotten only once that delete has succeeded.
 */
#include "frame/queue/applied_rows.h"

#include "frame/connections.h"
#include "frame/daemon.h"
#include "frame/queue/id_list.h"
#include "frame/log.h"

namespace frame {

std::string queue_table_sql(const Profile& profile) {
  const std::string name = profile.queue.table();
  return profile.queue.quoted ? DB::quote_identifier(name) : name;
}

bool delete_applied(Daemon& daemon, DB::Connection& slave) {
  // With no ids the list would read "IN ()", which the server refuses as a syntax error.
  if (daemon.applied.empty()) return true;
  const Operations& operations = daemon.profile.operations;
  const std::string remove = "delete from " + queue_table_sql(daemon.profile) + " where " +
                             daemon.profile.queue.id_column + " IN (" + id_list(daemon.applied.ids()) + ")";
  if (daemon.profile.debug_delete_statement) debug(daemon, "Dumping query list: ", remove);
  if (slave.run(remove)) {
    daemon.applied.clear();
    return true;
  }
  if (!report_if_lost(daemon, slave)) {
    operations.report_delete_failure(daemon, slave, remove);
  }
  // The ids are still held, so a later call lists them again.
  return false;
}

}  // namespace frame
