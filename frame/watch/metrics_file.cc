/*
 * Keeps an optional Prometheus text file in step with the state of one daemon. start_metrics_file
 * creates the MetricsFile and hooks it to metric changes and status file writes; the writes all
 * end in MetricsFile::write, while refresh decides from the time passed and a pending flag whether
 * one is due. metrics_text only reads the Daemon and builds its families with small helpers that
 * extend a common set of labels. The wait watcher's thread comes in through
 * refresh_metrics_while_waiting and shares the same object, which is why that path runs under a
 * wait state's lock.
 */
#include "frame/watch/metrics_file.h"

#include <chrono>

#include "frame/log.h"
#include "frame/receiver/master_condition.h"
#include "frame/version.h"

namespace frame {

using Clock = std::chrono::steady_clock;
using Prometheus::Family;
using Prometheus::Labels;
using Prometheus::Type;

// Has no lock of its own: the callers must see to it that only one thread at a time uses it.
class MetricsFile {
 public:
  // Members are initialised in the order of their declaration, so path_ must stay declared before
  // writes_, whose text is built from it. That text uses path_ and not the parameter, which has
  // been moved from by then.
  explicit MetricsFile(std::string path) : path_(std::move(path)), writes_("metrics file " + path_) {}

  void write(Daemon& daemon) {
    std::string error;
    // The time and the flag are set before the attempt, so a failed write counts like a successful
    // one: the next try waits for a new change or for kAlways and is not made on every call.
    written_ = Clock::now();
    pending_ = false;
    Prometheus::write_atomically(path_, metrics_text(daemon), error);
    // Told the outcome of each write, good or bad, so that it can tell the first failure from a
    // repeated one and notice the recovery.
    writes_.after(error);
  }

  // With a change pending 0.4 seconds after the last write, a plain call does nothing, a call with
  // flush writes, and a plain call at 1 second or later writes too. With nothing pending, flush
  // makes no difference: the file is written only once 10 seconds have passed.
  void refresh(Daemon& daemon, bool flush) {
    const auto since = Clock::now() - written_;
    if (since >= kAlways || (pending_ && (flush || since >= kAfterChange))) write(daemon);
  }

  // Only marks the change; the caller follows it with refresh, which decides about the write.
  void changed() { pending_ = true; }

  // The shortest time between writes for changes alone; flush and a direct write go past it.
  static constexpr std::chrono::seconds kAfterChange{1};
  // Also the wait after which refresh_metrics_while_waiting begins to act on a call.
  static constexpr std::chrono::seconds kAlways{10};

 private:
  const std::string path_;
  // On the steady clock, so that setting the system time neither delays a write nor brings one
  // forward.
  Clock::time_point written_;
  bool pending_ = false;
  FileWrites writes_;
};

namespace {

// Any text other than the two named levels gives 0, the number for OK.
double level_number(const std::string& level) {
  if (level == "CRITICAL") return 2;
  if (level == "WARNING") return 1;
  return 0;
}

// Works on a copy, so that one base set serves every sample; the added label goes last.
Labels with(const Labels& base, const std::string& name, const std::string& value) {
  Labels labels = base;
  labels.emplace_back(name, value);
  return labels;
}

// For a metric with a single sample, which carries the given labels as they are.
Family one(const char* name, Type type, const char* help, const Labels& labels, double value) {
  return {name, help, type, {{"", labels, value}}};
}

// One sample per connection of the profile, in the order they are opened: `value`
// of its wait state, 0 without one.
Family per_connection(const Daemon& daemon, const char* name, Type type, const char* help,
                      const Labels& base, double (*value)(const DB::WaitState&)) {
  Family family{name, help, type, {}};
  for (const ConnectionProfile& connection : daemon.profile.connections) {
    // A connection without a wait state still gets its sample, so its series is there from the
    // first write instead of appearing later.
    const auto wait = daemon.waits.find(connection.name);
    family.samples.push_back({"", with(base, "connection", connection.name),
                              wait == daemon.waits.end() ? 0.0 : value(*wait->second)});
  }
  return family;
}

// One sample per condition of the receiving database: 1 for the one holding rows
// back now, 0 for the others.
Family receiver_conditions(const Daemon& daemon, const Labels& base) {
  Family family{"velmoor_receiver_condition",
                "1 while a condition of the receiving database (read-only, a full disk, ...) holds "
                "rows back; they are tried again once it ends.",
                Type::kGauge,
                {}};
  // Going through the full list keeps a series for every condition. When the current condition
  // matches none of the names, all of them are 0.
  for (const master_condition::Condition& condition : master_condition::all()) {
    family.samples.push_back({"", with(base, "condition", condition.name),
                              daemon.metrics.condition() == condition.name ? 1.0 : 0.0});
  }
  return family;
}

// 1 for the side that went back while the queue is held (frame/recovery/judgement.h),
// 0 for the other; group mode only.
Family queue_held(const Daemon& daemon, const Labels& base) {
  Family family{"velmoor_queue_held",
                "1 while the queue is held because one side went back in time (a restored master, a "
                "re-created queue whose rows cannot be told from rows applied before), by side; nothing "
                "is applied or deleted until an operator answers (--went-back).",
                Type::kGauge,
                {}};
  // Outside group mode the family is returned without samples, which keeps "not applicable" apart
  // from a 0 for "not held".
  if (!daemon.group_mode) return family;
  for (const char* side : {"master", "queue"}) {
    family.samples.push_back({"", with(base, "side", side), daemon.metrics.held() == side ? 1.0 : 0.0});
  }
  return family;
}

// Covers the checks of the main and the cron status, passing over whichever does not exist. A
// check at WARNING, for example, gives a sample of 1 labelled with the check's name.
Family health_levels(const Daemon& daemon, const Labels& base) {
  Family family{"velmoor_health_check_level",
                "Level of each health check of the status files: 0 OK, 1 WARNING, 2 CRITICAL.",
                Type::kGauge,
                {}};
  for (const HealthStatus* status : {daemon.health.get(), daemon.cron_health.get()}) {
    if (status == nullptr) continue;
    for (const auto& [check, entry] : status->checks()) {
      family.samples.push_back({"", with(base, "check", check), level_number(entry.first)});
    }
  }
  return family;
}

// The package version comes from the health status' custom value "version"; without a health
// status or without that value the label reads "0". The facts are in the labels, so the sample's
// value carries nothing and stays 1.
Family build_info(const Daemon& daemon, const Labels& base) {
  std::string package = "0";
  if (daemon.health) {
    const auto found = daemon.health->custom_values().find("version");
    if (found != daemon.health->custom_values().end()) package = found->second;
  }
  Labels labels = with(base, "version", kVersion);
  labels.emplace_back("package_version", package);
  return one("velmoor_build_info", Type::kGauge,
             "The program's version and its package's, as labels; always 1.", labels, 1);
}

// 1 while commits on the receiving connection are protected against a failover,
// 0 otherwise; the label says by what, or why not. No sample before the first read.
Family commit_protection(const Daemon& daemon, const Labels& base) {
  Family family{"velmoor_commits_protected",
                "1 when the receiving database acknowledges a commit only once another server holds it "
                "(semi-synchronous replication AFTER_SYNC with a replica connected, or a synced Galera "
                "node), so that a failover keeps it; 0 when not (protection none) or when it cannot be "
                "read (unknown).",
                Type::kGauge,
                {}};
  if (const auto& protection = daemon.metrics.commit_protection()) {
    // The kind is a label, so a change of kind starts a new series and the former one is no longer
    // in the file. A rule should therefore match on the connection and not on one kind.
    Labels labels = with(base, "connection", protection->connection);
    labels.emplace_back("protection", protection->kind);
    family.samples.push_back({"", labels, protection->protects ? 1.0 : 0.0});
  }
  return family;
}

// One sample per reason a batch ends for, each there at 0 from the start
// (Metrics::batch_ends_known) so that rate() and increase() see a reason's first
// batch.
Family batch_ends(const Metrics& metrics, const Labels& base) {
  Family family{"velmoor_batch_ends_total",
                "Batches ended, by reason: the step that ended the batch (queue_empty, carried, ...), or "
                "for a batch whose carry ended before its last row, why (connection_lost, lock_lost, ...).",
                Type::kCounter,
                {}};
  for (const auto& [reason, count] : metrics.batch_ends()) {
    // Prometheus samples are floating-point numbers; a double holds whole counts exactly up to 2
    // to the power of 53.
    family.samples.push_back({"", with(base, "reason", reason), static_cast<double>(count)});
  }
  return family;
}

// When the oldest row still queued was first fetched; no sample while none is (the
// queue caught up, a standby, nothing fetched since the start), so that a rule on
// its age needs no guard against 0.
Family oldest_row_first_seen(const Metrics& metrics, const Labels& base) {
  Family family{"velmoor_queue_oldest_row_first_seen_timestamp_seconds",
                "Unix time at which this process first fetched the oldest row of its last batch "
                "that is still queued; absent while none is. Starts again at a restart or a "
                "take-over.",
                Type::kGauge,
                {}};
  // A time of 0 stands for "no such row" and leaves the family without a sample.
  if (const std::time_t first_seen = metrics.oldest_row_first_seen()) {
    family.samples.push_back({"", base, static_cast<double>(first_seen)});
  }
  return family;
}

}  // namespace

std::string metrics_text(const Daemon& daemon) {
  const Metrics& m = daemon.metrics;
  // Every family below starts from these two labels, which keep the series of several daemons and
  // queues apart once they are collected together.
  const Labels base = {{"daemon", daemon.profile.name}, {"queue", queue_name(daemon)}};
  const auto d = [](unsigned long long n) { return static_cast<double>(n); };
  std::vector<Family> families = {
      one("velmoor_queue_backlog_rows", Type::kGauge,
          "Queue rows still to go at the last count of the queue, rows held back as known "
          "failures included.",
          base, d(m.backlog())),
      one("velmoor_queue_last_empty_timestamp_seconds", Type::kGauge,
          "Unix time at which a batch last found nothing to carry over (the queue empty, or "
          "holding only rows held back as known failures); 0 until it first does.",
          base, static_cast<double>(m.last_empty())),
      oldest_row_first_seen(m, base),
      one("velmoor_standby", Type::kGauge,
          "1 while the daemon waits as a standby because another copy holds its queue's lock "
          "and drains it; 0 while it drains the queue itself.",
          base, m.is_standby() ? 1 : 0),
      one("velmoor_queue_unfetchable_rows", Type::kGauge,
          "Queue rows the daemon's fetch leaves out as they stand, at the last count (orvendel: "
          "a status other than 1, an empty or '0' client secret, a licence id that is not an "
          "integer); part of the backlog, never carried over until changed. Always 0 in "
          "quenlow and tamsry.",
          base, d(m.unfetchable_rows())),
      one("velmoor_rows_carried_over_total", Type::kCounter,
          "Queue rows applied on the receiving database.", base, d(m.rows_carried())),
      one("velmoor_rows_refused_total", Type::kCounter,
          "Times the receiving database refused a queue row; each refusal counts.", base,
          d(m.rows_refused())),
      one("velmoor_known_failures_rows", Type::kGauge,
          "Queue rows held back now as known failures: refused since the process started and "
          "left queued.",
          base, d(daemon.known_failures.size())),
      one("velmoor_rows_found_in_ledger_total", Type::kCounter,
          "Queue rows the applied-rows ledger showed as applied already (by a process that "
          "died, or over a connection that was lost), deleted without being applied again.",
          base, d(m.rows_found_in_ledger())),
      one("velmoor_group_transactions_committed_total", Type::kCounter,
          "Group-mode transactions committed on the receiving database.", base,
          d(m.transactions_committed())),
      one("velmoor_deadlock_retries_total", Type::kCounter,
          "Transactions or rows tried again after a deadlock or lock wait time-out.", base,
          d(m.deadlock_retries())),
      per_connection(daemon, "velmoor_connections_lost_total", Type::kCounter,
                     "Database connections that worked and were found lost, by connection.", base,
                     [](const DB::WaitState& wait) { return static_cast<double>(wait.lost()); }),
      per_connection(daemon, "velmoor_database_wait_seconds", Type::kGauge,
                     "How long the call in progress on the connection has waited for the "
                     "server; 0 when none waits.",
                     base,
                     [](const DB::WaitState& wait) {
                       // A duration in double seconds keeps the fraction: a wait of 1500
                       // milliseconds gives 1.5.
                       return std::chrono::duration<double>(wait.waited()).count();
                     }),
      {"velmoor_batch_duration_seconds",
       "Duration of the batches that carried over, refused or found queue rows.",
       Type::kHistogram, m.batch_durations().samples(base)},
      batch_ends(m, base),
      receiver_conditions(daemon, base),
      queue_held(daemon, base),
      health_levels(daemon, base),
      build_info(daemon, base),
      commit_protection(daemon, base),
      one("velmoor_process_start_time_seconds", Type::kGauge,
          "Unix time at which the process started.", base, static_cast<double>(m.started())),
  };
  return Prometheus::format(families);
}

// Expects the configuration to be loaded and daemon.health to exist; without a health status the
// file is still written, but not along with the status file.
void start_metrics_file(Daemon& daemon) {
  const std::string path = config_value(daemon.config, "metrics_file");
  // Leaves daemon.metrics_file null, the state in which the three functions below return without
  // doing anything.
  if (path.empty()) return;
  // The header only declares MetricsFile. A shared_ptr takes its deleter here, where the type is
  // complete, so code that destroys a Daemon needs no definition of it.
  daemon.metrics_file = std::make_shared<MetricsFile>(path);
  // Marks first, then refreshes: a change that comes a second or more after the last write goes
  // out at once, and an earlier one stays pending for a later call. The hook refers to the daemon
  // by address, so the Daemon must stay where it is.
  daemon.metrics.changed = [&daemon] {
    daemon.metrics_file->changed();
    refresh_metrics(daemon);
  };
  // Writes without asking whether it is due, so that the check levels in this file follow each
  // write of the status file.
  if (daemon.health) daemon.health->on_write([&daemon] { write_metrics(daemon); });
  // The first write makes the file exist before anything has changed and starts the clock for
  // refresh.
  write_metrics(daemon);
}

void refresh_metrics(Daemon& daemon, bool flush) {
  if (daemon.metrics_file) daemon.metrics_file->refresh(daemon, flush);
}

void write_metrics(Daemon& daemon) {
  if (daemon.metrics_file) daemon.metrics_file->write(daemon);
}

void refresh_metrics_while_waiting(Daemon& daemon) {
  if (!daemon.metrics_file) return;
  for (const auto& [name, state] : daemon.waits) {
    // Short calls are passed over before the report is attempted, so ordinary statements are not
    // held up by a file write.
    if (state->waited() < MetricsFile::kAlways) continue;
    // Under the state's lock the working thread stays inside its call, so the file
    // and the counts are this thread's for the moment.
    state->report_while_waiting([&daemon](DB::WaitState::Clock::duration, const std::string&) {
      // refresh applies its usual limits. If the last write was 7 seconds ago and nothing is
      // pending, nothing is written until 3 seconds later. When two connections wait at the same
      // time, the second one normally finds the file just written and leaves it.
      daemon.metrics_file->refresh(daemon, false);
      return false;  // nothing the call's end must undo
    });
  }
}

}  // namespace frame
