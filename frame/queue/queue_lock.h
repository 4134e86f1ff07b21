#ifndef QZ_FRAME_QUEUE_QUEUE_LOCK_H_
#define QZ_FRAME_QUEUE_QUEUE_LOCK_H_

// One drain per queue, on any number of hosts. Before a daemon touches its queue
// (a batch, the start-up test row, the optimiser) it holds the queue's lock on the
// queue's own server. A copy that cannot take it is a standby: it fetches, applies
// and deletes nothing, and tries again every cycle.
//
// On an ordinary server the lock is a named lock (GET_LOCK) of the queue
// connection's session. The server releases it when that session ends, so a
// standby takes over within one cycle of the holder stopping, dying or losing its
// connection; a holder whose connection was reconnected (a new session) takes it
// again before touching a row, or becomes the standby.
//
// On a Galera node a named lock holds on that node only, so there the lock is a
// lease: a row of kLeaseTable in the queue's database, taken and renewed in
// transactions that the cluster certifies (a lost certification means another copy
// has it), renewed while the holder works and taken over only once it has expired.
// Where that table cannot be created, the named lock stands in and a warning says
// that copies through other nodes are not kept out.

#include <chrono>
#include <cstdint>
#include <string>

#include "lib/db.h"

namespace frame {

struct Daemon;

namespace queue_lock {

// The lease table on the queue's server (Galera only).
inline constexpr const char* kLeaseTable = "velmoor_drain_lease";

// How long a lease lasts after its last renewal; its holder renews it every
// kLeaseTime / 4 and stops touching the queue before it could have expired.
inline constexpr std::chrono::seconds kLeaseTime{20};

// The lease table's definition, as the daemon creates it when it is missing.
std::string lease_definition();

// The name of the named lock of `queue` ("<database>.<table>"): "velmoor:<queue>",
// or, where that is longer than the server's 64 characters, its start with a
// digest of the whole name.
std::string lock_name(const std::string& queue);

enum class Kind { kUnknown, kNamedLock, kLease };

// What a daemon knows of its queue's lock; part of the daemon's values.
struct State {
  Kind kind = Kind::kUnknown;
  bool held = false;             // this process holds it on `session`
  bool standby = false;          // the last try found another copy holding it
  std::uint64_t session = 0;     // the queue connection's session that holds it
  std::chrono::steady_clock::time_point renewed{};  // lease: the last renewal's start
  std::string holder;            // the holder a standby last named
  std::string me;                // lease: this process's name in the table
};

// Takes the lock on `queue` or confirms that this process still holds it; called
// before anything touches the queue. True when held. False when another copy holds
// it: a standby, said in the log once when it starts (naming the holder's host and
// connection id as the server reports them), under "Queue lock" in the status and
// in the metrics. False also when the server could not be asked: reported like a
// failed queue query (a lost connection as such), and the caller ends its batch.
bool hold(Daemon& daemon, DB::Connection& queue);

// Between the rows of a batch, at no cost on a named lock: false when the lock may
// have gone (the queue connection was closed or reconnected, a lease could not be
// renewed in time). Logged once; the caller abandons its batch, and the next
// hold() takes the lock again or becomes the standby.
bool still_held(Daemon& daemon, DB::Connection& queue);

// True while the last hold() found another copy holding the lock.
bool standby(const Daemon& daemon);

// At a graceful stop: a lease is given up so that a standby takes over at its next
// cycle (a named lock goes with the connection). Failures are ignored.
void release(Daemon& daemon, DB::Connection& queue);

}  // namespace queue_lock
}  // namespace frame

#endif  // QZ_FRAME_QUEUE_QUEUE_LOCK_H_
