#include "frame/batch.h"

#include <algorithm>
#include <climits>
#include <optional>
#include <vector>

#include "frame/carry/groups.h"
#include "frame/carry/queue_delete.h"
#include "frame/connections.h"
#include "frame/log.h"
#include "frame/queue/lock_reports.h"
#include "frame/queue/refusals.h"
#include "lib/text.h"

namespace frame {
namespace {

// Rows held back for their size are tried again once the receiver takes them, on
// a new connection, which has the new limit: the batch ends here.
bool limit_raised(Daemon& daemon, DB::Connection& receiver) {
  const std::vector<unsigned long long> retry = daemon.packet_limit.raised(receiver);
  if (retry.empty()) return false;
  forget_refusals(daemon, retry);
  drop_slot(daemon, receiver);
  return true;
}

// The order matters, and the first false stops the chain: without the lock nothing is retried or
// deleted, and once limit_raised has dropped the receiver's slot, delete_carried no longer runs
// with it.
bool ready_to_fetch(Daemon& daemon, DB::Connection& queue, DB::Connection& receiver) {
  return queue_lock::hold(daemon, queue) && !limit_raised(daemon, receiver) &&
         delete_carried(daemon, queue, receiver);
}

// The queue's row count, also put in the metrics; nothing when the count failed
// (reported).
std::optional<unsigned long long> count(Daemon& daemon, DB::Connection& queue, QueueBatch& batch) {
  const DB::Value count = queue.select_value("select count(*) from " + queue_table_sql(daemon.profile));
  if (!queue.last_error().empty()) {
    batch.report_failure(daemon, queue, batch.count_failure() + queue.last_error());
    return std::nullopt;
  }
  // A null or non-numeric answer counts as 0. is_number comes first because std::stoull throws on
  // text it cannot parse.
  const unsigned long long rows = count && Text::is_number(*count) ? std::stoull(*count) : 0;
  daemon.metrics.counted(rows);
  batch.counted(daemon, queue, rows);
  return rows;
}

// How many rows the daemon read from the fetch; nothing when the fetch failed
// (reported).
std::optional<std::size_t> fetch(Daemon& daemon, DB::Connection& queue, QueueBatch& batch) {
  const FetchQuery query = batch.fetch_query(daemon);
  const std::unique_ptr<DB::Statement> select = queue.prepare(query.sql);
  if (!select) {
    batch.report_failure(daemon, queue,
                         query.prepare_failure + (query.prepare_failure_names_error ? queue.last_error() : ""));
    return std::nullopt;
  }
  // The cap keeps the signed cast below from going negative: 9223372036854775808 would be bound as
  // a LIMIT below zero.
  const unsigned long long limit = daemon.fetch_window.limit(std::min<unsigned long long>(query.limit, LLONG_MAX));
  if (!select->execute({static_cast<long long>(limit)}, DB::Statement::Rows::kStreamed)) {
    batch.report_failure(daemon, queue, query.execute_failure + queue.last_error());
    return std::nullopt;
  }
  const unsigned long long budget = batch_bytes(daemon.config);
  BudgetedRows rows(*select, budget);
  const std::size_t read = batch.read(daemon, rows);
  // A streamed result can break off halfway, which to the reader looks like the end of the rows,
  // so the error is checked again before the read is accepted.
  if (!queue.last_error().empty()) {
    batch.report_failure(daemon, queue, query.execute_failure + queue.last_error());
    return std::nullopt;
  }
  // Reached only after a complete read, so a failed fetch teaches the window nothing.
  daemon.fetch_window.learn(limit, rows.rows(), rows.bytes(), budget);
  if (rows.budget_reached()) {
    debug(daemon, "Fetched " + std::to_string(rows.rows()) + " rows of " + std::to_string(rows.bytes()) +
                      " bytes: the batch's budget (" + kBatchBytesKey + " " + std::to_string(budget) +
                      ") is reached; the rows after them wait for the next batch");
  }
  daemon.metrics.fetched(batch.fetched_ids());
  return read;
}

// What a batch counted and carried, for the rows still to go, and why its carry
// ended, for the reason the batch ended.
struct Tally {
  unsigned long long counted = 0;
  std::size_t applied = 0;
  CarryEnd carry_end = CarryEnd::kCarried;
};

// A batch that found nothing to carry ends as `end`, unless group mode's
// bookkeeping finds a side that went back or cannot be read (judge_without_rows):
// then it ends early for that reason.
BatchEnd nothing_to_carry(Daemon& daemon, DB::Connection& queue, DB::Connection& receiver, BatchEnd end,
                          Tally& tally) {
  if (!daemon.group_mode) return end;
  tally.carry_end = judge_without_rows(daemon, *daemon.group_mode, queue, receiver);
  return tally.carry_end == CarryEnd::kCarried ? end : BatchEnd::kEndedEarly;
}

// The steps of one batch, in order.
BatchEnd run_steps(Daemon& daemon, DB::Connection& queue, DB::Connection& receiver, QueueBatch& batch,
                   Tally& tally) {
  if (!ready_to_fetch(daemon, queue, receiver)) return BatchEnd::kNotReady;
  const bool count_first = batch.count_at() == CountAt::kBeforeFetch;
  if (count_first) {
    const std::optional<unsigned long long> rows = count(daemon, queue, batch);
    if (!rows) return BatchEnd::kCountFailed;
    tally.counted = *rows;
    if (*rows == 0) return nothing_to_carry(daemon, queue, receiver, BatchEnd::kQueueEmpty, tally);
  }

  const std::optional<std::size_t> fetched = fetch(daemon, queue, batch);
  if (!fetched) return BatchEnd::kFetchFailed;
  if (*fetched == 0) {
    daemon.metrics.caught_up();
    batch.nothing_fetched(daemon, queue);
    return nothing_to_carry(daemon, queue, receiver, BatchEnd::kNothingFetched, tally);
  }

  const CarryResult carried = batch.carry(daemon, queue, receiver);
  if (!carried.started) return BatchEnd::kNotCarried;
  tally.applied = carried.applied;
  tally.carry_end = carried.end;
  if (carried.applied > 0) delete_carried(daemon, queue, receiver);
  if (carried.ended_early()) return BatchEnd::kEndedEarly;
  if (carried.applied == 0) return BatchEnd::kNothingCarried;

  if (!count_first) {
    const std::optional<unsigned long long> rows = count(daemon, queue, batch);
    if (!rows) return BatchEnd::kCountFailed;
    tally.counted = *rows;
  }
  return BatchEnd::kCarried;
}

// The rows a batch that counted `counted` queued rows before its fetch leaves to go
// after carrying `applied` over; a batch that carried the last of them has caught up.
unsigned long long rows_left(Daemon& daemon, unsigned long long counted, std::size_t applied) {
  // With 10 counted and 4 applied, 6 are left. Rows queued between the count and the fetch can
  // make applied the larger, say 12 against 10, where an unsigned subtraction would wrap.
  if (counted > applied) return counted - applied;
  daemon.metrics.caught_up();
  return 0;
}

// The rows still to go after a batch that ended as `end` (see process_batch).
unsigned long long rows_to_go(Daemon& daemon, BatchEnd end, const Tally& tally, QueueBatch& batch) {
  switch (end) {
    case BatchEnd::kCarried:
      return batch.count_at() == CountAt::kBeforeFetch ? rows_left(daemon, tally.counted, tally.applied)
                                                       : tally.counted;
    case BatchEnd::kNothingCarried:
      return batch.nothing_carried(daemon, tally.counted);
    case BatchEnd::kNoConnection:
    case BatchEnd::kNotReady:
    case BatchEnd::kCountFailed:
    case BatchEnd::kQueueEmpty:
    case BatchEnd::kFetchFailed:
    case BatchEnd::kNothingFetched:
    case BatchEnd::kNotCarried:
    case BatchEnd::kEndedEarly:
      return 0;
  }
  return 0;
}

// Counts the reason the batch ended for and says it in debug mode; a batch whose
// carry ended early ends for the carry's reason.
void ended(Daemon& daemon, BatchEnd end, CarryEnd carry_end) {
  const std::string reason = end == BatchEnd::kEndedEarly ? end_name(carry_end) : end_name(end);
  daemon.metrics.batch_ended(reason);
  debug(daemon, "Batch ended: " + reason);
}

// Every value of End, counting up from 0 until end_name has no name for one: the
// values are listed from the names their switch gives them, so that a new value,
// which cannot compile without its name, is counted from the start.
template <typename End>
std::vector<End> all_values() {
  std::vector<End> values;
  for (int i = 0; end_name(static_cast<End>(i)) != nullptr; ++i) values.push_back(static_cast<End>(i));
  return values;
}

// See batch_end_reasons.
std::vector<std::string> list_reasons() {
  std::vector<std::string> reasons;
  for (const BatchEnd own : all_values<BatchEnd>()) {
    if (own != BatchEnd::kEndedEarly) {
      reasons.emplace_back(end_name(own));
      continue;
    }
    for (const CarryEnd why : all_values<CarryEnd>()) {
      if (why != CarryEnd::kCarried) reasons.emplace_back(end_name(why));
    }
  }
  return reasons;
}

}  // namespace

const char* end_name(BatchEnd end) {
  switch (end) {
    case BatchEnd::kNoConnection: return "no_connection";
    case BatchEnd::kNotReady: return "not_ready";
    case BatchEnd::kCountFailed: return "count_failed";
    case BatchEnd::kQueueEmpty: return "queue_empty";
    case BatchEnd::kFetchFailed: return "fetch_failed";
    case BatchEnd::kNothingFetched: return "nothing_fetched";
    case BatchEnd::kNotCarried: return "not_carried";
    case BatchEnd::kEndedEarly: return "ended_early";
    case BatchEnd::kNothingCarried: return "nothing_carried";
    case BatchEnd::kCarried: return "carried";
  }
  return nullptr;
}

const std::vector<std::string>& batch_end_reasons() {
  static const std::vector<std::string> reasons = list_reasons();
  return reasons;
}

CarryResult carry_result(const Carried& carried) {
  return {.end = carried.end, .applied = carried.applied};
}

void QueueBatch::report_failure(Daemon& daemon, DB::Connection& queue, const std::string& message) {
  // The qualifier selects the free function; the bare name would find this member and recurse
  // without end. The report goes first because it is given the connection.
  frame::report_failure(daemon, queue, message);
  db_disconnect(daemon);
}

unsigned long long process_batch(Daemon& daemon, const Connections* connections, QueueBatch& batch) {
  Tally tally;
  const BatchEnd end = connections == nullptr || !connections->queue || !connections->receiver
                           ? BatchEnd::kNoConnection
                           : run_steps(daemon, *connections->queue, *connections->receiver, batch, tally);
  const unsigned long long left = rows_to_go(daemon, end, tally, batch);
  ended(daemon, end, tally.carry_end);
  return left;
}

unsigned long long process_batch(Daemon& daemon, QueueBatch& batch) {
  // This local owns the connections for the whole call; the other overload only borrows a pointer
  // to them.
  const std::optional<Connections> connections = dbconnect(daemon);
  return process_batch(daemon, connections ? &*connections : nullptr, batch);
}

}  // namespace frame
