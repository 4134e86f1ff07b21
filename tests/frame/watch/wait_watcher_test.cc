// A database that stops answering: reported while the wait lasts, survived with
// nothing cut off, lost or doubled, and back to OK the moment the answer comes; in
// each daemon and in both of quenlow's modes. The limits are shortened through the
// daemons' test setting; every wait is ended by the test once it saw the report.

#include "frame/watch/wait_watcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "quenlow/profile.h"
#include "tests/support/orvendel_bed.h"
#include "tests/support/outage.h"
#include "tests/support/program_run.h"
#include "tests/support/quenlow_bed.h"
#include "tests/support/tamsry_bed.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::HasSubstr;
using testing::Not;
using testing_support::EtcConfig;
using testing_support::RunningDaemon;
using testing_support::TempDir;
using testing_support::TestServer;

// WARNING after 1 second, CRITICAL after 3.
const std::map<std::string, std::string> kShortLimits = {{"QZ_TEST_DB_WAIT_SECONDS", "1,3"}};
// Upper bound for one wait on the status file. It is far above the 1 and 3 second limits, so it is
// used up only when a report fails to come.
constexpr seconds kPatience{60};

// Reads the file anew at each call, so two calls can see different states. Tests that check
// several parts of one report keep a copy.
std::string status_of(const TempDir& dir) { return testing_support::read_file(dir.file("status.yml")); }

// The status file's line for a wait on `connection` (database `database`) under `level`.
std::string waiting_line(const std::string& level, const std::string& connection,
                         const std::string& database) {
  // Stops just before the number of seconds, which differs from run to run. Level and message are
  // one piece of text, so the match also requires the message to stand directly under that level's
  // heading.
  return level + ":\n  - \"MySQL Connection - Database '" + connection + "' (" + database +
         ") has not answered for ";
}

// Gives false once kPatience has passed. Callers that still hold a lock or a frozen server use the
// result without leaving the test, so that they get to release it.
bool wait_for_status(const TempDir& dir, const std::string& text) {
  return testing_support::wait_for_file_text(dir.file("status.yml"), text, kPatience);
}

// A pair counts only when both numbers are whole, the first is above zero and the second is larger
// than the first: "1,3" gives 1000 and 3000 ms, while "3,3" and "1,3," fall back. The fallback
// replaces both limits together, 60000 and 600000 ms, and never just the bad half.
TEST(WaitLimits, TestsMayShortenThemAndAnythingMalformedLeavesTheRealOnes) {
  const struct {
    const char* value;
    long long warning_ms, critical_ms;
  } cases[] = {
      {"1,3", 1000, 3000},     {"5,600", 5000, 600000}, {"3,3", 60000, 600000},
      {"3,1", 60000, 600000},  {"0,3", 60000, 600000},  {"x,3", 60000, 600000},
      {"1", 60000, 600000},    {"1,3,", 60000, 600000}, {"", 60000, 600000},
  };
  for (const auto& c : cases) {
    setenv("QZ_TEST_DB_WAIT_SECONDS", c.value, 1);
    const frame::WaitLimits limits = frame::WaitLimits::from_environment();
    EXPECT_EQ(limits.warning.count(), c.warning_ms) << c.value;
    EXPECT_EQ(limits.critical.count(), c.critical_ms) << c.value;
  }
  // The variable belongs to the whole process, so it is removed for the tests that run after this
  // one. The check below then covers the unset case as well.
  unsetenv("QZ_TEST_DB_WAIT_SECONDS");
  EXPECT_EQ(frame::WaitLimits::from_environment().warning, seconds(60));
}

// The daemon's pieces in process: a master connection whose statement another
// session holds back with a row lock.
TEST(WaitWatcher, ReportsACallHeldBackByALockAndRestoresTheCheckWhenItAnswers) {
  const TestServer& server = TestServer::shared();
  server.fresh_database("lockwait");
  server.exec("CREATE TABLE t (v int PRIMARY KEY); INSERT INTO t VALUES (1)", "lockwait");
  TempDir dir;
  frame::Daemon daemon(Quenlow::profile());
  // The name the reports are expected to show in parentheses after 'master'.
  daemon.config["master_dbname"] = "lockwait";
  daemon.health = std::make_unique<HealthStatus>(dir.file("status.yml"));
  // Gives the check a known good state before the wait begins. The test later expects exactly this
  // "Connected!" text to come back.
  daemon.health->OK("MySQL Connection", "Connected!").update_nagios();
  frame::make_wait_states(daemon);
  DB::Settings settings = server.settings("lockwait");
  // The connection and the daemon share this one wait state. Through it the watcher, which is
  // handed only the daemon, learns of calls made on a connection the test opened itself.
  settings.wait = daemon.waits.at("master");
  auto opened = DB::Connection::open(settings, std::chrono::steady_clock::now() + seconds(10));
  ASSERT_TRUE(opened.connection) << opened.error;
  DB::Connection& master = *opened.connection;
  auto holder = server.connect("lockwait");
  // Locks the only row of t, so the UPDATE below blocks until this session commits.
  ASSERT_TRUE(holder->run("START TRANSACTION; SELECT * FROM t FOR UPDATE"));
  // The service manager's end of the notification socket.
  const int manager = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // string::copy adds no terminator. The zeroed address and the last byte kept out of the copy
  // supply it.
  dir.file("notify").copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(bind(manager, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Set only once the socket is bound, so that a notification has somewhere to arrive, and unset
  // again before the socket is closed.
  setenv("NOTIFY_SOCKET", address.sun_path, 1);

  std::vector<std::string> notified;
  // Takes one whole datagram per turn. The socket is non-blocking, so recv returns -1 on an empty
  // queue and ends the loop instead of hanging the test.
  auto receive = [&] {
    char datagram[1024];
    for (ssize_t n; (n = recv(manager, datagram, sizeof datagram, 0)) > 0;) notified.emplace_back(datagram, n);
  };
  std::string warning, critical, during;
  std::vector<frame::ConnectionWait> waits;
  bool ok = false;
  {
    // Warns after 300 ms and turns critical after 1200 ms, which leaves about 900 ms in which the
    // first report can be read before the second replaces it. The enclosing block ends the watcher
    // before the last notifications are collected.
    frame::WaitWatcher watcher(daemon, {milliseconds(300), milliseconds(1200)});
    // A thread of its own, because the main thread is stuck in the UPDATE until the lock is gone.
    // It looks for the warning first, since the critical report takes its place.
    std::thread releaser([&] {
      if (wait_for_status(dir, waiting_line("WARNING", "master", "lockwait"))) warning = status_of(dir);
      if (wait_for_status(dir, waiting_line("CRITICAL", "master", "lockwait"))) critical = status_of(dir);
      // Taken while the statement is still blocked, so that the master's wait is at least the 1200
      // ms of the critical limit.
      waits = frame::connection_waits(daemon);
      receive();  // room for what follows in the socket's short queue
      // Outside both conditions, so the lock is released even when a report never came and the
      // main thread does not stay blocked.
      holder->run("COMMIT");
    });
    {
      // Names the work for the calls made while it is in scope. The warning must quote it as
      // "working on queue row 7".
      const DB::WaitState::CallsFor row(master, "queue row 7");
      ok = master.run("UPDATE t SET v = 2 WHERE v = 1");
    }
    // The strings and waits filled in by the thread may be read only after this join.
    releaser.join();
    // Read while the watcher still exists, so the restored check is not something its destruction
    // brought about.
    during = status_of(dir);
  }
  unsetenv("NOTIFY_SOCKET");
  // Collects what was sent since the thread emptied the queue, among it the report that the
  // database answered.
  receive();
  close(manager);
  EXPECT_THAT(notified, testing::Contains(testing::StartsWith(
                            "WATCHDOG=1\nSTATUS=Database 'master' (lockwait) has not answered for ")));
  EXPECT_THAT(notified, testing::Contains(testing::StartsWith(
                            "WATCHDOG=1\nSTATUS=Database 'master' (lockwait) answered after ")));
  EXPECT_TRUE(ok) << master.last_error();
  EXPECT_THAT(warning, HasSubstr("FINALMSG: \"MySQL Connection - Database 'master' (lockwait) has not answered for "));
  EXPECT_THAT(warning, HasSubstr(" seconds, working on queue row 7\"\n"));
  EXPECT_THAT(warning, HasSubstr("FINALSTATUS: \"WARNING\""));
  EXPECT_THAT(critical, HasSubstr("FINALSTATUS: \"CRITICAL\""));
  ASSERT_EQ(waits.size(), 2u);
  EXPECT_EQ(waits[0].name, "master");
  EXPECT_GE(waits[0].waited, milliseconds(1200));
  EXPECT_EQ(waits[1].name, "slave");
  // No connection was opened for the slave, yet it is listed, with a wait of zero.
  EXPECT_EQ(waits[1].waited, std::chrono::steady_clock::duration::zero());
  // Once the statement went through, the check is what it was before the wait.
  EXPECT_THAT(during, HasSubstr("OK:\n  - \"MySQL Connection - Connected!\""));
  EXPECT_THAT(during, HasSubstr("FINALSTATUS: \"OK\""));
  EXPECT_EQ(frame::connection_waits(daemon)[0].waited, std::chrono::steady_clock::duration::zero());
  EXPECT_EQ(server.connect("lockwait")->select_value("SELECT v FROM t"), "2");
}

// Each socket of this process connected to `port`.
std::vector<int> sockets_to(unsigned port) {
  // Goes through the open descriptors of this process, as the client library's own socket is not
  // at hand. getpeername fails for files, pipes and listening sockets, and the family check drops
  // Unix sockets, so only IPv4 connections to `port` remain.
  std::vector<int> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 && peer.sin_family == AF_INET &&
        ntohs(peer.sin_port) == port) {
      found.push_back(fd);
    }
  }
  return found;
}

int socket_option(int fd, int level, int name) {
  // Stays -1 when the option cannot be read, which matches none of the expected values.
  int value = -1;
  socklen_t length = sizeof value;
  getsockopt(fd, level, name, &value, &length);
  return value;
}

TEST(ConnectionWaits, EveryConnectionKeepsItsPeerAliveAndEachLossCountsOnce) {
  // A server of its own can be killed without disturbing other tests, and its port singles out
  // this connection's socket.
  TestServer own;
  own.fresh_database("lost");
  DB::Settings settings = own.settings("lost");
  settings.wait = std::make_shared<DB::WaitState>("slave", "lost");
  auto opened = DB::Connection::open(settings, std::chrono::steady_clock::now() + seconds(10));
  ASSERT_TRUE(opened.connection) << opened.error;
  DB::Connection& db = *opened.connection;
  // Run once on the first connection and once after the reconnect. Asking for exactly one socket
  // also catches an old one left open beside the new. A failed ASSERT leaves only this lambda, not
  // the test.
  auto keepalive_on_every_socket = [&] {
    const std::vector<int> fds = sockets_to(own.port());
    ASSERT_EQ(fds.size(), 1u);
    EXPECT_EQ(socket_option(fds[0], SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(socket_option(fds[0], IPPROTO_TCP, TCP_KEEPIDLE), 60);
    // In milliseconds, unlike the options around it, which count seconds: 120000 ms is the same
    // two minutes that the idle time and the probes below add up to, as in 60 + 10 * 6.
    EXPECT_EQ(socket_option(fds[0], IPPROTO_TCP, TCP_USER_TIMEOUT), 120000);
    // Probes every 10 seconds after a minute of silence: lost within two minutes.
    EXPECT_EQ(60 + socket_option(fds[0], IPPROTO_TCP, TCP_KEEPINTVL) *
                       socket_option(fds[0], IPPROTO_TCP, TCP_KEEPCNT),
              120);
  };
  keepalive_on_every_socket();
  EXPECT_TRUE(db.run("SELECT 1"));
  EXPECT_EQ(settings.wait->lost(), 0u);

  own.kill_hard();
  // The first call finds the connection dead and the second fails because the server is still
  // down. Together they are one loss, so the count stays at 1.
  EXPECT_FALSE(db.run("SELECT 1"));
  EXPECT_FALSE(db.run("SELECT 1"));
  EXPECT_EQ(settings.wait->lost(), 1u);
  own.start();
  EXPECT_TRUE(db.run("SELECT 1")) << db.last_error();  // reconnected by the library
  keepalive_on_every_socket();                          // on the new socket too
  EXPECT_EQ(settings.wait->lost(), 1u);
  // A loss after a successful reconnect is a new one and takes the count from 1 to 2.
  own.kill_hard();
  EXPECT_FALSE(db.run("SELECT 1"));
  EXPECT_EQ(settings.wait->lost(), 2u);
  // Calls that failed must not leave a wait running, or a dead connection would be reported as a
  // silent database.
  EXPECT_EQ(settings.wait->waited(), std::chrono::steady_clock::duration::zero());
}

// Every daemon, its queue table locked on the slave by another session: the read
// of the queue waits, is reported, and goes on once the lock is gone.
TEST(SilentDatabase, EachDaemonReportsAQueueReadThatWaitsAndRecovers) {
  const TestServer& server = TestServer::shared();
  // Brings the three daemons under one pair of signatures, so that a single loop can drive them.
  // The second database is the master for quenlow and tamsry and the oidc for orvendel.
  struct Daemon {
    std::string name, queue;
    std::function<void(const std::string&, const std::string&)> make;
    std::function<frame::Config(const TempDir&, const std::string&, const std::string&)> config;
  };
  const Daemon daemons[] = {
      {"quenlow", "coldslave",
       [&](const std::string& s, const std::string& m) { testing_support::make_quenlow_databases(server, s, m); },
       [&](const TempDir& d, const std::string& s, const std::string& m) {
         return testing_support::quenlow_config(server, d, s, m);
       }},
      {"orvendel", "openidqueue",
       [&](const std::string& s, const std::string& m) { testing_support::make_orvendel_databases(server, s, m); },
       [&](const TempDir& d, const std::string& s, const std::string& m) {
         return testing_support::orvendel_config(server, d, s, m);
       }},
      {"tamsry", "tamsry",
       [&](const std::string& s, const std::string& m) { testing_support::make_tamsry_databases(server, s, m); },
       [&](const TempDir& d, const std::string& s, const std::string& m) {
         return testing_support::tamsry_config(server, d, s, m);
       }},
  };
  for (const Daemon& d : daemons) {
    SCOPED_TRACE(d.name);
    // Named after the daemon, such as qs_tamsry and qm_tamsry, because all three share one server.
    const std::string slave_db = "qs_" + d.name, master_db = "qm_" + d.name;
    d.make(slave_db, master_db);
    TempDir dir;
    RunningDaemon daemon(d.name, {}, EtcConfig::file(testing_support::config_text(d.config(dir, slave_db, master_db))),
                         kShortLimits);
    // The lock is taken only after this line appears, so the daemon is past connecting when its
    // reads begin to block.
    ASSERT_TRUE(wait_for_status(dir, "  - \"MySQL Connection - Connected!\"")) << daemon.err();
    auto locker = server.connect(slave_db);
    // A WRITE lock keeps other sessions from even reading the table, and it lasts until this
    // session unlocks it or ends.
    ASSERT_TRUE(locker->run("LOCK TABLES " + d.queue + " WRITE"));
    // These two only record a failure and go on, so that the tables are unlocked either way.
    EXPECT_TRUE(wait_for_status(dir, waiting_line("WARNING", "slave", slave_db))) << status_of(dir);
    EXPECT_TRUE(wait_for_status(dir, waiting_line("CRITICAL", "slave", slave_db))) << status_of(dir);
    ASSERT_TRUE(locker->run("UNLOCK TABLES"));
    // The waiting report had taken the place of this line, so finding it again means the check has
    // recovered.
    EXPECT_TRUE(wait_for_status(dir, "  - \"MySQL Connection - Connected!\"")) << status_of(dir);
    EXPECT_TRUE(daemon.wait_for_err("Database 'slave' (" + slave_db + ") answered after ")) << daemon.err();
    daemon.signal(SIGTERM);
    const auto result = daemon.wait();
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_THAT(result.err, HasSubstr("Database 'slave' (" + slave_db + ") has not answered for "));
  }
}

TEST(SilentDatabase, OrvendelNamesTheRequestItWaitsOn) {
  const TestServer& server = TestServer::shared();
  testing_support::make_orvendel_databases(server, "wslave", "woidc");
  TempDir dir;
  RunningDaemon orvendel(
      "orvendel", {},
      EtcConfig::file(testing_support::config_text(testing_support::orvendel_config(server, dir, "wslave", "woidc"))),
      kShortLimits);
  ASSERT_TRUE(wait_for_status(dir, "  - \"MySQL Connection - Connected!\"")) << orvendel.err();
  auto locker = server.connect("woidc");
  // Locked before the request is queued, so the daemon cannot finish the request before it meets
  // the lock. The queue is in the other database and stays readable.
  ASSERT_TRUE(locker->run("LOCK TABLES SP_APP WRITE, IDN_OAUTH_CONSUMER_APPS WRITE, SP_INBOUND_AUTH WRITE, "
                          "UM_HYBRID_ROLE WRITE"));
  server.exec("INSERT INTO openidqueue (LISCID, CLIENT_SECRET, SSLHOSTNAME, inserted_at) "
              "VALUES (5, 's', 'h.example', now())",
              "wslave");
  // The wait is reported for 'oidc', the connection that is blocked, and not for the slave the
  // request came from. The row is named by its LISCID, 5.
  EXPECT_TRUE(wait_for_status(dir, waiting_line("WARNING", "oidc", "woidc"))) << orvendel.err();
  EXPECT_THAT(status_of(dir), HasSubstr(" seconds, working on queue row 5\""));
  ASSERT_TRUE(locker->run("UNLOCK TABLES"));
  EXPECT_TRUE(testing_support::wait_for_value(server, "wslave", "select count(*) from openidqueue", "0"));
  EXPECT_TRUE(wait_for_status(dir, "FINALSTATUS: \"OK\"")) << status_of(dir);
  orvendel.signal(SIGTERM);
  const auto result = orvendel.wait();
  EXPECT_EQ(result.exit_status, 0) << result.err;
  // The interrupted request went through once: no entry would mean it was lost, two that it was
  // applied again.
  EXPECT_EQ(server.connect("woidc")->select_value("select count(*) from SP_APP"), "1");
  EXPECT_THAT(status_of(dir), HasSubstr("  - \"MySQL Connection - Connected!\""));
}

// quenlow one row at a time ("0") and in group mode ("64").
class QuenlowWait : public ::testing::TestWithParam<const char*> {
 protected:
  // The usual quenlow configuration with only the group setting replaced by the mode under test.
  frame::Config config(const TestServer& server, const TempDir& dir, const std::string& slave_db,
                       const std::string& master_db) const {
    frame::Config c = testing_support::quenlow_config(server, dir, slave_db, master_db);
    c["coldslavegroupcommit"] = GetParam();
    return c;
  }
};

INSTANTIATE_TEST_SUITE_P(Modes, QuenlowWait, ::testing::Values("0", "64"),
                         [](const auto& mode) { return std::string(mode.param) == "0" ? "OneAtATime" : "Grouped"; });

TEST_P(QuenlowWait, AStatementHeldByARowLockIsReportedWithItsRowAndAppliedOnce) {
  const TestServer& server = TestServer::shared();
  // The mode is part of the name, giving lslave0 and lslave64, so the two runs do not meet in the
  // same databases.
  const std::string slave_db = std::string("lslave") + GetParam(), master_db = std::string("lmaster") + GetParam();
  testing_support::make_quenlow_databases(server, slave_db, master_db);
  // Value 1 is touched by neither queued statement, which is why the final list is 1,20,30.
  server.exec("INSERT INTO t VALUES (1), (2), (3)", master_db);
  server.exec("INSERT INTO coldslave (MYSQLQUERY) VALUES ('update t set v = 20 where v = 2'), "
              "('update t set v = 30 where v = 3')",
              slave_db);
  auto holder = server.connect(master_db);
  // Locks every row of t, so the first queued update already blocks. Queue row 1 is therefore the
  // one the report names in both modes.
  ASSERT_TRUE(holder->run("START TRANSACTION; SELECT * FROM t FOR UPDATE"));
  TempDir dir;
  RunningDaemon quenlow("quenlow", {},
                        EtcConfig::file(testing_support::config_text(config(server, dir, slave_db, master_db))),
                        kShortLimits);
  EXPECT_TRUE(wait_for_status(dir, waiting_line("WARNING", "master", master_db))) << quenlow.err();
  EXPECT_TRUE(wait_for_status(dir, waiting_line("CRITICAL", "master", master_db))) << quenlow.err();
  EXPECT_THAT(status_of(dir), HasSubstr(" seconds, working on queue row 1\""));
  ASSERT_TRUE(holder->run("COMMIT"));

  EXPECT_TRUE(testing_support::wait_for_value(server, slave_db, "select count(*) from coldslave", "0"));
  EXPECT_TRUE(wait_for_status(dir, "FINALSTATUS: \"OK\"")) << status_of(dir);
  quenlow.signal(SIGTERM);
  const auto result = quenlow.wait();
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(server.connect(master_db)->select_value("select group_concat(v order by v) from t"), "1,20,30");
  EXPECT_THAT(result.err, HasSubstr("Database 'master' (" + master_db + ") answered after "));
  EXPECT_THAT(status_of(dir), HasSubstr("  - \"MySQL Connection - Connected!\""));
  // Waiting for a lock must not be mistaken for a statement the master refuses.
  EXPECT_THAT(status_of(dir), Not(HasSubstr("Invalid MySQL")));
}

TEST_P(QuenlowWait, AFrozenServerMidDrainIsReportedAndNothingIsLostOrDoubled) {
  // Freezing stops the whole server, so the shared one cannot be used. Queue and master both live
  // here and fall silent together.
  TestServer own(TestServer::Options{.flush_log_at_trx_commit = 1});
  testing_support::make_quenlow_databases(own, "fslave", "fmaster");
  constexpr int kRows = 600;
  // sleep() returns 0, so row 7 still inserts the value 7, only 3 ms later. The 600 rows take at
  // least 1.8 seconds, which leaves time to freeze the server in the middle of the drain.
  own.exec("INSERT INTO coldslave (MYSQLQUERY) SELECT concat('insert into t values (', seq, "
           "' + sleep(0.003))') FROM seq_1_to_" + std::to_string(kRows),
           "fslave");
  TempDir dir;
  RunningDaemon quenlow("quenlow", {}, EtcConfig::file(testing_support::config_text(config(own, dir, "fslave", "fmaster"))),
                        kShortLimits);
  std::string while_frozen;
  const int freezes = testing_support::interrupt_during_work(
      own, "fmaster", "select count(*) from t", kRows, 1, false,
      [&] {
        own.freeze();
        // The text stops before the connection's name, because the freeze may catch the daemon
        // reading the queue or writing to the master.
        if (testing_support::wait_for_file_text(dir.file("status.yml"), "CRITICAL:\n  - \"MySQL Connection - Database '",
                                                kPatience)) {
          while_frozen = status_of(dir);
        }
        // Thawed whether or not the report was seen, since everything after this needs a server
        // that answers.
        own.thaw();
      },
      [&] { return quenlow.running(); });
  EXPECT_EQ(freezes, 1) << "the drain ran ahead of the freeze";
  // Still empty if the critical report never appeared, so this check fails in that case too.
  EXPECT_THAT(while_frozen, HasSubstr("has not answered for ")) << quenlow.err();
  EXPECT_THAT(while_frozen, HasSubstr("FINALSTATUS: \"CRITICAL\""));

  EXPECT_TRUE(testing_support::wait_for_value(own, "fslave", "select count(*) from coldslave", "0")) << quenlow.err();
  EXPECT_TRUE(wait_for_status(dir, "FINALSTATUS: \"OK\"")) << status_of(dir);
  quenlow.signal(SIGTERM);
  const auto result = quenlow.wait();
  EXPECT_EQ(result.exit_status, 0) << result.err;
  auto master = own.connect("fmaster");
  // The two counts tell the faults apart: a lost row brings the distinct count below 600, while a
  // row applied twice leaves it at 600 and lifts the plain count to 601.
  EXPECT_EQ(master->select_value("select count(distinct v) from t"), std::to_string(kRows)) << "rows lost";
  EXPECT_EQ(master->select_value("select count(*) from t"), std::to_string(kRows)) << "rows doubled";
  EXPECT_THAT(result.err, HasSubstr(") answered after "));
  // The daemon has to sit out the freeze on the connection it has, not give it up and reconnect.
  EXPECT_THAT(result.err, Not(HasSubstr("connection lost")));
  EXPECT_THAT(status_of(dir), HasSubstr("  - \"MySQL Connection - Connected!\""));
}

}  // namespace
