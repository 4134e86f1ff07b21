/*
 * Takes one batch from open connections to the number of rows still to go. process_batch hands
 * both connections to run_steps and turns the BatchEnd it gets back into that number, while a
 * Tally passed by reference carries the counts across the exits. The helpers report their own
 * failures and answer with false or an empty optional, so run_steps only picks the exit.
 * daemon.applied ties batches together: the carry fills it, and delete_carried works on it after
 * the carry and again before the next fetch.
 */
#include "frame/batch.h"

#include <algorithm>
#include <climits>
#include <optional>
#include <vector>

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

// What a batch counted and carried, for the rows still to go.
struct Tally {
  // Taken before the fetch or after the delete, as count_at() says. With kAfterDelete it is still
  // 0 when nothing was carried, and nothing_carried is then given that 0.
  unsigned long long counted = 0;
  std::size_t applied = 0;
};

// The steps of one batch, in order.
BatchEnd run_steps(Daemon& daemon, DB::Connection& queue, DB::Connection& receiver, QueueBatch& batch,
                   Tally& tally) {
  if (!ready_to_fetch(daemon, queue, receiver)) return BatchEnd::kNotReady;
  const bool count_first = batch.count_at() == CountAt::kBeforeFetch;
  if (count_first) {
    const std::optional<unsigned long long> rows = count(daemon, queue, batch);
    if (!rows) return BatchEnd::kCountFailed;
    tally.counted = *rows;
    if (*rows == 0) return BatchEnd::kQueueEmpty;
  }

  const std::optional<std::size_t> fetched = fetch(daemon, queue, batch);
  if (!fetched) return BatchEnd::kFetchFailed;
  if (*fetched == 0) {
    daemon.metrics.caught_up();
    batch.nothing_fetched(daemon, queue);
    return BatchEnd::kNothingFetched;
  }

  const CarryResult carried = batch.carry(daemon, queue, receiver);
  if (carried.end == CarryStep::kNotStarted) return BatchEnd::kNotCarried;
  tally.applied = carried.applied;
  // Comes before the early-end exit, since rows applied before a failure must leave the queue too.
  // The result is not needed here: rows whose delete failed stay in daemon.applied, and
  // ready_to_fetch tries them before the next fetch.
  if (carried.applied > 0) delete_carried(daemon, queue, receiver);
  if (carried.end == CarryStep::kEndedEarly) return BatchEnd::kEndedEarly;
  if (carried.applied == 0) return BatchEnd::kNothingCarried;

  if (!count_first) {
    const std::optional<unsigned long long> rows = count(daemon, queue, batch);
    // The rows are already carried over at this point; a failed count only makes the batch return
    // 0.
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

}  // namespace

// Gives only kEndedEarly or kDone; a daemon whose carry could not start has to return kNotStarted
// itself.
CarryResult carry_result(const Carried& carried) {
  return {carried.ended_early() ? CarryStep::kEndedEarly : CarryStep::kDone, carried.applied};
}

void QueueBatch::report_failure(Daemon& daemon, DB::Connection& queue, const std::string& message) {
  // The qualifier selects the free function; the bare name would find this member and recurse
  // without end. The report goes first because it is given the connection.
  frame::report_failure(daemon, queue, message);
  db_disconnect(daemon);
}

unsigned long long process_batch(Daemon& daemon, const Connections* connections, QueueBatch& batch) {
  Tally tally;
  // The connections are dereferenced only once the pointer and both members have passed the test.
  const BatchEnd end = connections == nullptr || !connections->queue || !connections->receiver
                           ? BatchEnd::kNoConnection
                           : run_steps(daemon, *connections->queue, *connections->receiver, batch, tally);
  // There is no default, so a compiler can warn when a new BatchEnd has no case here.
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

unsigned long long process_batch(Daemon& daemon, QueueBatch& batch) {
  // This local owns the connections for the whole call; the other overload only borrows a pointer
  // to them.
  const std::optional<Connections> connections = dbconnect(daemon);
  return process_batch(daemon, connections ? &*connections : nullptr, batch);
}

}  // namespace frame
