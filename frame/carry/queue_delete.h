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
// In group mode that statement and the queue side's mark (frame/recovery/marks.h) go
// in one transaction, and only while the queue table is the one the rows were
// carried from: when it was re-created meanwhile the rows are forgotten, not
// deleted (logged), and the result is false.
// On success the rows are forgotten and the result is true; true also when there
// was nothing to delete. On failure they stay, and the failure is reported: a lost
// connection through report_lost_connection, anything else through the profile's
// delete report.
bool delete_applied(Daemon& daemon, DB::Connection& slave);

// Deletes the carried-over rows from the queue (delete_applied) and then, in group
// mode and when rows were deleted, trims the ledger's window (recovery::Bookkeeping::trim). False
// when the queue's delete failed.
bool delete_carried(Daemon& daemon, DB::Connection& slave, DB::Connection& receiver);

// A graceful stop's last try: delete_carried (or delete_applied without a receiving
// connection) on the connections still in their slots, if any. Never throws.
void delete_applied_before_exit(Daemon& daemon);

}  // namespace frame

#endif  // QZ_FRAME_CARRY_QUEUE_DELETE_H_
