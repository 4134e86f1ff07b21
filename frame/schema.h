#ifndef QZ_FRAME_SCHEMA_H_
#define QZ_FRAME_SCHEMA_H_

#include <optional>
#include <string>

#include "frame/daemon.h"

namespace frame {

// Reports a failed start-up schema check: "Schema" := CRITICAL with `message`
// ("Unknown Schema Error" when it is absent or empty), written at once. Returns the
// message, with which the caller ends start-up.
std::string bad_schema_die(Daemon& daemon, std::optional<std::string> message);

}  // namespace frame

#endif  // QZ_FRAME_SCHEMA_H_
