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
#include "frame/fetch_budget.h"
#include "frame/metrics.h"
#include "frame/profile.h"
#include "frame/queue/applied_rows.h"
#include "frame/queue/queue_lock.h"
#include "frame/queue/refused_rows.h"
#include "frame/receiver/packet_limit.h"
#include "lib/db.h"
#include "lib/health_status.h"

namespace frame {

class MetricsFile;

// What group mode keeps from one batch to the next.
struct GroupModeState {
  // The queue side's mark as this process last read or wrote it, and the queue
  // table's identity the last batch was judged at (frame/carry/marks.h): a delete
  // of carried rows goes through only while the table still has it.
  unsigned long long queue_mark = 0;
  std::string queue_identity;
  // The master's side as the last batch read it: the highest id of the queue in
  // the ledger, and up to where its window was trimmed.
  unsigned long long ledger_to = 0;
  unsigned long long kept_after = 0;
  // The key of the hold last reported ("" for none), so that it is logged once.
  std::string hold_reported;
  // The master's own time per row in the groups so far (seconds; 0 before the
  // first group), which sizes groups to the group time limit.
  double row_seconds = 0;
  // The number the last group sent was given, so that the next can check it
  // committed.
  unsigned long long last_number = 0;
};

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
  GroupModeState groups;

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

// The most rows in one transaction on the receiving database: coldslavegroupcommit
// where the profile has group mode and the value is 2 or more; 0 (one row at a
// time) otherwise.
unsigned long long group_size(const Daemon& daemon);
unsigned long long group_size(const Profile& profile, const Config& config);

}  // namespace frame

#endif  // QZ_FRAME_DAEMON_H_
