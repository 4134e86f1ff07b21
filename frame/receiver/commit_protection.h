#ifndef QZ_FRAME_RECEIVER_COMMIT_PROTECTION_H_
#define QZ_FRAME_RECEIVER_COMMIT_PROTECTION_H_

// Whether the receiving database acknowledges a commit only once another server
// holds it, so that a failover to that server keeps every commit the daemon saw
// succeed. Group mode's ledger commits with the rows, so there it then holds
// exactly once across a failover; without that protection a promoted replica may
// lack the last commits, their ledger entries with them.
//
// Protected: semi-synchronous replication with the AFTER_SYNC wait point, active
// (not fallen back to asynchronous) and with at least one replica connected; or a
// Galera node that is synced in the primary component.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "lib/db.h"

namespace frame {

struct Daemon;

struct CommitProtection {
  // "galera", "semi_sync", "none" (asynchronous or no replication), or "unknown"
  // (the server's variables could not be read).
  std::string kind;
  bool protects = false;
  std::string why;  // for the log: what the server's settings and status say

  bool operator==(const CommitProtection&) const = default;
};

// What a server's global variables and status (name, value; names in any case)
// say of its commits; wsrep_on ON among them says that it is a Galera node.
// MariaDB's rpl_semi_sync_master_* and MySQL's rpl_semi_sync_source_* names are
// both read.
CommitProtection commit_protection_from(const std::vector<std::pair<std::string, std::string>>& settings);

// Reads the protection of `receiver`: whether it is a Galera node as the
// connection says it (DB::Connection::galera, a round trip only for a new
// session), then SHOW GLOBAL VARIABLES and SHOW GLOBAL STATUS in one round trip;
// kind "unknown" when any of them fails.
CommitProtection read_commit_protection(DB::Connection& receiver);

// How often the protection is read while batches follow one another (a flood):
// at most once in this time on the same session, so that a far master is not asked
// before every batch; a new session is always asked.
inline constexpr std::chrono::seconds kProtectionReadEvery{1};

// Called after each successful dbconnect with the daemon's receiving connection,
// in daemons that can run group mode (quenlow, tamsry; nothing in the others):
// reads the connection's protection (kProtectionReadEvery), puts it in the
// metrics, and logs it the first time
// ("Commits on <name> are protected against a failover: ..." or, at warning
// priority, "Commits on <name> are not protected against a failover: ..."), then
// whenever it is lost (warning: "Commits on <name> are no longer protected against
// a failover: ...") or regained ("Commits on <name> are protected against a
// failover again: ...").
void observe_commit_protection(Daemon& daemon, DB::Connection& receiver);

// Whether group mode must send the receiving database one statement a round trip:
// true unless it is known not to be a Galera node. When a replicated write aborts
// a Galera node's transaction between two statements of one text, the node rolls
// the transaction back without an error and runs the text's later statements
// outside it, each committed alone (a COMMIT among them answers OK for a
// transaction that is gone). Sent one at a time, every statement answers for the
// transaction: the abort comes back as a deadlock on the next one. A compound
// statement (BEGIN NOT ATOMIC ... END) is one statement too, which the node aborts
// whole: group mode sends such a receiver a group's rows in compound statements
// (frame/carry/group_transaction.cc), and anything else one statement a round trip.
bool one_statement_a_round_trip(const Daemon& daemon);

}  // namespace frame

#endif  // QZ_FRAME_RECEIVER_COMMIT_PROTECTION_H_
