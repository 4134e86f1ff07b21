// Copies of the real program started at the same moment on one queue: exactly one
// drains, the others wait as standbys, and one of them takes over when the holder is
// killed, with no row lost and none applied by two copies at once; on an ordinary
// server (a named lock) and through two nodes of a Galera cluster (a lease).
//
// And group mode in process on a Galera node whose lease table cannot be made: the
// queue table another node shows is the same table, not a re-created one.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <iostream>
#include <set>
#include <thread>

#include "frame/recovery/kept_tables.h"
#include "frame/connections.h"
#include "frame/daemon.h"
#include "frame/queue/lock_reports.h"
#include "frame/queue/queue_lock.h"
#include "quenlow/profile.h"
#include "quenlow/replay.h"
#include "tests/support/daemon_config.h"
#include "tests/support/galera_cluster.h"
#include "tests/support/outage.h"
#include "tests/support/program_run.h"
#include "tests/support/quenlow_bed.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"

namespace {

using testing::HasSubstr;
using testing_support::EtcConfig;
using testing_support::GaleraCluster;
using testing_support::RunningDaemon;
using testing_support::TempDir;
using testing_support::TestServer;

// Queues `rows` inserts of about a millisecond each into the master's table
// `applied`, each recording its number, the session that applied it and when.
std::string queue_recorded_inserts_sql(int rows) {
  return "INSERT INTO coldslave (MYSQLQUERY) SELECT concat('insert into applied select ', seq, "
         "', connection_id(), now(6) from dual where sleep(0.001) = 0') FROM seq_1_to_" +
         std::to_string(rows);
}

// quenlow's databases with the master table `applied`; `rows` recorded inserts
// queued when not 0.
void queue_recorded_inserts(const TestServer& server, const std::string& slave_db,
                            const std::string& master_db, int rows) {
  testing_support::make_quenlow_databases(server, slave_db, master_db);
  server.exec("CREATE TABLE applied (v int, session bigint unsigned, at datetime(6))", master_db);
  if (rows > 0) server.exec(queue_recorded_inserts_sql(rows), slave_db);
}

// A copy drains while its log says so: it never waited, or took over after it last
// waited as a standby.
bool drains(const RunningDaemon& copy) {
  const std::string log = copy.err();
  const std::size_t waited = log.rfind("Standby: the queue");
  const std::size_t took_over = log.rfind("Took over the queue");
  return waited == std::string::npos || (took_over != std::string::npos && took_over > waited);
}

int takeovers(const std::vector<std::unique_ptr<RunningDaemon>>& copies) {
  int count = 0;
  for (const auto& copy : copies) count += static_cast<int>(testing_support::occurrences(copy->err(), "Took over"));
  return count;
}

// Polls `done` every 50 ms for at most `limit`; true once it held.
bool poll_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

// Copies of quenlow, one configuration each, started at the same moment on one
// queue of `rows` recorded inserts into `master_db` of the shared server; the holder
// is killed `kills` times and started again. `queue_empty` says when the drain is
// over. Checks that no row is lost, none applied twice in group mode, never by two
// copies at once, and that a standby took over each time.
void drill(const std::string& name, const std::vector<std::string>& conf, const std::string& master_db,
           int rows, int kills, bool group_mode, const std::function<bool()>& queue_empty,
           std::chrono::seconds takeover_limit) {
  const TestServer& server = TestServer::shared();
  auto start = [&](std::size_t i) {
    return std::make_unique<RunningDaemon>("quenlow", std::vector<std::string>{}, EtcConfig::file(conf[i]));
  };
  std::vector<std::unique_ptr<RunningDaemon>> copies;
  for (std::size_t i = 0; i < conf.size(); ++i) copies.push_back(start(i));
  for (auto& copy : copies) ASSERT_TRUE(copy->wait_for_out("starting up")) << copy->err();
  auto holders = [&] {
    std::vector<std::size_t> found;
    for (std::size_t i = 0; i < copies.size(); ++i) {
      if (drains(*copies[i])) found.push_back(i);
    }
    return found;
  };
  // A copy that has not tried the lock yet looks like a holder until it says it
  // waits: the copies settle within the start-up of the slowest.
  EXPECT_TRUE(poll_until([&] { return holders().size() == 1; }, std::chrono::seconds(30)));
  ASSERT_EQ(holders().size(), 1u) << "exactly one copy drains";

  std::string logs;
  auto master = server.connect(master_db);
  for (int kill = 1; kill <= kills; ++kill) {
    const std::string point = std::to_string(rows * kill / (kills + 1));
    ASSERT_TRUE(testing_support::wait_for_value(
        server, master_db, "select count(distinct v) >= " + point + " from applied", "1"));
    const std::vector<std::size_t> drained_by = holders();
    ASSERT_EQ(drained_by.size(), 1u) << "exactly one copy drains";
    const std::size_t holder = drained_by.front();
    const int took_over = takeovers(copies);
    copies[holder]->signal(SIGKILL);
    logs += copies[holder]->wait().err;
    const auto killed = std::chrono::steady_clock::now();
    ASSERT_TRUE(poll_until([&] { return takeovers(copies) > took_over; }, takeover_limit))
        << "no standby took over";
    EXPECT_EQ(takeovers(copies), took_over + 1) << "one standby takes over";
    std::cout << name << ": the standby took over "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count()
              << " s after the holder was killed\n";
    copies[holder] = start(holder);
    ASSERT_TRUE(copies[holder]->wait_for_err("Standby: the queue")) << copies[holder]->err();
  }
  EXPECT_TRUE(poll_until(queue_empty, std::chrono::seconds(120))) << "the queue was not drained";
  for (auto& copy : copies) {
    copy->signal(SIGTERM);
    const auto result = copy->wait();
    EXPECT_EQ(result.exit_status, 0) << result.err;
    logs += result.err;
  }

  EXPECT_EQ(master->select_value("select count(distinct v) from applied"), std::to_string(rows)) << "rows lost";
  if (group_mode) {
    EXPECT_EQ(master->select_value("select count(*) from applied"), std::to_string(rows)) << "rows applied twice";
  }
  // Never two at once: each session's rows were applied in a stretch of time that
  // no other session's rows fall into.
  const auto sessions = master->select(
      "select session, min(at), max(at), count(*) from applied group by session order by min(at)");
  ASSERT_TRUE(sessions);
  EXPECT_GE(sessions->size(), static_cast<std::size_t>(kills + 1));
  for (std::size_t i = 1; i < sessions->size(); ++i) {
    EXPECT_LT((*sessions)[i - 1].at(2).value_or(""), (*sessions)[i].at(1).value_or(""))
        << "sessions " << (*sessions)[i - 1].at(0).value_or("") << " and "
        << (*sessions)[i].at(0).value_or("") << " applied rows at the same time";
  }
  std::cout << name << ": " << rows << " rows, " << kills << " kills of the holder, "
            << master->select_value("select count(*) - count(distinct v) from applied").value_or("?")
            << " applied again after a kill\n";
  EXPECT_THAT(logs, testing::Not(HasSubstr("Duplicate entry")));
}

struct CopiesCase {
  const char* name;
  const char* group_commit;  // "" for the one-row mode
  int copies;
};

class CopiesOfOneQueue : public testing::TestWithParam<CopiesCase> {};

TEST_P(CopiesOfOneQueue, OnlyTheLockHolderAppliesAndAStandbyTakesOverWhenTheHolderIsKilled) {
  const TestServer& server = TestServer::shared();
  const std::string slave_db = std::string("copies_slave_") + GetParam().name;
  const std::string master_db = std::string("copies_master_") + GetParam().name;
  constexpr int kRows = 3000;
  queue_recorded_inserts(server, slave_db, master_db, kRows);
  std::vector<TempDir> dirs(static_cast<std::size_t>(GetParam().copies));
  std::vector<std::string> conf;
  for (TempDir& dir : dirs) {
    frame::Config config = testing_support::quenlow_config(server, dir, slave_db, master_db);
    if (*GetParam().group_commit) config["coldslavegroupcommit"] = GetParam().group_commit;
    conf.push_back(testing_support::config_text(config));
  }
  auto slave = server.connect(slave_db);
  drill(GetParam().name, conf, master_db, kRows, 2, *GetParam().group_commit,
        [&] { return slave->select_value("select count(*) from coldslave") == "0"; }, std::chrono::seconds(30));
}

INSTANTIATE_TEST_SUITE_P(BothModes, CopiesOfOneQueue,
                         testing::Values(CopiesCase{"one_row_two", "", 2}, CopiesCase{"group_two", "256", 2},
                                         CopiesCase{"one_row_three", "", 3}, CopiesCase{"group_three", "256", 3}),
                         [](const auto& test) { return std::string(test.param.name); });

// ---- A queue on a Galera cluster, a copy through each of two nodes ------------

class CopiesThroughTwoGaleraNodes : public testing::TestWithParam<CopiesCase> {
 protected:
  static void SetUpTestSuite() { cluster = new testing_support::GaleraCluster(); }
  static void TearDownTestSuite() {
    delete cluster;
    cluster = nullptr;
  }
  static testing_support::GaleraCluster* cluster;
};

testing_support::GaleraCluster* CopiesThroughTwoGaleraNodes::cluster = nullptr;

TEST_P(CopiesThroughTwoGaleraNodes, TheLeaseLetsOneDrainAndTheOtherTakeOverOnceItExpired) {
  const TestServer& server = TestServer::shared();
  const std::string queue_db = std::string("gqueue_") + GetParam().name;
  const std::string master_db = std::string("gmaster_") + GetParam().name;
  constexpr int kRows = 1500;
  // The master tables on the shared server; the queue on the cluster.
  queue_recorded_inserts(server, queue_db, master_db, 0);
  cluster->exec(0, "DROP DATABASE IF EXISTS " + queue_db + "; CREATE DATABASE " + queue_db);
  cluster->exec(0,
                "CREATE TABLE coldslave (QUERYID int unsigned NOT NULL AUTO_INCREMENT PRIMARY KEY, "
                "MYSQLQUERY longblob); " +
                    queue_recorded_inserts_sql(kRows),
                queue_db);
  std::vector<TempDir> dirs(static_cast<std::size_t>(GetParam().copies));
  std::vector<std::string> conf;
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    frame::Config config = testing_support::quenlow_config(server, dirs[i], queue_db, master_db);
    config["slave_dbport"] = std::to_string(cluster->port(static_cast<int>(i % 2)));
    if (*GetParam().group_commit) config["coldslavegroupcommit"] = GetParam().group_commit;
    conf.push_back(testing_support::config_text(config));
  }
  auto queue = cluster->connect(1, queue_db);
  drill(std::string("galera_") + GetParam().name, conf, master_db, kRows, 1, *GetParam().group_commit,
        [&] { return queue->select_value("select count(*) from coldslave") == "0"; },
        frame::queue_lock::kLeaseTime + std::chrono::seconds(30));
  EXPECT_EQ(queue->select_value("select count(*) from velmoor_drain_lease"), "1");
}

INSTANTIATE_TEST_SUITE_P(BothModes, CopiesThroughTwoGaleraNodes,
                         testing::Values(CopiesCase{"one_row", "", 2}, CopiesCase{"group", "256", 2}),
                         [](const auto& test) { return std::string(test.param.name); });

// ---- A queue on a Galera node whose lease table cannot be made ----------------

// What `node` answers to `sql` on `database` once it has applied what the cluster
// committed before.
DB::Value causal_value(const GaleraCluster& cluster, int node, const std::string& sql,
                       const std::string& database = "") {
  const auto connection = cluster.connect(node, database);
  if (!connection->run("SET SESSION wsrep_sync_wait = 1")) return std::nullopt;
  return connection->select_value(sql);
}

// What every node answers to `sql`, one answer each.
std::set<std::string> on_every_node(const GaleraCluster& cluster, const std::string& sql) {
  std::set<std::string> answers;
  for (int node = 0; node < GaleraCluster::kNodes; ++node) {
    answers.insert(causal_value(cluster, node, sql).value_or("none"));
  }
  return answers;
}

// The queue table `coldslave` of `database`, made on node 0, with each node's own
// InnoDB table id. A node numbers its tables itself, so tables made on one node
// alone (replication off for the session, as a node's own scratch tables) put its
// numbering apart, as a node's own history does. A node's creation time of a table
// is that of its own copy of the table's files: the table is made again until the
// nodes made it in the same second.
void make_queue_table(const GaleraCluster& cluster, const std::string& database) {
  for (int node = 1; node < GaleraCluster::kNodes; ++node) {
    for (int table = 0; table < node; ++table) {
      cluster.exec(node, "SET SESSION wsrep_on = OFF; CREATE DATABASE node_own; "
                         "CREATE TABLE node_own.t (i int) ENGINE=InnoDB; DROP DATABASE node_own");
    }
  }
  const std::string where = " where table_schema = '" + database + "' and table_name = 'coldslave'";
  for (int attempt = 0; attempt < 5; ++attempt) {
    cluster.exec(0, "DROP TABLE IF EXISTS coldslave; CREATE TABLE coldslave (QUERYID int unsigned NOT NULL "
                    "AUTO_INCREMENT PRIMARY KEY, MYSQLQUERY longblob)", database);
    if (on_every_node(cluster, "select create_time from information_schema.tables" + where).size() == 1) break;
  }
  ASSERT_EQ(on_every_node(cluster, "select create_time from information_schema.tables" + where).size(), 1u);
  ASSERT_EQ(on_every_node(cluster, "select table_id from information_schema.innodb_sys_tables where name = '" +
                                       database + "/coldslave'").size(),
            3u)
      << "the nodes' table ids should differ";
}

// One copy of quenlow in process, in group mode, draining `database` on a node of
// `cluster` as the user "drain" into `master_db` on the shared server.
struct GroupCopy {
  GroupCopy(const GaleraCluster& cluster, int node, const std::string& database, const std::string& master_db)
      : daemon(Quenlow::profile()) {
    daemon.config = testing_support::quenlow_config(TestServer::shared(), dir, database, master_db);
    daemon.config["slave_dbuser"] = "drain";
    daemon.config["slave_dbpass"] = "drainpass";
    daemon.config["coldslavegroupcommit"] = "16";
    through(cluster, node);
    daemon.health = std::make_unique<HealthStatus>(dir.file("status.yml"));
    daemon.sleep = [](unsigned long long) {};
    frame::start_group_mode(daemon);  // start-up's part of group mode
  }
  // The queue connection goes to `node` from the next batch on.
  void through(const GaleraCluster& cluster, int node) {
    frame::db_disconnect(daemon);
    daemon.config["slave_dbport"] = std::to_string(cluster.port(node));
  }
  // Batches until `node`'s queue is empty (ten at most); their log.
  std::string drain(const GaleraCluster& cluster, int node) {
    const std::string& database = daemon.config["slave_dbname"];
    testing::internal::CaptureStderr();
    for (int batch = 0; batch < 10 && causal_value(cluster, node, "select count(*) from coldslave", database) != "0";
         ++batch) {
      Quenlow::process_COLDSLAVE(daemon);
    }
    return testing::internal::GetCapturedStderr();
  }

  TempDir dir;
  frame::Daemon daemon;
};

// Group mode tells a re-created queue table by the table's identity. A Galera node's
// InnoDB table id is its own, so there the identity is the table's id counter alone,
// also where the lease table cannot be made and the queue's lock is a named lock: a
// copy that drains through another node, or this copy once its queue connection
// went to another node, finds the table it knew, and neither holds the queue nor
// drops the ledger's entries of it.
TEST(GaleraQueueWithoutItsLease, AnotherNodeFindsTheSameQueueTableAndNoRecreatedOne) {
  GaleraCluster cluster;
  const TestServer& server = TestServer::shared();
  const std::string queue_db = "gq_nolease", master_db = "gm_nolease";
  testing_support::make_quenlow_databases(server, queue_db + "_unused", master_db);
  cluster.exec(0, "CREATE DATABASE " + queue_db);
  ASSERT_NO_FATAL_FAILURE(make_queue_table(cluster, queue_db));
  // The queue's user may not create tables: the operator made group mode's own, and
  // granted PROCESS as group mode asks.
  cluster.exec(0, frame::recovery::queue_mark_table().definition(), queue_db);
  cluster.exec(0, "CREATE USER drain@'%' IDENTIFIED BY 'drainpass'; GRANT SELECT, INSERT, UPDATE, DELETE ON " +
                      queue_db + ".* TO drain@'%'; GRANT PROCESS ON *.* TO drain@'%'");
  auto master = server.connect(master_db);
  int queued = 0;
  const auto queue_rows = [&] {
    cluster.exec(0, "INSERT INTO coldslave (MYSQLQUERY) SELECT concat('insert into t values (', seq, ')') FROM seq_" +
                        std::to_string(queued + 1) + "_to_" + std::to_string(queued + 40),
                 queue_db);
    queued += 40;
  };
  const std::string identity_sql = std::string("select table_identity from ") + frame::recovery::queue_mark_table().name;

  queue_rows();
  GroupCopy first(cluster, 0, queue_db, master_db);
  const std::string log = first.drain(cluster, 0);
  EXPECT_THAT(log, HasSubstr("cannot be used")) << log;
  EXPECT_EQ(first.daemon.queue_lock.kind(), frame::queue_lock::Kind::kNamedLock);
  const DB::Value identity = causal_value(cluster, 0, identity_sql, queue_db);
  EXPECT_THAT(identity.value_or("none"), testing::MatchesRegex("[0-9]+/-")) << "the id counter alone";
  EXPECT_EQ(master->select_value("select concat(count(distinct v), '/', count(*)) from t"), "40/40") << log;

  GroupCopy second(cluster, 1, queue_db, master_db);
  first.through(cluster, 2);  // it stopped, and drains through another node later
  struct Case {
    const char* what;
    GroupCopy& copy;
    int node;
  };
  for (const Case& c : {Case{"a second copy through node 1", second, 1},
                        Case{"the first copy, its queue connection gone to node 2", first, 2}}) {
    SCOPED_TRACE(c.what);
    queue_rows();
    const std::string drained = c.copy.drain(cluster, c.node);
    frame::db_disconnect(c.copy.daemon);
    EXPECT_THAT(drained, testing::Not(HasSubstr("re-created")));
    EXPECT_THAT(drained, testing::Not(HasSubstr("Holding the queue")));
    EXPECT_EQ(causal_value(cluster, c.node, "select count(*) from coldslave", queue_db), "0") << drained;
    EXPECT_THAT(causal_value(cluster, c.node, identity_sql, queue_db).value_or("none"),
                testing::MatchesRegex("[0-9]+/-"))
        << "no node's own table id";
    const std::string all = std::to_string(queued);
    EXPECT_EQ(master->select_value("select concat(count(distinct v), '/', count(*)) from t"), all + "/" + all)
        << drained;
  }
}

}  // namespace
