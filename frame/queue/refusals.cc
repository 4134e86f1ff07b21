/*
 * Records refused queue rows, releases them again and starts a retry of the whole list. The list
 * in daemon.refused rewrites its own file on a change, while known_failures and the metrics are
 * updated here beside it. A retry begins as a signal and takes effect when the daemon's cycle
 * calls retry_refused_if_asked().
 */
#include "frame/queue/refusals.h"

#include <cerrno>  // program_invocation_short_name

#include <algorithm>
#include <ctime>

#include "frame/daemon.h"
#include "frame/log.h"

namespace frame {

void start_refused_rows(Daemon& daemon) {
  // The handler must be in place before the file shows this process id: --retry-refused signals
  // that id, and SIGUSR1 without a handler ends the process.
  install_retry_signal();
  daemon.refused.keep_in(refused_rows_path(program_invocation_short_name, daemon.config));
}

void record_refusal(Daemon& daemon, unsigned long long id, const std::string& error,
                    unsigned long long attempts) {
  daemon.metrics.refused();
  // A row refused before it reached the database (tamsry: JSON that is not an
  // object) comes without the database's error.
  daemon.refused.refused(id, error.empty() ? "refused before it reached the database" : error, attempts,
                         std::time(nullptr));
}

void forget_refusals(Daemon& daemon, const std::vector<unsigned long long>& ids) {
  auto& known = daemon.known_failures;
  for (const unsigned long long id : ids) known.erase(std::remove(known.begin(), known.end(), id), known.end());
  daemon.refused.forget(ids);
  if (daemon.metrics.changed) daemon.metrics.changed();
}

bool retry_refused_if_asked(Daemon& daemon) {
  if (!retry_requested()) return false;
  // Logged before the lists are cleared, while the count is still there.
  tlog("Retrying", daemon.refused.rows().size(), "refused queue rows, as asked.");
  daemon.known_failures.clear();
  daemon.refused.clear();
  if (daemon.profile.operations.refused_forgotten) daemon.profile.operations.refused_forgotten(daemon);
  if (daemon.metrics.changed) daemon.metrics.changed();
  return true;
}

}  // namespace frame
