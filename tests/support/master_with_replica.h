#ifndef QZ_TESTS_SUPPORT_MASTER_WITH_REPLICA_H_
#define QZ_TESTS_SUPPORT_MASTER_WITH_REPLICA_H_

#include <memory>
#include <string>

#include "frame/config.h"
#include "lib/db.h"
#include "tests/support/program_run.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"

namespace testing_support {

// A master with the binary log and semi-synchronous replication on (it waits
// `timeout_ms` for an acknowledgement before falling back to asynchronous), and a
// replica of it that acknowledges, replicating by GTID from the moment both are up.
struct MasterWithReplica {
  explicit MasterWithReplica(int timeout_ms);

  // Waits until the master counts the replica as a semi-synchronous client.
  bool replica_acknowledges();

  // The operator's guide's promotion: the replica applies all it received from the
  // dead master, forgets it and takes writes.
  void promote_replica();

  // Waits until SHOW SLAVE STATUS says the SQL thread applied the whole relay log.
  static bool relay_log_applied(DB::Connection& connection);

  TestServer master, replica;
};

// quenlow in group mode with its queue `queue_db` on the shared server and its master
// tables in `master_db` on `master`, debug lines on.
frame::Config group_config(const TempDir& dir, const std::string& queue_db, const TestServer& master,
                           const std::string& master_db);

// quenlow started with `config` as its /etc/quenlow.conf.
std::unique_ptr<RunningDaemon> start_quenlow(const frame::Config& config);

}  // namespace testing_support

#endif  // QZ_TESTS_SUPPORT_MASTER_WITH_REPLICA_H_
