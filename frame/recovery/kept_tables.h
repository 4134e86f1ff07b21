#ifndef QZ_FRAME_RECOVERY_KEPT_TABLES_H_
#define QZ_FRAME_RECOVERY_KEPT_TABLES_H_

// The tables group mode keeps on the servers, each described once: start-up's
// proof, the preflight and the operator's guide's GRANT lines all read these.
//
// - the ledger (ledger.h), on the master: every row applied, with its digest;
// - the master's mark (marks.h), on the master: how far the master saw the queue
//   carried, the floor an operator's "resume" set, how far the ledger was trimmed;
// - the queue side's mark (marks.h), on the queue's server: how far the queue was
//   carried and deleted, the table's identity, a hold and its answer.

#include <string>

#include "lib/db.h"
#include "lib/privileges.h"

namespace frame {

struct Daemon;

namespace recovery {

const DB::KeptTable& ledger_table();
const DB::KeptTable& master_mark_table();
const DB::KeptTable& queue_mark_table();

// How start-up's proof names a table in its messages.
enum class Named {
  kLedger,    // "the ledger table velmoor_applied on master: ... (the master user
              // needs the SELECT privilege on it)"
  kWithGrant, // "the table velmoor_carried on master: ... (the master user needs the
              // SELECT privilege on it: GRANT ... TO 'user'@'host')"
};

// At start-up, on `connection` (the schema check's): creates `table` when it is
// missing and proves that the connection's user may use it as the daemon does,
// with its probes run in a transaction that is rolled back. Throws StartupError,
// after "Schema" := CRITICAL, with "Cannot read|create|write <the table> on
// <connection>: <error> (the <connection> user needs <what>)".
void create_and_prove_or_die(Daemon& daemon, DB::Connection& connection, const DB::KeptTable& table,
                             Named named);

}  // namespace recovery
}  // namespace frame

#endif  // QZ_FRAME_RECOVERY_KEPT_TABLES_H_
