/*
 * Turns the daemon's list of known failures and the caller's flood flag into two independent
 * health entries, then writes both out together.
 */
#include "tamsry/status.h"

#include "frame/log.h"

namespace Tamsry {
namespace {

constexpr std::size_t kCriticalFailures = 10;

}  // namespace

void check_KnownFailures(frame::Daemon& daemon, const KnownFailuresOptions& options) {
  HealthStatus& health = *daemon.health;
  const std::size_t failed = daemon.known_failures.size();
  const std::string message = std::to_string(failed) + " Requests failed";
  if (failed == 0) {
    health.OK("FingerPrint API", "Last API Requests succeed");
  } else if (failed < kCriticalFailures) {
    health.WARNING("FingerPrint API", message);
    frame::debug(daemon, "Warning:", failed, "API Requests failed");
  } else {
    health.CRITICAL("FingerPrint API", message);
    frame::debug(daemon, "Critical:", failed, "API Requests failed");
  }

  // Both branches set the entry, so a flood warning is replaced by OK on the first call without
  // the flag.
  if (options.is_flooding) {
    health.WARNING("Flood detection", "Too many pending queries pending: " + options.txt);
    frame::debug(daemon, "Warning: flood detected");
  } else {
    health.OK("Flood detection", "Tamsry is not flood.");
  }
  health.update_nagios();
}

}  // namespace Tamsry
