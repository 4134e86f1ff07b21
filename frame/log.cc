/*
 * Turns parts into lines and sends them to standard error through write_log, which alone decides
 * on the journal prefix. Errors also go to the health status, in the order the profile sets.
 */
#include "frame/log.h"

#include <unistd.h>

#include <stdexcept>

#include "lib/fd.h"

namespace frame {
namespace {

// Null means there is no status to set and the caller skips it; a profile that needs one gets the
// exception instead.
HealthStatus* health_for_error(Daemon& daemon) {
  if (!daemon.health && daemon.profile.error_needs_health) {
    throw std::runtime_error("HealthStatus not initialized");
  }
  return daemon.health.get();
}

}  // namespace

std::string join(const Parts& parts) {
  std::string line;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) line += ' ';
    line += parts[i];
  }
  return line;
}

void write_log(Priority priority, std::string_view text) {
  if (Systemd::is_journal_stream(STDERR_FILENO)) {
    write_all(STDERR_FILENO, Systemd::with_priority_prefix(priority, text));
  } else {
    write_all(STDERR_FILENO, text);
  }
}

void tlog_parts(const Parts& parts, Priority priority) { write_log(priority, join(parts) + "\n"); }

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
  // If the report comes first and throws for want of a health status, the line is not logged; in
  // the other order it is already out.
  if (daemon.profile.error_reports_before_logging) report();
  write_log(Priority::kError, text);
  if (!daemon.profile.error_reports_before_logging) report();
}

void error_and_die(Daemon& daemon, const std::vector<std::optional<std::string>>& parts) {
  Parts present;
  for (const auto& p : parts) {
    // An absent part leaves no gap, but an empty string stays and adds a blank: "a", "", "b" joins
    // with two blanks.
    if (p) present.push_back(*p);
  }
  error_parts(daemon, present);
  throw std::runtime_error(join(present));
}

}  // namespace frame
