#ifndef QZ_ORVENDEL_SCHEMA_H_
#define QZ_ORVENDEL_SCHEMA_H_

#include <vector>

#include "frame/daemon.h"

namespace Orvendel {

// Proves at start-up that the slave's queue table `openidqueue` can be counted and
// holds the columns the drain reads. The identity server's tables are not examined.
// Returns normally; on a failure reports CRITICAL "Schema" and throws
// frame::StartupError with the message. Also throws StartupError when the databases
// cannot be reached (after the connection failure has been reported and slept on).
void validate_schema_or_die(frame::Daemon& daemon);

// What the drain needs, for the preflight: each of the statements it prepares on
// the identity server's database (provisioning.h), named by its first word (the
// privilege) and the table it works on.
std::vector<frame::Need> preflight_needs(const frame::Config& config, DB::Connection& oidc);

}  // namespace Orvendel

#endif  // QZ_ORVENDEL_SCHEMA_H_
