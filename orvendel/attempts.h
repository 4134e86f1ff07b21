#ifndef QZ_ORVENDEL_ATTEMPTS_H_
#define QZ_ORVENDEL_ATTEMPTS_H_

// The attempt loop around the provisioning of one queue row: each attempt is one
// transaction on the connection "oidc"; failures are sorted into deadlocks,
// duplicate applications and lock wait time-outs, retried, and finally given up
// with a log line from which an operator can queue the request again.

#include <string>

#include "frame/daemon.h"
#include "lib/db.h"
#include "orvendel/provisioning.h"

namespace Orvendel {

// Attempts per row, numbered from 1.
inline constexpr int MAX_ATTEMPT = 3;

enum class FailureClass {
  kUnclassified,
  kDeadlock,   // the word "deadlock" in any letter case
  kDuplicate,  // "Failed to insert a new app: Duplicate entry"
  kTimeout,    // "Lock wait timeout exceeded"
};

// The class of a failure message; the first of deadlock, duplicate and time-out
// that matches wins.
FailureClass classify(const std::string& message);

// Provisions `row` in up to MAX_ATTEMPT transactions on `oidc` with the batch's
// `statements`. Ends at the first attempt that commits, finds the request too old
// (its transaction is rolled back at once), fails to commit or to roll back, or
// whose failure turns out to be a newer application written meanwhile; and after
// the last attempt, which reports the failure and logs the row clear line.
// Pauses go through daemon.pause(): 1 second after a deadlock, 2 after a
// transaction that would not start. Reports go through error with "oidc". The row
// counts as done afterwards, however it ended, and the result is true; except when
// the connection to the identity server is lost on the way (DB::is_connection_error):
// then the attempt ends at once, nothing is reported, the result is false and the
// row must stay queued (a COMMIT without an answer may have applied it).
bool provision_row(frame::Daemon& daemon, DB::Connection& oidc, Statements& statements,
                   const QueueRow& row);

// The log line that records a row given up, with the secret left out for the
// operator to fill in: "ERROR from openidqueue: row clear -- INSERT INTO
// openidqueue (LISCID, CLIENT_SECRET, SSLHOSTNAME) VALUES (<LISCID>,
// '<CLIENT_SECRET>', <host name quoted by `db`>)".
std::string row_clear_line(DB::Connection& db, const QueueRow& row);

}  // namespace Orvendel

#endif  // QZ_ORVENDEL_ATTEMPTS_H_
