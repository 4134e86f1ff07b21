#include "orvendel/schema.h"

#include "frame/connections.h"
#include "frame/schema.h"

namespace Orvendel {

void validate_schema_or_die(frame::Daemon& daemon) {
  const std::optional<frame::Connections> connections = frame::dbconnect(daemon);
  if (!connections) {
    throw frame::StartupError("The databases are not available at start-up; giving up");
  }
  DB::Connection& slave = *connections->slave;
  const std::string where = frame::config_value(daemon.config, "slave_dbuser") + "@" +
                            frame::config_value(daemon.config, "slave_dbserver") + "/" +
                            frame::config_value(daemon.config, "slave_dbname");
  const struct {
    const char* statement;
    const char* failure;
  } checks[] = {
      {"select count(*) from openidqueue", "Could not select from table openidqueue on "},
      {"select LISCID, CLIENT_SECRET, SSLHOSTNAME from openidqueue LIMIT 1",
       "Could not select fields LISCID, CLIENT_SECRET, SSLHOSTNAME from openidqueue on "},
  };
  for (const auto& check : checks) {
    if (!slave.select(check.statement)) {
      throw frame::StartupError(
          frame::bad_schema_die(daemon, check.failure + where + ": " + slave.last_error()));
    }
  }
}

}  // namespace Orvendel
