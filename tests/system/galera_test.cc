// quenlow in group mode into a three-node Galera cluster, with a writer on another
// node changing the same rows (certification failures) and the daemon's node
// killed mid-drain and rejoined.
//
// A replicated write that aborts the node's transaction between two statements of
// one text lets the text's later statements run outside the transaction without an
// error (it lost rows in 4 runs of 6 when rows shared texts), so the daemon sends a
// Galera node a group's rows in compound statements (BEGIN NOT ATOMIC ... END),
// which the node aborts whole with a deadlock, and anything else one statement a
// round trip (system/galera_abort_forms_test shows each form under such aborts).
// The node's query log shows every time that no round trip but a compound
// statement carried more than one statement, and that compound statements carried
// the rows.
//
// And a condition of such a master: a node cut off from its cluster holds rows back
// instead of refusing them, until it rejoins.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <thread>

#include "frame/recovery/kept_tables.h"
#include "frame/daemon.h"
#include "quenlow/profile.h"
#include "quenlow/replay.h"
#include "tests/support/galera_cluster.h"
#include "tests/support/outage.h"
#include "tests/support/program_run.h"
#include "tests/support/quenlow_bed.h"

namespace {

using testing::HasSubstr;
using testing_support::EtcConfig;
using testing_support::GaleraCluster;
using testing_support::RunningDaemon;
using testing_support::TempDir;
using testing_support::TestServer;
using Clock = std::chrono::steady_clock;

long long number(DB::Connection& connection, const std::string& sql) {
  return std::stoll(connection.select_value(sql).value_or("-1"));
}

TEST(GaleraGroupMode, AConflictingWriterAndAKilledNodeLoseDoubleAndRefuseNothing) {
  GaleraCluster cluster;
  cluster.exec(0, "CREATE DATABASE gmaster");
  cluster.exec(0, std::string(testing_support::kQuenlowMasterTables) +
                      "; CREATE TABLE hot (id INT PRIMARY KEY, n INT NOT NULL, w INT NOT NULL); "
                      "INSERT INTO hot VALUES (1, 0, 0), (2, 0, 0)",
               "gmaster");
  // The daemon's node logs every round trip it is sent (again after its restart).
  const auto log_queries = [&] { cluster.exec(0, "SET GLOBAL log_output = 'TABLE'; SET GLOBAL general_log = 1"); };
  log_queries();
  constexpr int kRows = 1500;
  const TestServer& queue_server = TestServer::shared();
  testing_support::make_quenlow_databases(queue_server, "galqueue", "galunused");
  TempDir dir;
  frame::Config config = testing_support::quenlow_config(queue_server, dir, "galqueue", "gmaster");
  config["master_dbport"] = std::to_string(cluster.port(0));
  config["coldslavegroupcommit"] = "64";
  config["debug"] = "1";
  const std::string conf = testing_support::config_text(config);

  // The other writer, on node 1, changes the rows quenlow's texts change, ten times
  // a second.
  std::atomic<bool> writing{true};
  std::atomic<long long> writes{0};
  std::thread writer([&] {
    auto other = cluster.connect(1, "gmaster");
    while (writing) {
      if (other->run("UPDATE hot SET w = w + 1")) ++writes;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });

  auto quenlow = std::make_unique<RunningDaemon>("quenlow", std::vector<std::string>{}, EtcConfig::file(conf));
  EXPECT_TRUE(quenlow->wait_for_err("Commits on master are protected against a failover: a Galera node"))
      << quenlow->err();
  auto probe = cluster.connect(1, "gmaster");
  // Reads on node 1 wait until it has applied what the cluster committed before.
  ASSERT_TRUE(probe->run("SET SESSION wsrep_sync_wait = 1"));
  // Each row takes a millisecond or more, so that the drain lasts long enough for
  // the writer to meet it and for the kill to come in its middle.
  queue_server.exec("INSERT INTO coldslave (MYSQLQUERY) SELECT concat('insert into t values (', seq, "
                    "' + sleep(0.001)); update hot set n = n + 1 where id = ', 1 + seq % 2) FROM seq_1_to_" +
                        std::to_string(kRows),
                    "galqueue");
  for (const auto give_up = Clock::now() + std::chrono::seconds(120);
       Clock::now() < give_up && number(*probe, "select count(*) from t") < kRows / 3;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const long long at_kill = number(*probe, "select count(*) from t");
  cluster.kill_node(0);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  cluster.start_node(0);
  log_queries();
  EXPECT_TRUE(testing_support::wait_for_value(queue_server, "galqueue", "select count(*) from coldslave", "0",
                                              std::chrono::seconds(300)))
      << quenlow->err();
  writing = false;
  writer.join();
  quenlow->signal(SIGTERM);
  const auto result = quenlow->wait();
  EXPECT_EQ(result.exit_status, 0);

  for (int node = 0; node < GaleraCluster::kNodes; ++node) {
    auto reader = cluster.connect(node, "gmaster");
    ASSERT_TRUE(reader->run("SET SESSION wsrep_sync_wait = 1"));
    EXPECT_EQ(number(*reader, "select count(*) from t"), kRows) << "node " << node << "\n" << result.err;
  }
  EXPECT_EQ(number(*probe, "select count(distinct v) from t"), kRows) << "rows lost";
  EXPECT_EQ(number(*probe, "select count(*) from t"), kRows) << "rows applied twice";
  EXPECT_EQ(number(*probe, "select sum(n) from hot"), kRows) << "a text half applied";
  EXPECT_THAT(result.err, testing::Not(HasSubstr("ERROR"))) << result.err;
  cluster.exec(0, "SET GLOBAL general_log = 0");  // so that the log does not hold the queries below
  auto node0 = cluster.connect(0);
  EXPECT_GT(number(*node0, "select count(*) from mysql.general_log where argument like '%update hot set n%'"), 0)
      << "the query log saw none of quenlow's statements";
  EXPECT_EQ(number(*node0, "select count(*) from mysql.general_log where (argument like '%update hot set n%' or "
                           "argument like '%insert into t values%' or argument like '%velmoor_applied%') and "
                           "(argument like '%;%;%' or argument like '%; COMMIT%') and "
                           "argument not like 'BEGIN NOT ATOMIC%'"),
            0)
      << "statements shared a round trip to the Galera node outside a compound statement";
  const long long compound_trips = number(
      *node0, "select count(*) from mysql.general_log where argument like 'BEGIN NOT ATOMIC%update hot set n%'");
  const long long shared_trips =
      number(*node0, "select count(*) from mysql.general_log where argument like "
                     "'BEGIN NOT ATOMIC%update hot set n%update hot set n%'");
  EXPECT_GT(shared_trips, 0) << "no compound statement carried several rows";
  EXPECT_GT(number(*node0, "select count(*) from mysql.general_log where argument like "
                           "'BEGIN NOT ATOMIC%velmoor_applied%COMMIT%'"),
            0)
      << "no group's ledger entries and COMMIT went in a compound statement";
  EXPECT_LT(at_kill, kRows) << "the drain ended before the kill";
  const std::size_t failures = testing_support::occurrences(result.err, "Deadlock found");
  EXPECT_GT(failures, 0u) << "no certification failure: the writer never met quenlow";
  std::cout << "galera: missing rows "
            << probe->select_value("select ifnull(group_concat(seq), 'none') from seq_1_to_" + std::to_string(kRows) +
                                   " where seq not in (select v from t)").value_or("?")
            << "\n";
  std::cout << "galera: " << kRows << " rows, node killed at " << at_kill << ", " << failures
            << " certification failures, " << writes << " conflicting writes; lost "
            << kRows - number(*probe, "select count(distinct v) from t") << ", doubled "
            << number(*probe, "select count(*) - count(distinct v) from t") << ", refused "
            << testing_support::occurrences(result.err, "Sending query to master") << "; " << compound_trips
            << " compound statements carried rows, " << shared_trips << " of them several\n";
}

// Whether `node` says it is outside the primary component, within 60 seconds.
bool left_primary_component(GaleraCluster& cluster, int node) {
  const auto connection = cluster.connect(node);
  for (int tries = 0; tries < 600; ++tries) {
    const DB::Value status = connection->select_value(
        "select variable_value from information_schema.global_status where variable_name = 'WSREP_CLUSTER_STATUS'");
    if (status && *status != "Primary") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// The master is a node of a Galera cluster that is cut off from the others: it
// answers, but takes no statement until it is back in the primary component.
TEST(HeldBackOnGalera, ANodeCutFromItsClusterHoldsRowsBackUntilItRejoins) {
  testing_support::GaleraCluster cluster;
  const TestServer& server = TestServer::shared();
  testing_support::make_quenlow_databases(server, "gslave", "unused_master");
  cluster.exec(0, "CREATE DATABASE gmaster");
  cluster.exec(0, "CREATE TABLE t (id int auto_increment primary key, v int)", "gmaster");
  cluster.exec(0, frame::recovery::ledger_table().definition(), "gmaster");
  server.exec("INSERT INTO coldslave (MYSQLQUERY) SELECT concat('insert into t (v) values (', seq, ')') "
              "FROM seq_1_to_50",
              "gslave");
  TempDir dir;
  frame::Daemon daemon(Quenlow::profile());
  daemon.config = testing_support::quenlow_config(server, dir, "gslave", "gmaster");
  daemon.config["master_dbport"] = std::to_string(cluster.port(0));
  daemon.config["coldslavegroupcommit"] = "16";
  daemon.health = std::make_unique<HealthStatus>(dir.file("status.yml"));
  daemon.sleep = [](unsigned long long) {};
  frame::configure_group_mode(daemon);

  cluster.exec(0, "SET GLOBAL wsrep_provider_options = 'gmcast.isolate = 1'");
  ASSERT_TRUE(cluster.wait_synced(1, 2));
  // The other two may form their component before node 0 sees itself cut off; until
  // it does, it still takes statements.
  ASSERT_TRUE(left_primary_component(cluster, 0));
  testing::internal::CaptureStderr();
  Quenlow::process_COLDSLAVE(daemon);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("is a Galera node that is not ready")) << log;
  EXPECT_TRUE(daemon.known_failures.empty());
  EXPECT_EQ(daemon.metrics.condition(), "node_not_ready");

  cluster.exec(0, "SET GLOBAL wsrep_provider_options = 'gmcast.isolate = 0'");
  ASSERT_TRUE(cluster.wait_synced(0, 3));
  testing::internal::CaptureStderr();
  for (int i = 0; i < 5 && server.connect("gslave")->select_value("select count(*) from coldslave") != "0"; ++i) {
    Quenlow::process_COLDSLAVE(daemon);
  }
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(cluster.connect(1, "gmaster")->select_value("select count(distinct v) from t"), "50");
  EXPECT_EQ(cluster.connect(1, "gmaster")->select_value("select count(*) from t"), "50");
  EXPECT_TRUE(daemon.known_failures.empty());
  EXPECT_EQ(daemon.metrics.condition(), "");
}

// Group mode into a Galera node, whose groups go in compound statements, ends as
// the one-row mode does into the same node: rows refused for their own reasons
// (the first statement of one stays), a row whose statement answers a result set,
// comments after a row's last statement, and rows that share groups around them.
TEST(GroupModeOnGalera, CompoundStatementsEndAsOneRowAtATimeDoes) {
  GaleraCluster cluster;
  const TestServer& server = TestServer::shared();
  const std::vector<std::string> texts = {
      "INSERT INTO kv (k, v) VALUES (1, 10);",
      "INSERT INTO kv (k, v) VALUES (2, 20); INSERT INTO nowhere VALUES (1);",
      "INSERT INTO kv (k, v) VALUES (1, 11);",
      "INSERT INTO kv (k, v) VALUES (3, 30) RETURNING k; UPDATE kv SET v = v + 1 WHERE k = 1;",
      "UPDATE kv SET u = 'a;b' WHERE k = 3; -- a comment to the end of the line",
      "DELETE FROM kv WHERE k = 2; # and another",
      "UPDATE kv SET v = 1/0 WHERE k = 3;",
      "INSERT INTO kv (k, v) VALUES (4, 40); /* a closed comment */",
  };
  std::string ends[2];
  for (const bool grouped : {false, true}) {
    SCOPED_TRACE(grouped ? "group mode" : "one row at a time");
    const std::string slave = grouped ? "gcq_group" : "gcq_one", master = grouped ? "gcm_group" : "gcm_one";
    testing_support::make_quenlow_databases(server, slave, slave + "_unused");
    cluster.exec(0, "CREATE DATABASE " + master);
    cluster.exec(0, std::string("CREATE TABLE kv (k INT PRIMARY KEY, v INT, u VARCHAR(20)); ") +
                        frame::recovery::ledger_table().definition(),
                 master);
    auto queue = server.connect(slave);
    auto insert = queue->prepare("INSERT INTO coldslave (MYSQLQUERY) VALUES (?)");
    ASSERT_TRUE(insert);
    // Rows of their own around the others, so that groups hold several rows.
    for (int round = 0; round < 3; ++round) {
      for (const std::string& text : texts) {
        ASSERT_TRUE(insert->execute({"INSERT INTO kv (k, v) VALUES (" + std::to_string(100 + round * 10 + 1) +
                                     ", 0) ON DUPLICATE KEY UPDATE v = v + 1;"}));
        ASSERT_TRUE(insert->execute({text}));
      }
    }
    // And a group with nothing refused.
    for (int k = 200; k < 220; ++k) {
      ASSERT_TRUE(insert->execute({"INSERT INTO kv (k, v) VALUES (" + std::to_string(k) + ", 1);"}));
    }
    TempDir dir;
    frame::Daemon daemon(Quenlow::profile());
    daemon.config = testing_support::quenlow_config(server, dir, slave, master);
    daemon.config["master_dbport"] = std::to_string(cluster.port(0));
    daemon.config["coldslavegroupcommit"] = grouped ? "16" : "0";
    daemon.health = std::make_unique<HealthStatus>(dir.file("status.yml"));
    daemon.sleep = [](unsigned long long) {};
    frame::configure_group_mode(daemon);
    cluster.exec(0, "SET GLOBAL log_output = 'TABLE'; SET GLOBAL general_log = 1");
    testing::internal::CaptureStderr();
    for (int round = 0; round < 6; ++round) Quenlow::process_COLDSLAVE(daemon);
    const std::string log = testing::internal::GetCapturedStderr();
    cluster.exec(0, "SET GLOBAL general_log = 0");
    auto node = cluster.connect(0, master);
    ends[grouped] = node->select_value("SELECT group_concat(concat_ws(':', k, v, u) ORDER BY k) FROM kv")
                        .value_or("none") +
                    "; queued " +
                    queue->select_value("SELECT group_concat(QUERYID ORDER BY QUERYID) FROM coldslave")
                        .value_or("none") +
                    "; refused " + std::to_string(daemon.known_failures.size());
    if (grouped) {
      EXPECT_GT(number(*node, "SELECT count(*) FROM mysql.general_log WHERE argument LIKE 'BEGIN NOT ATOMIC%' "
                              "AND argument LIKE '%ON DUPLICATE KEY%ON DUPLICATE KEY%'"),
                0)
          << "no compound statement carried several rows\n" << log;
      EXPECT_GT(number(*node, "SELECT count(*) FROM mysql.general_log WHERE argument LIKE "
                              "'BEGIN NOT ATOMIC%velmoor_applied%COMMIT%'"),
                0)
          << "no group's ledger entries and COMMIT went in a compound statement\n" << log;
    }
    cluster.exec(0, "TRUNCATE mysql.general_log");
  }
  EXPECT_EQ(ends[1], ends[0]);
  std::cout << "galera, one row at a time: " << ends[0] << "\n";
}

}  // namespace
