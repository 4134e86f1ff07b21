#include "orvendel/drain.h"

#include <climits>
#include <optional>
#include <vector>

#include "frame/queue/applied_rows.h"
#include "frame/carry/carry_over.h"
#include "frame/carry/queue_delete.h"
#include "frame/connections.h"
#include "frame/queue/id_list.h"
#include "frame/log.h"
#include "frame/queue/queue_lock.h"
#include "frame/stop.h"
#include "lib/text.h"
#include "orvendel/attempts.h"
#include "orvendel/provisioning.h"
#include "orvendel/report.h"

namespace Orvendel {
namespace {

// Rows that cannot be provisioned are left out here rather than skipped after the
// fetch, so that they neither fill a batch ahead of the rows behind them nor keep
// the drain calling batches that can do nothing.
#define QZ_FETCHABLE                                                                  \
  "status=1 and LENGTH(CLIENT_SECRET) > 0 and CAST(CLIENT_SECRET AS BINARY) <> '0' " \
  "and LISCID RLIKE '^[0-9]+$'"
constexpr const char* kFetchQuery =
    "select LISCID, CLIENT_SECRET, SSLHOSTNAME, UNIX_TIMESTAMP(inserted_at) as INSERT_TIMESTAMP "
    "from openidqueue where " QZ_FETCHABLE " LIMIT ?";
// The rows the fetch leaves out (a NULL in the condition leaves a row out too).
constexpr const char* kUnfetchableCount =
    "select count(*) from openidqueue where not coalesce(" QZ_FETCHABLE ", false)";
#undef QZ_FETCHABLE

// For the metrics file only: counts the rows the fetch leaves out. When the batch
// found nothing to fetch they are the whole backlog. A failed count leaves the
// gauges as they were; the next statement on the slave reports the failure.
void count_unfetchable(frame::Daemon& daemon, DB::Connection& slave, bool whole_backlog) {
  if (!daemon.metrics_file) return;
  const DB::Value count = slave.select_value(kUnfetchableCount);
  if (!slave.last_error().empty() || !count || !Text::is_number(*count)) {
    frame::debug(daemon, "Cannot count the rows left out of the fetch:", slave.last_error());
    return;
  }
  const unsigned long long rows = std::stoull(*count);
  daemon.metrics.unfetchable(rows);
  if (whole_backlog) daemon.metrics.counted(rows);
}

// Reads the batch into `rows`. False when the slave failed (reported).
bool fetch_batch(frame::Daemon& daemon, DB::Connection& slave, std::vector<QueueRow>& rows) {
  auto select = slave.prepare(kFetchQuery);
  if (!select) {
    report_failure_and_drop(daemon, slave, "Failed to do slave query" + slave.last_error());
    return false;
  }
  const unsigned long long batch_size =
      frame::config_number(daemon.config, "coldslavemaxreplication");
  if (!select->execute(
          {static_cast<long long>(std::min<unsigned long long>(batch_size, LLONG_MAX))})) {
    report_failure_and_drop(daemon, slave, "Failed to do slave query :: " + slave.last_error());
    return false;
  }
  while (auto row = select->fetch()) {
    if (row->size() < 4) continue;
    rows.push_back({row->at(0).value_or(""), row->at(1), row->at(2), row->at(3)});
  }
  return true;
}

struct Provisioned {
  std::size_t done = 0;  // rows dealt with, now in daemon.applied
  bool lost = false;     // a connection or the queue's lock was lost; the rest stays queued
};

// Provisions what can be provisioned, in order, and remembers the LISCIDs dealt with.
Provisioned provision_batch(frame::Daemon& daemon, DB::Connection& slave, DB::Connection& oidc,
                            Statements& statements, const std::vector<QueueRow>& rows) {
  Provisioned result;
  for (const QueueRow& row : rows) {
    // Another copy may have taken the queue over: the rest is left to it.
    if (!daemon.queue_lock.still_held(slave)) {
      result.lost = true;
      break;
    }
    // The fetch leaves such rows out; only an integer may reach the delete's list.
    if (!usable_secret(row.client_secret) || !Text::is_number(row.liscid)) continue;
    const DB::WaitState::CallsFor in_flight(oidc, "queue row " + row.liscid);
    if (!provision_row(daemon, oidc, statements, row)) {
      frame::report_lost_connection(daemon, oidc, row.liscid);
      result.lost = true;
      break;
    }
    daemon.applied.add(row.liscid);
    ++result.done;
    if (frame::stop::requested()) break;
  }
  return result;
}

}  // namespace

bool usable_secret(const DB::Value& secret) { return secret && !secret->empty() && *secret != "0"; }

unsigned long long process_orvendel(frame::Daemon& daemon) {
  const std::optional<frame::Connections> connections = frame::dbconnect(daemon);
  if (!connections) return 0;
  DB::Connection& slave = *connections->queue;
  DB::Connection& oidc = *connections->receiver;
  if (!frame::ready_to_fetch(daemon, slave, oidc)) return 0;

  std::vector<QueueRow> rows;
  if (!fetch_batch(daemon, slave, rows)) return 0;
  frame::debug(daemon, "Got rows:", rows.size());
  if (rows.empty()) {
    daemon.metrics.caught_up();
    count_unfetchable(daemon, slave, true);
    return 0;
  }

  std::string failed;
  std::optional<Statements> statements = prepare_statements(oidc, failed);
  if (!statements && frame::report_if_lost(daemon, oidc)) return 0;
  if (!statements) {
    report_and_drop(daemon, oidc, "Failed to prepare " + failed + ": " + oidc.last_error());
    return 0;
  }
  const Provisioned provisioned = provision_batch(daemon, slave, oidc, *statements, rows);
  if (provisioned.done > 0) frame::delete_applied(daemon, slave);
  // Nothing this batch could do, or a lost connection: the loop sleeps and reconnects.
  if (provisioned.done == 0 || provisioned.lost) return 0;

  const DB::Value count = slave.select_value("select count(*) from openidqueue");
  if (!slave.last_error().empty()) {
    report_failure_and_drop(daemon, slave, "Failure to query coldslave for row count: " + slave.last_error());
    return 0;
  }
  const unsigned long long rows_to_go = count && Text::is_number(*count) ? std::stoull(*count) : 0;
  daemon.metrics.counted(rows_to_go);
  count_unfetchable(daemon, slave, false);
  return rows_to_go;
}

}  // namespace Orvendel
