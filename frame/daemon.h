#ifndef QZ_FRAME_DAEMON_H_
#define QZ_FRAME_DAEMON_H_

// The process-wide values of one running daemon: its profile, configuration, main
// health status and connection slots. Created once by the program's entry and
// handed by reference to every operation that needs them; lives as long as the
// process.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "frame/config.h"
#include "frame/log.h"
#include "frame/metrics.h"
#include "frame/profile.h"
#include "frame/queue/applied_rows.h"
#include "frame/queue/fetch_budget.h"
#include "frame/queue/queue_lock.h"
#include "frame/queue/refused_rows.h"
#include "frame/receiver/packet_limit.h"
#include "frame/recovery/group_mode.h"
#include "lib/db.h"
#include "lib/health_status.h"

namespace frame {

class MetricsFile;

// When the receiver's protection against a failover was last read, and on which
// session (frame/receiver/commit_protection.h).
struct ProtectionRead {
  std::chrono::steady_clock::time_point at;
  std::uint64_t session = 0;
};

struct Daemon {
  explicit Daemon(const Profile& daemon_profile) : profile(daemon_profile) {}
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  const Profile& profile;
  Config config;
  bool debug_mode = false;  // decided once the configuration is loaded

  // The main health status; null until start-up has created it.
  std::unique_ptr<HealthStatus> health;

  // Connection slots by connection name. Only dbconnect fills them; a slot is
  // emptied by db_disconnect or by an error that names it. Shared, so that a batch
  // keeps the connection it holds when its slot is emptied under it.
  std::map<std::string, std::shared_ptr<DB::Connection>> slots;

  // How long each slot's call in flight has waited, and how often its connection
  // was lost, by connection name (see frame/watch/wait_watcher.h). Made once at start-up,
  // before any other thread looks, and never changed after: any thread may read it.
  std::map<std::string, std::shared_ptr<DB::WaitState>> waits;

  // Whether this process holds its queue's lock, or waits as a standby.
  QueueLock queue_lock;

  // The receiving database's limit on one statement, and the rows over it.
  PacketLimit packet_limit;

  // Queue ids whose transfer failed since start; only grows until a restart, or a
  // retry asked for (SIGUSR1), clears it.
  std::vector<unsigned long long> known_failures;

  // The rows refused since start (or the last retry asked for), with their errors,
  // and the file that lists them (frame/queue/refused_rows.h).
  RefusedRows refused;

  // Queue rows carried over whose delete has not succeeded yet.
  AppliedRows applied;
  // The LIMIT the next fetch may use within the batch's byte budget.
  FetchWindow fetch_window;
  // Present while the daemon runs group mode, absent in the one-row mode
  // (frame/recovery/group_mode.h).
  std::unique_ptr<GroupMode> group_mode;

  ProtectionRead protection_read;

  // What the daemon has done since it started, and the file it is written to when
  // metrics_file is set (else null).
  Metrics metrics;
  std::shared_ptr<MetricsFile> metrics_file;

  // A second status file, for daemons that report scheduled jobs apart; else null.
  std::unique_ptr<HealthStatus> cron_health;

  // The internal-error report; empty until start-up installs it. Called with the
  // error text of errors that the frame handles itself (the connect time-out).
  std::function<void(const std::string&)> internal_error_report;

  // Seams for tests: how a pause is taken, and how long one connection attempt may
  // take before it counts as timed out.
  std::function<void(unsigned long long seconds)> sleep;
  std::chrono::milliseconds connect_guard = std::chrono::seconds(60);

  // Sleeps through `sleep` when set, otherwise for real.
  void pause(unsigned long long seconds) const;
};

// Decisions the configuration makes once read, the same for every batch:
//
// The queue as the ledger, the queue's lock and the metrics name it:
// "<slave_dbname>.<queue table>", so that several programs, one per queue, can
// share one master.
std::string queue_name(const Daemon& daemon);
std::string queue_name(const Profile& profile, const Config& config);

// The queue table's name as statements write it.
std::string queue_table_sql(const Profile& profile);

// Writes like tlog, at priority debug, when debug mode is on (with the profile's
// debug prefix as the first part, if it has one); otherwise nothing.
void debug_parts(const Daemon& daemon, const Parts& parts);
template <typename... Args>
void debug(const Daemon& daemon, const Args&... args) {
  debug_parts(daemon, parts(args...));
}

// Reports a failure: the line "ERROR: <parts>" on standard error (at priority
// error), and, where the main health status exists, "UNKNOWN" := CRITICAL <profile prefix> + that line,
// written at once. Profiles decide the order of the two and whether a missing
// health status is itself an error (std::runtime_error "HealthStatus not
// initialized"). It only reports: a caller that drops a connection says so
// (drop_slot in frame/connections.h).
void error_parts(Daemon& daemon, const Parts& parts);
template <typename... Args>
void error(Daemon& daemon, const Args&... args) {
  error_parts(daemon, parts(args...));
}

// Drops the absent parts, reports the rest through error, then throws them joined
// by blanks as a std::runtime_error.
[[noreturn]] void error_and_die(Daemon& daemon, const std::vector<std::optional<std::string>>& parts);

}  // namespace frame

#endif  // QZ_FRAME_DAEMON_H_
