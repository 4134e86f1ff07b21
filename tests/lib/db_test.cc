#include "lib/db.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/silent_listener.h"
#include "tests/support/test_server.h"

namespace {

using testing_support::SilentListener;
using testing_support::TestServer;
using Clock = std::chrono::steady_clock;

// The result is a fixed point in time, not a duration, so it is built afresh for each call: one
// kept in a variable would already be partly used up by the next call.
DB::Deadline in_seconds(int seconds) { return Clock::now() + std::chrono::seconds(seconds); }

// Gives each test an empty database and one open connection. Statements prepared in a test are
// locals of its body, so they are destroyed before the connection that the fixture owns.
class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The database has to exist before the connection is opened, because the settings name it as
    // the one to select. Recreating it also lets several tests create a table t without clashing.
    server().fresh_database("dbtest");
    settings_ = server().settings("dbtest");
    // Lets one text carry several statements separated by semicolons, which many of the tests
    // below send.
    settings_.multi_statements = true;
    auto opened = DB::Connection::open(settings_, in_seconds(10));
    ASSERT_TRUE(opened.connection) << opened.error;
    db_ = std::move(opened.connection);
  }
  static TestServer& server() { return TestServer::shared(); }

  // Kept after the opening so that a test can open a second connection to the same database.
  DB::Settings settings_;
  std::unique_ptr<DB::Connection> db_;
};

TEST_F(DbTest, OpensAndPings) {
  EXPECT_EQ(db_->ping(in_seconds(5)), DB::Outcome::kOk);
  EXPECT_TRUE(db_->ping());
  EXPECT_GT(db_->ping_took().count(), 0);
  EXPECT_EQ(db_->select_value("select database()"), "dbtest");
}

TEST_F(DbTest, NullStaysDistinctFromEmptyText) {
  // Three columns cover the three cases: NULL comes back as an empty optional, '' as an optional
  // holding an empty string, and 'x' as its text.
  auto rows = db_->select("select NULL, '', 'x'");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0][0], std::nullopt);
  EXPECT_EQ((*rows)[0][1], std::string());
  EXPECT_EQ((*rows)[0][2], "x");
}

TEST_F(DbTest, AFailingStatementAnywhereInATextFailsTheTextAndKeepsTheConnectionUsable) {
  ASSERT_TRUE(db_->run("create table t (id int primary key)"));
  const struct {
    const char* text;
    bool ok;
  } cases[] = {
      {"insert into t values (1); insert into t values (2)", true},
      {"insert into t values (3); insert into nowhere values (1); insert into t values (4)", false},
      {"select * from t; select 1", true},
      {"selec 1", false},
      {"insert into t values (5); select * from nowhere", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(db_->run(c.text), c.ok) << c.text;
    EXPECT_EQ(db_->last_error().empty(), c.ok) << c.text << ": " << db_->last_error();
    // A result left unread by the text would make this query fail or receive the wrong answer, so
    // a plain 7 shows that everything was consumed, after failures too.
    EXPECT_EQ(db_->select_value("select 7"), "7") << "out of step after: " << c.text;
  }
  // Statements after the failing one are not run; those before it stay done.
  EXPECT_EQ(db_->select_value("select group_concat(id order by id) from t"), "1,2,3,5");
  // Row 1 exists since the first case, so the primary key rejects it, and the server's own wording
  // must reach the caller.
  EXPECT_FALSE(db_->run("insert into t values (1)"));
  EXPECT_NE(db_->last_error().find("Duplicate entry"), std::string::npos) << db_->last_error();
}

TEST_F(DbTest, TextsSentAheadAreAnsweredInOrderAndAFailureStopsOnlyItsOwnText) {
  ASSERT_TRUE(db_->run("create table t (id int primary key)"));
  // The second text is sent before the first is answered; the first fails at its
  // second statement, so nothing after that runs, while the second runs whole.
  ASSERT_TRUE(db_->send("insert into t values (1); insert into t values (1); insert into t values (2)"));
  // The first answer is already waiting when the second text goes: the session stays.
  const auto session = db_->session_id();
  // Gives the server time to answer the first text, so that its reply is really waiting unread
  // when the second is sent.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(db_->send("insert into t values (3); select * from t; insert into t values (4)"));
  // Starts at a value neither answer can produce, so the checks prove that the call wrote it. It
  // receives the number of statements that succeeded: 1 for the first text, whose second insert is
  // a duplicate, and 3 for the second.
  std::size_t answered = 99;
  EXPECT_FALSE(db_->read_answer(answered));
  EXPECT_EQ(answered, 1u);
  EXPECT_NE(db_->last_error().find("Duplicate"), std::string::npos) << db_->last_error();
  EXPECT_TRUE(db_->read_answer(answered)) << db_->last_error();
  EXPECT_EQ(answered, 3u);
  EXPECT_EQ(db_->session_id(), session);
  // Id 2 is absent because it came after the duplicate in the first text; 3 and 4 come from the
  // second text, which that failure did not touch.
  EXPECT_EQ(db_->select_value("select group_concat(id order by id) from t"), "1,3,4");
}

TEST_F(DbTest, TextsSelectedTogetherAnswerEachInOrderWithItsOwnFailureAndALostConnectionShows) {
  ASSERT_TRUE(db_->run("create table t (id int primary key)"));
  // Each text sees what the texts before it did; a failing one leaves the others.
  const auto answers = db_->select_together({"insert into t values (1)", "select id from nowhere",
                                             "select row_count()", "select group_concat(id) from t"});
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_TRUE(answers[0].rows) << answers[0].error;
  EXPECT_FALSE(answers[1].rows);
  EXPECT_EQ(answers[1].error_number, DB::kNoSuchTable);
  ASSERT_TRUE(answers[2].rows && answers[3].rows);
  EXPECT_EQ((*answers[3].rows)[0][0], "1");
  // The call's error is that of the first text that failed.
  EXPECT_EQ(db_->last_errno(), DB::kNoSuchTable);
  EXPECT_EQ(db_->last_error(), answers[1].error);

  // A call in which every text succeeds clears the error number and message left by the one
  // before.
  EXPECT_TRUE(db_->select_together({"select 1", "select 2"})[1].rows);
  EXPECT_EQ(db_->last_errno(), 0u);
  EXPECT_TRUE(db_->last_error().empty());

  // A connection that went fails every text, as lost, and the next call reconnects.
  // Once the server has closed it, it no longer counts as having just answered.
  EXPECT_TRUE(db_->answered_within(std::chrono::seconds(10)));
  EXPECT_FALSE(db_->answered_within(std::chrono::seconds(0)));
  // The kill is sent from a second session, so the connection under test is idle and has to notice
  // the closing without a call of its own.
  auto other = DB::Connection::open(settings_, in_seconds(10));
  ASSERT_TRUE(other.connection);
  ASSERT_TRUE(other.connection->run("kill " + std::to_string(db_->session_id())));
  // The server closes a killed session a little later, so this polls every 10 ms, up to 200 times
  // or about two seconds.
  for (int wait = 0; wait < 200 && db_->answered_within(std::chrono::seconds(10)); ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(db_->answered_within(std::chrono::seconds(10)));
  for (const DB::Connection::Answer& answer : db_->select_together({"select 1", "select 2"})) {
    EXPECT_FALSE(answer.rows);
  }
  EXPECT_TRUE(db_->connection_lost()) << db_->last_error();
  // This call needs no explicit reopening: it makes a new session first and then answers.
  EXPECT_EQ(db_->select_value("select 3"), "3");
}

TEST_F(DbTest, PreparedStatementsBindTextNumbersAndNull) {
  ASSERT_TRUE(db_->run("create table p (id int auto_increment primary key, s text, n bigint)"));
  auto insert = db_->prepare("insert into p (s, n) values (?, ?)");
  ASSERT_TRUE(insert) << db_->last_error();
  const std::string long_text(5000, 'y');
  // The length is given because the text holds a zero byte: built from the literal alone, the
  // string would end after the a. The six bytes also include a quote and a backslash, which bound
  // values carry without escaping.
  const std::string with_nul("a\0b'c\\", 6);
  ASSERT_TRUE(insert->execute({std::string("plain"), 42LL}));
  ASSERT_TRUE(insert->execute({long_text, -7LL}));
  ASSERT_TRUE(insert->execute({std::monostate{}, std::monostate{}}));
  ASSERT_TRUE(insert->execute({with_nul, 0LL}));
  // Four inserts into a new auto-increment table number the rows 1 to 4, which also fixes the
  // order of the rows selected below.
  EXPECT_EQ(db_->last_insert_id(), 4u);

  auto select = db_->prepare("select s, n from p where id <= ? order by id");
  ASSERT_TRUE(select);
  ASSERT_TRUE(select->execute({10LL}));
  const std::vector<DB::Row> rows = select->fetch_all();
  ASSERT_EQ(rows.size(), 4u);
  // Numbers are returned as text, so the bound 42 is compared with "42".
  EXPECT_EQ(rows[0], (DB::Row{"plain", "42"}));
  EXPECT_EQ(rows[1], (DB::Row{long_text, "-7"}));
  EXPECT_EQ(rows[2], (DB::Row{std::nullopt, std::nullopt}));
  EXPECT_EQ(rows[3], (DB::Row{with_nul, "0"}));

  // A statement can run again; a wrong parameter count is a failure, not a crash.
  ASSERT_TRUE(select->execute({1LL}));
  EXPECT_EQ(select->fetch_all().size(), 1u);
  // The statement has one placeholder and gets no value.
  EXPECT_FALSE(select->execute({}));
  EXPECT_FALSE(db_->last_error().empty());
}

// Streamed rows come from the server as they are fetched; those left unfetched are
// dropped before the statement runs again or the connection takes another call.
TEST_F(DbTest, StreamedRowsLeftUnfetchedNeverDisturbTheNextCall) {
  ASSERT_TRUE(db_->run("create table s (id int primary key, t longtext)"));
  for (int id = 1; id <= 5; ++id) {
    // Row n holds its own digit n times 100000 times, so row 3 is 300000 characters of '3'. Large
    // values of different lengths make a mixed-up or truncated row show.
    ASSERT_TRUE(db_->run("insert into s values (" + std::to_string(id) + ", repeat('" + std::to_string(id) +
                         "', " + std::to_string(id * 100000) + "))"));
  }
  auto select = db_->prepare("select id, t from s order by id limit ?");
  ASSERT_TRUE(select);
  // Takes none, some and then all of the five rows. The limit of 10 is above the row count, so
  // even after five fetches the end of the result has not been read.
  for (int taken : {0, 2, 5}) {
    ASSERT_TRUE(select->execute({10LL}, DB::Statement::Rows::kStreamed)) << db_->last_error();
    for (int id = 1; id <= taken; ++id) {
      const std::optional<DB::Row> row = select->fetch();
      ASSERT_TRUE(row) << db_->last_error();
      EXPECT_EQ((*row)[0], std::to_string(id));
      EXPECT_EQ((*row)[1], std::string(static_cast<std::size_t>(id) * 100000, static_cast<char>('0' + id)));
    }
  }
  // The last execution's rows were all fetched but for the end; the one before it
  // left three behind. Another statement on the connection finds it in step.
  select.reset();
  EXPECT_EQ(db_->select_value("select count(*) from s"), "5") << db_->last_error();
}

TEST_F(DbTest, FailedPrepareAndExecuteReportTheServersText) {
  // A statement the server rejects at preparation gives a null pointer, and the reason is left on
  // the connection.
  EXPECT_EQ(db_->prepare("select * from nowhere where x = ?"), nullptr);
  EXPECT_NE(db_->last_error().find("nowhere"), std::string::npos) << db_->last_error();

  ASSERT_TRUE(db_->run("create table u (id int primary key)"));
  auto insert = db_->prepare("insert into u values (?)");
  ASSERT_TRUE(insert);
  ASSERT_TRUE(insert->execute({1LL}));
  // The repeated key fails this execution only: the same statement then inserts 2, and that
  // success empties the error text.
  EXPECT_FALSE(insert->execute({1LL}));
  EXPECT_NE(db_->last_error().find("Duplicate entry"), std::string::npos);
  EXPECT_TRUE(insert->execute({2LL}));
  EXPECT_EQ(db_->last_error(), "");
}

TEST_F(DbTest, CallOfAProcedureLeavesTheConnectionInStep) {
  // The semicolon inside begin and end belongs to the procedure's body; the one after the table
  // definition separates the two statements.
  ASSERT_TRUE(db_->run("create table c (v int);"
                       "create procedure addv(in x int) begin insert into c values (x); end"));
  auto call = db_->prepare("CALL addv(?)");
  ASSERT_TRUE(call) << db_->last_error();
  // A CALL ends with a status result of its own. Unless it is consumed, the second execution or
  // the select after it would be refused as out of order. The sum 3 + 4 = 7 shows that both calls
  // ran.
  ASSERT_TRUE(call->execute({3LL})) << db_->last_error();
  ASSERT_TRUE(call->execute({4LL})) << db_->last_error();
  EXPECT_EQ(db_->select_value("select sum(v) from c"), "7");
}

TEST_F(DbTest, QuotedLiteralsRoundTrip) {
  for (const std::string& text : {std::string("it's"), std::string("back\\slash"),
                                 std::string("nul\0byte", 8), std::string("\"; drop table x; --")}) {
    // The quoted text is placed in the statement as it is, so quote has to supply the surrounding
    // quotes as well as the escaping.
    EXPECT_EQ(db_->select_value("select " + db_->quote(text)), text);
  }
}

TEST_F(DbTest, WhetherTheServerIsAGaleraNodeIsAskedOnceASession) {
  // How often this session asked for the server's variables.
  const auto asked = [&] {
    const auto rows = db_->select("SHOW SESSION STATUS LIKE 'Com_show_variables'");
    return rows && !rows->empty() ? (*rows)[0].at(1).value_or("") : "?";
  };
  EXPECT_EQ(db_->galera(), false);
  EXPECT_EQ(db_->galera(), false);
  EXPECT_EQ(asked(), "1") << "a kept answer costs no round trip";
  // Nor does it touch what the caller's own failed call left.
  EXPECT_FALSE(db_->run("select * from nowhere"));
  EXPECT_EQ(db_->galera(), false);
  EXPECT_NE(db_->last_error().find("nowhere"), std::string::npos) << db_->last_error();

  // Its session killed, the connection comes back as a new session, which is asked.
  const std::uint64_t before = db_->session_id();
  server().connect()->run("KILL " + std::to_string(before));
  ASSERT_TRUE(db_->ping()) << db_->last_error();
  ASSERT_NE(db_->session_id(), before);
  EXPECT_EQ(db_->galera(), false);
  EXPECT_EQ(asked(), "1") << "the new session was not asked";
}

TEST(DbOpen, ReportsWhyAConnectionCannotBeMade) {
  TestServer& server = TestServer::shared();
  DB::Settings wrong_password = server.settings("");
  wrong_password.password = "not-the-password";
  auto refused = DB::Connection::open(wrong_password, in_seconds(10));
  EXPECT_EQ(refused.connection, nullptr);
  EXPECT_EQ(refused.outcome, DB::Outcome::kFailed);
  EXPECT_NE(refused.error.find("Access denied"), std::string::npos) << refused.error;
  // The message may end up in a log, so it must not repeat the password.
  EXPECT_EQ(refused.error.find("not-the-password"), std::string::npos);

  DB::Settings closed_port = server.settings("");
  closed_port.port = 1;
  auto closed = DB::Connection::open(closed_port, in_seconds(10));
  EXPECT_EQ(closed.outcome, DB::Outcome::kFailed);
  EXPECT_NE(closed.error.find("Can't connect"), std::string::npos) << closed.error;
}

// Two limits can end an attempt, and the outcome tells which: the caller's deadline gives
// kTimedOut, the client library's own time-out gives kFailed.
TEST(DbOpen, AnAttemptNeverRunsPastItsDeadline) {
  SilentListener silent;
  DB::Settings settings = TestServer::shared().settings("");
  settings.port = silent.port();
  const auto opened = DB::Connection::open(settings, Clock::now() + std::chrono::milliseconds(300));
  EXPECT_EQ(opened.outcome, DB::Outcome::kTimedOut);
  EXPECT_EQ(opened.connection, nullptr);
  EXPECT_EQ(opened.error, "MySQL Connection Timeout");

  // The library's own connect time-out ends the attempt before the deadline.
  settings.connect_timeout = 1;
  // With a library limit of 1 second and a deadline 30 seconds away, the library gives up first.
  const auto gave_up = DB::Connection::open(settings, in_seconds(30));
  EXPECT_EQ(gave_up.outcome, DB::Outcome::kFailed) << gave_up.error;
}

TEST(DbTls, VerifiesTheServerAgainstTheConfiguredAuthority) {
  TestServer& server = TestServer::shared();
  DB::Settings settings = server.settings("");
  settings.tls = DB::Tls{server.client_key(), server.client_cert(), server.ca_file()};
  auto opened = DB::Connection::open(settings, in_seconds(10));
  ASSERT_TRUE(opened.connection) << opened.error;
  auto cipher = opened.connection->select("show status like 'Ssl_cipher'");
  ASSERT_TRUE(cipher && cipher->size() == 1);
  // The second column is the status value, which the server leaves empty on an unencrypted
  // session.
  EXPECT_NE((*cipher)[0][1], std::string()) << "the connection is not encrypted";

  // An authority that did not sign the server's certificate: refused.
  settings.tls->ca = server.client_cert();
  // The attempt has to fail outright: falling back to an unverified or unencrypted connection
  // would return one here.
  auto unverified = DB::Connection::open(settings, in_seconds(10));
  EXPECT_EQ(unverified.connection, nullptr);
  EXPECT_NE(unverified.error.find("TLS"), std::string::npos) << unverified.error;
}

TEST(DbRevival, APingRevivesAConnectionAfterTheServerRestarted) {
  TestServer own;
  auto opened = DB::Connection::open(own.settings(""), in_seconds(10));
  ASSERT_TRUE(opened.connection) << opened.error;
  DB::Connection& db = *opened.connection;
  ASSERT_TRUE(db.run("set @marker = 1"));

  own.stop();
  EXPECT_EQ(db.ping(in_seconds(5)), DB::Outcome::kFailed);
  EXPECT_FALSE(db.last_error().empty());
  // Nor can it be asked whether it is a Galera node: no answer, and the reason.
  EXPECT_EQ(db.galera(), std::nullopt);
  EXPECT_FALSE(db.last_error().empty());

  own.start();
  EXPECT_EQ(db.ping(in_seconds(10)), DB::Outcome::kOk) << db.last_error();
  EXPECT_EQ(db.select_value("select 1"), "1");
  EXPECT_EQ(db.select_value("select @marker"), std::nullopt) << "a new session was expected";
  EXPECT_EQ(db.galera(), false);
}

}  // namespace
