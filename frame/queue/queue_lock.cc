#include "frame/queue/queue_lock.h"

#include <unistd.h>

#include <climits>
#include <optional>
#include <random>

#include "frame/connections.h"
#include "frame/daemon.h"
#include "frame/log.h"
#include "lib/digest.h"
#include "lib/text.h"

namespace frame::queue_lock {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kLockNameLimit = 64;  // the server's longest lock name
constexpr const char* kCheck = "Queue lock";
// Seconds a try for the named lock waits: a holder that was just killed has ended
// its session by then, so its restarted self does not wait a whole cycle as a standby.
constexpr const char* kNamedLockWaitSeconds = "1";

std::string queue_of(const Daemon& daemon) { return queue_name(daemon); }

const std::string& queue_connection_name(const Daemon& daemon) {
  return daemon.profile.queue_connection().name;
}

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

// A failed call on the queue connection, reported as a failed queue query (a lost
// connection as such). `failure` is the call's error text.
bool report_failed_call(Daemon& daemon, DB::Connection& queue, const std::string& what,
                        const std::string& failure) {
  report_failure(daemon, queue, queue_connection_name(daemon),
                 "Failed to " + what + " for the queue " + queue_of(daemon) + " :: " + failure);
  return false;
}

bool report_failed_call(Daemon& daemon, DB::Connection& queue, const std::string& what) {
  return report_failed_call(daemon, queue, what, queue.last_error());
}

// A copy that holds the lock drains; one that found it held waits as a standby. Each
// change is said once.
void now_holding(Daemon& daemon, DB::Connection& queue) {
  State& state = daemon.queue_lock;
  const bool took_over = state.standby;
  state.held = true;
  state.standby = false;
  state.session = queue.session_id();
  state.holder.clear();
  if (took_over) {
    tlog_at(Priority::kWarning, "Took over the queue " + queue_of(daemon) +
                                    " from the copy that held it: draining it now");
  }
  daemon.metrics.standby(false);
  if (daemon.health) daemon.health->OK(kCheck, "Draining the queue " + queue_of(daemon) + ".");
}

void now_standby(Daemon& daemon, const std::string& holder) {
  State& state = daemon.queue_lock;
  const bool first = !state.standby;
  state.held = false;
  state.standby = true;
  state.holder = holder;
  const std::string text = "Standby: the queue " + queue_of(daemon) + " is drained by another copy (" +
                           holder + "); this one takes over when that one stops.";
  if (first) tlog_at(Priority::kWarning, text + " [waiting]");
  daemon.metrics.standby(true);
  if (daemon.health) {
    daemon.health->OK(kCheck, text);
    if (first) daemon.health->update_nagios();
  }
}

// The lock was held and may be gone: the batch in hand is abandoned.
bool lost(Daemon& daemon, const std::string& why) {
  State& state = daemon.queue_lock;
  if (state.held) {
    tlog_at(Priority::kWarning, "The lock of the queue " + queue_of(daemon) + " may be gone (" + why +
                                    "): the batch in hand is left, and the lock taken again before "
                                    "any row is touched");
  }
  state.held = false;
  return false;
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

bool hold_named_lock(Daemon& daemon, DB::Connection& queue) {
  State& state = daemon.queue_lock;
  if (state.held && state.session == queue.session_id() && !queue.peer_closed()) return true;
  const std::string name = queue.quote(lock_name(queue_of(daemon)));
  // A holder that let go between the two questions is asked about once more.
  std::optional<std::string> holder;
  for (int attempt = 0; attempt < 2 && !holder; ++attempt) {
    const DB::Value taken = queue.select_value("SELECT GET_LOCK(" + name + ", " + kNamedLockWaitSeconds + ")");
    if (!taken) {
      lost(daemon, "the server did not answer");
      return report_failed_call(daemon, queue, "take the lock");
    }
    if (*taken == "1") {
      now_holding(daemon, queue);
      return true;
    }
    holder = named_lock_holder(queue, name);
  }
  state.held = false;
  now_standby(daemon, holder.value_or("a copy that is letting it go"));
  return false;
}

// ---- The lease ------------------------------------------------------------------

std::string seconds_from_now(std::chrono::seconds seconds) {
  return "UNIX_TIMESTAMP(NOW(6)) + " + std::to_string(seconds.count());
}

enum class Lease { kHeld, kOther, kFailed };

// Takes or renews the lease in one certified transaction. `holder` gets the other
// copy's host and connection when it holds a live lease; `failure` the error text
// when the server failed.
Lease take_lease(Daemon& daemon, DB::Connection& queue, std::string& holder, std::string& failure) {
  State& state = daemon.queue_lock;
  const std::string queue_key = queue.quote(queue_of(daemon));
  const std::string me = queue.quote(state.me);
  const std::string table = DB::quote_identifier(kLeaseTable);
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
    if (row.at(0).value_or("") != state.me && row.at(3).value_or("0") == "1") {
      holder = host_and_connection(row.at(1), row.at(2));
      queue.run("ROLLBACK");
      return Lease::kOther;
    }
    written = queue.run("UPDATE " + table + " SET " + mine + " WHERE queue = " + queue_key);
  }
  if (written && queue.run("COMMIT")) {
    state.renewed = started;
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

// Creates the lease table when it is missing. False when it cannot be had: the
// named lock stands in, with a warning.
bool lease_table_ready(DB::Connection& queue) {
  if (queue.select(std::string("SELECT queue FROM ") + DB::quote_identifier(kLeaseTable) + " LIMIT 0")) {
    return true;
  }
  if (queue.last_errno() == DB::kNoSuchTable && queue.run(lease_definition())) return true;
  if (queue.connection_lost()) return false;
  tlog_at(Priority::kWarning,
          "The queue's server is a Galera node, and the lease table " + std::string(kLeaseTable) +
              " cannot be used (" + queue.last_error() + "): a named lock keeps out other copies "
              "through this node only; create the table as the operator's guide shows");
  return false;
}

bool hold_lease(Daemon& daemon, DB::Connection& queue) {
  State& state = daemon.queue_lock;
  if (state.held && state.session == queue.session_id() && !queue.peer_closed() &&
      Clock::now() - state.renewed < kLeaseTime / 4) {
    return true;
  }
  std::string holder, failure;
  switch (take_lease(daemon, queue, holder, failure)) {
    case Lease::kHeld:
      now_holding(daemon, queue);
      return true;
    case Lease::kOther:
      state.held = false;
      now_standby(daemon, holder);
      return false;
    case Lease::kFailed:
      break;
  }
  lost(daemon, "the lease could not be renewed");
  return report_failed_call(daemon, queue, "take the lease", failure);
}

// Which lock the queue's server needs: a lease on a Galera node, else a named lock.
// False when the server could not be asked.
bool decide_kind(Daemon& daemon, DB::Connection& queue) {
  State& state = daemon.queue_lock;
  const auto wsrep = queue.select("SHOW VARIABLES LIKE 'wsrep_on'");
  if (!wsrep) return report_failed_call(daemon, queue, "ask whether the server is a Galera node");
  const bool galera = !wsrep->empty() && wsrep->front().size() > 1 && wsrep->front()[1] == "ON";
  state.kind = Kind::kNamedLock;
  if (galera && lease_table_ready(queue)) {
    state.kind = Kind::kLease;
    state.me = process_name();
  } else if (queue.connection_lost()) {
    return report_failed_call(daemon, queue, "prepare the lease table");
  }
  return true;
}

}  // namespace

std::string lease_definition() {
  return std::string("CREATE TABLE IF NOT EXISTS ") + kLeaseTable +
         " (\n"
         "  queue varchar(191) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,\n"
         "  holder varchar(191) NOT NULL,\n"
         "  holder_host varchar(255) NOT NULL,\n"
         "  holder_connection bigint unsigned NOT NULL,\n"
         "  expires_at decimal(20,6) NOT NULL,\n"
         "  PRIMARY KEY (queue)\n"
         ") ENGINE=InnoDB";
}

std::string lock_name(const std::string& queue) {
  const std::string name = "velmoor:" + queue;
  if (name.size() <= kLockNameLimit) return name;
  const std::string digest = Digest::sha256_hex(name).substr(0, 16);
  return name.substr(0, kLockNameLimit - digest.size() - 1) + "~" + digest;
}

bool hold(Daemon& daemon, DB::Connection& queue) {
  State& state = daemon.queue_lock;
  if (state.kind == Kind::kUnknown && !decide_kind(daemon, queue)) return false;
  return state.kind == Kind::kLease ? hold_lease(daemon, queue) : hold_named_lock(daemon, queue);
}

bool still_held(Daemon& daemon, DB::Connection& queue) {
  State& state = daemon.queue_lock;
  if (!state.held) return false;
  if (state.session != queue.session_id()) return lost(daemon, "the queue connection was reconnected");
  if (queue.peer_closed()) return lost(daemon, "the queue's server closed the connection");
  if (state.kind != Kind::kLease || Clock::now() - state.renewed < kLeaseTime / 4) return true;
  std::string holder, failure;
  if (take_lease(daemon, queue, holder, failure) == Lease::kHeld) return true;
  return lost(daemon, "the lease could not be renewed");
}

bool standby(const Daemon& daemon) { return daemon.queue_lock.standby; }

void release(Daemon& daemon, DB::Connection& queue) {
  State& state = daemon.queue_lock;
  if (state.kind != Kind::kLease || !state.held) return;
  queue.run("UPDATE " + DB::quote_identifier(kLeaseTable) + " SET expires_at = 0 WHERE queue = " +
            queue.quote(queue_of(daemon)) + " AND holder = " + queue.quote(state.me));
  state.held = false;
}

}  // namespace frame::queue_lock
