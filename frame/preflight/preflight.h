#ifndef QZ_FRAME_PREFLIGHT_PREFLIGHT_H_
#define QZ_FRAME_PREFLIGHT_PREFLIGHT_H_

// The preflight (`<daemon> --preflight`): before a start or a restart (a new master
// after a failover, say), whether the daemon would run with its configuration
// against the servers it names, asked of those servers and nothing else.
//
// It opens both connections with the daemon's own settings (a connect time of
// kConnectTime at most) and checks every privilege the daemon will need there:
// the queue's SELECT and DELETE; the queue's lock (the named lock is only looked
// at; on a Galera queue the lease table's privileges); in group mode the ledger's;
// and the daemon's own needs from its profile (its tables, statements and
// procedures). A privilege is proven by the server's answer to a statement that
// needs it and is never run (prepared only, or a CALL with one argument too many),
// never by changing data; a table or procedure that start-up would create when
// missing is checked as the privilege to create it, in the server's privilege
// tables; what no statement proves unrun (ALTER ROUTINE on a procedure start-up
// replaces) and another account's privilege (a procedure's definer, whose rights
// its body runs with) are read in that account's grants. It then reads what the
// receiving database is: read-only, its commit protection, max_allowed_packet and
// its Galera state.
//
// It writes nothing anywhere: no status, metrics or refused-rows file, no log line,
// no row; passwords are never printed.

#include <chrono>
#include <ostream>

#include "frame/config.h"
#include "frame/profile.h"

namespace frame {

// Runs the checks for `profile` with the checked configuration `config` and writes
// one line per check to `out`, each opening with its verdict ("ok", "info",
// "warn", "FAIL") and the connection's name; a FAIL line gives the server's error
// and the GRANT that would mend it. The last line says whether the daemon would
// run. Returns 0 when it would (no FAIL), 1 otherwise. A connection that cannot be
// opened is one FAIL line; its other checks are left out.
int preflight(const Profile& profile, const Config& config, std::ostream& out);

}  // namespace frame

#endif  // QZ_FRAME_PREFLIGHT_PREFLIGHT_H_
