#ifndef QZ_FRAME_QUEUE_LOCK_REPORTS_H_
#define QZ_FRAME_QUEUE_LOCK_REPORTS_H_

// The daemon's queue lock as the frame and the daemons take it: the lock of the
// daemon's own queue, its changes said under "Queue lock" in the main health
// status and in the metrics, a failed call reported like a failed queue query.

#include "lib/db.h"

namespace frame {

struct Daemon;

namespace queue_lock {

// daemon.queue_lock.hold() for the daemon's queue (queue_name), with the daemon's
// reports. True when this process holds the lock; false for a standby, or when the
// server could not be asked (reported; the caller ends its batch).
bool hold(Daemon& daemon, DB::Connection& queue);

}  // namespace queue_lock
}  // namespace frame

#endif  // QZ_FRAME_QUEUE_LOCK_REPORTS_H_
