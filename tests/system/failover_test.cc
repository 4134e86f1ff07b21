// A master with a replica: what the daemon reads and reports of the protection of
// its commits, and a failover by the operator's guide that loses and doubles no row.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "frame/receiver/commit_protection.h"
#include "tests/support/outage.h"
#include "tests/support/program_run.h"
#include "tests/support/quenlow_bed.h"

namespace {

using testing::HasSubstr;
using testing_support::EtcConfig;
using testing_support::RunningDaemon;
using testing_support::TempDir;
using testing_support::TestServer;
using Clock = std::chrono::steady_clock;

TEST(CommitProtection, IsReadFromTheServersReplicationSettings) {
  using Settings = std::vector<std::pair<std::string, std::string>>;
  const Settings semi_sync = {{"rpl_semi_sync_master_enabled", "ON"},
                              {"rpl_semi_sync_master_wait_point", "AFTER_SYNC"},
                              {"Rpl_semi_sync_master_status", "ON"},
                              {"Rpl_semi_sync_master_clients", "1"}};
  auto with = [](Settings settings, const std::string& name, const std::string& value) {
    for (auto& [n, v] : settings) {
      if (n == name) v = value;
    }
    return settings;
  };
  struct Case {
    const char* what;
    Settings settings;
    std::string kind;
    bool protects;
  };
  const Case cases[] = {
      {"semi-sync AFTER_SYNC with a replica", semi_sync, "semi_sync", true},
      {"MySQL's source names",
       {{"rpl_semi_sync_source_enabled", "ON"}, {"rpl_semi_sync_source_wait_point", "AFTER_SYNC"},
        {"Rpl_semi_sync_source_status", "ON"}, {"Rpl_semi_sync_source_clients", "2"}},
       "semi_sync", true},
      {"fallen back to asynchronous", with(semi_sync, "Rpl_semi_sync_master_status", "OFF"), "none", false},
      {"no replica connected", with(semi_sync, "Rpl_semi_sync_master_clients", "0"), "none", false},
      {"AFTER_COMMIT", with(semi_sync, "rpl_semi_sync_master_wait_point", "AFTER_COMMIT"), "none", false},
      {"semi-sync off", with(semi_sync, "rpl_semi_sync_master_enabled", "OFF"), "none", false},
      {"nothing at all", {}, "none", false},
      {"a synced Galera node",
       {{"wsrep_on", "ON"}, {"wsrep_ready", "ON"}, {"wsrep_cluster_status", "Primary"},
        {"wsrep_local_state_comment", "Synced"}, {"wsrep_cluster_size", "3"}},
       "galera", true},
      {"a Galera node outside the primary component",
       {{"wsrep_on", "ON"}, {"wsrep_ready", "OFF"}, {"wsrep_cluster_status", "non-Primary"},
        {"wsrep_local_state_comment", "Initialized"}},
       "galera", false},
      {"a Galera node that is donating",
       {{"wsrep_on", "ON"}, {"wsrep_ready", "ON"}, {"wsrep_cluster_status", "Primary"},
        {"wsrep_local_state_comment", "Donor/Desynced"}},
       "galera", false},
  };
  for (const Case& c : cases) {
    const frame::CommitProtection read = frame::commit_protection_from(c.settings);
    EXPECT_EQ(read.kind, c.kind) << c.what;
    EXPECT_EQ(read.protects, c.protects) << c.what;
    EXPECT_FALSE(read.why.empty()) << c.what;
  }
}

// A master with the binary log and semi-synchronous replication on (it waits
// `timeout_ms` for an acknowledgement before falling back to asynchronous), and a
// replica of it that acknowledges, replicating by GTID from the moment both are up.
struct MasterWithReplica {
  explicit MasterWithReplica(int timeout_ms)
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
    replica.exec("SET GLOBAL gtid_slave_pos = '" + position + "'; CHANGE MASTER TO MASTER_HOST = '127.0.0.1', "
                 "MASTER_PORT = " + std::to_string(master.port()) +
                 ", MASTER_USER = 'qz', MASTER_PASSWORD = 'qzpass', MASTER_USE_GTID = slave_pos; START SLAVE");
    // Switched on once the replica is there (else the master's first commits wait
    // for it), and the replica reconnects to take part.
    master.exec("SET GLOBAL rpl_semi_sync_master_enabled = ON");
    replica.exec("STOP SLAVE; START SLAVE");
    EXPECT_TRUE(replica_acknowledges());
  }

  // Waits until the master counts the replica as a semi-synchronous client.
  bool replica_acknowledges() {
    return testing_support::wait_for_value(
        master, "", "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS "
                    "WHERE VARIABLE_NAME = 'RPL_SEMI_SYNC_MASTER_CLIENTS'", "1", std::chrono::seconds(30));
  }

  // The operator's guide's promotion: the replica applies all it received from the
  // dead master, forgets it and takes writes.
  void promote_replica() {
    auto connection = replica.connect();
    ASSERT_TRUE(connection->run("STOP SLAVE IO_THREAD")) << connection->last_error();
    EXPECT_TRUE(relay_log_applied(*connection)) << "the replica did not apply what it received";
    ASSERT_TRUE(connection->run("STOP SLAVE; RESET SLAVE ALL; SET GLOBAL read_only = OFF"))
        << connection->last_error();
  }

  // Waits until SHOW SLAVE STATUS says the SQL thread applied the whole relay log.
  static bool relay_log_applied(DB::Connection& connection) {
    for (const auto give_up = Clock::now() + std::chrono::seconds(60); Clock::now() < give_up;) {
      for (const DB::Row& row : connection.select("SHOW SLAVE STATUS").value_or(std::vector<DB::Row>{})) {
        for (const DB::Value& value : row) {
          if (value == "Slave has read all relay log; waiting for more updates") return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  TestServer master, replica;
};

// quenlow in group mode with its queue `queue_db` on the shared server and its master
// tables in `master_db` on `master`, debug lines on.
frame::Config group_config(const TempDir& dir, const std::string& queue_db, const TestServer& master,
                           const std::string& master_db) {
  frame::Config config = testing_support::quenlow_config(TestServer::shared(), dir, queue_db, master_db);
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

// The value of velmoor_commits_protected in the metrics file with its protection
// label, "<label> <value>"; "" when the file has no sample.
std::string protection_metric(const TempDir& dir) {
  const std::string text = testing_support::read_file(dir.file("metrics.prom"));
  const std::size_t at = text.find("\nvelmoor_commits_protected{");
  if (at == std::string::npos) return "";
  const std::size_t end = text.find('\n', at + 1);
  const std::string line = text.substr(at + 1, end - at - 1);
  const std::size_t label = line.find("protection=\"");
  if (label == std::string::npos) return line;
  const std::size_t close = line.find('"', label + 12);
  return line.substr(label + 12, close - label - 12) + line.substr(line.rfind(' '));
}

// Waits until the metrics file shows `expected` (protection_metric's form).
bool metric_shows(const TempDir& dir, const std::string& expected, std::chrono::seconds timeout) {
  for (const auto give_up = Clock::now() + timeout; Clock::now() < give_up;) {
    if (protection_metric(dir) == expected) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// An asynchronous replica is reported unprotected from the start; semi-synchronous
// replication as protected; a replica that stops acknowledging, so that the master
// falls back to asynchronous, as the protection lost, in the log at warning
// priority and in the metric within one cycle (coldslaveinterval, 2 seconds).
TEST(CommitProtection, TheDaemonReportsWhatProtectsItsCommitsAndWhenThatIsLost) {
  MasterWithReplica servers(1000);
  servers.master.exec("SET GLOBAL rpl_semi_sync_master_enabled = OFF");
  testing_support::make_quenlow_databases(servers.master, "punused", "pmaster");
  testing_support::make_quenlow_databases(TestServer::shared(), "pqueue", "punused");
  TempDir dir;
  auto quenlow = start_quenlow(group_config(dir, "pqueue", servers.master, "pmaster"));
  EXPECT_TRUE(quenlow->wait_for_err("Commits on master are not protected against a failover: neither "
                                    "semi-synchronous replication nor Galera"))
      << quenlow->err();
  EXPECT_TRUE(metric_shows(dir, "none 0", std::chrono::seconds(10))) << protection_metric(dir);

  // Semi-synchronous replication switched on; the replica reconnects to take part.
  servers.master.exec("SET GLOBAL rpl_semi_sync_master_enabled = ON");
  servers.replica.exec("STOP SLAVE; START SLAVE");
  ASSERT_TRUE(servers.replica_acknowledges());
  EXPECT_TRUE(quenlow->wait_for_err("Commits on master are protected against a failover again: "
                                    "semi-synchronous replication (AFTER_SYNC), 1 replica(s) connected"))
      << quenlow->err();
  EXPECT_TRUE(metric_shows(dir, "semi_sync 1", std::chrono::seconds(10))) << protection_metric(dir);

  // The replica hangs: the next commit waits a second and the master falls back.
  servers.replica.freeze();
  auto queue = TestServer::shared().connect("pqueue");
  ASSERT_TRUE(queue->run("INSERT INTO coldslave (MYSQLQUERY) VALUES ('insert into t values (1)')"));
  const auto lost_at = Clock::now();
  EXPECT_TRUE(quenlow->wait_for_err("Commits on master are no longer protected against a failover: "
                                    "semi-synchronous replication is configured but has fallen back to "
                                    "asynchronous"))
      << quenlow->err();
  EXPECT_TRUE(metric_shows(dir, "none 0", std::chrono::seconds(3))) << protection_metric(dir);
  EXPECT_LT(Clock::now() - lost_at, std::chrono::seconds(15));
  servers.replica.thaw();
  quenlow->signal(SIGTERM);
  const auto result = quenlow->wait();
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(testing_support::occurrences(result.err, "Commits on master are"), 3u) << "logged once each\n"
                                                                                     << result.err;
}

// The master dies in the middle of a drain in group mode; its semi-synchronous
// replica is promoted by the operator's guide and quenlow pointed at it.
TEST(Failover, ASemiSynchronousReplicaPromotedMidDrainLosesAndDoublesNoRow) {
  MasterWithReplica servers(600000);  // never falls back here
  testing_support::make_quenlow_databases(servers.master, "funused", "fmaster");
  testing_support::make_quenlow_databases(TestServer::shared(), "fqueue", "funused");
  constexpr int kRows = 4000;
  TestServer::shared().exec("INSERT INTO coldslave (MYSQLQUERY) SELECT concat('insert into t values (', seq, "
                            "' + sleep(0.001))') FROM seq_1_to_" + std::to_string(kRows),
                            "fqueue");
  TempDir dir;
  frame::Config config = group_config(dir, "fqueue", servers.master, "fmaster");
  auto quenlow = start_quenlow(config);
  EXPECT_TRUE(quenlow->wait_for_err("Commits on master are protected against a failover: semi-synchronous "
                                    "replication (AFTER_SYNC)"))
      << quenlow->err();
  // Killed somewhere in the middle, as a group is under way.
  EXPECT_TRUE(testing_support::wait_for_value(servers.master, "fmaster",
                                              "select count(*) > " + std::to_string(kRows / 3) + " from t", "1"));
  servers.master.kill_hard();
  servers.promote_replica();
  const long long survived =
      std::stoll(servers.replica.connect("fmaster")->select_value("select count(*) from t").value_or("-1"));
  quenlow->signal(SIGTERM);
  std::string logs = quenlow->wait().err;
  config["master_dbport"] = std::to_string(servers.replica.port());
  quenlow = start_quenlow(config);
  EXPECT_TRUE(testing_support::wait_for_value(TestServer::shared(), "fqueue", "select count(*) from coldslave",
                                              "0"))
      << quenlow->err();
  quenlow->signal(SIGTERM);
  logs += quenlow->wait().err;
  auto promoted = servers.replica.connect("fmaster");
  EXPECT_EQ(promoted->select_value("select count(distinct v) from t"), std::to_string(kRows)) << "rows lost";
  EXPECT_EQ(promoted->select_value("select count(*) from t"), std::to_string(kRows)) << "rows applied twice";
  EXPECT_THAT(logs, testing::Not(HasSubstr("ERROR:"))) << logs;
  EXPECT_GT(survived, kRows / 3) << "acknowledged commits are missing on the promoted replica";
  EXPECT_LT(survived, kRows) << "the master died after the drain";
  std::cout << "failover: " << kRows << " rows, " << survived
            << " on the promoted replica when the master was killed; 0 lost, 0 doubled\n";
}

}  // namespace
