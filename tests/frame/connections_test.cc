/*
 * Runs dbconnect against real servers and checks what it leaves behind: two connections or
 * nothing, the log, the status file and the pauses it asked for. Harness holds a daemon set up for
 * one profile, and its connect wraps the call to catch the log. Opened connections stay in the
 * daemon's slots between calls, so several tests connect twice to see what is reused and what is
 * opened anew. Failures come from changed settings, a listener that does not answer or a stopped
 * server. The last test drives coldslave_sleep on a bare daemon.
 */
#include "frame/connections.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "frame/stop.h"
#include "orvendel/profile.h"
#include "quenlow/profile.h"
#include "tamsry/profile.h"
#include "tests/support/daemon_config.h"
#include "tests/support/temp_dir.h"
#include "tests/support/silent_listener.h"
#include "tests/support/test_server.h"

namespace {

using testing::HasSubstr;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;
using testing_support::TempDir;
using testing_support::SilentListener;
using testing_support::TestServer;

// A port on which no server is expected, so that opening fails quickly instead of waiting. It is
// text because configuration values are strings.
constexpr const char* kClosedPort = "1";

// A daemon of `profile` whose connections point at `server`, with its pauses
// recorded instead of slept and its status file in a private directory.
class Harness {
 public:
  // The settings are named after the profile's own connections, so the same loop yields slave_ and
  // master_ keys for quenlow and slave_ and oidc_ keys for orvendel. Tests change single settings
  // afterwards, before they call connect.
  Harness(const frame::Profile& profile, const TestServer& server) : daemon(profile) {
    server.exec("CREATE DATABASE IF NOT EXISTS conntest");
    for (const auto& connection : profile.connections) {
      const std::string& name = connection.name;
      daemon.config[name + "_dbserver"] = server.host();
      daemon.config[name + "_dbport"] = std::to_string(server.port());
      daemon.config[name + "_dbname"] = "conntest";
      daemon.config[name + "_dbuser"] = "qz";
      daemon.config[name + "_dbpass"] = "qzpass";
    }
    // The pause after a failed attempt comes from this setting, so the tests look for exactly 7 in
    // sleeps.
    daemon.config["coldslaveinterval"] = "7";
    daemon.config["mysql_ssl"] = "0";
    daemon.config["mysql_ssl_client_key"] = server.client_key();
    daemon.config["mysql_ssl_client_cert"] = server.client_cert();
    daemon.config["mysql_ssl_ca_file"] = server.ca_file();
    daemon.health = std::make_unique<HealthStatus>(status_path());
    // The hook holds a pointer to this harness, so a harness must stay where it was built: a copy
    // or a moved one would still record into the old object.
    daemon.sleep = [this](unsigned long long seconds) { sleeps.push_back(seconds); };
  }

  std::string status_path() const { return dir.file("status.yml"); }
  // Joins the state and the message of the check, for example "OK Connected!". Without such a
  // check there is no value, which differs from a check with an empty message.
  std::optional<std::string> connection_check() const {
    const auto check = daemon.health->check("MySQL Connection");
    if (!check) return std::nullopt;
    return check->first + " " + check->second.value_or("");
  }
  // dbconnect, with what it logged kept in `log`.
  std::optional<frame::Connections> connect() {
    // The test library allows one capture of the error stream at a time, so each capture is closed
    // before the next begins. The log is replaced on each call and holds the latest one alone.
    CaptureStderr();
    auto connections = frame::dbconnect(daemon);
    log = GetCapturedStderr();
    return connections;
  }

  // Declared before daemon and therefore destroyed after it, so the directory outlives the health
  // object that writes its status file there.
  TempDir dir;
  frame::Daemon daemon;
  std::vector<unsigned long long> sleeps;
  std::string log;
};

TEST(Dbconnect, OpensBothAndReusesThemWhileTheyAnswer) {
  Harness h(Quenlow::profile(), TestServer::shared());
  auto first = h.connect();
  ASSERT_TRUE(first) << h.log;
  EXPECT_EQ(h.log, testing_support::unprotected_commits_line());
  EXPECT_EQ(first->receiver->select_value("select 1"), "1");
  EXPECT_EQ(first->queue->select_value("select 1"), "1");
  EXPECT_EQ(h.connection_check(), "OK Connected!");
  EXPECT_TRUE(testing_support::file_exists(h.status_path())) << "a reconnect writes at once";

  // Nothing reopened: the status is left for the main loop's next write.
  h.daemon.health->WARNING("probe", "pending");
  // The warning set just before is a probe: it stays pending if this call writes no status, and
  // needs_update shows that below. Comparing the pointers shows that the very same connections
  // come back, not equal new ones.
  auto second = h.connect();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->receiver, first->receiver);
  EXPECT_EQ(second->queue, first->queue);
  EXPECT_TRUE(h.daemon.health->needs_update());
  EXPECT_TRUE(h.sleeps.empty());
}

TEST(Dbconnect, ReportsWhatIsNotAvailableSleepsAndGivesNothing) {
  // The names in the message follow an order of their own, not that of the down list: {"slave",
  // "master"} is reported as "master,slave,". Quenlow's list ends with a comma and orvendel's does
  // not, and both forms are checked as they are.
  const struct {
    const frame::Profile& profile;
    std::vector<std::string> down;
    std::string log_line;
    std::string check;
  } cases[] = {
      {Quenlow::profile(), {"slave", "master"},
       "Database 'master,slave,' not available. [sleeping]\n",
       "CRITICAL Database 'master,slave,' not available."},
      {Quenlow::profile(), {"master"}, "Database 'master,' not available. [sleeping]\n",
       "CRITICAL Database 'master,' not available."},
      {Orvendel::profile(), {"slave", "oidc"}, "Database 'oidc,slave' not available. [sleeping]\n",
       "CRITICAL Database 'oidc,slave' not available."},
  };
  for (const auto& c : cases) {
    Harness h(c.profile, TestServer::shared());
    for (const auto& name : c.down) h.daemon.config[name + "_dbport"] = kClosedPort;
    EXPECT_FALSE(h.connect()) << c.log_line;
    EXPECT_THAT(h.log, HasSubstr(c.log_line));
    EXPECT_EQ(h.connection_check(), c.check);
    EXPECT_THAT(testing_support::read_file(h.status_path()), HasSubstr("not available."));
    // One pause and then an empty result: for these two daemons dbconnect makes a single attempt,
    // and trying again is up to the caller.
    EXPECT_EQ(h.sleeps, std::vector<unsigned long long>{7});
  }
}

TEST(Dbconnect, OrvendelLogsTheLibrarysReasonForEachFailedOpen) {
  // The two connections fail for different reasons, a closed port and a wrong password, so the log
  // must pair each name with its own reason. The reasons are listed slave first, while the closing
  // line says "oidc,slave".
  Harness h(Orvendel::profile(), TestServer::shared());
  h.daemon.config["slave_dbport"] = kClosedPort;
  h.daemon.config["oidc_dbpass"] = "wrong-secret";
  EXPECT_FALSE(h.connect());
  EXPECT_THAT(h.log, HasSubstr("Cannot connect to Databases:\n slave Can't connect to server on "));
  EXPECT_THAT(h.log, HasSubstr("\n oidc Access denied for user 'qz'"));
  EXPECT_THAT(h.log, HasSubstr(" \n\nDatabase 'oidc,slave' not available. [sleeping]\n"));
  // The password reaches neither the log nor the status file.
  EXPECT_EQ(h.log.find("wrong-secret"), std::string::npos);
  EXPECT_EQ(testing_support::read_file(h.status_path()).find("wrong-secret"), std::string::npos);
}

TEST(Dbconnect, AConnectionThatOpenedStaysForTheNextCall) {
  Harness h(Quenlow::profile(), TestServer::shared());
  h.daemon.config["master_dbport"] = kClosedPort;
  EXPECT_FALSE(h.connect());
  // The call as a whole gave nothing, yet the slave connection that did open is kept in its slot.
  // The second call then opens just the master and hands out this same object as the queue.
  const auto slave = h.daemon.slots["slave"];
  ASSERT_TRUE(slave);

  h.daemon.config["master_dbport"] = std::to_string(TestServer::shared().port());
  auto connections = h.connect();
  ASSERT_TRUE(connections) << h.log;
  EXPECT_EQ(connections->queue, slave);
  EXPECT_EQ(h.connection_check(), "OK Connected!");
}

TEST(Dbconnect, AfterDisconnectBothAreOpenedAnewAndTheStatusWritten) {
  Harness h(Quenlow::profile(), TestServer::shared());
  auto before = h.connect();
  ASSERT_TRUE(before);
  // Disconnecting empties the slots but does not close a connection that someone still holds. As
  // before keeps the old objects alive, their addresses cannot be used again, which makes the
  // pointer comparisons below reliable.
  frame::db_disconnect(h.daemon);
  EXPECT_FALSE(h.daemon.slots["slave"]);
  EXPECT_FALSE(h.daemon.slots["master"]);
  EXPECT_EQ(before->queue->select_value("select 2"), "2") << "a holder keeps its connection";

  // The pending warning works the other way round here: connections are opened anew, so it must be
  // in the file at once.
  h.daemon.health->WARNING("probe", "pending");
  auto after = h.connect();
  ASSERT_TRUE(after);
  EXPECT_NE(after->queue, before->queue);
  EXPECT_NE(after->receiver, before->receiver);
  EXPECT_FALSE(h.daemon.health->needs_update()) << "a reconnect writes the status at once";
  EXPECT_THAT(testing_support::read_file(h.status_path()), HasSubstr("probe - pending"));
}

TEST(Dbconnect, AServerThatNeverAnswersEndsInTheConnectionTimeout) {
  SilentListener silent;
  Harness h(Quenlow::profile(), TestServer::shared());
  // The guard is shortened to 400 milliseconds so that the test does not sit out the normal limit;
  // the silent listener gives no answer that would end the wait earlier.
  h.daemon.connect_guard = std::chrono::milliseconds(400);
  h.daemon.config["master_dbport"] = std::to_string(silent.port());
  std::vector<std::string> reported;
  h.daemon.internal_error_report = [&](const std::string& text) { reported.push_back(text); };

  EXPECT_FALSE(h.connect());
  EXPECT_EQ(reported, std::vector<std::string>{"MySQL Connection Timeout"});
  EXPECT_THAT(h.log, HasSubstr("Database 'master,' not available. [sleeping]"));
  EXPECT_TRUE(h.daemon.slots["slave"]) << "what opened before the time-out stays";
  EXPECT_EQ(h.sleeps, std::vector<unsigned long long>{7});
}

TEST(Dbconnect, AStopCutsAConnectionWaitShortWithoutAReport) {
  SilentListener silent;
  // Both kinds of daemon are tried because they wait differently: quenlow gives up after one
  // attempt, while tamsry keeps trying until both connections answer, so for it the stop has to
  // end the retries too.
  for (const frame::Profile* profile : {&Quenlow::profile(), &Tamsry::profile()}) {
    Harness h(*profile, TestServer::shared());
    h.daemon.config["master_dbport"] = std::to_string(silent.port());
    bool reported = false;
    h.daemon.internal_error_report = [&](const std::string&) { reported = true; };
    // The stop handling is in place before the thread that asks for a stop begins. The 200
    // milliseconds let connect get as far as the silent port first.
    frame::stop::install();
    std::thread stopper([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      frame::stop::request();
    });
    // This is an EXPECT and not an ASSERT because leaving the test here would destroy a thread
    // that has not been joined, which ends the whole program.
    EXPECT_FALSE(h.connect());
    // The join comes before clear, or a late request could set the stop again and upset the next
    // round or a later test.
    stopper.join();
    frame::stop::clear();
    EXPECT_EQ(h.log, "") << profile->name;
    EXPECT_FALSE(reported) << profile->name;
    EXPECT_TRUE(h.sleeps.empty()) << profile->name;
  }
}

TEST(Dbconnect, TamsryRetriesEachConnectionUntilBothAnswer) {
  Harness h(Tamsry::profile(), TestServer::shared());
  h.daemon.debug_mode = true;
  h.daemon.config["master_dbport"] = kClosedPort;
  // The pause hook also mends the fault. The first two attempts fail and each asks for a pause;
  // during the second pause the port is corrected, so the third attempt succeeds. This works
  // because the settings are read again for each attempt.
  h.daemon.sleep = [&](unsigned long long seconds) {
    h.sleeps.push_back(seconds);
    if (h.sleeps.size() == 2) h.daemon.config["master_dbport"] = std::to_string(TestServer::shared().port());
  };
  auto connections = h.connect();
  ASSERT_TRUE(connections);
  EXPECT_EQ(connections->receiver->select_value("select 1"), "1");
  // Two failed attempts give two pairs of lines, and the pause lines appear because debug_mode is
  // on. The message names just the connection that failed, without a trailing comma.
  EXPECT_EQ(h.log,
            "Database 'master' not available. [sleeping]\ncoldslave_sleep: 7 seconds\n"
            "Database 'master' not available. [sleeping]\ncoldslave_sleep: 7 seconds\n" +
                testing_support::unprotected_commits_line());
  EXPECT_EQ(h.sleeps.size(), 2u);
  EXPECT_EQ(h.connection_check(), "OK Connected!");
}

TEST(Dbconnect, RevivesBothConnectionsAfterTheServerRestarted) {
  // The test stops its server, so it uses one of its own; stopping the shared one would break the
  // other tests.
  TestServer own;
  Harness h(Quenlow::profile(), own);
  ASSERT_TRUE(h.connect());

  own.stop();
  // The slots still hold connections from before the stop, so dbconnect has to notice that they no
  // longer answer instead of handing them out.
  EXPECT_FALSE(h.connect());
  EXPECT_THAT(h.log, HasSubstr("Database 'master,slave,' not available. [sleeping]"));

  // The harness keeps the port it was given at first, so the server has to come back on that same
  // port.
  own.start();
  auto revived = h.connect();
  ASSERT_TRUE(revived) << h.log;
  EXPECT_EQ(revived->receiver->select_value("select 3"), "3");
  EXPECT_EQ(h.connection_check(), "OK Connected!");
  EXPECT_THAT(testing_support::read_file(h.status_path()), HasSubstr("FINALSTATUS: \"OK\""));
}

TEST(Dbconnect, TlsSettingsReachBothConnections) {
  TestServer& server = TestServer::shared();
  for (const char* ssl : {"1", "0"}) {
    Harness h(Quenlow::profile(), server);
    h.daemon.config["mysql_ssl"] = ssl;
    auto connections = h.connect();
    ASSERT_TRUE(connections) << h.log;
    for (const auto& connection : {connections->receiver, connections->queue}) {
      auto cipher = connection->select("show status like 'Ssl_cipher'");
      ASSERT_TRUE(cipher);
      // The server reports an empty cipher name for an unencrypted connection, so the name must be
      // filled exactly when mysql_ssl is "1". Both connections are checked because each is opened
      // separately.
      EXPECT_EQ((*cipher)[0][1] != std::string(), std::string(ssl) == "1") << "mysql_ssl=" << ssl;
    }
  }
  // With TLS on, a certificate the server's was not signed by is refused.
  Harness h(Quenlow::profile(), server);
  h.daemon.config["mysql_ssl"] = "1";
  h.daemon.config["mysql_ssl_ca_file"] = server.client_cert();
  EXPECT_FALSE(h.connect());
}

TEST(ColdslaveSleep, SleepsTheMainInterval) {
  // Without an interval, or with "0", there is no pause and no log line. Debug mode is on in each
  // row, so the silent quenlow row shows that the line belongs to tamsry.
  const struct {
    const frame::Profile& profile;
    std::optional<std::string> interval;
    std::vector<unsigned long long> sleeps;
    std::string log;
  } cases[] = {
      {Quenlow::profile(), "5", {5}, ""},
      {Quenlow::profile(), std::nullopt, {}, ""},
      {Tamsry::profile(), "5", {5}, "coldslave_sleep: 5 seconds\n"},
      {Tamsry::profile(), "0", {}, ""},
  };
  for (const auto& c : cases) {
    frame::Daemon daemon(c.profile);
    daemon.debug_mode = true;
    if (c.interval) daemon.config["coldslaveinterval"] = *c.interval;
    std::vector<unsigned long long> sleeps;
    daemon.sleep = [&](unsigned long long seconds) { sleeps.push_back(seconds); };
    CaptureStderr();
    frame::coldslave_sleep(daemon);
    EXPECT_EQ(GetCapturedStderr(), c.log);
    EXPECT_EQ(sleeps, c.sleeps);
  }
}

}  // namespace
