// The metrics file of the real daemons, read by a real node_exporter over HTTP
// while the daemon drains its queue.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <thread>

#include "frame/batch.h"
#include "frame/recovery/kept_tables.h"
#include "frame/connections.h"
#include "frame/watch/metrics_file.h"
#include "frame/watch/wait_watcher.h"
#include "quenlow/profile.h"
#include "tests/support/node_exporter.h"
#include "tests/support/orvendel_bed.h"
#include "tests/support/outage.h"
#include "tests/support/program_run.h"
#include "tests/support/quenlow_bed.h"
#include "tests/support/tamsry_bed.h"

namespace {

using testing::HasSubstr;
using testing_support::EtcConfig;
using testing_support::NodeExporter;
using testing_support::RunningDaemon;
using testing_support::ScrapedSample;
using testing_support::TempDir;
using testing_support::TestServer;
using Samples = std::vector<ScrapedSample>;

// Every metric of the file, in the order it is written.
const char* const kMetrics[] = {
    "velmoor_queue_backlog_rows",
    "velmoor_queue_last_empty_timestamp_seconds",
    "velmoor_queue_unfetchable_rows",
    "velmoor_rows_carried_over_total",
    "velmoor_rows_refused_total",
    "velmoor_known_failures_rows",
    "velmoor_rows_found_in_ledger_total",
    "velmoor_group_transactions_committed_total",
    "velmoor_deadlock_retries_total",
    "velmoor_connections_lost_total",
    "velmoor_database_wait_seconds",
    "velmoor_batch_duration_seconds",
    "velmoor_batch_ends_total",
    "velmoor_health_check_level",
    "velmoor_build_info",
    "velmoor_commits_protected",
    "velmoor_process_start_time_seconds",
};

// Reads the metrics file as fast as it can until stopped, and counts the reads that
// found it cut short: every read must end with the file's last metric and a line end.
class TornReadWatch {
 public:
  explicit TornReadWatch(std::string path)
      : path_(std::move(path)), thread_([this] { run(); }) {}
  ~TornReadWatch() { stop(); }
  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int reads() const { return reads_; }
  int torn() const { return torn_; }

 private:
  void run() {
    while (!done_) {
      const std::string text = testing_support::read_file(path_);
      if (text.empty()) continue;  // not written yet
      ++reads_;
      const std::size_t last = text.rfind("\nvelmoor_process_start_time_seconds{");
      if (last == std::string::npos || text.back() != '\n' || text.find('\n', last + 1) != text.size() - 1) {
        ++torn_;
      }
    }
  }

  const std::string path_;
  std::atomic<bool> done_{false};
  std::atomic<int> reads_{0}, torn_{0};
  std::thread thread_;
};

// The value of the sample `name` with `labels` of quenlow's queue, or of the
// daemon and queue `labels` names; -1 when there is none.
double value(const Samples& samples, const std::string& name, std::map<std::string, std::string> labels = {}) {
  labels.emplace("daemon", "quenlow");
  labels.emplace("queue", "mslave.coldslave");
  return testing_support::sample_value(samples, name, labels).value_or(-1);
}

TEST(MetricsFile, NodeExporterServesEveryMetricWithTheValuesADrainImplies) {
  const TestServer& server = TestServer::shared();
  testing_support::make_quenlow_databases(server, "mslave", "mmaster");
  // 600 rows for t, two the master refuses among them (ids 101 and 401), in group
  // mode with 10 rows to a transaction and 100 to a batch.
  server.exec("INSERT INTO coldslave (MYSQLQUERY) SELECT if(seq in (101, 401), "
              "concat('insert into nowhere values (', seq, ')'), concat('insert into t values (', seq, ')')) "
              "FROM seq_1_to_602",
              "mslave");
  // Rows 1 to 3 were applied by a process that died before their queue delete:
  // the ledger knows them.
  server.exec(frame::recovery::ledger_table().definition(), "mmaster");
  server.exec("INSERT INTO velmoor_applied (queue, queue_id, digest) SELECT 'mslave.coldslave', QUERYID, "
              "unhex(sha2(MYSQLQUERY, 256)) FROM mslave.coldslave WHERE QUERYID <= 3",
              "mmaster");

  TempDir dir, textfiles;
  const std::string metrics_file = textfiles.file("velmoor_quenlow.prom");
  frame::Config config = testing_support::quenlow_config(server, dir, "mslave", "mmaster");
  config["coldslavemaxreplication"] = "100";
  config["coldslavegroupcommit"] = "10";
  config["metrics_file"] = metrics_file;
  NodeExporter exporter(textfiles.path());
  const std::time_t started = std::time(nullptr);

  TornReadWatch watch(metrics_file);
  RunningDaemon quenlow("quenlow", {}, EtcConfig::file(testing_support::config_text(config)));
  // Scraped while it drains: no scrape error, and the backlog only shrinks while
  // the rows carried over only grow.
  std::vector<double> backlogs, carried;
  int scrapes = 0;
  while (quenlow.running() && testing_support::occurrences(quenlow.err(), "Main sleep.") == 0) {
    const std::string text = exporter.scrape();
    const Samples samples = testing_support::parse_samples(text);
    EXPECT_EQ(testing_support::sample_value(samples, "node_textfile_scrape_error"), 0) << text << exporter.log();
    ++scrapes;
    // Before the first count the backlog reads 0.
    if (value(samples, "velmoor_queue_backlog_rows") > 0 || !backlogs.empty()) {
      backlogs.push_back(value(samples, "velmoor_queue_backlog_rows"));
      carried.push_back(value(samples, "velmoor_rows_carried_over_total"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(quenlow.wait_for_err("Main sleep.\n")) << quenlow.err();
  EXPECT_GE(scrapes, 3);
  EXPECT_TRUE(std::is_sorted(backlogs.rbegin(), backlogs.rend())) << testing::PrintToString(backlogs);
  EXPECT_TRUE(std::is_sorted(carried.begin(), carried.end())) << testing::PrintToString(carried);
  EXPECT_TRUE(std::any_of(backlogs.begin(), backlogs.end(), [](double b) { return b > 2 && b < 602; }))
      << "a value seen in the middle of the drain: " << testing::PrintToString(backlogs);

  // Once drained: 597 rows applied, 2 refused and held back, 3 known to the ledger.
  Samples samples;
  const auto give_up_at = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    samples = testing_support::parse_samples(exporter.scrape());
  } while (value(samples, "velmoor_rows_carried_over_total") != 597 &&
           std::chrono::steady_clock::now() < give_up_at);
  const std::time_t now = std::time(nullptr);
  watch.stop();
  quenlow.signal(SIGTERM);
  EXPECT_EQ(quenlow.wait().exit_status, 0);

  for (const char* metric : kMetrics) {
    const bool present = std::any_of(samples.begin(), samples.end(), [&](const ScrapedSample& s) {
      return s.name.rfind(metric, 0) == 0 && s.labels.count("daemon") && s.labels.count("queue");
    });
    EXPECT_TRUE(present) << metric;
  }
  EXPECT_EQ(testing_support::sample_value(samples, "node_textfile_scrape_error"), 0);
  EXPECT_EQ(value(samples, "velmoor_rows_carried_over_total"), 597);
  EXPECT_EQ(value(samples, "velmoor_rows_refused_total"), 2);
  EXPECT_EQ(value(samples, "velmoor_known_failures_rows"), 2);
  EXPECT_EQ(value(samples, "velmoor_queue_backlog_rows"), 2) << "the known failures stay queued";
  EXPECT_EQ(value(samples, "velmoor_rows_found_in_ledger_total"), 3);
  // At most 10 rows a transaction; a group ends early only at a batch's end, a
  // refused row's undo never ends one.
  const double commits = value(samples, "velmoor_group_transactions_committed_total");
  EXPECT_GE(commits, 60);
  EXPECT_LE(commits, 597);
  EXPECT_EQ(value(samples, "velmoor_deadlock_retries_total"), 0);
  for (const char* connection : {"slave", "master"}) {
    EXPECT_EQ(value(samples, "velmoor_connections_lost_total", {{"connection", connection}}), 0) << connection;
    EXPECT_EQ(value(samples, "velmoor_database_wait_seconds", {{"connection", connection}}), 0) << connection;
  }
  // The last batch found only the two known failures: caught up.
  EXPECT_GE(value(samples, "velmoor_queue_last_empty_timestamp_seconds"), started);
  EXPECT_LE(value(samples, "velmoor_queue_last_empty_timestamp_seconds"), now);
  // Seven batches dealt with rows (six of 100 or 98, one with the last rows).
  const double batches = value(samples, "velmoor_batch_duration_seconds_count");
  EXPECT_GE(batches, 6);
  EXPECT_EQ(value(samples, "velmoor_batch_duration_seconds_bucket", {{"le", "+Inf"}}), batches);
  EXPECT_GT(value(samples, "velmoor_batch_duration_seconds_sum"), 0);
  // Every reason a batch ends for has its series from the start; those batches
  // carried rows over, and a drain without a fault ends none early.
  for (const std::string& reason : frame::batch_end_reasons()) {
    EXPECT_GE(value(samples, "velmoor_batch_ends_total", {{"reason", reason}}), 0) << reason;
  }
  EXPECT_GE(value(samples, "velmoor_batch_ends_total", {{"reason", "carried"}}), 6);
  for (const char* early : {"connection_lost", "receiver_condition", "lock_lost", "ledger_failed",
                            "queue_delete_failed", "broken", "left_to_next_batch", "held"}) {
    EXPECT_EQ(value(samples, "velmoor_batch_ends_total", {{"reason", early}}), 0) << early;
  }
  EXPECT_EQ(value(samples, "velmoor_health_check_level", {{"check", "Invalid MySQL"}}), 2);
  EXPECT_EQ(value(samples, "velmoor_health_check_level", {{"check", "UNKNOWN"}}), 2);
  EXPECT_EQ(value(samples, "velmoor_health_check_level", {{"check", "Flood detection"}}), 0);
  EXPECT_EQ(value(samples, "velmoor_health_check_level", {{"check", "MySQL Connection"}}), 0);
  EXPECT_EQ(value(samples, "velmoor_build_info", {{"version", "31"}}), 1);
  EXPECT_GE(value(samples, "velmoor_process_start_time_seconds"), started - 1);
  EXPECT_LE(value(samples, "velmoor_process_start_time_seconds"), now);

  RecordProperty("file_reads", watch.reads());
  RecordProperty("scrapes", scrapes);
  EXPECT_GT(watch.reads(), 0);
  EXPECT_EQ(watch.torn(), 0) << "of " << watch.reads() << " reads";
  EXPECT_EQ(server.connect("mmaster")->select_value("select count(*) from t where v <= 3"), "0")
      << "rows the ledger knew are not applied again";
}

std::map<std::string, std::string> plus(std::map<std::string, std::string> labels, const std::string& name,
                                        const std::string& value) {
  labels[name] = value;
  return labels;
}

// orvendel and tamsry write their files into the same folder: each with its own
// labels and counts, and the collector reads both without a clash.
TEST(MetricsFile, EveryDaemonWritesItsOwnFileThatAddsUpWithTheOthers) {
  const TestServer& server = TestServer::shared();
  testing_support::make_orvendel_databases(server, "oslave", "ooidc");
  server.exec("INSERT INTO openidqueue (LISCID, CLIENT_SECRET, SSLHOSTNAME, inserted_at, status) "
              "SELECT seq, concat('s', seq), 'h.example', now(), 1 FROM seq_1_to_5",
              "oslave");
  // Rows orvendel never fetches as they stand: no secret, the secret '0', status 0.
  server.exec("INSERT INTO openidqueue (LISCID, CLIENT_SECRET, SSLHOSTNAME, inserted_at, status) "
              "VALUES (6, '', 'h.example', now(), 1), (7, '0', 'h.example', now(), 1), "
              "(8, 's8', 'h.example', now(), 0)",
              "oslave");
  testing_support::make_tamsry_databases(server, "tslave", "tmaster");
  server.exec("INSERT INTO tamsry (json, created_at) SELECT if(seq = 4, 'not json', "
              "concat('{\"LISCID\":', seq, '}')), '2026-01-01 10:00:00' FROM seq_1_to_7",
              "tslave");

  TempDir dir_o, dir_t, textfiles;
  // Without a package: the rpm stand-in knows no owner.
  dir_t.write("rpm", "#!/bin/sh\nexit 1\n", 0755);
  const std::map<std::string, std::string> env = {{"PATH", dir_t.path() + ":/usr/bin:/bin"}};
  frame::Config orvendel_config = testing_support::orvendel_config(server, dir_o, "oslave", "ooidc");
  orvendel_config["metrics_file"] = textfiles.file("orvendel.prom");
  frame::Config tamsry_config = testing_support::tamsry_config(server, dir_t, "tslave", "tmaster");
  tamsry_config["metrics_file"] = textfiles.file("tamsry.prom");
  NodeExporter exporter(textfiles.path());
  RunningDaemon orvendel("orvendel", {}, EtcConfig::file(testing_support::config_text(orvendel_config)), env);
  RunningDaemon tamsry("tamsry", {}, EtcConfig::file(testing_support::config_text(tamsry_config)), env);
  ASSERT_TRUE(testing_support::wait_for_value(server, "oslave", "select count(*) from openidqueue", "3",
                                              std::chrono::seconds(60)))
      << orvendel.err();
  ASSERT_TRUE(testing_support::wait_for_value(server, "tslave", "select count(*) from tamsry", "1",
                                              std::chrono::seconds(60)))
      << tamsry.err();

  const std::map<std::string, std::string> o = {{"daemon", "orvendel"}, {"queue", "oslave.openidqueue"}};
  const std::map<std::string, std::string> t = {{"daemon", "tamsry"}, {"queue", "tslave.tamsry"}};
  Samples samples;
  const auto give_up_at = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    samples = testing_support::parse_samples(exporter.scrape());
  } while ((value(samples, "velmoor_rows_carried_over_total", o) != 5 ||
            value(samples, "velmoor_queue_unfetchable_rows", o) != 3 ||
            value(samples, "velmoor_rows_carried_over_total", t) != 6 ||
            value(samples, "velmoor_queue_last_empty_timestamp_seconds", t) <= 0) &&
           std::chrono::steady_clock::now() < give_up_at);
  orvendel.signal(SIGTERM);
  tamsry.signal(SIGTERM);
  EXPECT_EQ(orvendel.wait().exit_status, 0);
  EXPECT_EQ(tamsry.wait().exit_status, 0);

  EXPECT_EQ(testing_support::sample_value(samples, "node_textfile_scrape_error"), 0) << exporter.log();
  EXPECT_EQ(value(samples, "velmoor_rows_carried_over_total", o), 5);
  EXPECT_EQ(value(samples, "velmoor_rows_refused_total", o), 0);
  EXPECT_GT(value(samples, "velmoor_queue_last_empty_timestamp_seconds", o), 0);
  // What is left is what it never fetches: the backlog says so, and the alerts can
  // tell it from rows waiting.
  EXPECT_EQ(value(samples, "velmoor_queue_backlog_rows", o), 3);
  EXPECT_EQ(value(samples, "velmoor_queue_unfetchable_rows", o), 3);
  EXPECT_EQ(value(samples, "velmoor_known_failures_rows", o), 0);
  EXPECT_EQ(value(samples, "velmoor_queue_unfetchable_rows", t), 0);
  EXPECT_EQ(value(samples, "velmoor_connections_lost_total", plus(o, "connection", "oidc")), 0);
  EXPECT_EQ(value(samples, "velmoor_rows_carried_over_total", t), 6);
  // The request that is not JSON is refused at every pass and held back.
  EXPECT_GE(value(samples, "velmoor_rows_refused_total", t), 1);
  EXPECT_EQ(value(samples, "velmoor_known_failures_rows", t), 1);
  EXPECT_EQ(value(samples, "velmoor_queue_backlog_rows", t), 1);
  EXPECT_GT(value(samples, "velmoor_queue_last_empty_timestamp_seconds", t), 0);
  EXPECT_EQ(value(samples, "velmoor_build_info", plus(t, "version", "31")), 1);
}

// A connection killed in the middle of a statement counts once, however often it
// is found lost, and the file shows it at once (the status file's report of the
// loss writes it).
class MetricsFileBatchTest : public testing_support::QuenlowBatchTest {
 protected:
  MetricsFileBatchTest() : QuenlowBatchTest("lslave", "lmaster") {}
};

TEST_F(MetricsFileBatchTest, ALostConnectionCountsOnceForItsConnection) {
  daemon.config["metrics_file"] = dir.file("quenlow.prom");
  frame::make_wait_states(daemon);
  frame::start_metrics_file(daemon);
  queue("do sleep(30)");
  queue("insert into t values (1)");
  ASSERT_TRUE(frame::dbconnect(daemon));
  const std::string id = daemon.slots["master"]->select_value("select connection_id()").value_or("?");
  std::thread killer([&] {
    const auto admin = server().connect();
    const std::string running = "select count(*) from information_schema.processlist where id = " + id +
                                " and info like 'do sleep%'";
    for (int i = 0; i < 500 && admin->select_value(running) != "1"; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    admin->run("KILL " + id);
  });
  std::string log;
  EXPECT_EQ(batch(&log), 0u);
  killer.join();
  EXPECT_THAT(log, HasSubstr("Database 'master' connection lost while applying queue row 1"));
  const std::string line =
      "velmoor_connections_lost_total{daemon=\"quenlow\",queue=\"lslave.coldslave\",connection=\"master\"} 1\n";
  EXPECT_THAT(testing_support::read_file(dir.file("quenlow.prom")), HasSubstr(line));
  const std::string ended_lost =
      "velmoor_batch_ends_total{daemon=\"quenlow\",queue=\"lslave.coldslave\",reason=\"connection_lost\"} 1\n";
  EXPECT_THAT(frame::metrics_text(daemon), HasSubstr(ended_lost));

  // With row 1 made quick, the next batch finds the connection again and carries
  // both rows over; the loss is not counted again.
  ASSERT_TRUE(slave->run("update coldslave set MYSQLQUERY = 'do 1' where QUERYID = 1"));
  EXPECT_EQ(batch(&log), 0u) << log;
  EXPECT_EQ(master_values(), "1");
  EXPECT_EQ(daemon.metrics.rows_carried(), 2u);
  EXPECT_THAT(frame::metrics_text(daemon), HasSubstr(line));
  EXPECT_THAT(frame::metrics_text(daemon),
              HasSubstr("velmoor_connections_lost_total{daemon=\"quenlow\",queue=\"lslave.coldslave\","
                        "connection=\"slave\"} 0\n"));
  EXPECT_THAT(frame::metrics_text(daemon), HasSubstr(ended_lost));
}

// A statement held back by a row lock: long before the status file speaks of it
// (after a minute), the metrics file shows the wait growing, every 10 seconds, and
// 0 once the statement went through.
TEST(MetricsFile, AWaitOnTheDatabaseShowsAsItGrows) {
  const TestServer& server = TestServer::shared();
  testing_support::make_quenlow_databases(server, "wslave", "wmaster");
  server.exec("INSERT INTO t VALUES (1)", "wmaster");
  server.exec("INSERT INTO coldslave (MYSQLQUERY) VALUES ('update t set v = 2 where v = 1')", "wslave");
  const auto holder = server.connect("wmaster");
  ASSERT_TRUE(holder->run("START TRANSACTION"));
  ASSERT_TRUE(holder->select("select v from t for update"));

  TempDir dir;
  frame::Config config = testing_support::quenlow_config(server, dir, "wslave", "wmaster");
  config["metrics_file"] = dir.file("quenlow.prom");
  RunningDaemon quenlow("quenlow", {}, EtcConfig::file(testing_support::config_text(config)));
  const std::map<std::string, std::string> master = {{"connection", "master"}};
  auto metric = [&](const std::string& name, const std::map<std::string, std::string>& labels) {
    return value(testing_support::parse_samples(testing_support::read_file(dir.file("quenlow.prom"))), name,
                 plus(labels, "queue", "wslave.coldslave"));
  };
  auto wait_for = [&](const std::function<bool()>& done) {
    const auto give_up_at = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && std::chrono::steady_clock::now() < give_up_at) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return done();
  };
  const auto seen = [&] { return metric("velmoor_database_wait_seconds", master); };
  EXPECT_TRUE(wait_for([&] { return seen() >= 10; })) << seen() << quenlow.err();
  EXPECT_LT(seen(), 30);
  EXPECT_EQ(metric("velmoor_database_wait_seconds", {{"connection", "slave"}}), 0);
  EXPECT_EQ(metric("velmoor_rows_carried_over_total", {}), 0);
  EXPECT_THAT(testing_support::read_file(dir.file("status.yml")), HasSubstr("MySQL Connection - Connected!"));

  ASSERT_TRUE(holder->run("ROLLBACK"));
  EXPECT_TRUE(wait_for([&] { return metric("velmoor_rows_carried_over_total", {}) == 1; })) << quenlow.err();
  EXPECT_EQ(seen(), 0);
  quenlow.signal(SIGTERM);
  EXPECT_EQ(quenlow.wait().exit_status, 0);
}

// A metrics file that cannot be written is logged once while it fails, once more
// when a write works again, and again only after that; the daemon carries on
// either way.
TEST(MetricsFile, AFileThatCannotBeWrittenIsLoggedOnceUntilItCanBe) {
  TempDir dir;
  const std::string folder = dir.file("textfiles");
  frame::Daemon daemon(Quenlow::profile());
  daemon.config["slave_dbname"] = "db";
  daemon.config["metrics_file"] = folder + "/quenlow.prom";
  const std::string line = "Cannot write the metrics file " + folder + "/quenlow.prom: cannot create a "
                           "temporary file in " + folder + ": No such file or directory\n";
  testing::internal::CaptureStderr();
  frame::start_metrics_file(daemon);
  frame::write_metrics(daemon);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), line);

  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  testing::internal::CaptureStderr();
  frame::write_metrics(daemon);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "The metrics file " + folder + "/quenlow.prom is written again.\n");
  EXPECT_THAT(testing_support::read_file(folder + "/quenlow.prom"),
              HasSubstr("velmoor_rows_carried_over_total{daemon=\"quenlow\",queue=\"db.coldslave\"} 0\n"));

  std::filesystem::remove_all(folder);
  testing::internal::CaptureStderr();
  frame::write_metrics(daemon);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), line);
}

}  // namespace
