#ifndef QZ_TAMSRY_DRAIN_H_
#define QZ_TAMSRY_DRAIN_H_

// Drains tamsry's queue: each row's JSON request is recorded on the master through
// one call of do_liscreq_<SUFFIX>, and the rows recorded are deleted.
//
// Rows that fail stay queued and their ids join the known failures. So that they
// never hold back the rows behind them, a batch leaves the known failures out of
// its read, except the first batch after retry_known_failures() (the main loop
// asks for that once per pass): that one reads the head of the queue with room for
// every known failure on top of a full batch, so each known failure is tried again
// once per pass and a row that failed through a passing fault is recorded later.

#include <memory>
#include <string>
#include <string_view>

#include "frame/connections.h"
#include "frame/daemon.h"
#include "lib/db.h"

namespace Tamsry {

// The queue table: for a program path holding "qztamsry_" followed by at least one
// more character (to the end, on one line), the part from "tamsry_" on (a program
// file named qztamsry_eu drains tamsry_eu); otherwise "tamsry".
std::string queue_table_for(std::string_view program_path);

// queue_table_for the path this program was started under.
std::string tamsry_table();

// The CALL of do_liscreq_<SUFFIX> with its 23 placeholders, prepared on `master`.
// Null when the prepare fails (the procedure is missing, say); the reason is then
// master.last_error(). The statement must not outlive `master`.
std::unique_ptr<DB::Statement> prepare_procedure(DB::Connection& master);

// Records one queue row (id, json, created_at) through `call`. False when the row
// is not three columns, its JSON is not an object (see parse_request), or the call
// fails (the server refused an argument, say); true when the call succeeded.
bool submit_request_to_master(DB::Statement& call, const DB::Row& row);

// One batch: counts the queue, reads at most coldslavemaxreplication rows in id
// order (see the header comment for known failures), records each row and deletes
// the recorded ones with one statement. Returns the rows still queued (failed rows
// count as queued), or 0 when the queue is empty, when nothing but known failures
// was read and none of them was recorded, or when the batch cannot run: without
// connections, or after a failed count or read of the queue, which is reported
// through error() (or, for a lost connection, frame::report_lost_connection) and
// drops both connections. A lost master connection ends the batch at the row in
// flight, which stays queued with the rest; no row becomes a known failure and the
// call returns 0. A failed delete is reported and the recorded rows stay in
// daemon.applied: never recorded again, deleted before anything else is read. A
// CALL that cannot be prepared throws std::runtime_error with the server's text,
// unless the connection was lost. A stop asked for mid-batch ends the batch after
// the row in hand, the delete done.
unsigned long long process_RawRequests(frame::Daemon& daemon,
                                       const frame::Connections* connections);

// Lets the next batch try the known failures again.
void retry_known_failures();

}  // namespace Tamsry

#endif  // QZ_TAMSRY_DRAIN_H_
