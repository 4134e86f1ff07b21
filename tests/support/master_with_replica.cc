/*
 * Links a semi-synchronous master with a GTID replica for failover tests and starts quenlow
 * against such a master. The constructor depends on its order: take the position, start
 * replication, switch semi-synchronous mode on, then reconnect the replica. promote_replica()
 * later turns the replica into a writable server of its own.
 */
#include "tests/support/master_with_replica.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "tests/support/outage.h"
#include "tests/support/quenlow_bed.h"

namespace testing_support {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

MasterWithReplica::MasterWithReplica(int timeout_ms)
    : master(TestServer::Options{
          .flush_log_at_trx_commit = 1,
          .extra_args = {"--log-bin", "--server-id=1", "--sync-binlog=1",
                         "--rpl-semi-sync-master-wait-point=AFTER_SYNC",
                         "--rpl-semi-sync-master-timeout=" + std::to_string(timeout_ms)}}),
      replica(TestServer::Options{
          .flush_log_at_trx_commit = 1,
          .extra_args = {"--log-bin", "--server-id=2", "--log-slave-updates", "--rpl-semi-sync-slave-enabled=ON"}}) {
  // Each made its own user: the replica starts from the master's position now.
  const std::string position = master.connect()->select_value("SELECT @@gtid_binlog_pos").value_or("");
  // The position is set before START SLAVE, as the server refuses to change it while replication
  // runs; slave_pos then makes the replica ask for events from there on.
  replica.exec("SET GLOBAL gtid_slave_pos = '" + position + "'; CHANGE MASTER TO MASTER_HOST = '127.0.0.1', "
               "MASTER_PORT = " + std::to_string(master.port()) +
               ", MASTER_USER = 'qz', MASTER_PASSWORD = 'qzpass', MASTER_USE_GTID = slave_pos; START SLAVE");
  // Switched on once the replica is there (else the master's first commits wait
  // for it), and the replica reconnects to take part.
  master.exec("SET GLOBAL rpl_semi_sync_master_enabled = ON");
  replica.exec("STOP SLAVE; START SLAVE");
  // EXPECT rather than ASSERT, because ASSERT returns from the function and cannot be used in a
  // constructor.
  EXPECT_TRUE(replica_acknowledges());
}

bool MasterWithReplica::replica_acknowledges() {
  return testing_support::wait_for_value(
      master, "", "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS "
                  "WHERE VARIABLE_NAME = 'RPL_SEMI_SYNC_MASTER_CLIENTS'", "1", std::chrono::seconds(30));
}

void MasterWithReplica::promote_replica() {
  auto connection = replica.connect();
  // Stopping only the receiving thread keeps the relay log from growing while the SQL thread works
  // through the rest.
  ASSERT_TRUE(connection->run("STOP SLAVE IO_THREAD")) << connection->last_error();
  EXPECT_TRUE(relay_log_applied(*connection)) << "the replica did not apply what it received";
  // Must follow the wait above: RESET SLAVE ALL deletes the relay logs, and with them anything not
  // yet applied.
  ASSERT_TRUE(connection->run("STOP SLAVE; RESET SLAVE ALL; SET GLOBAL read_only = OFF"))
      << connection->last_error();
}

bool MasterWithReplica::relay_log_applied(DB::Connection& connection) {
  for (const auto give_up = Clock::now() + std::chrono::seconds(60); Clock::now() < give_up;) {
    for (const DB::Row& row : connection.select("SHOW SLAVE STATUS").value_or(std::vector<DB::Row>{})) {
      // Looks through each column for the state text, so the column's place does not matter. A
      // failed query counts as no rows and is tried again.
      for (const DB::Value& value : row) {
        if (value == "Slave has read all relay log; waiting for more updates") return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

frame::Config group_config(const TempDir& dir, const std::string& queue_db, const TestServer& master,
                           const std::string& master_db) {
  frame::Config config = testing_support::quenlow_config(TestServer::shared(), dir, queue_db, master_db);
  // Moves only the master connection to the other server; the queue stays on the shared one.
  config["master_dbport"] = std::to_string(master.port());
  config["coldslavegroupcommit"] = "64";
  config["debug"] = "1";
  config["metrics_file"] = dir.file("metrics.prom");
  return config;
}

std::unique_ptr<RunningDaemon> start_quenlow(const frame::Config& config) {
  return std::make_unique<RunningDaemon>("quenlow", std::vector<std::string>{},
                                         EtcConfig::file(testing_support::config_text(config)));
}

}  // namespace testing_support
