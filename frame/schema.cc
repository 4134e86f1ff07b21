/*
 * Ends start-up by exception when the schema is wrong or the databases cannot be opened; here only
 * the schema failure is also written to the health status.
 */
#include "frame/schema.h"

#include <utility>

namespace frame {

std::string bad_schema_die(Daemon& daemon, std::optional<std::string> message) {
  std::string text = message.value_or("");
  if (text.empty()) text = "Unknown Schema Error";
  // Without a health status the returned text is the whole report.
  if (daemon.health) daemon.health->CRITICAL("Schema", text).update_nagios();
  return text;
}

void fail_schema_check(Daemon& daemon, std::optional<std::string> message) {
  throw StartupError(bad_schema_die(daemon, std::move(message)));
}

Connections schema_check_connections(Daemon& daemon) {
  const std::optional<Connections> connections = dbconnect(daemon);
  if (!connections) throw StartupError("The databases are not available at start-up; giving up");
  return *connections;
}

}  // namespace frame
