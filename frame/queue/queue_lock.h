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
// lease: a row of lease_table() in the queue's database, taken and renewed in
// transactions that the cluster certifies (a lost certification means another copy
// has it), renewed while the holder works and taken over only once it has expired.
// Where that table cannot be created, the named lock stands in and a warning says
// that copies through other nodes are not kept out.

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "lib/db.h"
#include "lib/privileges.h"

namespace frame {

// Where a queue's lock says what it finds: the daemon's status and metrics
// (frame/queue/lock_reports.h binds them; the lock logs its own lines).
class LockReports {
 public:
  virtual ~LockReports() = default;
  // This copy drains the queue (`standby` false) or waits as a standby, said with
  // `text` under "Queue lock"; the status is written at once when `write_now`.
  virtual void drains(bool standby, const std::string& text, bool write_now) = 0;
  // A call on `queue` failed: reported like a failed queue query with `message`
  // (a lost connection as such).
  virtual void failed_call(const DB::Connection& queue, const std::string& message) = 0;
};

namespace queue_lock {

// The lease table on the queue's server (Galera only): its definition, columns and
// the privileges its use needs.
const DB::KeptTable& lease_table();

// How long a lease lasts after its last renewal; its holder renews it every
// kLeaseTime / 4 and stops touching the queue before it could have expired.
inline constexpr std::chrono::seconds kLeaseTime{20};

// The name of the named lock of `queue` ("<database>.<table>"): "velmoor:<queue>",
// or, where that is longer than the server's 64 characters, its start with a
// digest of the whole name.
std::string lock_name(const std::string& queue);

enum class Kind { kUnknown, kNamedLock, kLease };

}  // namespace queue_lock

// What this process knows of its queue's lock, and the calls that take, keep and
// give it up. One per process.
class QueueLock {
 public:
  // Takes the lock of `queue_name` ("<database>.<table>") on `queue` or confirms
  // that this process still holds it; called before anything touches the queue.
  // True when held. False when another copy holds it: a standby, said once when
  // it starts (naming the holder's host and connection id as the server reports
  // them). False also when the server could not be asked: reported as a failed
  // call, and the caller ends its batch.
  bool hold(DB::Connection& queue, const std::string& queue_name, LockReports& reports);

  // Between the rows of a batch, at no cost on a named lock: false when the lock
  // may have gone (the queue connection was closed or reconnected, a lease could
  // not be renewed in time). Logged once; the caller abandons its batch, and the
  // next hold() takes the lock again or becomes the standby.
  bool still_held(DB::Connection& queue);

  // True while the last hold() found another copy holding the lock.
  bool standby() const { return standby_; }
  // True while this process holds the lock, as far as the last call knew.
  bool held() const { return held_; }
  // The holder a standby last named.
  const std::string& holder() const { return holder_; }
  queue_lock::Kind kind() const { return kind_; }

  // At a graceful stop: a lease is given up so that a standby takes over at its
  // next cycle (a named lock goes with the connection). Failures are ignored.
  void release(DB::Connection& queue);

  // For tests: the lease under the name `me` whatever the server is, as on a
  // Galera node; and the lease's last renewal made `by` older, as a holder cut off
  // that long would find it.
  void use_lease(std::string me) {
    kind_ = queue_lock::Kind::kLease;
    me_ = std::move(me);
  }
  void age_lease(std::chrono::seconds by) { renewed_ -= by; }

 private:
  enum class Lease { kHeld, kOther, kFailed };
  bool decide_kind(DB::Connection& queue, LockReports& reports);
  bool hold_named_lock(DB::Connection& queue, LockReports& reports);
  bool hold_lease(DB::Connection& queue, LockReports& reports);
  Lease take_lease(DB::Connection& queue, std::string& holder, std::string& failure);
  void now_holding(DB::Connection& queue, LockReports& reports);
  void now_standby(const std::string& holder, LockReports& reports);
  bool lost(const std::string& why);
  bool failed_call(DB::Connection& queue, LockReports& reports, const std::string& what,
                   const std::string& failure);

  std::string queue_;            // "<database>.<table>", set by hold()
  queue_lock::Kind kind_ = queue_lock::Kind::kUnknown;
  bool held_ = false;            // this process holds it on `session_`
  bool standby_ = false;         // the last try found another copy holding it
  std::uint64_t session_ = 0;    // the queue connection's session that holds it
  std::chrono::steady_clock::time_point renewed_{};  // lease: the last renewal's start
  std::string holder_;           // the holder a standby last named
  std::string me_;               // lease: this process's name in the table
};

}  // namespace frame

#endif  // QZ_FRAME_QUEUE_QUEUE_LOCK_H_
