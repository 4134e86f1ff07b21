#include "orvendel/schema.h"

#include "frame/connections.h"
#include "frame/schema.h"

namespace Orvendel {

void validate_schema_or_die(frame::Daemon& daemon) {
  DB::Connection& slave = *frame::schema_check_connections(daemon).queue;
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
      frame::fail_schema_check(daemon, check.failure + where + ": " + slave.last_error());
    }
  }
}

}  // namespace Orvendel
