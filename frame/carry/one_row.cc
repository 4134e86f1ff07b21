/*
 * Carries fetched rows to the receiver one statement text at a time. carry_one_by_one confirms the
 * queue's lock before a row and hands it to carry_alone, which refuses an oversized row unsent or
 * runs it through apply_alone. What came of the row goes into the shared Carried: an applied id
 * joins daemon.applied for the later queue delete, while an early end stops the loop.
 */
#include "frame/carry/one_row.h"

#include <random>

#include "frame/carry/conflict_retry.h"
#include "frame/connections.h"
#include "frame/receiver/master_condition.h"
#include "frame/receiver/packet_limit.h"
#include "frame/queue/queue_lock.h"
#include "frame/queue/refusals.h"
#include "frame/stop.h"

namespace frame {

unsigned long long deadlock_pause() {
  // Static, so the generator is seeded once and later calls continue its sequence; a draw of 0
  // gives 1 second, a draw of 3 gives 4.
  static std::mt19937 random{std::random_device{}()};
  return 1 + std::uniform_int_distribution<unsigned>(0, 3)(random);
}

std::string queue_rows(unsigned long long first, unsigned long long last) {
  if (first == last) return "queue row " + std::to_string(first);
  return "queue rows " + std::to_string(first) + " to " + std::to_string(last);
}

namespace {

enum class Alone { kApplied, kFailed, kLost, kHeldBack };

// One row in a statement text of its own, retried on a deadlock as the sink allows.
Alone apply_alone(Daemon& daemon, DB::Connection& receiver, RowSink& sink, std::size_t index,
                  unsigned long long id) {
  // With 3 attempts and deadlocks on the first two, the row pauses twice, counts two retries and
  // can still end as kApplied.
  const int attempts = sink.attempts_on_deadlock(index);
  unsigned long long failed = 0;
  std::string error;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    if (sink.apply(index)) {
      master_condition::ended(daemon, receiver);
      return Alone::kApplied;
    }
    ++failed;
    error = receiver.last_error();
    // A lost connection and a receiver's condition are tested before the refusal below, because
    // neither is the row's fault and neither may be recorded against it.
    if (receiver.connection_lost()) return Alone::kLost;
    if (master_condition::held_back(daemon, receiver, receiver.last_errno(), error)) return Alone::kHeldBack;
    // The last attempt breaks out here, so no pause or retry is counted with nothing to follow it.
    if (attempt == attempts || !mentions_deadlock(error)) break;
    daemon.metrics.deadlock_retry();
    daemon.pause(deadlock_pause());
  }
  record_refusal(daemon, id, error, failed);
  sink.failed(index, error, failed);
  return Alone::kFailed;
}

// Refuses row `index` without sending it when it cannot fit in one statement under
// `limit` (0: no limit known). True when it did.
bool refused_for_size(Daemon& daemon, const DB::Connection& receiver, const std::vector<FetchedRow>& rows,
                      RowSink& sink, std::size_t index, std::size_t limit) {
  const std::string too_big =
      daemon.packet_limit.too_big(receiver, rows[index].id, rows[index].queued.size(), limit);
  if (too_big.empty()) return false;
  // Zero attempts, since the row was never sent.
  record_refusal(daemon, rows[index].id, too_big, 0);
  sink.failed(index, too_big, 0);
  return true;
}

}  // namespace

void carry_alone(Daemon& daemon, DB::Connection& receiver, const std::vector<FetchedRow>& rows,
                 RowSink& sink, std::size_t index, std::size_t limit, Carried& carried) {
  if (refused_for_size(daemon, receiver, rows, sink, index, limit)) return;
  // Lives until the function returns, so the row is still named during deadlock pauses and while a
  // lost connection is reported.
  const DB::WaitState::CallsFor in_flight(receiver, queue_rows(rows[index].id, rows[index].id));
  const Alone outcome = apply_alone(daemon, receiver, sink, index, rows[index].id);
  if (outcome == Alone::kLost) {
    report_if_lost(daemon, receiver, std::to_string(rows[index].id));
    carried.end_batch(CarryEnd::kConnectionLost);
  } else if (outcome == Alone::kHeldBack) {
    // The row stays queued; the loop waits for the condition to end.
    carried.end_batch(CarryEnd::kReceiverCondition);
  } else if (outcome == Alone::kApplied) {
    daemon.applied.add(rows[index].id);
    daemon.metrics.carried(1);
    ++carried.applied;
  }
}

bool queue_still_ours(Daemon& daemon, DB::Connection& queue, Carried& carried) {
  if (daemon.queue_lock.still_held(queue)) return true;
  carried.end_batch(CarryEnd::kLockLost);
  return false;
}

void carry_one_by_one(Daemon& daemon, DB::Connection& queue, DB::Connection& receiver,
                      const std::vector<FetchedRow>& rows, RowSink& sink, std::size_t limit,
                      Carried& carried) {
  for (std::size_t i = 0; i < rows.size() && !carried.ended_early(); ++i) {
    if (!queue_still_ours(daemon, queue, carried)) break;
    carry_alone(daemon, receiver, rows, sink, i, limit, carried);
    // Asked after the row, so a row already begun is finished and noted, and the batch's end stays
    // kCarried.
    if (stop::requested()) break;  // the rest stays queued for the next start
  }
}

}  // namespace frame
