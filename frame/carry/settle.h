#ifndef QZ_FRAME_CARRY_SETTLE_H_
#define QZ_FRAME_CARRY_SETTLE_H_

// Settling what was carried over: the rows applied leave the queue, then (group
// mode) their ledger entries; and what every batch does before it reads its queue.

#include "frame/carry/rows.h"
#include "frame/daemon.h"
#include "lib/db.h"

namespace frame {

// Deletes the carried-over rows from the queue (delete_applied) and then, in group
// mode, their ledger entries. False when the queue's delete failed (reported).
bool settle_applied(Daemon& daemon, DB::Connection& slave, DB::Connection& receiver);

// settle_applied without the ledger: the rows deleted from the queue join
// daemon.ledger_prune, for the next settle_applied.
bool delete_settled(Daemon& daemon, DB::Connection& slave);

// The rows a batch that counted `total` queued rows leaves to go after carrying
// `carried` over; a batch that carried the last of them has caught up
// (Metrics::caught_up), and the queue is reported clear.
unsigned long long rows_left(Daemon& daemon, unsigned long long total, const Carried& carried);

// What every batch does before it reads its queue: takes or confirms the queue's
// lock (a standby goes no further), tries rows held back for their size again on a
// new connection once the receiver takes them (see packet_limit::raised), and
// settles the rows carried over earlier whose delete failed, so that none of them
// can be carried twice. False when the batch must end here (reported where it is
// a failure).
bool ready_to_fetch(Daemon& daemon, DB::Connection& queue, DB::Connection& receiver);

// A graceful stop's last try: settle_applied (or delete_applied without a receiving
// connection) on the connections still in their slots, if any. Never throws.
void delete_applied_before_exit(Daemon& daemon);

}  // namespace frame

#endif  // QZ_FRAME_CARRY_SETTLE_H_
