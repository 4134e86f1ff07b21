#ifndef QZ_FRAME_SCHEMA_H_
#define QZ_FRAME_SCHEMA_H_

#include <optional>
#include <string>

#include "frame/connections.h"
#include "frame/daemon.h"

namespace frame {

// Reports a failed start-up schema check: "Schema" := CRITICAL with `message`
// ("Unknown Schema Error" when it is absent or empty), written at once. Returns the
// message, with which the caller ends start-up.
std::string bad_schema_die(Daemon& daemon, std::optional<std::string> message);

// bad_schema_die, then the StartupError that ends start-up with its message.
[[noreturn]] void fail_schema_check(Daemon& daemon, std::optional<std::string> message);

// The connections the start-up schema check works on, opened when they are not
// (dbconnect). Ends start-up with "The databases are not available at start-up;
// giving up" when they cannot be.
Connections schema_check_connections(Daemon& daemon);

}  // namespace frame

#endif  // QZ_FRAME_SCHEMA_H_
