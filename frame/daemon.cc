#include "frame/daemon.h"

#include <stdexcept>

#include "frame/stop.h"
#include "lib/sd_notify.h"

namespace frame {
namespace {

HealthStatus* health_for_error(Daemon& daemon) {
  if (!daemon.health && daemon.profile.error_needs_health) {
    throw std::runtime_error("HealthStatus not initialized");
  }
  return daemon.health.get();
}

}  // namespace

void Daemon::pause(unsigned long long seconds) const {
  // A daemon that pauses on purpose is alive: the watchdog hears so before each pause.
  Systemd::notify("WATCHDOG=1");
  if (sleep) return sleep(seconds);
  stop::sleep(seconds);
}

std::string queue_name(const Daemon& daemon) { return queue_name(daemon.profile, daemon.config); }

std::string queue_name(const Profile& profile, const Config& config) {
  return config_value(config, "slave_dbname") + "." + profile.queue.table();
}

std::string queue_table_sql(const Profile& profile) {
  const std::string name = profile.queue.table();
  return profile.queue.quoted ? DB::quote_identifier(name) : name;
}

void debug_parts(const Daemon& daemon, const Parts& parts) {
  if (!daemon.debug_mode) return;
  if (daemon.profile.debug_prefix.empty()) return tlog_parts(parts, Priority::kDebug);
  Parts prefixed{daemon.profile.debug_prefix};
  prefixed.insert(prefixed.end(), parts.begin(), parts.end());
  tlog_parts(prefixed, Priority::kDebug);
}

void error_parts(Daemon& daemon, const Parts& parts) {
  const std::string text = "ERROR: " + join(parts) + "\n";
  auto report = [&] {
    if (HealthStatus* health = health_for_error(daemon)) {
      health->CRITICAL("UNKNOWN", daemon.profile.error_check_prefix + text).update_nagios();
    }
  };
  if (daemon.profile.error_reports_before_logging) report();
  write_log(Priority::kError, text);
  if (!daemon.profile.error_reports_before_logging) report();
}

void error_and_die(Daemon& daemon, const std::vector<std::optional<std::string>>& parts) {
  Parts present;
  for (const auto& p : parts) {
    if (p) present.push_back(*p);
  }
  error_parts(daemon, present);
  throw std::runtime_error(join(present));
}

}  // namespace frame
