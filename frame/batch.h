#ifndef QZ_FRAME_BATCH_H_
#define QZ_FRAME_BATCH_H_

// One batch of a queue, the same steps for every daemon: connect, get ready to
// fetch, count the queue, fetch a batch, carry its rows over, delete the rows
// carried and return the rows still to go. The daemon supplies only its parts
// (QueueBatch): the texts of its reports, how it reads the rows fetched, how it
// carries them over and what it adds at a few points; the frame runs the steps.

#include <cstddef>
#include <string>
#include <vector>

#include "frame/carry/rows.h"
#include "frame/connections.h"
#include "frame/daemon.h"
#include "frame/queue/fetch_budget.h"
#include "lib/db.h"

namespace frame {

// Every way a batch ends, in the order of the steps; one exit each.
enum class BatchEnd {
  kNoConnection,    // a database is not available (the connect reported it)
  kNotReady,        // a standby, rows held back for their size to be tried again, or a
                    // failed delete of rows carried earlier (see process_batch)
  kCountFailed,     // the count of the queue failed (reported)
  kQueueEmpty,      // the count before the fetch found no row
  kFetchFailed,     // the fetch failed (reported)
  kNothingFetched,  // the fetch found no row it may carry: the daemon has caught up
  kNotCarried,      // the carry could not start (reported); every row stays queued
  kEndedEarly,      // the carry ended before its last row (reported), for the reason
                    // CarryResult::end names; the next cycle reconnects first
  kNothingCarried,  // no row fetched was carried over
  kCarried,         // rows were carried over and their delete was tried
};

// When a daemon counts its queue.
enum class CountAt {
  // Before the fetch: an empty queue ends the batch there, and the rows still to
  // go are the count less the rows carried over.
  kBeforeFetch,
  // After the delete of a batch that carried rows over: the count is the rows
  // still to go.
  kAfterDelete,
};

// The name of a way a batch ends, as the metrics count it and the batch's debug
// line names it (snake_case, never empty); nullptr for a value BatchEnd does not
// have. A batch that ended kEndedEarly is named by its carry's reason instead
// (end_name(CarryEnd) in frame/carry/rows.h).
const char* end_name(BatchEnd end);

// Every reason a batch ends for, by name, in the order of the batch's steps: its
// own ends, with the early ends of its carry in place of kEndedEarly. Each batch
// ends for exactly one of them, counted in Metrics::batch_ended.
const std::vector<std::string>& batch_end_reasons();

// How the daemon's carry step ended.
struct CarryResult {
  bool started = true;  // false: it could not start (reported); every row stays queued
  // Why it ended: every reason but kCarried is an early end for a failure
  // (reported), and the next cycle reconnects first; kCarried when every row was
  // dealt with, or a stop request ended it after the row in hand.
  CarryEnd end = CarryEnd::kCarried;
  std::size_t applied = 0;  // rows added to daemon.applied

  static CarryResult not_started() { return {.started = false}; }
  bool ended_early() const { return end != CarryEnd::kCarried; }
};

// What came of carry_over (frame/carry/carry_over.h), as a carry step's result.
CarryResult carry_result(const Carried& carried);

// The statement a batch is fetched with, and the texts of its failures.
struct FetchQuery {
  std::string sql;               // ends in "LIMIT ?"
  unsigned long long limit = 0;  // bound to that "?" (at most LLONG_MAX)
  std::string prepare_failure;   // reported when the prepare fails...
  bool prepare_failure_names_error = false;  // ...followed by the server's error text
  std::string execute_failure;   // reported, followed by the server's error text, when
                                 // the execute fails
};

// A daemon's parts of a batch. One object serves one batch: what read() keeps,
// carry() uses.
class QueueBatch {
 public:
  virtual ~QueueBatch() = default;

  // When the queue is counted; the count is "select count(*) from <queue>" (the
  // profile's queue table).
  virtual CountAt count_at() const { return CountAt::kBeforeFetch; }
  // Reported, followed by the server's error text, when the count fails.
  virtual std::string count_failure() const = 0;
  // Called with a successful count once it is in the metrics (a debug line, say).
  virtual void counted(Daemon&, DB::Connection& /*queue*/, unsigned long long /*rows*/) {}

  // The fetch, built when the batch reaches it.
  virtual FetchQuery fetch_query(Daemon& daemon) = 0;
  // Reads the rows of the executed fetch, which end once the batch's byte budget
  // is reached, and keeps those it will carry, holding each text once. Returns how
  // many it read (0 ends the batch as kNothingFetched).
  virtual std::size_t read(Daemon& daemon, BudgetedRows& rows) = 0;
  // The queue ids of the rows read, as the delete names them (daemon.applied), for
  // the age of the oldest row still queued (Metrics::fetched).
  virtual std::vector<std::string> fetched_ids() const = 0;
  // Called when the fetch found nothing, after Metrics::caught_up.
  virtual void nothing_fetched(Daemon&, DB::Connection& /*queue*/) {}

  // Carries the rows read over to `receiver`, adding every row dealt with to
  // daemon.applied. The frame deletes them from the queue afterwards.
  virtual CarryResult carry(Daemon& daemon, DB::Connection& queue, DB::Connection& receiver) = 0;
  // The rows still to go when no row was carried over (nothing ended early):
  // 0 unless the daemon says otherwise. `counted` is the count before the fetch.
  virtual unsigned long long nothing_carried(Daemon&, unsigned long long /*counted*/) { return 0; }

  // Reports the failed last call on the queue's connection (count or fetch) and
  // drops what must be reopened: by default report_failure, then every connection
  // (db_disconnect).
  virtual void report_failure(Daemon& daemon, DB::Connection& queue, const std::string& message);
};

// One batch on `connections` (kNoConnection when null or either is missing):
//  1. gets ready to fetch: takes or confirms the queue's lock (a standby goes no
//     further); tries rows held back for their size again on a new connection once
//     the receiver takes them (see PacketLimit::raised), which ends the batch; and
//     deletes the rows carried over earlier whose delete failed (delete_carried),
//     so that none of them can be carried twice, ending the batch when it fails;
//  2. with CountAt::kBeforeFetch, counts the queue into the metrics;
//  3. fetches: prepares and executes the daemon's FetchQuery with the LIMIT the
//     daemon's FetchWindow allows, streaming its rows, and the daemon reads them
//     until the byte budget is reached (frame/queue/fetch_budget.h); their ids go to
//     Metrics::fetched; nothing read is Metrics::caught_up; a failure while the
//     rows stream is a failed fetch, and nothing read is carried;
//  4. the daemon carries the rows over; those carried are deleted (delete_carried:
//     a failure is reported and they stay in daemon.applied for the next batch);
//  5. with CountAt::kAfterDelete, counts the queue into the metrics.
// A batch that finds nothing to carry (an empty queue, or nothing fetched) in group
// mode still has the bookkeeping compare both sides' marks (judge_without_rows in
// frame/carry/groups.h): a side that went back ends it early, held.
// Returns the rows still to go: for kCarried, the count after the delete, or the
// count before the fetch less the rows carried (none left is Metrics::caught_up);
// for kNothingCarried, what the daemon says; otherwise 0. A failed count or fetch
// goes to QueueBatch::report_failure. Every batch ends by counting its reason
// (batch_end_reasons) in Metrics::batch_ended and, in debug mode, saying it in the
// line "Batch ended: <reason>".
unsigned long long process_batch(Daemon& daemon, const Connections* connections, QueueBatch& batch);

// process_batch on the connections dbconnect opens (kNoConnection when it opens none).
unsigned long long process_batch(Daemon& daemon, QueueBatch& batch);

}  // namespace frame

#endif  // QZ_FRAME_BATCH_H_
