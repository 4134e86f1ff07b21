// The real quenlow, with /etc/quenlow.conf served in a private mount namespace,
// draining a queue on the test server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <thread>

#include "lib/optimize_slave_tables.h"
#include "tests/support/outage.h"
#include "tests/support/program_run.h"
#include "tests/support/quenlow_bed.h"

namespace {

using testing::HasSubstr;
using testing_support::EtcConfig;
using testing_support::RunningDaemon;
using testing_support::TempDir;
using testing_support::TestServer;

// Queues `count` statements made by `statement(n)` for n = 1..count, in one go.
void queue_many(const TestServer& server, const std::string& database, int count,
                const std::string& sql_of_seq) {
  // `sql_of_seq` is an SQL expression evaluated for each row, not a finished statement. "'do 1'"
  // is a literal and queues the same text every time, while "concat('insert into t values (', seq,
  // ')')" with a count of 3 queues inserts of 1, 2 and 3.
  server.exec("INSERT INTO coldslave (MYSQLQUERY) SELECT " + sql_of_seq + " FROM seq_1_to_" +
                  std::to_string(count),
              database);
}

std::string status_of(const TempDir& dir) { return testing_support::read_file(dir.file("status.yml")); }

// The numbers follow from batches of 8192 rows: 20000 - 8192 leaves 11808, which brings the flood
// warning and a pause, and 11808 - 8192 leaves 3616, which does not. A different batch size
// changes each figure expected below.
TEST(QuenlowDaemon, DrainsAFloodInBatchesAndReportsIt) {
  const TestServer& server = TestServer::shared();
  testing_support::make_quenlow_databases(server, "fslave", "fmaster");
  queue_many(server, "fslave", 20000, "'do 1'");
  TempDir dir;
  frame::Config config = testing_support::quenlow_config(server, dir, "fslave", "fmaster");
  config["cron_box"] = "1";  // without touch-file keys: every job is reported as unset

  RunningDaemon quenlow("quenlow", {}, EtcConfig::file(testing_support::config_text(config)));
  // The flood warning is in the status file during the flood pause.
  EXPECT_TRUE(testing_support::wait_for_file_text(
      dir.file("status.yml"), "Flood detection - Too many queries to replicate: 11808 rows remaining"))
      << status_of(dir);
  ASSERT_TRUE(quenlow.wait_for_err("Main sleep.\n")) << quenlow.err();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  quenlow.signal(SIGTERM);
  const auto result = quenlow.wait();

  EXPECT_EQ(result.exit_status, 0);
  // Compares stderr as a whole, so any additional line fails the test. The total of 11808 is 8192
  // + 3616, the rows handled after the flood pause; the first batch is not in it.
  EXPECT_EQ(result.err,
            testing_support::unprotected_commits_line() +
            "Still 11808 rows to process.\n"
            "Sleeping 1 sec (flood interval) and trying again.\n"
            "Still 3616 rows to process.\n"
            "Processed 11808 total rows. No more rows to process for now. Main sleep.\n");
  EXPECT_THAT(result.out, HasSubstr("quenlow\x1b[0;39m version 31: starting up\nsending to 127.0.0.1\n"));
  EXPECT_EQ(server.connect("fslave")->select_value("select count(*) from coldslave"), "0");
  // Read after the daemon has exited, so this is the last status it wrote: the flood warning seen
  // earlier must have given way to the all-clear.
  const std::string status = status_of(dir);
  EXPECT_THAT(status, HasSubstr("  - \"Flood detection - Coldslave is clear.\""));
  EXPECT_THAT(status, HasSubstr("  - \"MySQL Connection - Connected!\""));
  EXPECT_THAT(status, HasSubstr("FINALSTATUS: \"OK\""));
  EXPECT_THAT(testing_support::read_file(dir.file("cron.yml")),
              HasSubstr("  - \"hourly_cron - Could not find hourly cron status file value. Need to set "
                        "'hourly_cron_touchfile' in configuration.\""));
}

// The status file stays YAML when it reports a refused statement that holds
// MySQL's escaped quote, a doubled backslash, a control character and a carriage
// return: a parser reads the statement back as it was queued.
TEST(QuenlowDaemon, ARefusedStatementReadsBackFromTheStatusFileAsItWasQueued) {
  const TestServer& server = TestServer::shared();
  testing_support::make_quenlow_databases(server, "yslave", "ymaster");
  // After C++ unescaping, the queued text holds a backslash before the quote in it's, two
  // backslashes in the path, and a real bell and carriage return. quote() then escapes it once
  // more for the insert, so the column receives exactly these bytes.
  const std::string statement = "insert into nowhere values ('it\\'s', 'C:\\\\dir', 'bell\a', 'a\rb')";
  auto slave = server.connect("yslave");
  ASSERT_TRUE(slave->run("INSERT INTO coldslave (MYSQLQUERY) VALUES (" + slave->quote(statement) + ")"));
  TempDir dir;
  const frame::Config config = testing_support::quenlow_config(server, dir, "yslave", "ymaster");
  RunningDaemon quenlow("quenlow", {}, EtcConfig::file(testing_support::config_text(config)));
  ASSERT_TRUE(testing_support::wait_for_file_text(dir.file("status.yml"), "Invalid MySQL")) << quenlow.err();
  quenlow.signal(SIGTERM);
  EXPECT_EQ(quenlow.wait().exit_status, 0);

  const std::string status = status_of(dir);
  try {
    // Load throws when the text is not valid YAML. The handler below turns that into a failure
    // that shows the file, which says more than an escaped exception would.
    const YAML::Node read = YAML::Load(status);
    ASSERT_TRUE(read["CRITICAL"].IsSequence()) << status;
    // Stays empty when no entry starts with "UNKNOWN - ", and the two checks on it then fail, so a
    // missing report can't slip through.
    std::string unknown;
    for (const auto& entry : read["CRITICAL"]) {
      if (entry.as<std::string>().rfind("UNKNOWN - ", 0) == 0) unknown = entry.as<std::string>();
    }
    EXPECT_THAT(unknown, HasSubstr("UNKNOWN - Cold Slave Failure: ERROR: Sending query to master :: "));
    // The parser has undone the file's escaping by now, so the comparison is with the statement as
    // queued. Matching the text on both sides of it shows that it was neither cut short nor
    // altered at its ends.
    EXPECT_THAT(unknown, HasSubstr("; SQL:  " + statement + "; /* ls:")) << status;
    EXPECT_EQ(read["FINALSTATUS"].as<std::string>(), "CRITICAL");
  } catch (const YAML::Exception& failure) {
    ADD_FAILURE() << failure.what() << "\n" << status;
  }
}

// A statement the master refuses is listed with its error by `quenlow --refused`
// (another process, no database), and once the cause is fixed
// `quenlow --retry-refused` has the running daemon replay it: no restart.
TEST(QuenlowDaemon, ARefusedStatementIsListedAndRetriedOnRequestWithoutARestart) {
  const TestServer& server = TestServer::shared();
  testing_support::make_quenlow_databases(server, "rrslave", "rrmaster");
  // The first row fails because the master has no later_table yet. The harmless second one shows
  // that a refusal does not keep the rows after it in the queue: at the end both must be gone.
  server.exec("INSERT INTO coldslave (MYSQLQUERY) VALUES ('insert into later_table values (7)'), ('do 1')",
              "rrslave");
  TempDir dir;
  const frame::Config config = testing_support::quenlow_config(server, dir, "rrslave", "rrmaster");
  // The daemon and the commands are given the same configuration, so that they agree on where the
  // list of refused rows lies.
  const EtcConfig etc = EtcConfig::file(testing_support::config_text(config));
  RunningDaemon quenlow("quenlow", {}, etc);
  ASSERT_TRUE(testing_support::wait_for_file_text(dir.file("status.yml"), "Invalid MySQL")) << quenlow.err();

  const auto listed = testing_support::run_daemon("quenlow", {"--refused"}, etc);
  EXPECT_EQ(listed.exit_status, 0) << listed.err;
  EXPECT_THAT(listed.out, HasSubstr("quenlow: 1 refused queue rows (" + dir.file("quenlow.refused")));
  // Expects the header line and right below it row id 1 with one attempt, followed by a date that
  // starts with 20.
  EXPECT_THAT(listed.out, testing::ContainsRegex("\nID +ATTEMPTS +FIRST +LAST +ERROR\n1 +1 +20[0-9-]+ "));
  EXPECT_THAT(listed.out, HasSubstr("later_table' doesn't exist\n")) << listed.out;

  // The table has to exist before the retry is requested, or the daemon would replay the row into
  // the same error and refuse it again.
  server.exec("CREATE TABLE later_table (n int)", "rrmaster");
  const auto asked = testing_support::run_daemon("quenlow", {"--retry-refused"}, etc);
  EXPECT_EQ(asked.exit_status, 0) << asked.err;
  // The command only hands over the request and exits; the replay happens in the daemon's next
  // cycle. That is why the checks after it wait for their values instead of reading them once.
  EXPECT_THAT(asked.out, HasSubstr("to retry its 1 refused queue rows in its next cycle."));
  EXPECT_TRUE(quenlow.wait_for_err("Retrying 1 refused queue rows, as asked.\n")) << quenlow.err();
  EXPECT_TRUE(testing_support::wait_for_value(server, "rrslave", "select count(*) from coldslave", "0"));
  EXPECT_TRUE(testing_support::wait_for_value(server, "rrmaster", "select sum(n) from later_table", "7"));
  EXPECT_TRUE(testing_support::wait_for_file_text(dir.file("status.yml"),
                                                  "Invalid MySQL - Retrying the failed queries, as asked."))
      << status_of(dir);
  const auto after = testing_support::run_daemon("quenlow", {"--refused"}, etc);
  EXPECT_THAT(after.out, HasSubstr("quenlow: 0 refused queue rows"));
  quenlow.signal(SIGTERM);
  EXPECT_EQ(quenlow.wait().exit_status, 0);

  // The daemon is gone: the list stays readable, a retry has no one to ask.
  EXPECT_EQ(testing_support::run_daemon("quenlow", {"--refused"}, etc).exit_status, 0);
  const auto nobody = testing_support::run_daemon("quenlow", {"--retry-refused"}, etc);
  EXPECT_EQ(nobody.exit_status, 1);
  EXPECT_THAT(nobody.err, HasSubstr("quenlow is not running"));
}

TEST(QuenlowDaemon, AStopInTheMiddleOfABatchLeavesNothingReplayedTwice) {
  const TestServer& server = TestServer::shared();
  testing_support::make_quenlow_databases(server, "gslave", "gmaster");
  // Each queue row carries two statements, an insert and a sleep of a millisecond. The 3000 rows
  // therefore need at least three seconds, and a stop 300 ms after loading falls in the middle of
  // the batch.
  queue_many(server, "gslave", 3000, "concat('insert into t values (', seq, '); do sleep(0.001)')");
  TempDir dir;
  frame::Config config = testing_support::quenlow_config(server, dir, "gslave", "gmaster");
  // The "Load" line that the test waits for is debug output. It marks the moment when the batch
  // has been fetched and the replay is about to start.
  config["debug"] = "1";

  RunningDaemon quenlow("quenlow", {}, EtcConfig::file(testing_support::config_text(config)));
  ASSERT_TRUE(quenlow.wait_for_err("Load  3000  queries\n")) << quenlow.err();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  quenlow.signal(SIGTERM);
  const auto result = quenlow.wait();
  EXPECT_EQ(result.exit_status, 0) << result.err;

  // Every statement is either replayed and deleted, or still queued: never both.
  auto master = server.connect("gmaster");
  auto slave = server.connect("gslave");
  const auto replayed = master->select_value("select count(*) from t");
  const auto queued = slave->select_value("select count(*) from coldslave");
  ASSERT_TRUE(replayed && queued);
  // Both counts must be above zero: with nothing replayed or nothing left over, the stop would not
  // have interrupted a batch, and the sums below would hold trivially.
  EXPECT_GT(std::stoi(*replayed), 0);
  EXPECT_GT(std::stoi(*queued), 0) << "the stop came too late to show anything";
  EXPECT_EQ(std::stoi(*replayed) + std::stoi(*queued), 3000);
  // The sum alone is not enough, since one lost row and one doubled row would still add up to
  // 3000. This join rebuilds the queued text from each replayed value and looks for it in the
  // queue. The text must stay identical to what queue_many was given, or nothing would ever match.
  ASSERT_TRUE(master->run("CREATE TABLE gmaster.both AS SELECT t.v FROM gmaster.t JOIN gslave.coldslave c "
                          "ON c.MYSQLQUERY = concat('insert into t values (', t.v, '); do sleep(0.001)')"));
  EXPECT_EQ(master->select_value("select count(*) from gmaster.both"), "0");
  EXPECT_THAT(status_of(dir), HasSubstr("MySQL Connection - Connected!"));
}

TEST(QuenlowDaemon, ASecondStopEndsTheWindDownAtOnce) {
  const TestServer& server = TestServer::shared();
  testing_support::make_quenlow_databases(server, "wslave", "wmaster");
  // One statement that runs for 30 seconds keeps the daemon busy long enough for both signals to
  // arrive while it is still in hand.
  server.exec("INSERT INTO coldslave (MYSQLQUERY) VALUES ('do sleep(30)')", "wslave");
  TempDir dir;
  frame::Config config = testing_support::quenlow_config(server, dir, "wslave", "wmaster");
  config["debug"] = "1";
  RunningDaemon quenlow("quenlow", {}, EtcConfig::file(testing_support::config_text(config)));
  ASSERT_TRUE(quenlow.wait_for_err("Load  1  queries\n")) << quenlow.err();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  quenlow.signal(SIGTERM);  // waits for the statement in hand...
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  quenlow.signal(SIGTERM);  // ...unless asked again
  // Ten seconds is well below the 30 the statement takes, so a daemon that still waited for it
  // after the second signal would not be finished in time.
  const auto result = quenlow.wait(std::chrono::seconds(10));
  // 128 plus the signal number is how a shell reports a death by signal, here 128 + 15 = 143. It
  // sets this ending apart from the orderly stop, which exits with 0.
  EXPECT_EQ(result.exit_status, 128 + SIGTERM);
  // The row is still queued, because the daemon left before the statement was finished and so
  // never got to delete it.
  EXPECT_EQ(server.connect("wslave")->select_value("select count(*) from coldslave"), "1");
}

// The service manager's end of the notification socket.
class NotifySocket {
 public:
  // Binding creates the socket file, so the object must exist before the daemon starts, and the
  // directory before the object. The address is zeroed and at most its size less one is copied,
  // which keeps the path terminated; a longer path would be cut.
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  ~NotifySocket() { close(fd_); }
  const std::string& path() const { return path_; }
  // Datagrams received until one starts with `wanted` (kept), or 20 seconds pass.
  bool receive_until(const std::string& wanted) {
    // 2000 rounds of at most 10 ms make the 20 seconds. A timeout or a failed poll uses up a round
    // just as a datagram with another text does.
    for (int waited = 0; waited < 2000; ++waited) {
      pollfd ready{fd_, POLLIN, 0};
      if (poll(&ready, 1, 10) <= 0) continue;
      char buffer[4096];
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) continue;
      received.emplace_back(buffer, static_cast<std::size_t>(n));
      if (received.back().rfind(wanted, 0) == 0) return true;
    }
    return false;
  }
  // Holds the datagrams in order of arrival, including those that were skipped, so that a test can
  // check afterwards what came first and that nothing unexpected was sent.
  std::vector<std::string> received;

 private:
  std::string path_;
  int fd_;
};

TEST(QuenlowDaemon, TellsTheServiceManagerItIsReadyAliveAndStopping) {
  const TestServer& server = TestServer::shared();
  testing_support::make_quenlow_databases(server, "nslave", "nmaster");
  TempDir dir;
  const frame::Config config = testing_support::quenlow_config(server, dir, "nslave", "nmaster");
  NotifySocket manager(dir.file("notify.sock"));
  RunningDaemon quenlow("quenlow", {}, EtcConfig::file(testing_support::config_text(config)),
                        {{"NOTIFY_SOCKET", manager.path()}});
  // The order of these calls matters: a keep-alive sent before the first "STATUS=Queue drained at
  // " is consumed while waiting for that status, and the third call then needs a later one.
  EXPECT_TRUE(manager.receive_until("READY=1"));
  EXPECT_TRUE(manager.receive_until("STATUS=Queue drained at "));
  EXPECT_TRUE(manager.receive_until("WATCHDOG=1"));
  quenlow.signal(SIGTERM);
  EXPECT_TRUE(manager.receive_until("STOPPING=1"));
  EXPECT_EQ(quenlow.wait().exit_status, 0);
  // Only the daemon speaks on its socket: the commands it runs do not.
  EXPECT_EQ(manager.received.front(), "READY=1");
  // Tests only how each datagram begins, as one datagram may carry several assignments on separate
  // lines.
  EXPECT_THAT(manager.received, testing::Each(testing::AnyOf(testing::StartsWith("READY=1"),
                                                            testing::StartsWith("STATUS="),
                                                            testing::StartsWith("WATCHDOG=1"),
                                                            testing::StartsWith("STOPPING=1"))));
}

// A session with a transaction open that has read the queue of `slave`, as a
// consistent backup or a long report has.
std::unique_ptr<DB::Connection> open_reader(const TestServer& server, const std::string& slave) {
  // The select is what makes the transaction hold the table: the server keeps a metadata lock on
  // it until the transaction ends. The caller must keep the returned connection, since destroying
  // it would end the session and let go of the lock. EXPECT is used because ASSERT can't return
  // from a function with a result.
  auto reader = server.connect(slave);
  EXPECT_TRUE(reader->run("START TRANSACTION")) << reader->last_error();
  EXPECT_TRUE(reader->select("select count(*) from coldslave")) << reader->last_error();
  return reader;
}

// An open transaction that has read the queue (a consistent backup, a long report)
// holds the table. The start-up optimisation waits for it a few seconds at most,
// so the components that queue work are not held up behind it for longer, and the
// queue is carried over as usual.
TEST(QuenlowDaemon, AnOpenReaderOfTheQueueHoldsUpNeitherStartUpNorTheQueuesWriters) {
  using Clock = std::chrono::steady_clock;
  const TestServer& server = TestServer::shared();
  testing_support::make_quenlow_databases(server, "oslave", "omaster");
  queue_many(server, "oslave", 3, "concat('insert into t values (', seq, ')')");
  // Opened before the daemon starts, so that the start-up optimisation is certain to find the
  // table held.
  const auto reader = open_reader(server, "oslave");
  TempDir dir;
  const frame::Config config = testing_support::quenlow_config(server, dir, "oslave", "omaster");

  RunningDaemon quenlow("quenlow", {}, EtcConfig::file(testing_support::config_text(config)));
  ASSERT_TRUE(quenlow.wait_for_out("starting up")) << quenlow.err();
  // Gives the daemon time to reach its wait for the table. The insert below then queues up behind
  // that pending lock request, which is the case under test; a plain reader alone would not delay
  // an insert.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto writer = server.connect("oslave");
  ASSERT_TRUE(writer->run("SET SESSION lock_wait_timeout = 20"));  // fails rather than hangs
  const auto start = Clock::now();
  EXPECT_TRUE(writer->run("insert into coldslave (MYSQLQUERY) values ('insert into t values (4)')"))
      << writer->last_error();
  // The writer gets through as soon as the optimisation gives up, so it can't be held longer than
  // the limit on that wait.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(DB::OptimizeSlaveTables::kLockWaitSeconds));

  EXPECT_TRUE(quenlow.wait_for_err("OPTIMIZE table `coldslave` given up: Lock wait timeout exceeded", 1,
                                   std::chrono::seconds(10)))
      << quenlow.err();
  // Four rows are the three queued beforehand and the one inserted during the wait. The reader
  // commits only after this, which shows that the drain does not need it to finish.
  EXPECT_TRUE(testing_support::wait_for_value(server, "omaster", "select count(*) from t", "4",
                                              std::chrono::seconds(30)));
  EXPECT_TRUE(testing_support::wait_for_value(server, "oslave", "select count(*) from coldslave", "0",
                                              std::chrono::seconds(10)));
  EXPECT_TRUE(reader->run("COMMIT"));
  quenlow.signal(SIGTERM);
  EXPECT_EQ(quenlow.wait().exit_status, 0);
}

TEST(QuenlowDaemon, AStopDuringAnOptimisationIsHeardWithinSeconds) {
  using Clock = std::chrono::steady_clock;
  const TestServer& server = TestServer::shared();
  testing_support::make_quenlow_databases(server, "pslave", "pmaster");
  const auto reader = open_reader(server, "pslave");
  TempDir dir;
  const frame::Config config = testing_support::quenlow_config(server, dir, "pslave", "pmaster");

  RunningDaemon quenlow("quenlow", {}, EtcConfig::file(testing_support::config_text(config)));
  ASSERT_TRUE(quenlow.wait_for_out("starting up")) << quenlow.err();
  std::this_thread::sleep_for(std::chrono::seconds(1));  // into the optimisation's wait
  const auto start = Clock::now();
  quenlow.signal(SIGTERM);
  const auto result = quenlow.wait();
  // The optimisation may use up its whole lock wait before the signal is acted on; the two seconds
  // more are for winding down. The reader stays open until after this check, so the wait can't end
  // early because the table was freed.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(DB::OptimizeSlaveTables::kLockWaitSeconds + 2));
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_TRUE(reader->run("COMMIT"));
}

TEST(QuenlowDaemon, AWrongSchemaStopsStartUp) {
  const TestServer& server = TestServer::shared();
  testing_support::make_quenlow_databases(server, "hslave", "hmaster");
  // The start-up check selects from this table on the master, so dropping it makes that query
  // fail. The daemon must then exit by itself with 1, without any signal from the test.
  server.exec("DROP TABLE license_qzconf", "hmaster");
  TempDir dir;
  const frame::Config config = testing_support::quenlow_config(server, dir, "hslave", "hmaster");
  const auto result =
      testing_support::run_daemon("quenlow", {}, EtcConfig::file(testing_support::config_text(config)));
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_THAT(result.err, HasSubstr("Could not run SQL 'select LISCID"));
  EXPECT_THAT(status_of(dir), HasSubstr("CRITICAL:\n  - \"Schema - Could not run SQL 'select LISCID"));
}

TEST(QuenlowDaemon, KeepsWorkingWhenTheServerRestartsUnderIt) {
  // A private server, because the test stops it and would take the shared one away from other
  // tests.
  TestServer own;
  testing_support::make_quenlow_databases(own, "rslave", "rmaster");
  TempDir dir;
  const frame::Config config = testing_support::quenlow_config(own, dir, "rslave", "rmaster");
  RunningDaemon quenlow("quenlow", {}, EtcConfig::file(testing_support::config_text(config)));
  ASSERT_TRUE(quenlow.wait_for_out("starting up")) << quenlow.err();  // past the schema check

  own.stop();
  // Both databases live on the one server, so both names appear; the comma after the last one is
  // part of the message.
  ASSERT_TRUE(quenlow.wait_for_err("Database 'master,slave,' not available. [sleeping]\n"))
      << quenlow.err();
  EXPECT_TRUE(testing_support::wait_for_file_text(dir.file("status.yml"),
                                                 "MySQL Connection - Database 'master,slave,' not available."))
      << status_of(dir);

  own.start();
  // Queued only after the restart, so a replay of 42 proves that the daemon has reconnected to
  // both the queue and the master without being restarted itself.
  own.exec("INSERT INTO coldslave (MYSQLQUERY) VALUES ('insert into t values (42)')", "rslave");
  auto master = own.connect("rmaster");
  bool replayed = false;
  for (int i = 0; i < 1000 && !replayed; ++i) {
    // A query that fails gives no value, which is unequal to "1" and simply counts as not yet.
    // With 10 ms between tries, the loop allows at least ten seconds.
    replayed = master->select_value("select count(*) from t where v = 42") == "1";
    if (!replayed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(replayed) << quenlow.err();
  quenlow.signal(SIGTERM);
  EXPECT_EQ(quenlow.wait().exit_status, 0);
  EXPECT_THAT(status_of(dir), HasSubstr("MySQL Connection - Connected!"));
}

TEST(QuenlowDaemon, ServerCrashesMidDrainLoseNothingAndRepeatAtMostTheRowInFlight) {
  // Commits survive a killed server process: what the daemon was told is done, is.
  TestServer own(TestServer::Options{.flush_log_at_trx_commit = 1});
  testing_support::make_quenlow_databases(own, "cslave", "cmaster");
  constexpr int kRows = 5000;
  queue_many(own, "cslave", kRows, "concat('insert into t values (', seq, ')')");
  TempDir dir;
  frame::Config config = testing_support::quenlow_config(own, dir, "cslave", "cmaster");
  RunningDaemon quenlow("quenlow", {}, EtcConfig::file(testing_support::config_text(config)));
  ASSERT_TRUE(quenlow.wait_for_out("starting up")) << quenlow.err();

  const int outages =
      testing_support::crash_during_work(own, "cmaster", "select count(*) from t", kRows, 5);
  // Fewer than five outages means the queue was empty before all the crashes had happened. More
  // rows would then be needed for the test to show what it claims.
  EXPECT_EQ(outages, 5) << "the drain ran ahead of the crashes";
  EXPECT_TRUE(testing_support::wait_for_value(own, "cslave", "select count(*) from coldslave", "0"))
      << quenlow.err();
  ASSERT_TRUE(testing_support::wait_for_value(own, "cslave", "select 1", "1"));
  quenlow.signal(SIGTERM);
  const auto result = quenlow.wait();
  EXPECT_EQ(result.exit_status, 0);

  auto master = own.connect("cmaster");
  // Counts distinct values so that a row applied twice can't make up for one that is missing;
  // repeats are measured separately below.
  EXPECT_EQ(master->select_value("select count(distinct v) from t"), std::to_string(kRows))
      << "rows lost";
  // A crash between applying a row on the master and deleting it from the queue leaves it queued,
  // and it is applied again later. That is at most one row for each outage, so five outages allow
  // up to 5005 rows in the table.
  const long long applied = std::stoll(master->select_value("select count(*) from t").value_or("0"));
  EXPECT_LE(applied - kRows, outages) << "more than the row in flight applied twice";
  EXPECT_THAT(result.err, HasSubstr("connection lost while applying queue row"));
  // A broken connection must not be taken for a refusal by the master: the row stays queued for
  // another try, and the status file must not report an invalid statement.
  EXPECT_THAT(result.err, testing::Not(HasSubstr("Sending query to master")));
  const std::string status = status_of(dir);
  EXPECT_THAT(status, testing::Not(HasSubstr("Invalid MySQL")));
  EXPECT_THAT(status, HasSubstr("  - \"MySQL Connection - Connected!\""));
}

}  // namespace
