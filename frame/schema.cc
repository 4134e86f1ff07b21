#include "frame/schema.h"

namespace frame {

std::string bad_schema_die(Daemon& daemon, std::optional<std::string> message) {
  std::string text = message.value_or("");
  if (text.empty()) text = "Unknown Schema Error";
  if (daemon.health) daemon.health->CRITICAL("Schema", text).update_nagios();
  return text;
}

}  // namespace frame
