// The metrics files the real quenlow writes in the states the alerting rules must
// judge (a warm standby, a start that cannot reach its database, a drain that
// caught up, rows the receiving database holds back), compared with the small
// fixtures in tests/system/alert_series/ that tests/system/alert_rules_test.yml
// replays. A change to what the file says fails here until the fixtures are written
// again, with
//
//   QZ_REGENERATE_ALERT_SERIES=1 ctest --test-dir build-dev -R system/alert_series_test
//
// and the rules' cases are brought in line with them (the second test checks that
// each case replays every series of its fixture, with the fixture's values).

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <thread>

#include "tests/support/program_run.h"
#include "tests/support/quenlow_bed.h"
#include "tests/support/test_server.h"

namespace {

using testing::HasSubstr;
using testing_support::EtcConfig;
using testing_support::RunningDaemon;
using testing_support::TempDir;
using testing_support::TestServer;

const char* const kStates[] = {"standby", "failing_start", "drained", "held_back"};

std::string fixture_path(const std::string& state) {
  return testing_support::source_dir() + "/tests/system/alert_series/" + state + ".prom";
}

// One sample line of a metrics file: "name{labels}" and its value.
struct Sample {
  std::string series;
  std::string value;
};

std::optional<Sample> sample_of(const std::string& line) {
  if (line.empty() || line[0] == '#') return std::nullopt;
  const std::size_t space = line.rfind(' ');
  if (space == std::string::npos) return std::nullopt;
  return Sample{line.substr(0, space), line.substr(space + 1)};
}

std::string metric_name(const std::string& series) { return series.substr(0, series.find('{')); }

// Values that differ from run to run: times, durations, batch counts and the
// build's versions. Times vary from run to run but for 0 ("never"); how long calls
// took, and how many batches ended for each reason by the time the file is read,
// vary even in whether it is 0.
bool varies(const std::string& name, const std::string& value) {
  if (name.starts_with("velmoor_batch_duration_seconds") || name == "velmoor_database_wait_seconds" ||
      name == "velmoor_batch_ends_total") {
    return true;
  }
  return (name.ends_with("_timestamp_seconds") || name.ends_with("_start_time_seconds")) && value != "0";
}

const char* const kVaries = "<varies>";

// `text` with what differs from run to run replaced: a varying value (varies) by
// "<varies>", the version labels by "*".
std::string normalised(const std::string& text) {
  static const std::regex versions(R"re((version|package_version)="[^"]*")re");
  std::string out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (const std::optional<Sample> sample = sample_of(line)) {
      const std::string series = std::regex_replace(sample->series, versions, "$1=\"*\"");
      const bool replaced = varies(metric_name(series), sample->value);
      line = series + " " + (replaced ? kVaries : sample->value);
    }
    out += line + "\n";
  }
  return out;
}

// Compares the normalised `text` with the state's fixture, or writes the fixture
// when asked to.
void expect_fixture(const std::string& state, const std::string& text) {
  const std::string path = fixture_path(state);
  if (std::getenv("QZ_REGENERATE_ALERT_SERIES") != nullptr) {
    std::ofstream(path) << normalised(text);
    return;
  }
  EXPECT_EQ(testing_support::read_file(path), normalised(text))
      << "The metrics file of the state " << state << " differs from " << path
      << ": write the fixtures again (QZ_REGENERATE_ALERT_SERIES=1 ctest --test-dir build-dev -R "
         "system/alert_series_test) and bring tests/system/alert_rules_test.yml in line with them";
}

// Polls until `done` holds, for at most 30 seconds.
bool eventually(const std::function<bool()>& done) {
  const auto give_up_at = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done() && std::chrono::steady_clock::now() < give_up_at) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

// The value of the sample "<name>{daemon="quenlow",queue="<queue>"<more>}" in `text`.
std::optional<std::string> value_in(const std::string& text, const std::string& name, const std::string& queue,
                                    const std::string& more = "") {
  const std::string series = name + "{daemon=\"quenlow\",queue=\"" + queue + "\"" + more + "}";
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const std::optional<Sample> sample = sample_of(line);
    if (sample && sample->series == series) return sample->value;
  }
  return std::nullopt;
}

// quenlow on fresh databases "<prefix>slave" and "<prefix>master" of the shared
// server, writing its metrics file in `dir`.
struct Bed {
  explicit Bed(const std::string& prefix) : slave_db(prefix + "slave"), queue(slave_db + ".coldslave") {
    testing_support::make_quenlow_databases(server, slave_db, prefix + "master");
    config = testing_support::quenlow_config(server, dir, slave_db, prefix + "master");
    config["metrics_file"] = dir.file("quenlow.prom");
  }
  EtcConfig etc() const { return EtcConfig::file(testing_support::config_text(config)); }
  std::string metrics() const { return testing_support::read_file(dir.file("quenlow.prom")); }
  std::optional<std::string> value(const std::string& name, const std::string& more = "") const {
    return value_in(metrics(), name, queue, more);
  }
  // Queues `rows` inserts into the master's table t.
  void queue_rows(int rows) const {
    server.exec("INSERT INTO coldslave (MYSQLQUERY) SELECT concat('insert into t values (', seq, ')') FROM seq_1_to_" +
                    std::to_string(rows),
                slave_db);
  }

  const TestServer& server = TestServer::shared();
  const std::string slave_db, queue;
  TempDir dir;
  frame::Config config;
};

// A second copy on a queue another copy drains: a standby, which says so and
// nothing of the queue's age.
TEST(AlertSeries, AStandby) {
  Bed bed("as_");
  TempDir holder_dir;
  frame::Config holder_config = bed.config;
  holder_config["healthstatus_file"] = holder_dir.file("status.yml");
  holder_config["cron_healthstatus_file"] = holder_dir.file("cron.yml");
  holder_config.erase("metrics_file");
  RunningDaemon holder("quenlow", {}, EtcConfig::file(testing_support::config_text(holder_config)));
  ASSERT_TRUE(testing_support::wait_for_file_text(holder_dir.file("status.yml"), "MySQL Connection - Connected!"))
      << holder.err();
  bed.queue_rows(3);

  RunningDaemon standby("quenlow", {}, bed.etc());
  ASSERT_TRUE(standby.wait_for_err("Standby: the queue")) << standby.err();
  // The standby gauge and the "Queue lock" check are set one after the other: the
  // file is read once it shows both.
  EXPECT_TRUE(eventually([&] {
    return bed.value("velmoor_standby") == "1" && bed.metrics().find("check=\"Queue lock\"") != std::string::npos;
  })) << bed.metrics();
  EXPECT_EQ(bed.value("velmoor_queue_oldest_row_first_seen_timestamp_seconds"), std::nullopt) << bed.metrics();
  expect_fixture("standby", bed.metrics());
  standby.signal(SIGTERM);
  holder.signal(SIGTERM);
  EXPECT_EQ(standby.wait().exit_status, 0);
  EXPECT_EQ(holder.wait().exit_status, 0);
}

// No server listens where the queue is: the start fails, and the file it leaves is
// what a crash loop shows between its restarts.
TEST(AlertSeries, AStartThatCannotReachItsDatabase) {
  Bed bed("af_");
  bed.config["slave_dbport"] = std::to_string(testing_support::free_port());
  const testing_support::ProgramResult result =
      testing_support::run_daemon("quenlow", {}, bed.etc(), {}, std::chrono::seconds(120));
  EXPECT_NE(result.exit_status, 0) << result.err;
  expect_fixture("failing_start", bed.metrics());
}

// Three rows carried over and the queue caught up: no row waits, so no age.
TEST(AlertSeries, ADrainThatCaughtUp) {
  Bed bed("ad_");
  bed.queue_rows(3);
  RunningDaemon quenlow("quenlow", {}, bed.etc());
  EXPECT_TRUE(eventually([&] {
    return bed.value("velmoor_rows_carried_over_total") == "3" && bed.value("velmoor_queue_backlog_rows") == "0";
  })) << bed.metrics() << quenlow.err();
  EXPECT_EQ(bed.value("velmoor_queue_oldest_row_first_seen_timestamp_seconds"), std::nullopt) << bed.metrics();
  expect_fixture("drained", bed.metrics());
  quenlow.signal(SIGTERM);
  EXPECT_EQ(quenlow.wait().exit_status, 0);
}

// A read-only master holds three rows back: they are fetched again each cycle and
// keep the time they were first fetched, which is the age of the backlog; once the
// master takes them they leave, and the age goes with them.
TEST(AlertSeries, RowsTheReceiverHoldsBack) {
  Bed bed("ah_");
  bed.queue_rows(3);
  // read_only holds back a user without the privileges that pass it.
  bed.server.exec("CREATE USER IF NOT EXISTS 'plain'@'%' IDENTIFIED BY 'plainpass';"
                  "GRANT SELECT, INSERT, UPDATE, DELETE ON ah_master.* TO 'plain'@'%'");
  bed.config["master_dbuser"] = "plain";
  bed.config["master_dbpass"] = "plainpass";
  bed.server.exec("SET GLOBAL read_only = ON");
  const std::time_t started = std::time(nullptr);
  RunningDaemon quenlow("quenlow", {}, bed.etc());
  const std::string read_only = ",condition=\"read_only\"";
  const auto first_seen = [&] { return bed.value("velmoor_queue_oldest_row_first_seen_timestamp_seconds"); };
  const bool held = eventually([&] { return bed.value("velmoor_receiver_condition", read_only) == "1" && first_seen(); });
  const std::optional<std::string> seen = first_seen();
  // Two cycles later (every 2 seconds) the rows fetched again are as old as before.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const bool kept = first_seen() == seen;
  const std::string text = bed.metrics();
  bed.server.exec("SET GLOBAL read_only = OFF");
  ASSERT_TRUE(held) << text << quenlow.err();
  EXPECT_TRUE(kept) << text << quenlow.err();
  EXPECT_GE(std::stoll(value_in(text, "velmoor_batch_ends_total", bed.queue, ",reason=\"receiver_condition\"")
                          .value_or("0")),
            1)
      << text;
  EXPECT_GE(std::stoll(seen.value_or("0")), started);
  EXPECT_LE(std::stoll(seen.value_or("0")), std::time(nullptr) - 2) << text;
  expect_fixture("held_back", text);

  EXPECT_TRUE(eventually([&] { return bed.value("velmoor_rows_carried_over_total") == "3"; }))
      << bed.metrics() << quenlow.err();
  EXPECT_EQ(first_seen(), std::nullopt) << bed.metrics();
  quenlow.signal(SIGTERM);
  EXPECT_EQ(quenlow.wait().exit_status, 0);
}

// Which the rules read: the histogram, the batches' reasons and the build's labels
// are left to the dashboards.
bool read_by_rules(const std::string& name) {
  return name.starts_with("velmoor_") && !name.starts_with("velmoor_batch_duration_seconds") &&
         name != "velmoor_batch_ends_total" && name != "velmoor_build_info";
}

// The series of a rule test's case, "name{labels}" without the labels the scrape
// adds (instance, job), and their values.
std::map<std::string, std::string> input_series(const YAML::Node& test) {
  static const std::regex scrape_labels(R"re(,instance="[^"]*",job="[^"]*")re");
  std::map<std::string, std::string> series;
  for (const YAML::Node& input : test["input_series"]) {
    series[std::regex_replace(input["series"].as<std::string>(), scrape_labels, "")] =
        input["values"].as<std::string>();
  }
  return series;
}

// Each fixture is replayed by the rules' cases that name it: every series the rules
// read is there, starting from the fixture's value (a varying one may start
// anywhere).
TEST(AlertSeries, TheRuleTestsReplayEachFixture) {
  const YAML::Node rules = YAML::LoadFile(testing_support::source_dir() + "/tests/system/alert_rules_test.yml");
  for (const char* state : kStates) {
    const std::string mark = std::string("alert_series/") + state + ".prom";
    int cases = 0;
    for (const YAML::Node& test : rules["tests"]) {
      if (test["name"].as<std::string>().find(mark) == std::string::npos) continue;
      ++cases;
      const std::map<std::string, std::string> series = input_series(test);
      std::istringstream lines(testing_support::read_file(fixture_path(state)));
      for (std::string line; std::getline(lines, line);) {
        const std::optional<Sample> sample = sample_of(line);
        if (!sample || !read_by_rules(metric_name(sample->series))) continue;
        const auto found = series.find(sample->series);
        if (found == series.end()) {
          ADD_FAILURE() << test["name"] << " lacks " << sample->series;
          continue;
        }
        if (sample->value == kVaries) continue;
        const std::string& values = found->second;
        const std::size_t end = values.find_first_of(" x+-");
        EXPECT_EQ(values.substr(0, end), sample->value) << test["name"] << ": " << sample->series;
      }
    }
    EXPECT_GE(cases, 1) << "no case of the rules' tests replays " << mark;
  }
}

}  // namespace
