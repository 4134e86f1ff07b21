// What the daemon reads of the protection of its commits against a failover, from
// the server's replication settings, and what it reports of it against a master
// with a replica.
#include "frame/receiver/commit_protection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "tests/support/master_with_replica.h"
#include "tests/support/outage.h"
#include "tests/support/program_run.h"
#include "tests/support/quenlow_bed.h"

namespace {

using testing_support::group_config;
using testing_support::MasterWithReplica;
using testing_support::start_quenlow;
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
}  // namespace
