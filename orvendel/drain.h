#ifndef QZ_ORVENDEL_DRAIN_H_
#define QZ_ORVENDEL_DRAIN_H_

// Drains the OpenID queue `openidqueue` on the slave database in batches: each
// request becomes or refreshes one identity-server application, and the rows dealt
// with are deleted.

#include <string>

#include "frame/daemon.h"
#include "lib/db.h"

namespace Orvendel {

// One batch. Connects (nothing to do when either database is unavailable),
// fetches at most coldslavemaxreplication rows with status 1 that can be
// provisioned (an integer LISCID and a usable secret; the others stay queued),
// prepares the provisioning statements once and provisions each row (see
// provision_row), then deletes the rows dealt with in one statement and returns
// the rows still queued, of any status. Returns 0 when the fetch finds nothing,
// when a statement cannot be prepared (every row stays queued), when no fetched row
// could be dealt with, and after a failure that ends the batch; every failure is
// reported naming "slave" or "oidc", whose connection is then dropped
// (report_and_drop), except a lost connection, which is reported once through
// frame::report_lost_connection and ends the batch at the row in flight (it stays
// queued). Rows dealt with whose delete fails stay in daemon.applied and are
// deleted before anything else is read. A stop asked for mid-batch ends it after
// the row in hand, with the delete done.
unsigned long long process_orvendel(frame::Daemon& daemon);

// True for a client secret a request can be provisioned with: not NULL, not empty
// and not "0". Rows without one stay queued.
bool usable_secret(const DB::Value& secret);

}  // namespace Orvendel

#endif  // QZ_ORVENDEL_DRAIN_H_
