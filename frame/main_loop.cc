#include "frame/main_loop.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>

#include "frame/carry/marks.h"
#include "frame/carry/queue_delete.h"
#include "frame/connections.h"
#include "frame/log.h"
#include "frame/queue/refusals.h"
#include "frame/stop.h"
#include "frame/watch/metrics_file.h"
#include "lib/clock.h"
#include "lib/journal_stream.h"
#include "lib/sd_notify.h"

namespace frame {
namespace {

std::string without_line_ends(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '\n' || text[i] == '\r') {
      while (i < text.size() && (text[i] == '\n' || text[i] == '\r')) ++i;
      out += " - ";
    } else {
      out += text[i++];
    }
  }
  return out;
}

// Rows a batch dealt with, as the metrics count them.
unsigned long long rows_dealt_with(const Metrics& metrics) {
  return metrics.rows_carried() + metrics.rows_refused() + metrics.rows_found_in_ledger();
}

// One call of the batch operation, timed for the metrics when it dealt with rows.
unsigned long long timed_batch(Daemon& daemon, const Connections* connections) {
  const unsigned long long before = rows_dealt_with(daemon.metrics);
  const auto started = std::chrono::steady_clock::now();
  const unsigned long long rows_to_go = daemon.profile.operations.batch(daemon, connections);
  if (rows_dealt_with(daemon.metrics) != before) {
    daemon.metrics.batch_took(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  }
  return rows_to_go;
}

// Calls the batch operation until it leaves nothing to go, pausing between batches
// while more than one batch waits.
void drain(Daemon& daemon, const Connections* connections) {
  const Profile& profile = daemon.profile;
  const Operations& operations = profile.operations;
  const unsigned long long threshold =
      config_number(daemon.config, "coldslavemaxreplication") / profile.flood_divisor;
  std::optional<unsigned long long> total_rows;
  for (;;) {
    const unsigned long long rows_to_go = timed_batch(daemon, connections);
    Systemd::notify("WATCHDOG=1");
    if (rows_to_go == 0 || stop::requested()) break;
    tlog("Still", rows_to_go, profile.progress_unit);
    if (operations.after_batch) operations.after_batch(daemon);
    if (rows_to_go <= threshold) continue;
    if (!total_rows) total_rows = rows_to_go;
    tlog("Sleeping", config_value(daemon.config, "coldslavefloodinterval"),
         "sec (flood interval) and trying again.");
    if (operations.report_flood) operations.report_flood(daemon, rows_to_go);
    Systemd::notify(Systemd::status_line("Flooded: " + std::to_string(rows_to_go) + " rows to go"));
    daemon.pause(config_number(daemon.config, "coldslavefloodinterval"));
    if (stop::requested()) break;
  }
  if (stop::requested()) return;  // no "Main sleep" follows
  if (profile.processed_line && total_rows.value_or(0) != 0) {
    tlog("Processed", *total_rows, "total rows. No more rows to process for now. Main sleep.");
  }
}

// One line for the service manager's status: when the queue was last drained and
// how many queue rows failed since start.
std::string cycle_summary(const Daemon& daemon) {
  if (daemon.queue_lock.standby()) {
    return "Standby: the queue is drained by another copy (" + daemon.queue_lock.holder() + ")";
  }
  return "Queue drained at " + asctime_local(std::time(nullptr)) + "; " +
         std::to_string(daemon.known_failures.size()) + " queue rows failed since start";
}

// The queue is reported clear only when a batch found nothing more to carry; a drain
// that ended early (a database unavailable, a condition of the master) leaves rows
// waiting, and says so as a flood does.
void report_queue(Daemon& daemon, bool caught_up) {
  const Operations& operations = daemon.profile.operations;
  if (caught_up) {
    if (operations.report_drained) operations.report_drained(daemon);
  } else if (daemon.metrics.backlog() > 0 && operations.report_flood) {
    operations.report_flood(daemon, daemon.metrics.backlog());
  }
}

DB::Connection* slave_connection(Daemon& daemon) {
  return queue_slot(daemon).get();
}

}  // namespace

bool RUN_LOOP() { return !stop::requested(); }

void report_internal_error(Daemon& daemon, std::string text, const std::string& where) {
  if (text.empty()) text = "Unknown";
  text = without_line_ends(text);
  const std::string who = "(internal) [" + std::to_string(getpid()) + "] error: ";
  tlog_at(Priority::kError, who + text + " (" + where + ")");
  if (!daemon.health) return;
  try {
    daemon.health->CRITICAL("UNKNOWN", "Internal error: " + text).update_nagios();
  } catch (const std::exception& failure) {
    tlog_at(Priority::kError,
            who + without_line_ends(failure.what()) + " (while reporting an internal error)");
  }
}

void optimize_queue(Daemon& daemon, DB::OptimizeSlaveTables& optimizer, DB::Connection* queue) {
  if (group_size(daemon) == 0 || queue == nullptr) {
    optimizer.run(queue);
    return;
  }
  const DB::Value before = queue->select_value(marks::identity_sql(daemon, *queue));
  if (!optimizer.run(queue) || !before) return;
  const DB::Value after = queue->select_value(marks::identity_sql(daemon, *queue));
  // Not carried over, the next batch takes the table for re-created and says so.
  if (after && *after != *before) marks::carry_identity_over(daemon, *queue, *before, *after);
}

void main_loop(Daemon& daemon, DB::OptimizeSlaveTables& optimizer) {
  const Profile& profile = daemon.profile;
  while (RUN_LOOP()) {
    retry_refused_if_asked(daemon);
    std::optional<Connections> cycle;
    if (profile.connect_each_cycle) {
      cycle = dbconnect(daemon);
      if (!cycle) continue;
      if (!daemon.queue_lock.standby()) optimize_queue(daemon, optimizer, cycle->queue.get());
    }
    const unsigned long long caught_up = daemon.metrics.times_caught_up();
    drain(daemon, cycle ? &*cycle : nullptr);
    if (stop::requested()) break;
    // A standby drained nothing: what it would say of the queue is not its to say.
    const bool standby = daemon.queue_lock.standby();
    if (!standby) report_queue(daemon, daemon.metrics.times_caught_up() != caught_up);
    daemon.health->update_nagios();
    refresh_metrics(daemon, true);
    if (!profile.connect_each_cycle && !standby) optimize_queue(daemon, optimizer, slave_connection(daemon));
    Systemd::notify(Systemd::status_line(cycle_summary(daemon)));
    coldslave_sleep(daemon);
  }
  // Asked to stop: a delete that failed earlier gets its last try before the exit.
  delete_applied_before_exit(daemon);
  if (DB::Connection* queue = slave_connection(daemon)) daemon.queue_lock.release(*queue);
  Systemd::notify("STOPPING=1");
  daemon.health->needs_update(true);
  daemon.health->update_nagios();
}

}  // namespace frame
