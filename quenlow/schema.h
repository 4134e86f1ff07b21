#ifndef QZ_QUENLOW_SCHEMA_H_
#define QZ_QUENLOW_SCHEMA_H_

#include <vector>

#include "frame/daemon.h"

namespace Quenlow {

// Proves at start-up that the slave's queue table can be read, written and deleted
// from, and that the master holds the two tables the queued statements are written
// for. Returns true; on a failure reports CRITICAL "Schema" and throws
// frame::StartupError with the message. Writes one row "select 1;" into the live
// queue and deletes it again.
bool validate_schema_or_die(frame::Daemon& daemon);

// What the checks above need, for the preflight: INSERT on the queue (the test row)
// and SELECT on the master's two tables, with the same statements.
std::vector<frame::Need> preflight_needs(const frame::Config& config, DB::Connection& master);

}  // namespace Quenlow

#endif  // QZ_QUENLOW_SCHEMA_H_
