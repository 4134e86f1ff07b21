#ifndef QZ_TAMSRY_SCHEMA_H_
#define QZ_TAMSRY_SCHEMA_H_

// tamsry's start-up check: proves the queue table and the request-history tables,
// then installs the stored procedures.

#include <optional>
#include <string>
#include <vector>

#include "frame/daemon.h"

namespace Tamsry {

// Connects both databases (waiting until both answer), then on the slave counts,
// reads, inserts a test row ({"id":"<pid>"}, created now), reads its id back and
// deletes it; a failure there ends start-up. On the master reads one row of each
// request-history table and of `mutex`; a failure there is reported as CRITICAL
// "Schema" but start-up goes on. Last, installs the procedures (Procedures::init).
// Returns true, or throws frame::StartupError with the message that ends start-up
// (the installer's own message, or "Failed to initialize MySQL stored procedures").
bool validate_schema_or_die(frame::Daemon& daemon);

// What the checks above and the procedures need, for the preflight: INSERT on the
// queue (the test row), SELECT on the master's tables (optional: start-up goes on
// without it), EXECUTE on this release's procedures (or, where they are missing,
// the privilege to create them), CREATE ROUTINE and ALTER ROUTINE on one that
// differs from this release's (start-up replaces it), and each privilege the
// procedures' bodies use on the request-history tables (SELECT, INSERT and UPDATE
// on each), for the account they will run as: the master's user, who creates or
// replaces them, or the definer of one start-up leaves alone (whose grants are
// read, as no statement runs with its rights; and it also needs EXECUTE on
// get_id_from_strtable, which do_liscreq calls). Reads how the procedures stand on
// `master`, in the configured master_dbname; changes nothing.
std::vector<frame::Need> preflight_needs(const frame::Config& config, DB::Connection& master);

// Completes a schema failure message and reports it: an absent or empty message is
// "Unknown Schema Error"; a non-empty `database_error` is appended after ": ".
// Sets "Schema" to CRITICAL with it and writes the status file. Returns the
// message; stopping is the caller's call.
std::string bad_schema_die(frame::Daemon& daemon, std::optional<std::string> message,
                           const std::string& database_error);

}  // namespace Tamsry

#endif  // QZ_TAMSRY_SCHEMA_H_
