// The real orvendel program against the test server, with /etc/orvendel.conf
// served in a private mount namespace.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "tests/support/orvendel_bed.h"
#include "tests/support/outage.h"
#include "tests/support/program_run.h"
#include "tests/support/quenlow_bed.h"

namespace {

using testing::HasSubstr;
using testing_support::EtcConfig;
using testing_support::occurrences;
using testing_support::ProgramResult;
using testing_support::RunningDaemon;
using testing_support::TempDir;
using testing_support::TestServer;

// Each test gets its own temporary directory and configuration, plus one open connection to each
// database, while the server itself is shared by the process. A test fills the queue through
// `slave`, lets a real daemon run, then reads the outcome through `oidc`, `slave` and the files in
// `dir`.
class OrvendelDaemon : public ::testing::Test {
 protected:
  // Has to work when repeated within one test: the start-up test below calls it before each case
  // to get back the table it has just dropped or altered. Both connections are replaced as well.
  void SetUp() override {
    testing_support::make_orvendel_databases(server(), "eslave", "eoidc");
    config = testing_support::orvendel_config(server(), dir, "eslave", "eoidc");
    slave = server().connect("eslave");
    oidc = server().connect("eoidc");
  }
  static const TestServer& server() { return TestServer::shared(); }

  // `secret_sql` is pasted in as SQL, so a string needs its own quotes: "'s'" queues the text s,
  // "NULL" a null. The assertion leaves only this helper, and the test carries on after a failed
  // insert.
  void queue(unsigned liscid, const std::string& secret_sql, int status = 1) {
    ASSERT_TRUE(
        slave->run("insert into openidqueue (LISCID, CLIENT_SECRET, SSLHOSTNAME, inserted_at, "
                   "status) values (" +
                   std::to_string(liscid) + ", " + secret_sql + ", 'h.example', now(), " +
                   std::to_string(status) + ")"))
        << slave->last_error();
  }
  // `expression` of every row of `table`, in `order`, joined by ",".
  std::string column(DB::Connection& db, const std::string& expression, const std::string& table,
                     const std::string& order) {
    // An empty table makes group_concat return NULL, which ifnull turns into "". A query that
    // yields no value gives "?", so a failed read can't pass for an empty table.
    return db
        .select_value("select ifnull(group_concat(" + expression + " order by " + order +
                      "), '') from " + table)
        .value_or("?");
  }
  // Takes `config` as it is at the time of the call, so a test must change its keys before it asks
  // for this.
  EtcConfig etc() const { return EtcConfig::file(testing_support::config_text(config)); }
  // Statements the server has been sent so far, by anyone.
  unsigned long long statements_sent() {
    // These counters cover the whole server since it started, so only the difference between two
    // calls means anything. The calls are themselves statements and add to it.
    return std::stoull(
        oidc->select_value("select sum(variable_value) from information_schema.global_status "
                           "where variable_name in ('QUESTIONS', 'COM_STMT_EXECUTE')")
            .value_or("0"));
  }

  TempDir dir;
  frame::Config config;
  std::unique_ptr<DB::Connection> slave, oidc;
};

TEST_F(OrvendelDaemon, ProvisionsWhatItCanAndIdlesWhileOnlyUnusableRowsAreLeft) {
  config["debug"] = "1";
  // Only LISCID 7 has both status 1 and a usable secret. Row 1 is held back by its status, rows 2
  // to 4 by a secret that is null, empty or "0", so four rows must stay in the queue.
  queue(1, "'s'", 0);
  queue(2, "NULL");
  queue(3, "''");
  queue(4, "'0'");
  queue(7, "'s'");
  RunningDaemon daemon("orvendel", {}, etc());
  ASSERT_TRUE(daemon.wait_for_err("Got rows: 0")) << daemon.err();
  const unsigned long long sent = statements_sent();
  // A loop that kept fetching the unusable rows without sleeping would send far more than the 40
  // statements allowed here, which is eight a second over the five seconds.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const unsigned long long idle = statements_sent() - sent;
  daemon.signal(SIGTERM);
  const ProgramResult run = daemon.wait();
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_LT(idle, 40u) << "statements over five idle seconds";
  EXPECT_LE(occurrences(run.err, "Got rows: 0"), 5u) << run.err;

  // The four leftover rows are reported once, not again on each idle cycle.
  EXPECT_EQ(occurrences(run.err, "Still 4 to process.\n"), 1u) << run.err;
  EXPECT_EQ(column(*oidc, "APP_NAME", "SP_APP", "ID"), "QUILLON-7");
  EXPECT_EQ(column(*slave, "LISCID", "openidqueue", "id"), "1,2,3,4");
  EXPECT_THAT(run.out, HasSubstr("version 31: starting up\nsending to 127.0.0.1\n"));
  EXPECT_THAT(testing_support::read_file(dir.file("status.yml")), HasSubstr("Connected!"));
}

TEST_F(OrvendelDaemon, PausesBetweenBatchesOnlyWhileMoreThanHalfABatchWaits) {
  // With four rows to a batch, ten rows go as 4, 4 and 2. The first batch leaves 6, above half a
  // batch, and brings the pause; the second leaves 2, which is not above it, so the third follows
  // directly.
  config["coldslavemaxreplication"] = "4";
  for (unsigned id = 1; id <= 10; ++id) queue(id, "'s'");
  RunningDaemon daemon("orvendel", {}, etc());
  ASSERT_TRUE(daemon.wait_for_err("Main sleep.")) << daemon.err();
  daemon.signal(SIGTERM);
  const ProgramResult run = daemon.wait();
  // The whole of stderr is compared, so debug has to stay off. The closing total of 6 is 4 + 2,
  // the batches after the flood pause, not all ten rows.
  EXPECT_EQ(run.exit_status, 0);
  // 6 left is more than 2; 2 left is not.
  EXPECT_EQ(run.err,
            "Still 6 to process.\n"
            "Sleeping 1 sec (flood interval) and trying again.\n"
            "Still 2 to process.\n"
            "Processed 6 total rows. No more rows to process for now. Main sleep.\n");
  EXPECT_EQ(column(*oidc, "APP_NAME", "SP_APP", "ID"),
            "QUILLON-1,QUILLON-2,QUILLON-3,QUILLON-4,QUILLON-5,QUILLON-6,QUILLON-7,QUILLON-8,"
            "QUILLON-9,QUILLON-10");
  EXPECT_EQ(column(*slave, "LISCID", "openidqueue", "id"), "");
}

TEST_F(OrvendelDaemon, AQueueTableItCannotReadEndsStartUp) {
  const struct {
    const char* change;
    std::string err;
  } cases[] = {
      {"DROP TABLE openidqueue",
       "Could not select from table openidqueue on qz@127.0.0.1/eslave: Table "
       "'eslave.openidqueue' doesn't exist\n"},
      {"ALTER TABLE openidqueue DROP COLUMN SSLHOSTNAME",
       "Could not select fields LISCID, CLIENT_SECRET, SSLHOSTNAME from openidqueue on "
       "qz@127.0.0.1/eslave: Unknown column 'SSLHOSTNAME' in 'SELECT'\n"},
  };
  for (const auto& c : cases) {
    // The fixture has already run this once, but the second case needs the table that the first
    // one dropped. It must come before the change and before etc(), which reads the new
    // configuration.
    SetUp();
    ASSERT_TRUE(slave->run(c.change));
    const ProgramResult run = testing_support::run_daemon("orvendel", {"bincheck"}, etc());
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "") << "no banner before the schema is proven";
    const std::string status = testing_support::read_file(dir.file("status.yml"));
    EXPECT_THAT(status, HasSubstr("Schema"));
    EXPECT_THAT(status, HasSubstr("CRITICAL"));
  }
}

// Uses a server of its own, because crashing the shared one would break the other tests that rely
// on it.
TEST(OrvendelOutage, ServerCrashesMidDrainLoseNoRequestAndGiveNoneUp) {
  TestServer own(TestServer::Options{.flush_log_at_trx_commit = 1});
  testing_support::make_orvendel_databases(own, "oslave", "ooidc");
  constexpr int kRows = 1000;
  // seq_1_to_1000 is a virtual table of MariaDB's sequence engine with one column, seq, so a
  // single statement queues all the rows, each with a different secret.
  own.exec("INSERT INTO openidqueue (LISCID, CLIENT_SECRET, SSLHOSTNAME, inserted_at, status) "
           "SELECT seq, concat('s', seq), 'h.example', now(), 1 FROM seq_1_to_" +
               std::to_string(kRows), "oslave");
  TempDir dir;
  const frame::Config config = testing_support::orvendel_config(own, dir, "oslave", "ooidc");
  RunningDaemon orvendel("orvendel", {}, EtcConfig::file(testing_support::config_text(config)));
  ASSERT_TRUE(orvendel.wait_for_out("starting up")) << orvendel.err();

  const int outages =
      testing_support::crash_during_work(own, "ooidc", "select count(*) from SP_APP", kRows, 3);
  EXPECT_EQ(outages, 3) << "the drain ran ahead of the crashes";
  // The stop may only come once the queue is empty, otherwise rows still waiting would look like
  // lost ones in the counts below.
  EXPECT_TRUE(
      testing_support::wait_for_value(own, "oslave", "select count(*) from openidqueue", "0"))
      << orvendel.err();
  orvendel.signal(SIGTERM);
  const auto result = orvendel.wait();
  EXPECT_EQ(result.exit_status, 0);

  auto oidc = own.connect("ooidc");
  // Both tables must hold exactly 1000 rows: fewer would mean a lost request, more a request
  // carried out twice.
  EXPECT_EQ(oidc->select_value("select count(*) from SP_APP"), std::to_string(kRows));
  EXPECT_EQ(oidc->select_value("select count(*) from IDN_OAUTH_CONSUMER_APPS"),
            std::to_string(kRows));
  EXPECT_THAT(result.err, HasSubstr("connection lost"));
  EXPECT_THAT(result.err, testing::Not(HasSubstr("row clear"))) << "a request was given up";
}

}  // namespace
