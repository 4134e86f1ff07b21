#ifndef QZ_QUENLOW_REPLAY_H_
#define QZ_QUENLOW_REPLAY_H_

// Replays the SQL statements other components queued in the slave's table
// `coldslave` on the master, one text at a time, and deletes what was replayed.

#include <string>
#include <string_view>
#include <vector>

#include "frame/carry/carry_over.h"
#include "frame/daemon.h"

namespace Quenlow {

// One batch: counts the queue, fetches at most coldslavemaxreplication rows that
// have not failed since start, replays each on the master (a statement naming
// license_ipdata is retried on a deadlock, up to 3 attempts) and deletes the
// replayed rows with one statement. A failed replay keeps its row queued, adds its
// id to the known failures and is reported. A lost connection is not a failed
// replay: the batch ends at the row in flight (it and the rest stay queued, none
// becomes a known failure), the loss is reported once and the call returns 0, so
// that the next cycle reconnects. Replayed rows whose delete fails stay in
// daemon.applied and are deleted before anything else is read. Returns the rows
// still queued; 0 when nothing is left for now or the batch cannot run (no
// connection, slave error). A stop asked for mid-batch ends it after the row in
// hand, with the delete done.
unsigned long long process_COLDSLAVE(frame::Daemon& daemon);

// Rewrites every text for replay: a trailing run of ";" and white space, then any
// trailing white space, is removed from the end of the text, one ";" is appended,
// and " /* <tag> */" unless the text carries `tag` already. Returns true.
bool comment_and_protect_queries(std::vector<std::string>& queries, const std::string& tag);
// The same for one text, as it is sent.
std::string comment_and_protect(std::string_view query, const std::string& tag);

// The machine's host name up to its first "." (looked up once). Throws
// std::runtime_error("No hostname set") when the machine has none.
const std::string& shorthostname();

}  // namespace Quenlow

#endif  // QZ_QUENLOW_REPLAY_H_
