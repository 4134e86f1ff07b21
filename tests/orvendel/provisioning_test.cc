// orvendel's batch against a queue and an identity-server database on the test
// server: provisioning, refreshes, request order, retries and give-ups.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "frame/connections.h"
#include "frame/stop.h"
#include "orvendel/attempts.h"
#include "orvendel/drain.h"
#include "orvendel/profile.h"
#include "orvendel/provisioning.h"
#include "tests/support/orvendel_bed.h"

namespace {

using testing::HasSubstr;
using testing::MatchesRegex;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;
using testing_support::TempDir;
using testing_support::TestServer;

// Tests queue requests at small offsets from this value, and expected logs and dumps spell the
// resulting digits out, as in 1699999999 for T - 1. Changing it means changing those literals too.
constexpr long long T = 1700000000;  // a request time

// Pins how a failure message maps to the class that decides the retry. "deadlock" counts as a
// whole word in either case, so "deadlocks" and "nodeadlock" miss. The duplicate and lock-wait
// phrases are matched with their exact case. A duplicate counts only when it comes from inserting
// the app, while text in front of the phrase does no harm. A message holding both a lock wait
// timeout and a deadlock is a deadlock.
TEST(Classify, SortsFailureMessagesFirstMatchWins) {
  using Orvendel::FailureClass;
  const struct {
    const char* message;
    FailureClass kind;
  } cases[] = {
      {"Failed to insert a new app: Deadlock found when trying to get lock; try restarting "
       "transaction",
       FailureClass::kDeadlock},
      {"DEADLOCK", FailureClass::kDeadlock},
      {"a deadLock.", FailureClass::kDeadlock},
      {"deadlocks", FailureClass::kUnclassified},
      {"nodeadlock", FailureClass::kUnclassified},
      {"Failed to insert a new app: Duplicate entry 'QUILLON-1' for key 'APP_NAME'",
       FailureClass::kDuplicate},
      {"x Failed to insert a new app: Duplicate entry", FailureClass::kDuplicate},
      {"Failed to insert a new app: duplicate entry", FailureClass::kUnclassified},
      {"Failed to insert um_hybird_role for app_id 3: Duplicate entry 'Q' for key 'ROLE'",
       FailureClass::kUnclassified},
      {"Failed to insert a new app: Lock wait timeout exceeded; try restarting transaction",
       FailureClass::kTimeout},
      {"Failed to update timestamp for SP_APP 4: Lock wait timeout exceeded; deadlock",
       FailureClass::kDeadlock},
      {"lock wait timeout exceeded", FailureClass::kUnclassified},
      {"Unknown", FailureClass::kUnclassified},
  };
  for (const auto& c : cases) EXPECT_EQ(Orvendel::classify(c.message), c.kind) << c.message;
}

// The times arrive as text, and comparing them as text would put "999" after "1000". Fractions
// count, so 1000.5 is newer than 1000. Equal times are not newer, which is why a request bearing
// the application's own time is still applied.
TEST(NewerThan, ComparesTimesAsNumbers) {
  EXPECT_TRUE(Orvendel::newer_than("1000", "999"));
  EXPECT_FALSE(Orvendel::newer_than("1000", "1000"));
  EXPECT_FALSE(Orvendel::newer_than("999", "1000"));
  EXPECT_TRUE(Orvendel::newer_than("1000", "0"));
  EXPECT_TRUE(Orvendel::newer_than("1000.5", "1000"));
  EXPECT_FALSE(Orvendel::newer_than("0", "0"));
}

// The refusal goes by the exact text, not by numeric value or after trimming: "00" and "0.0" are
// zero as numbers yet pass, and so does a lone space. The queue's fetch has to draw the same line,
// which the batch test with LISCID 2 to 5 checks.
TEST(UsableSecret, OnlyNullEmptyAndZeroAreRefused) {
  EXPECT_FALSE(Orvendel::usable_secret(std::nullopt));
  EXPECT_FALSE(Orvendel::usable_secret(""));
  EXPECT_FALSE(Orvendel::usable_secret("0"));
  EXPECT_TRUE(Orvendel::usable_secret("00"));
  EXPECT_TRUE(Orvendel::usable_secret(" "));
  EXPECT_TRUE(Orvendel::usable_secret("0.0"));
}

// orvendel against its queue and the identity server's tables, pauses recorded.
class OrvendelBatch : public ::testing::Test {
 protected:
  OrvendelBatch() : daemon(Orvendel::profile()) {}
  // Some tests call this again to start a further case on new databases. It replaces the config,
  // the health object and both test connections, but does not clear pauses or the other state held
  // in daemon, so those carry over from one case to the next.
  void SetUp() override {
    testing_support::make_orvendel_databases(server(), "oslave", "oidc");
    daemon.config = testing_support::orvendel_config(server(), dir, "oslave", "oidc");
    daemon.health = std::make_unique<HealthStatus>(dir.file("status.yml"));
    // Pauses are recorded instead of slept, so retries cost no time and a test can check their
    // lengths. A test that installs its own sleep has to record the seconds itself.
    daemon.sleep = [this](unsigned long long seconds) { pauses.push_back(seconds); };
    slave = server().connect("oslave");
    oidc = server().connect("oidc");
  }
  // The stop request lives outside the fixture, so one left set would reach the tests that follow
  // in the same process.
  void TearDown() override { frame::stop::clear(); }
  static const TestServer& server() { return TestServer::shared(); }

  void queue(unsigned liscid, DB::Value secret, DB::Value host, std::optional<long long> time,
             long long status = 1) {
    // A missing time is bound as NULL, and FROM_UNIXTIME(NULL) is NULL, so the row gets no
    // inserted_at; the batch treats such a request as made at 0.
    auto insert = slave->prepare(
        "insert into openidqueue (LISCID, CLIENT_SECRET, SSLHOSTNAME, inserted_at, status) "
        "values (?, ?, ?, FROM_UNIXTIME(?), ?)");
    // Keeps a missing value apart from an empty one: std::nullopt becomes std::monostate, bound as
    // NULL, while "" stays an empty string. The tests on unusable secrets need both.
    auto value = [](const DB::Value& v) -> DB::Param {
      if (v) return *v;
      return std::monostate{};
    };
    DB::Param when = std::monostate{};
    if (time) when = *time;
    // A failed ASSERT here leaves only this helper, not the calling test, which then goes on
    // without the row.
    ASSERT_TRUE(insert && insert->execute({static_cast<long long>(liscid), value(secret),
                                           value(host), when, status}))
        << slave->last_error();
  }
  // An application written by someone else, with only its SP_APP row.
  void existing_app(unsigned liscid, std::optional<long long> updated) {
    // USER_STORE, USERNAME and AUTH_TYPE are left out and read back as NULL. An expected row with
    // NULL|NULL|NULL is therefore a foreign application that was refreshed, and one with
    // PRIMARY|admin|default was created by the batch.
    oidc->run("insert into SP_APP (TENANT_ID, APP_NAME, updated_at) values (-1234, 'QUILLON-" +
              std::to_string(liscid) + "', " +
              (updated ? "FROM_UNIXTIME(" + std::to_string(*updated) + ")" : std::string("NULL")) +
              ")");
    ASSERT_EQ(oidc->last_error(), "");
  }
  // The rows of `sql`, a line each, columns joined by "|", NULL as NULL.
  std::string dump(DB::Connection& db, const std::string& sql) {
    auto rows = db.select(sql);
    // A failed query becomes part of the text, so the comparison in the test fails and shows the
    // server's reason instead of looking like an empty table, which gives "".
    if (!rows) return "failed: " + db.last_error();
    std::string text;
    for (const auto& row : *rows) {
      for (std::size_t i = 0; i < row.size(); ++i) {
        if (i > 0) text += "|";
        text += row[i].value_or("NULL");
      }
      text += "\n";
    }
    return text;
  }
  // UNIX_TIMESTAMP turns the stored time back into the number that was queued, so the last column
  // can be compared with T and its offsets.
  std::string apps() {
    return dump(*oidc,
                "select TENANT_ID, APP_NAME, USER_STORE, USERNAME, AUTH_TYPE, "
                "UNIX_TIMESTAMP(updated_at) from SP_APP order by ID");
  }
  std::string consumers() {
    return dump(
        *oidc,
        "select CONSUMER_KEY, CONSUMER_SECRET, USERNAME, TENANT_ID, APP_NAME, "
        "OAUTH_VERSION, CALLBACK_URL, GRANT_TYPES from IDN_OAUTH_CONSUMER_APPS order by ID");
  }
  // The join shows each row under the application its APP_ID points to, so a row tied to the wrong
  // application changes the text. A row whose APP_ID matches no application does not appear; to
  // look for those, count the table itself.
  std::string inbound() {
    return dump(*oidc,
                "select i.TENANT_ID, INBOUND_AUTH_KEY, INBOUND_AUTH_TYPE, PROP_NAME, PROP_VALUE, "
                "a.APP_NAME from SP_INBOUND_AUTH i join SP_APP a on a.ID = i.APP_ID order by i.ID");
  }
  std::string roles() {
    return dump(*oidc, "select UM_ROLE_NAME, UM_TENANT_ID from UM_HYBRID_ROLE order by UM_ID");
  }
  std::string everything() { return apps() + consumers() + inbound() + roles(); }
  std::string queued() {
    return dump(
        *slave,
        "select LISCID, ifnull(CLIENT_SECRET, 'NULL'), status from openidqueue order by id");
  }
  // Runs one batch and returns its result, with what it wrote to stderr in `log`. After a batch
  // that worked through its rows the result is the number still queued. A batch that fetched
  // nothing or ended early, on a failed connection, fetch or prepare, returns 0 even though rows
  // remain. The capture covers the whole process, so two calls must not overlap.
  unsigned long long batch(std::string* log = nullptr) {
    CaptureStderr();
    const unsigned long long rows = Orvendel::process_orvendel(daemon);
    const std::string written = GetCapturedStderr();
    if (log) *log = written;
    return rows;
  }
  // Opens the daemon's connections now and lets lock waits on its oidc session give
  // up after one second.
  void short_lock_waits() {
    // SET SESSION binds only the session it runs in, so the slot has to be opened first and then
    // be reused by the batch. With InnoDB's default of 50 seconds, the tests that expect a wait to
    // time out would outlast LockWaits::reach, which gives up after about ten.
    ASSERT_TRUE(frame::dbconnect(daemon));
    ASSERT_TRUE(daemon.slots["oidc"]->run("SET SESSION innodb_lock_wait_timeout = 1"));
  }

  // Declared ahead of daemon and so destroyed after it, because daemon.health keeps its status
  // file in this directory.
  TempDir dir;
  frame::Daemon daemon;
  std::vector<unsigned long long> pauses;
  // The tests' own sessions, apart from those in daemon.slots, so what they read is what the batch
  // has committed and not what it still holds in an open transaction.
  std::unique_ptr<DB::Connection> slave, oidc;
};

// A single column value with the grant types parted by spaces; the space that ends the first
// literal is what separates refresh_token from the next type.
const std::string kGrantTypes =
    "authorization_code implicit password client_credentials refresh_token "
    "urn:ietf:params:oauth:grant-type:saml2-bearer iwa:ntlm";

std::string callback(const std::string& host) {
  return "https://" + host + ":2083/openid_connect_callback/quillonid";
}

TEST_F(OrvendelBatch, StatementsCarryTheirConstantsAsQuotedLiterals) {
  // The texts come back as pairs of name and SQL in a fixed order, and the test picks them by
  // index. The comparison is exact, down to the line breaks and runs of spaces. Values that differ
  // per request stay as "?", and only the constants are written in, quoted by the connection.
  const auto texts = Orvendel::statement_texts(*oidc);
  ASSERT_EQ(texts.size(), 9u);
  EXPECT_EQ(texts[0].first, "sp_app_query");
  EXPECT_EQ(texts[0].second,
            "INSERT INTO `SP_APP` (TENANT_ID,APP_NAME,USER_STORE,USERNAME,AUTH_TYPE,updated_at) "
            "VALUES(-1234,?,'PRIMARY','admin','default',FROM_UNIXTIME(?))");
  EXPECT_EQ(texts[2].second,
            "INSERT INTO `IDN_OAUTH_CONSUMER_APPS`\n            "
            "(CONSUMER_KEY,CONSUMER_SECRET,USERNAME,TENANT_ID,APP_NAME,OAUTH_VERSION,CALLBACK_URL,"
            "GRANT_TYPES)\n      VALUES(?           ,?              ,'admin',-1234,?       ,"
            "'OAuth-2.0' ,?           ,'" +
                kGrantTypes + "')");
  EXPECT_EQ(texts[4].second,
            "INSERT INTO `SP_INBOUND_AUTH` (TENANT_ID,INBOUND_AUTH_KEY,INBOUND_AUTH_TYPE,APP_ID)\n"
            "            VALUES\n                (-1234,?,?,?)\n        ");
  EXPECT_EQ(texts[5].second,
            "UPDATE `SP_INBOUND_AUTH` SET PROP_VALUE=? where PROP_NAME='oauthConsumerSecret' and "
            "APP_ID=?");
}

TEST_F(OrvendelBatch, NewApplicationsGetEveryRow) {
  queue(7, "s3cret", "h7.example", T);
  // The quote in the secret shows that request values are bound and not pasted into the SQL: it
  // arrives unchanged in both tables that hold the secret.
  queue(8, "x'y", "h8.example", T + 1);
  std::string log;
  EXPECT_EQ(batch(&log), 0u);
  EXPECT_EQ(log, "");
  EXPECT_EQ(queued(), "");
  EXPECT_EQ(apps(),
            "-1234|QUILLON-7|PRIMARY|admin|default|1700000000\n"
            "-1234|QUILLON-8|PRIMARY|admin|default|1700000001\n");
  EXPECT_EQ(consumers(), "quillon.7|quillon.s3cret|admin|-1234|QUILLON-7|OAuth-2.0|" +
                             callback("h7.example") + "|" + kGrantTypes + "\n" +
                             "quillon.8|quillon.x'y|admin|-1234|QUILLON-8|OAuth-2.0|" +
                             callback("h8.example") + "|" + kGrantTypes + "\n");
  // One request yields three inbound rows. The oauth2 row is keyed by the consumer key and carries
  // the secret, while passivests and openid are keyed by the application's name and have no
  // property.
  EXPECT_EQ(inbound(),
            "-1234|quillon.7|oauth2|oauthConsumerSecret|quillon.s3cret|QUILLON-7\n"
            "-1234|QUILLON-7|passivests|NULL|NULL|QUILLON-7\n"
            "-1234|QUILLON-7|openid|NULL|NULL|QUILLON-7\n"
            "-1234|quillon.8|oauth2|oauthConsumerSecret|quillon.x'y|QUILLON-8\n"
            "-1234|QUILLON-8|passivests|NULL|NULL|QUILLON-8\n"
            "-1234|QUILLON-8|openid|NULL|NULL|QUILLON-8\n");
  EXPECT_EQ(roles(), "QUILLON-7|-1234\nQUILLON-8|-1234\n");
  EXPECT_TRUE(pauses.empty());
  EXPECT_FALSE(daemon.health->check("UNKNOWN"));
}

TEST_F(OrvendelBatch, ARefreshChangesOnlyTheTimeTheCallbackAndTheSecret) {
  queue(7, "old", "old.example", T);
  ASSERT_EQ(batch(), 0u);
  // The whole state is kept as text, edited below at the places allowed to change and compared in
  // full, so a change in any other dumped column, or an added or lost row, fails the test.
  const std::string before = everything();

  queue(7, "new", "new.example", T + 10);
  std::string log;
  EXPECT_EQ(batch(&log), 0u);
  EXPECT_EQ(log, "");
  std::string after = before;
  // Replaces the first match only, which is enough because each pattern occurs once with a single
  // application. A pattern that is not found fails the test instead of leaving the expectation
  // unedited.
  auto replace = [&after](const std::string& from, const std::string& to) {
    const std::size_t at = after.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    after.replace(at, from.size(), to);
  };
  replace("|1700000000\n", "|1700000010\n");
  // The secret is stored twice, in the consumer row and as a property of the oauth2 inbound row,
  // and a refresh has to change both.
  replace("quillon.old|admin|-1234|QUILLON-7|OAuth-2.0|" + callback("old.example"),
          "quillon.new|admin|-1234|QUILLON-7|OAuth-2.0|" + callback("new.example"));
  replace("oauthConsumerSecret|quillon.old|", "oauthConsumerSecret|quillon.new|");
  EXPECT_EQ(everything(), after);
  EXPECT_EQ(queued(), "");
}

TEST_F(OrvendelBatch, RequestsApplyInTheOrderOfTheirTimes) {
  // A request is refused when the stored time is greater than its own: 1700000000 > 1699999999
  // refuses T - 1, and a request without a time counts as 0 and loses as well. In the last case
  // there is no application to compare with, so one is created with time 0.
  const struct {
    std::optional<long long> stored;   // updated_at of the application; none: no application
    std::optional<long long> request;  // inserted_at of the request
    std::string log;
    std::string app;  // the application's row afterwards
  } cases[] = {
      {T, T - 1, "Request too old for LISCID 7 - aborting (1700000000 > 1699999999)\n",
       "-1234|QUILLON-7|NULL|NULL|NULL|1700000000\n"},
      {T, std::nullopt, "Request too old for LISCID 7 - aborting (1700000000 > 0)\n",
       "-1234|QUILLON-7|NULL|NULL|NULL|1700000000\n"},
      // The same time is applied, as is a later one; an application without a time
      // counts as written at 0.
      {T, T, "", "-1234|QUILLON-7|NULL|NULL|NULL|1700000000\n"},
      {T, T + 1, "", "-1234|QUILLON-7|NULL|NULL|NULL|1700000001\n"},
      {std::nullopt, std::nullopt, "", "-1234|QUILLON-7|PRIMARY|admin|default|0\n"},
  };
  for (const auto& c : cases) {
    // Each case needs empty tables, since the application and the queue row of the case before
    // would decide the outcome of this one.
    SetUp();
    if (c.stored) existing_app(7, c.stored);
    queue(7, "s", "h.example", c.request);
    std::string log;
    EXPECT_EQ(batch(&log), 0u);
    EXPECT_EQ(log, c.log);
    EXPECT_EQ(apps(), c.app);
    EXPECT_EQ(queued(), "") << "a refused request is deleted all the same";
    const bool applied = c.log.empty();
    // Three inbound rows appear only where the batch created the application. Refreshing an
    // application that has none adds none.
    EXPECT_EQ(dump(*oidc, "select count(*) from SP_INBOUND_AUTH"),
              applied && !c.stored ? "3\n" : "0\n");
    // A refused request holds no lock once its row is done.
    auto other = server().connect("oidc");
    // The daemon keeps its session between batches, so a transaction left open would still lock
    // this row. NOWAIT turns that into an error at once instead of a long wait.
    EXPECT_TRUE(
        other->select("select ID from SP_APP where APP_NAME = 'QUILLON-7' FOR UPDATE NOWAIT"))
        << other->last_error();
  }
}

TEST_F(OrvendelBatch, RowsWithoutASecretOrStatusOneStayQueuedAndAreNotFetched) {
  // The "# [debug]" lines checked below are written only in this mode.
  daemon.debug_mode = true;
  // One row a batch: the rows that cannot be provisioned do not hold back the one
  // behind them.
  daemon.config["coldslavemaxreplication"] = "1";
  // Only LISCID 5 qualifies: 1 and 6 have another status, and 2, 3 and 4 a secret that
  // usable_secret refuses. The fetch has to filter before it applies its limit of one, or row 2
  // would take the only place in this batch and in each one after it.
  queue(1, "s", "h.example", T, 0);
  queue(2, std::nullopt, "h.example", T);
  queue(3, "", "h.example", T);
  queue(4, "0", "h.example", T);
  queue(5, "00", "h.example", T);
  queue(6, "s", "h.example", T, 2);
  std::string log;
  EXPECT_EQ(batch(&log), 5u) << "every queued row counts, whatever its status or secret";
  EXPECT_THAT(log, HasSubstr("# [debug]  Got rows: 1\n"));
  EXPECT_THAT(
      log,
      HasSubstr("# [debug]  Dumping query list:  delete from openidqueue where LISCID IN (5)\n"));
  EXPECT_EQ(dump(*oidc, "select APP_NAME from SP_APP"), "QUILLON-5\n");
  EXPECT_EQ(queued(), "1|s|0\n2|NULL|1\n3||1\n4|0|1\n6|s|2\n");

  // Nothing left to do: the batch says so instead of counting what it cannot do.
  EXPECT_EQ(batch(&log), 0u);
  EXPECT_EQ(log, "# [debug]  Got rows: 0\n# [debug]  Batch ended: nothing_fetched\n");
}

TEST_F(OrvendelBatch, TheSameLicenceTwiceInOneBatchIsAppliedInOrderAndListedTwice) {
  // The first row creates the application and the second, five seconds later, refreshes it, so the
  // second secret, host and time remain. The delete goes by LISCID, so repeating 9 in its list is
  // harmless.
  daemon.debug_mode = true;
  queue(9, "first", "one.example", T);
  queue(9, "second", "two.example", T + 5);
  std::string log;
  EXPECT_EQ(batch(&log), 0u);
  EXPECT_THAT(log, HasSubstr("delete from openidqueue where LISCID IN (9,9)\n"));
  EXPECT_EQ(apps(), "-1234|QUILLON-9|PRIMARY|admin|default|1700000005\n");
  EXPECT_THAT(consumers(), HasSubstr("|quillon.second|admin|-1234|QUILLON-9|OAuth-2.0|" +
                                     callback("two.example")));
  EXPECT_EQ(queued(), "");
}

TEST_F(OrvendelBatch, AnUnreachableIdentityServerLeavesTheQueueAlone) {
  // Nothing listens on port 1, so connecting fails. The batch then pauses for 2 seconds and ends
  // without touching the queue, and its result of 0 does not mean that the queue is empty.
  daemon.config["oidc_dbport"] = "1";
  queue(7, "s", "h.example", T);
  std::string log;
  EXPECT_EQ(batch(&log), 0u);
  EXPECT_THAT(log, MatchesRegex("Cannot connect to Databases:\n oidc .+\n\n"
                                "Database 'oidc' not available. \\[sleeping\\]\n"));
  EXPECT_EQ(pauses, (std::vector<unsigned long long>{2}));
  EXPECT_EQ(queued(), "7|s|1\n");
}

TEST_F(OrvendelBatch, SlaveFailuresAreReported) {
  // A queue the fetch cannot read ends the batch before anything is done.
  queue(7, "s", "h.example", T);
  // Renaming the column makes the server reject the fetch while the connection itself still works,
  // which separates a failed query from a failed connection.
  ASSERT_TRUE(slave->run("ALTER TABLE openidqueue CHANGE status state tinyint"));
  std::string log;
  EXPECT_EQ(batch(&log), 0u);
  EXPECT_EQ(log, "ERROR: slave Failed to do slave queryUnknown column 'status' in 'WHERE'\n");
  EXPECT_EQ(apps(), "");
  EXPECT_FALSE(daemon.slots["slave"]) << "the next batch opens a new slave connection";

  // A delete that fails leaves the provisioned rows queued for a later batch.
  SetUp();
  // The trigger makes each delete fail after the identity server's rows are already committed. The
  // request stays queued and will be applied again, which does no harm: its time equals the stored
  // one, so it counts as a refresh and not as too old.
  ASSERT_TRUE(
      slave->run("CREATE TRIGGER no_delete BEFORE DELETE ON openidqueue FOR EACH ROW "
                 "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'kept'"));
  queue(7, "s", "h.example", T);
  EXPECT_EQ(batch(&log), 1u);
  EXPECT_EQ(log,
            "ERROR: slave Failed to delete rows from orvendel table :: kept delete from "
            "openidqueue where LISCID IN (7)\n");
  EXPECT_EQ(dump(*oidc, "select APP_NAME from SP_APP"), "QUILLON-7\n");
  EXPECT_EQ(queued(), "7|s|1\n");
}

TEST_F(OrvendelBatch, AStatementThatCannotBePreparedLeavesEveryRowQueued) {
  // The role statement cannot be prepared without its table. Statements are prepared before the
  // first row is worked on, so not even the SP_APP insert happens, and the rows stay queued
  // instead of using up attempts.
  ASSERT_TRUE(oidc->run("DROP TABLE UM_HYBRID_ROLE"));
  queue(7, "s", "h.example", T);
  queue(8, "s", "h.example", T);
  std::string log;
  EXPECT_EQ(batch(&log), 0u);
  EXPECT_EQ(log,
            "ERROR: oidc Failed to prepare um_hybird_role_query: Table 'oidc.UM_HYBRID_ROLE' "
            "doesn't exist\n");
  EXPECT_EQ(queued(), "7|s|1\n8|s|1\n");
  EXPECT_EQ(apps(), "");
  EXPECT_EQ(daemon.health->check("UNKNOWN")->first, "CRITICAL");
  EXPECT_FALSE(daemon.slots["oidc"]) << "the next batch opens a new oidc connection";
}

TEST_F(OrvendelBatch, AFailingInsertIsRolledBackAndGivenUpAfterTheThirdAttempt) {
  // This row already holds the unique key the batch needs, so the role insert fails on each
  // attempt, after the application has been inserted. Classify calls a duplicate role
  // unclassified, so the retries come without a pause. The server's 'QUILLON-10--1234' is the role
  // name, a dash and the tenant -1234.
  ASSERT_TRUE(oidc->run(
      "INSERT INTO UM_HYBRID_ROLE (UM_ROLE_NAME, UM_TENANT_ID) VALUES ('QUILLON-10', -1234)"));
  queue(10, "top'secret", "it's.example", T);
  std::string log;
  EXPECT_EQ(batch(&log), 0u);
  // The app_id is matched as a pattern because a rollback does not give back auto-increment
  // numbers, so each attempt inserts the application under another ID.
  EXPECT_THAT(log, MatchesRegex("ERROR: oidc Failed to insert um_hybird_role for app_id [0-9]+: "
                                "Duplicate entry 'QUILLON-10--1234' for key 'ROLE'\n"
                                "ERROR from openidqueue: row clear -- INSERT INTO openidqueue "
                                "\\(LISCID, CLIENT_SECRET, SSLHOSTNAME\\) VALUES "
                                "\\(10, '<CLIENT_SECRET>', 'it\\\\'s.example'\\)\n"));
  EXPECT_EQ(log.find("top"), std::string::npos) << "the secret is never logged";
  EXPECT_TRUE(pauses.empty()) << "unclassified failures are retried at once";
  EXPECT_EQ(apps() + consumers() + inbound(), "") << "nothing is left behind";
  EXPECT_EQ(roles(), "QUILLON-10|-1234\n");
  EXPECT_EQ(queued(), "") << "a row given up is deleted";
  // ... and listed among the refused rows, with its attempts and the last error.
  ASSERT_EQ(daemon.refused.rows().size(), 1u);
  EXPECT_EQ(daemon.refused.rows()[0].id, 10u);
  EXPECT_EQ(daemon.refused.rows()[0].attempts, 3u);
  EXPECT_THAT(daemon.refused.rows()[0].error, HasSubstr("Duplicate entry 'QUILLON-10--1234'"));
  const auto unknown = daemon.health->check("UNKNOWN");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->first, "CRITICAL");
  EXPECT_THAT(unknown->second.value_or(""),
              MatchesRegex("OpenID Slave Failure:\nERROR: oidc Failed to insert um_hybird_role for "
                           "app_id [0-9]+: Duplicate entry 'QUILLON-10--1234' for key 'ROLE'\n"));
  // The line the operator runs, once the secret is filled in, queues the request again.
  const std::string line = log.substr(log.find("INSERT INTO openidqueue"));
  // The statement is the last thing logged, so dropping one character removes just the newline.
  std::string statement = line.substr(0, line.size() - 1);
  // 15 is the length of "<CLIENT_SECRET>". Running the result also proves the logged quoting,
  // since the host has a quote in it that has to be escaped for the statement to parse.
  statement.replace(statement.find("<CLIENT_SECRET>"), 15, "again");
  ASSERT_TRUE(slave->run(statement)) << slave->last_error();
  EXPECT_EQ(dump(*slave, "select LISCID, CLIENT_SECRET, SSLHOSTNAME from openidqueue"),
            "10|again|it's.example\n");
}

TEST_F(OrvendelBatch, ATransactionThatWillNotStartIsTriedThreeTimesWithPauses) {
  // Opened ahead of the batch so that the batch works on this very session, the one put into the
  // XA transaction below.
  ASSERT_TRUE(frame::dbconnect(daemon));
  // Holding a share keeps the session alive even if the batch empties the slot, so the test can
  // still end the XA transaction on it.
  const std::shared_ptr<DB::Connection> held = daemon.slots["oidc"];
  // Inside an XA transaction the server refuses START TRANSACTION.
  ASSERT_TRUE(held->run("XA START 'blocked'"));
  queue(7, "s", "h.example", T);
  std::string log;
  EXPECT_EQ(batch(&log), 0u);
  EXPECT_EQ(log,
            "ERROR: oidc Cannot start a transaction - sleep and retry\n"
            "ERROR: oidc Cannot start a transaction - sleep and retry\n"
            "ERROR: oidc Cannot start a transaction - sleep and retry\n");
  // The third failure is followed by a pause too, although no attempt comes after it.
  EXPECT_EQ(pauses, (std::vector<unsigned long long>{2, 2, 2}));
  EXPECT_EQ(queued(), "") << "the row is done all the same";
  EXPECT_TRUE(held->run("XA END 'blocked'; XA ROLLBACK 'blocked'"));
  EXPECT_EQ(apps(), "");
}

// Row lock waits on the server: how many have begun since it started, and how many
// are going on now. Nothing else uses the test server meanwhile, so the differences
// are the batch's own waits.
class LockWaits {
 public:
  // Construct this before starting the batch thread: the counters run for the whole server, and
  // waits that begin before this reading become part of the baseline and are never seen by
  // reach().
  explicit LockWaits(const TestServer& server) : watcher_(server.connect("oidc")) {
    begun_before_ = read().first;
  }
  // Waits until `begun` waits have begun since construction and `current` go on.
  bool reach(unsigned long long begun, unsigned long long current) {
    // Gives up after 2000 polls of 5 ms, about ten seconds, so a wait that never comes fails the
    // test instead of hanging it.
    for (int i = 0; i < 2000; ++i) {
      const auto [now_begun, now_current] = read();
      // Both counts are needed. The number begun only grows and tells which wait has been reached,
      // and the current number tells that it is still going on. With reach(2, 1) the first wait is
      // over and the second is in progress.
      if (now_begun >= begun_before_ + begun && now_current == current) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

 private:
  std::pair<unsigned long long, unsigned long long> read() {
    const auto rows = watcher_->select(
        "select variable_name, variable_value from information_schema.global_status where "
        "variable_name in ('INNODB_ROW_LOCK_WAITS', 'INNODB_ROW_LOCK_CURRENT_WAITS')");
    std::pair<unsigned long long, unsigned long long> counts{0, 0};
    // A failed query leaves both counts at 0, so reach() polls on until its limit.
    for (const auto& row : rows.value_or(std::vector<DB::Row>{})) {
      const unsigned long long value = std::stoull(row[1].value_or("0"));
      (row[0] == "INNODB_ROW_LOCK_WAITS" ? counts.first : counts.second) = value;
    }
    return counts;
  }

  std::unique_ptr<DB::Connection> watcher_;
  unsigned long long begun_before_ = 0;
};

TEST_F(OrvendelBatch, ADeadlockIsTriedAgainAfterAPause) {
  queue(7, "s", "h.example", T);
  auto other = server().connect("oidc");
  ASSERT_TRUE(other->run("BEGIN"));
  // A heavier transaction than orvendel's, so that orvendel's is the one rolled back.
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(other->run("INSERT INTO UM_HYBRID_ROLE (UM_ROLE_NAME) VALUES ('other-" +
                           std::to_string(i) + "')"));
  }
  // No such application exists yet, so this locks the gap where it would go. Gap locks do not
  // exclude each other but do block inserts: the batch's lookup passes, its insert waits for this
  // session, and this session's own insert into the same gap then closes the cycle.
  ASSERT_TRUE(other->select("select ID from SP_APP where APP_NAME = 'QUILLON-7' FOR UPDATE"));
  // A value the batch would not return here, so the check for 0 also shows that the thread stored
  // its result.
  unsigned long long rows = 99;
  std::string log;
  LockWaits waits(server());
  // The pause after the deadlock lasts until the other writer is gone, as the real
  // pause of a second gives it time to; the next attempt then meets no one.
  std::atomic<bool> other_gone{false};
  // Runs on the batching thread, hence the atomic flag. pauses needs no lock because the test
  // reads it only after join().
  daemon.sleep = [&](unsigned long long seconds) {
    pauses.push_back(seconds);
    for (int i = 0; i < 2000 && !other_gone; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  std::thread batching([&] { rows = batch(&log); });
  // orvendel's lookup shares the gap lock; its insert waits for the other's.
  EXPECT_TRUE(waits.reach(1, 1));
  EXPECT_TRUE(other->run("INSERT INTO SP_APP (TENANT_ID, APP_NAME) VALUES (-1234, 'QUILLON-7')"))
      << other->last_error();
  // The rollback also removes this session's QUILLON-7, so the second attempt finds no application
  // and creates one with all its rows.
  EXPECT_TRUE(other->run("ROLLBACK"));
  other_gone = true;
  batching.join();
  EXPECT_EQ(rows, 0u);
  EXPECT_EQ(log,
            "ERROR: (attempt 1/3) Failed to insert a new app: Deadlock found when trying to get "
            "lock; try restarting transaction\n");
  EXPECT_EQ(pauses, (std::vector<unsigned long long>{1}));
  EXPECT_EQ(apps(), "-1234|QUILLON-7|PRIMARY|admin|default|1700000000\n");
  EXPECT_EQ(dump(*oidc, "select count(*) from SP_INBOUND_AUTH"), "3\n");
  // A failure that a later attempt overcomes is logged but does not reach the health status.
  EXPECT_FALSE(daemon.health->check("UNKNOWN"));
  EXPECT_EQ(queued(), "");
}

TEST_F(OrvendelBatch, ALockWaitTimeoutIsTriedAgainAtOnce) {
  // The first two waits below have to time out by themselves, which takes about a second each
  // under this setting.
  short_lock_waits();
  queue(8, "s", "h.example", T);
  auto other = server().connect("oidc");
  ASSERT_TRUE(other->run("BEGIN"));
  // Until it commits, this row's lock blocks the batch's lookup as well as its insert. Its time is
  // ten seconds older than the request's, so once it is visible the request still applies.
  ASSERT_TRUE(
      other->run("INSERT INTO SP_APP (TENANT_ID, APP_NAME, updated_at) VALUES (-1234, 'QUILLON-8', "
                 "FROM_UNIXTIME(" +
                 std::to_string(T - 10) + "))"));
  unsigned long long rows = 99;
  std::string log;
  LockWaits waits(server());
  std::thread batching([&] { rows = batch(&log); });
  // orvendel's lookup gives up, then its insert; the other writer commits while the
  // check after the failure waits.
  EXPECT_TRUE(waits.reach(3, 1));
  EXPECT_TRUE(other->run("COMMIT"));
  batching.join();
  EXPECT_EQ(rows, 0u);
  // Only the insert's timeout is logged; the lookup's, which came before it, leaves no line.
  EXPECT_EQ(log,
            "ERROR: (attempt 1/3) Failed to insert a new app: Lock wait timeout exceeded; try "
            "restarting transaction\n");
  EXPECT_TRUE(pauses.empty());
  // The second attempt found the other writer's older application and refreshed it.
  EXPECT_EQ(apps(), "-1234|QUILLON-8|NULL|NULL|NULL|1700000000\n");
  EXPECT_EQ(queued(), "");
}

// The identity server's connection is killed while a request waits for a row lock:
// the batch ends at that request, which stays queued with the rest, none given up.
TEST_F(OrvendelBatch, ALostIdentityServerConnectionEndsTheBatchAtTheRequestInFlight) {
  queue(8, "s", "h.example", T);
  queue(9, "s", "h.example", T);
  // Opened here because the session to be killed has to be known before the batch starts using it.
  ASSERT_TRUE(frame::dbconnect(daemon));
  const std::string session = std::to_string(daemon.slots["oidc"]->session_id());
  auto other = server().connect("oidc");
  ASSERT_TRUE(other->run("BEGIN"));
  ASSERT_TRUE(other->run("INSERT INTO SP_APP (TENANT_ID, APP_NAME, updated_at) VALUES (-1234, 'QUILLON-8', NULL)"));
  unsigned long long rows = 99;
  std::string log;
  LockWaits waits(server());
  std::thread batching([&] { rows = batch(&log); });
  EXPECT_TRUE(waits.reach(1, 1));
  // Sent only once reach() has seen the lock wait, so the connection goes in the middle of request
  // 8 and not before the batch has begun.
  server().exec("KILL CONNECTION " + session);
  batching.join();
  // Takes back the other session's uncommitted row, so the empty apps() below shows that the batch
  // wrote nothing.
  EXPECT_TRUE(other->run("ROLLBACK"));
  EXPECT_EQ(rows, 0u);
  EXPECT_THAT(log, HasSubstr("connection lost")) << log;
  EXPECT_EQ(daemon.metrics.batch_ends("connection_lost"), 1u) << log;
  EXPECT_EQ(queued(), "8|s|1\n9|s|1\n");
  EXPECT_EQ(apps(), "");
}

TEST_F(OrvendelBatch, AnApplicationCreatedMeanwhileIsRefreshedUnlessItIsNewer) {
  // Both cases meet the same duplicate, and the other writer's time decides what follows. T + 50
  // is newer than the request, so the check after the failure drops it: 1700000050 > 1700000000. T
  // - 50 is older, so the second attempt refreshes that application.
  const struct {
    long long theirs;
    std::string log_tail;
    std::string app;
  } cases[] = {
      {T + 50,
       "DeadLock Resolution: Request too old for LISCID 9 - aborting (1700000050 > 1700000000)\n",
       "-1234|QUILLON-9|NULL|NULL|NULL|1700000050\n"},
      {T - 50, "", "-1234|QUILLON-9|NULL|NULL|NULL|1700000000\n"},
  };
  for (const auto& c : cases) {
    SetUp();
    short_lock_waits();
    queue(9, "s", "h.example", T);
    auto other = server().connect("oidc");
    ASSERT_TRUE(other->run("BEGIN"));
    ASSERT_TRUE(other->run(
        "INSERT INTO SP_APP (TENANT_ID, APP_NAME, updated_at) VALUES (-1234, 'QUILLON-9', "
        "FROM_UNIXTIME(" +
        std::to_string(c.theirs) + "))"));
    unsigned long long rows = 99;
    std::string log;
    LockWaits waits(server());
    std::thread batching([&] { rows = batch(&log); });
    // orvendel's lookup gave up waiting, so its insert meets the other's row.
    EXPECT_TRUE(waits.reach(2, 1));
    // Has to come within the insert's one-second wait. The insert then fails with a duplicate
    // entry; if the commit came later, the insert would fail with a lock wait timeout and the log
    // would differ.
    EXPECT_TRUE(other->run("COMMIT"));
    batching.join();
    EXPECT_EQ(rows, 0u);
    EXPECT_EQ(log,
              "ERROR: (attempt 1/3) Failed to insert a new app: Duplicate entry 'QUILLON-9' for "
              "key 'APP_NAME'\n" +
                  c.log_tail);
    EXPECT_TRUE(pauses.empty());
    EXPECT_EQ(apps(), c.app);
    EXPECT_EQ(dump(*oidc, "select count(*) from SP_INBOUND_AUTH"), "0\n")
        << "a refresh writes no new rows";
    EXPECT_EQ(queued(), "");
  }
}

TEST_F(OrvendelBatch, AStopMidBatchFinishesTheRowInHandDeletesItAndKeepsTheRest) {
  for (unsigned id = 1; id <= 3; ++id) queue(id, "s", "h.example", T);
  auto other = server().connect("oidc");
  ASSERT_TRUE(other->run("BEGIN"));
  // The uncommitted row holds up the batch inside its first request, which gives the stop a known
  // moment to arrive.
  ASSERT_TRUE(other->run("INSERT INTO SP_APP (TENANT_ID, APP_NAME) VALUES (-1234, 'QUILLON-1')"));
  unsigned long long rows = 99;
  LockWaits waits(server());
  std::thread batching([&] { rows = batch(); });
  EXPECT_TRUE(waits.reach(1, 1)) << "the first row's lookup waits";
  // Requested before the rollback lets the batch go on. The other way round, the batch could
  // finish row 1 and start row 2 before it saw the request.
  frame::stop::request();
  EXPECT_TRUE(other->run("ROLLBACK"));
  batching.join();
  // Rows 2 and 3 are counted as left; row 1 was finished and deleted despite the stop, so it will
  // not be applied a second time.
  EXPECT_EQ(rows, 2u);
  EXPECT_EQ(queued(), "2|s|1\n3|s|1\n");
  EXPECT_EQ(dump(*oidc, "select APP_NAME from SP_APP"), "QUILLON-1\n");
}

}  // namespace
