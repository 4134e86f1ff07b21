#include "orvendel/drain.h"

#include <optional>
#include <vector>

#include "frame/batch.h"
#include "frame/connections.h"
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

struct Provisioned {
  std::size_t done = 0;  // rows dealt with, now in daemon.applied
  // kConnectionLost or kLockLost when the connection or the queue's lock was lost:
  // the rest stays queued.
  frame::CarryEnd end = frame::CarryEnd::kCarried;
};

// Provisions what can be provisioned, in order, and remembers the LISCIDs dealt with.
Provisioned provision_batch(frame::Daemon& daemon, DB::Connection& slave, DB::Connection& oidc,
                            Statements& statements, const std::vector<QueueRow>& rows) {
  Provisioned result;
  for (const QueueRow& row : rows) {
    // Another copy may have taken the queue over: the rest is left to it.
    if (!daemon.queue_lock.still_held(slave)) {
      result.end = frame::CarryEnd::kLockLost;
      break;
    }
    // The fetch leaves such rows out; only an integer may reach the delete's list.
    if (!usable_secret(row.client_secret) || !Text::is_number(row.liscid)) continue;
    const DB::WaitState::CallsFor in_flight(oidc, "queue row " + row.liscid);
    if (!provision_row(daemon, oidc, statements, row)) {
      frame::report_lost_connection(daemon, oidc, row.liscid);
      result.end = frame::CarryEnd::kConnectionLost;
      break;
    }
    daemon.applied.add(row.liscid);
    ++result.done;
    if (frame::stop::requested()) break;
  }
  return result;
}

// The queue's part of a batch: the requests fetched, provisioned in order.
class ProvisionBatch : public frame::QueueBatch {
 public:
  // The count after the batch is the rows still queued, of any status.
  frame::CountAt count_at() const override { return frame::CountAt::kAfterDelete; }
  std::string count_failure() const override { return "Failure to query coldslave for row count: "; }

  void counted(frame::Daemon& daemon, DB::Connection& slave, unsigned long long) override {
    count_unfetchable(daemon, slave, false);
  }

  frame::FetchQuery fetch_query(frame::Daemon& daemon) override {
    return {.sql = kFetchQuery,
            .limit = frame::config_number(daemon.config, "coldslavemaxreplication"),
            .prepare_failure = "Failed to do slave query",
            .prepare_failure_names_error = true,
            .execute_failure = "Failed to do slave query :: "};
  }

  std::size_t read(frame::Daemon& daemon, frame::BudgetedRows& rows) override {
    while (auto row = rows.fetch()) {
      if (row->size() < 4) continue;
      rows_.push_back({row->at(0).value_or(""), row->at(1), row->at(2), row->at(3)});
    }
    frame::debug(daemon, "Got rows:", rows_.size());
    return rows_.size();
  }

  std::vector<std::string> fetched_ids() const override {
    std::vector<std::string> ids;
    for (const QueueRow& row : rows_) ids.push_back(row.liscid);
    return ids;
  }

  // Only the rows left out of the fetch are queued.
  void nothing_fetched(frame::Daemon& daemon, DB::Connection& slave) override {
    count_unfetchable(daemon, slave, true);
  }

  frame::CarryResult carry(frame::Daemon& daemon, DB::Connection& slave, DB::Connection& oidc) override {
    std::string failed;
    std::optional<Statements> statements = prepare_statements(oidc, failed);
    if (!statements && frame::report_if_lost(daemon, oidc)) return frame::CarryResult::not_started();
    if (!statements) {
      report_and_drop(daemon, oidc, "Failed to prepare " + failed + ": " + oidc.last_error());
      return frame::CarryResult::not_started();
    }
    const Provisioned provisioned = provision_batch(daemon, slave, oidc, *statements, rows_);
    return {.end = provisioned.end, .applied = provisioned.done};
  }

  // A failure names the connection, which alone is dropped.
  void report_failure(frame::Daemon& daemon, DB::Connection& slave, const std::string& message) override {
    report_failure_and_drop(daemon, slave, message);
  }

 private:
  std::vector<QueueRow> rows_;
};

}  // namespace

bool usable_secret(const DB::Value& secret) { return secret && !secret->empty() && *secret != "0"; }

unsigned long long process_orvendel(frame::Daemon& daemon) {
  ProvisionBatch batch;
  return frame::process_batch(daemon, batch);
}

}  // namespace Orvendel
