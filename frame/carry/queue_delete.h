#ifndef QZ_FRAME_CARRY_QUEUE_DELETE_H_
#define QZ_FRAME_CARRY_QUEUE_DELETE_H_

// Deleting what was carried over: the rows applied leave the queue, then (group
// mode) their ledger entries.

#include "frame/carry/rows.h"
#include "frame/daemon.h"
#include "lib/db.h"

namespace frame {

// Deletes every row in daemon.applied from the queue on `slave` with one statement
// ("delete from <queue> where <id column> IN (<ids>)", from the profile's queue).
// On success the rows are forgotten and the result is true; true also when there
// was nothing to delete. On failure they stay, and the failure is reported: a lost
// connection through report_lost_connection, anything else through the profile's
// delete report.
bool delete_applied(Daemon& daemon, DB::Connection& slave);

// Deletes the carried-over rows from the queue (delete_applied) and then, in group
// mode, their ledger entries. False when the queue's delete failed (reported).
bool delete_carried(Daemon& daemon, DB::Connection& slave, DB::Connection& receiver);

// delete_carried without the ledger: the rows deleted from the queue join
// daemon.groups.ledger_prune, for the next delete_carried.
bool delete_carried_from_queue(Daemon& daemon, DB::Connection& slave);

// A graceful stop's last try: delete_carried (or delete_applied without a receiving
// connection) on the connections still in their slots, if any. Never throws.
void delete_applied_before_exit(Daemon& daemon);

}  // namespace frame

#endif  // QZ_FRAME_CARRY_QUEUE_DELETE_H_
