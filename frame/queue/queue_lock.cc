#include "frame/queue/queue_lock.h"

#include <unistd.h>

#include <climits>
#include <optional>
#include <random>

#include "frame/log.h"
#include "lib/digest.h"
#include "lib/text.h"

namespace frame {
namespace {

using queue_lock::kLeaseTime;
using queue_lock::Kind;

using Clock = std::chrono::steady_clock;

constexpr std::size_t kLockNameLimit = 64;  // the server's longest lock name
// Seconds a try for the named lock waits: a holder that was just killed has ended
// its session by then, so its restarted self does not wait a whole cycle as a standby.
constexpr const char* kNamedLockWaitSeconds = "1";

// A name no other process on any host is likely to have: host, process id and a
// random part.
std::string process_name() {
  char host[HOST_NAME_MAX + 1] = {};
  gethostname(host, sizeof host - 1);
  std::random_device random;
  const auto nonce = (static_cast<unsigned long long>(random()) << 32) ^ random();
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", nonce);
  return std::string(host) + ":" + std::to_string(getpid()) + ":" + hex;
}

std::string host_and_connection(const DB::Value& host, const DB::Value& connection) {
  return "host " + (host && !host->empty() ? *host : std::string("unknown")) + ", connection " +
         connection.value_or("unknown");
}

// ---- The named lock -------------------------------------------------------------

// The holder of a named lock as the server reports it (its host is shown only to a
// user that may see the holder's session); nothing when the lock is free again.
std::optional<std::string> named_lock_holder(DB::Connection& queue, const std::string& quoted_name) {
  const DB::Value id = queue.select_value("SELECT IS_USED_LOCK(" + quoted_name + ")");
  if (!id || !Text::is_number(*id)) return std::nullopt;
  const DB::Value host = queue.select_value(
      "SELECT SUBSTRING_INDEX(HOST, ':', 1) FROM information_schema.PROCESSLIST WHERE ID = " + *id);
  return host_and_connection(host, id);
}

std::string seconds_from_now(std::chrono::seconds seconds) {
  return "UNIX_TIMESTAMP(NOW(6)) + " + std::to_string(seconds.count());
}

// Creates the lease table when it is missing. False when it cannot be had: the
// named lock stands in, with a warning.
bool lease_table_ready(DB::Connection& queue) {
  const DB::KeptTable& table = queue_lock::lease_table();
  if (queue.select(std::string("SELECT queue FROM ") + DB::quote_identifier(table.name) + " LIMIT 0")) {
    return true;
  }
  if (queue.last_errno() == DB::kNoSuchTable && queue.run(table.definition())) return true;
  if (queue.connection_lost()) return false;
  tlog_at(Priority::kWarning,
          "The queue's server is a Galera node, and the lease table " + std::string(table.name) +
              " cannot be used (" + queue.last_error() + "): a named lock keeps out other copies "
              "through this node only; create the table as the operator's guide shows");
  return false;
}

}  // namespace

namespace queue_lock {

namespace {

std::string lease_definition() {
  return "CREATE TABLE IF NOT EXISTS velmoor_drain_lease (\n"
         "  queue varchar(191) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,\n"
         "  holder varchar(191) NOT NULL,\n"
         "  holder_host varchar(255) NOT NULL,\n"
         "  holder_connection bigint unsigned NOT NULL,\n"
         "  expires_at decimal(20,6) NOT NULL,\n"
         "  PRIMARY KEY (queue)\n"
         ") ENGINE=InnoDB";
}

}  // namespace

const DB::KeptTable& lease_table() {
  static const DB::KeptTable table{
      "velmoor_drain_lease", lease_definition, {"queue", "holder", "holder_host", "holder_connection", "expires_at"},
      {DB::Privilege::kSelect, DB::Privilege::kInsert, DB::Privilege::kUpdate}};
  return table;
}

std::string lock_name(const std::string& queue) {
  const std::string name = "velmoor:" + queue;
  if (name.size() <= kLockNameLimit) return name;
  const std::string digest = Digest::sha256_hex(name).substr(0, 16);
  return name.substr(0, kLockNameLimit - digest.size() - 1) + "~" + digest;
}

}  // namespace queue_lock

// A failed call on the queue connection, reported as a failed queue query (a lost
// connection as such). `failure` is the call's error text.
bool QueueLock::failed_call(DB::Connection& queue, LockReports& reports, const std::string& what,
                            const std::string& failure) {
  reports.failed_call(queue, failed_to(what + " for the queue " + queue_, failure));
  return false;
}

// A copy that holds the lock drains; one that found it held waits as a standby. Each
// change is said once.
void QueueLock::now_holding(DB::Connection& queue, LockReports& reports) {
  const bool took_over = standby_;
  held_ = true;
  standby_ = false;
  session_ = queue.session_id();
  holder_.clear();
  if (took_over) {
    tlog_at(Priority::kWarning, "Took over the queue " + queue_ + " from the copy that held it: draining it now");
  }
  reports.drains(false, "Draining the queue " + queue_ + ".", false);
}

void QueueLock::now_standby(const std::string& holder, LockReports& reports) {
  const bool first = !standby_;
  held_ = false;
  standby_ = true;
  holder_ = holder;
  const std::string text = "Standby: the queue " + queue_ + " is drained by another copy (" + holder +
                           "); this one takes over when that one stops.";
  if (first) tlog_at(Priority::kWarning, text + " [waiting]");
  reports.drains(true, text, first);
}

// The lock was held and may be gone: the batch in hand is abandoned.
bool QueueLock::lost(const std::string& why) {
  if (held_) {
    tlog_at(Priority::kWarning, "The lock of the queue " + queue_ + " may be gone (" + why +
                                    "): the batch in hand is left, and the lock taken again before "
                                    "any row is touched");
  }
  held_ = false;
  return false;
}

// ---- The named lock -------------------------------------------------------------

bool QueueLock::hold_named_lock(DB::Connection& queue, LockReports& reports) {
  if (held_ && session_ == queue.session_id() && !queue.peer_closed()) return true;
  const std::string name = queue.quote(queue_lock::lock_name(queue_));
  // A holder that let go between the two questions is asked about once more.
  std::optional<std::string> holder;
  for (int attempt = 0; attempt < 2 && !holder; ++attempt) {
    const DB::Value taken = queue.select_value("SELECT GET_LOCK(" + name + ", " + kNamedLockWaitSeconds + ")");
    if (!taken) {
      lost("the server did not answer");
      return failed_call(queue, reports, "take the lock", queue.last_error());
    }
    if (*taken == "1") {
      now_holding(queue, reports);
      return true;
    }
    holder = named_lock_holder(queue, name);
  }
  held_ = false;
  now_standby(holder.value_or("a copy that is letting it go"), reports);
  return false;
}

// ---- The lease ------------------------------------------------------------------

// Takes or renews the lease in one certified transaction. `holder` gets the other
// copy's host and connection when it holds a live lease; `failure` the error text
// when the server failed.
QueueLock::Lease QueueLock::take_lease(DB::Connection& queue, std::string& holder, std::string& failure) {
  const std::string queue_key = queue.quote(queue_);
  const std::string me = queue.quote(me_);
  const std::string table = DB::quote_identifier(queue_lock::lease_table().name);
  const std::string mine = "holder = " + me +
                           ", holder_host = SUBSTRING_INDEX(USER(), '@', -1)"
                           ", holder_connection = CONNECTION_ID(), expires_at = " +
                           seconds_from_now(kLeaseTime);
  const Clock::time_point started = Clock::now();
  if (!queue.run("START TRANSACTION")) {
    failure = queue.last_error();
    return Lease::kFailed;
  }
  const auto current = queue.select("SELECT holder, holder_host, holder_connection, "
                                    "expires_at > UNIX_TIMESTAMP(NOW(6)) FROM " + table +
                                    " WHERE queue = " + queue_key + " FOR UPDATE");
  bool written = false;
  if (!current) {
    // fall through to the rollback below
  } else if (current->empty()) {
    written = queue.run("INSERT INTO " + table + " SET queue = " + queue_key + ", " + mine);
  } else {
    const DB::Row& row = current->front();
    if (row.at(0).value_or("") != me_ && row.at(3).value_or("0") == "1") {
      holder = host_and_connection(row.at(1), row.at(2));
      queue.run("ROLLBACK");
      return Lease::kOther;
    }
    written = queue.run("UPDATE " + table + " SET " + mine + " WHERE queue = " + queue_key);
  }
  if (written && queue.run("COMMIT")) {
    renewed_ = started;
    return Lease::kHeld;
  }
  const unsigned code = queue.last_errno();
  failure = queue.last_error();
  if (queue.connection_lost()) return Lease::kFailed;  // the session, and its transaction, went
  queue.run("ROLLBACK");
  // Another copy's transaction won the certification, or inserted the row first.
  if (code == DB::kDeadlock || code == DB::kDuplicateEntry || code == DB::kLockWaitTimeout) {
    holder = "another copy that took it at the same moment";
    return Lease::kOther;
  }
  return Lease::kFailed;
}

bool QueueLock::hold_lease(DB::Connection& queue, LockReports& reports) {
  if (held_ && session_ == queue.session_id() && !queue.peer_closed() && Clock::now() - renewed_ < kLeaseTime / 4) {
    return true;
  }
  std::string holder, failure;
  switch (take_lease(queue, holder, failure)) {
    case Lease::kHeld:
      now_holding(queue, reports);
      return true;
    case Lease::kOther:
      held_ = false;
      now_standby(holder, reports);
      return false;
    case Lease::kFailed:
      break;
  }
  lost("the lease could not be renewed");
  return failed_call(queue, reports, "take the lease", failure);
}

// Which lock the queue's server needs: a lease on a Galera node, else a named lock.
// False when the server could not be asked.
bool QueueLock::decide_kind(DB::Connection& queue, LockReports& reports) {
  const std::optional<bool> galera = queue.galera();
  if (!galera) return failed_call(queue, reports, "ask whether the server is a Galera node", queue.last_error());
  kind_ = Kind::kNamedLock;
  // A kept answer makes no call, so the last error below must be the lease table's own.
  if (!*galera) return true;
  if (lease_table_ready(queue)) {
    kind_ = Kind::kLease;
    me_ = process_name();
  } else if (queue.connection_lost()) {
    return failed_call(queue, reports, "prepare the lease table", queue.last_error());
  }
  return true;
}

bool QueueLock::hold(DB::Connection& queue, const std::string& queue_name, LockReports& reports) {
  queue_ = queue_name;
  if (kind_ == Kind::kUnknown && !decide_kind(queue, reports)) return false;
  return kind_ == Kind::kLease ? hold_lease(queue, reports) : hold_named_lock(queue, reports);
}

bool QueueLock::still_held(DB::Connection& queue) {
  if (!held_) return false;
  if (session_ != queue.session_id()) return lost("the queue connection was reconnected");
  if (queue.peer_closed()) return lost("the queue's server closed the connection");
  if (kind_ != Kind::kLease || Clock::now() - renewed_ < kLeaseTime / 4) return true;
  std::string holder, failure;
  if (take_lease(queue, holder, failure) == Lease::kHeld) return true;
  return lost("the lease could not be renewed");
}

void QueueLock::release(DB::Connection& queue) {
  if (kind_ != Kind::kLease || !held_) return;
  queue.run("UPDATE " + DB::quote_identifier(queue_lock::lease_table().name) + " SET expires_at = 0 WHERE queue = " +
            queue.quote(queue_) + " AND holder = " + queue.quote(me_));
  held_ = false;
}

}  // namespace frame
