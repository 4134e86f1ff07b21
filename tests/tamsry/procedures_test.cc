// The stored procedures: their suffix, installation, clean-up of old releases, and
// what they record, against the test server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tamsry/drain.h"
#include "tamsry/procedures.h"
#include "tests/support/tamsry_bed.h"

namespace {

namespace Procedures = Tamsry::Procedures;
using testing::HasSubstr;
using testing::StartsWith;
using testing_support::TestServer;

// get_id_from_strtable_0 as a build with another template left it.
constexpr const char* kStub =
    "CREATE OR REPLACE PROCEDURE get_id_from_strtable_0(IN tab_name VARCHAR(32), IN in_value VARCHAR(128), "
    "OUT out_id BIGINT UNSIGNED) BEGIN SET out_id = 0; END";

// Each run of characters other than letters, digits and underscores ends up as a single
// underscore, and underscores at the ends are trimmed: "__31..2__" gives "31_2". The tag is
// removed after that, so the underscore before it in "31-1.qz11" survives at the end. No version
// and an empty one both give "0".
TEST(Suffix, ComesFromThePackageVersionAndAlwaysMakesAPlainName) {
  struct Case {
    std::optional<std::string> version;
    std::string suffix;
  };
  const Case cases[] = {
      {"31-2", "31_2"},
      {"31-1.qz11", "31_1_"},  // the tag goes after the trimming
      {std::nullopt, "0"},
      {"", "0"},
      {"0", "0"},
      {"11.86-12", "11_86_12"},
      {"1.0-31", "1_0_31"},  // the hyphen would break the procedure's body
      {"2.0~rc1-1", "2_0_rc1_1"},
      {"__31..2__", "31_2"},
      {"qz1131-2", "z1131_2"},
      {"31-2.el9`x", "31_2_el9_x"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Procedures::suffix_for_version(c.version), c.suffix) << *c.version;
}

// The number is put together as text: the third group from the end, then the last two, each padded
// to at least four digits. 86, 0 and 12 give 86 0000 0012, and the leading 11 is ignored. A longer
// group is not cut, so 1, 12345 and 6 give 1 12345 0006. Fewer than three groups, a group that is
// not all digits, or a trailing underscore gives "0", the same as a name whose groups are all
// zero.
TEST(LegacyRelease, NumbersNamesByTheirLastThreeGroups) {
  struct Case {
    std::string name, number;
  };
  const Case cases[] = {
      {"do_liscreq_11_86_0_12", "8600000012"},
      {"do_liscreq_86_0_12", "8600000012"},
      {"do_liscreq_31_2", "0"},
      {"do_liscreq_0", "0"},
      {"do_liscreq_1_12345_6", "1123450006"},
      {"do_liscreq_x86_0_12", "0"},
      {"do_liscreq_86_0_12_", "0"},
      {"do_liscreq_0_0_0", "0"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Procedures::legacy_release_number(c.name), c.number) << c.name;
}

// Names are sorted by number, highest first, and all after the second are to go. Whether they do
// hangs on the first of these alone: if its number is 0, the list is empty. In the last case
// p_9_0_1 and p_a_3_0_1 are kept, p_b_3_0_1 heads the rest and has a number, and so p_x goes along
// without one.
TEST(LegacyRelease, KeepsTheTwoNewestAndDropsOnlyNumberedOnes) {
  using Names = std::vector<std::string>;
  EXPECT_EQ(Procedures::legacy_procedures_to_drop(
                {"do_liscreq_85_0_3", "do_liscreq_11_86_0_12", "do_liscreq_11_86_0_11"}),
            Names{"do_liscreq_85_0_3"});
  EXPECT_EQ(Procedures::legacy_procedures_to_drop({"do_liscreq_a", "do_liscreq_b", "do_liscreq_c"}),
            Names{});
  EXPECT_EQ(Procedures::legacy_procedures_to_drop({"do_liscreq_1_0_1", "do_liscreq_2_0_1"}),
            Names{});
  // The first one to drop has no number: nothing goes.
  EXPECT_EQ(Procedures::legacy_procedures_to_drop(
                {"do_liscreq_1_0_1", "do_liscreq_2_0_1", "do_liscreq_x"}),
            Names{});
  // Equal numbers keep their order by name.
  EXPECT_EQ(Procedures::legacy_procedures_to_drop(
                {"p_b_3_0_1", "p_a_3_0_1", "p_c_3_0_1", "p_9_0_1", "p_x"}),
            (Names{"p_b_3_0_1", "p_c_3_0_1", "p_x"}));
}

TEST(Init, RefusesMissingArgumentsAndSuffixNeedsInit) {
  // An earlier test in the same process may have set the suffix, and then suffix() would not
  // throw.
  Procedures::forget_for_tests();
  // The inner catch checks the text and throws again, so that EXPECT_THROW can check the type as
  // well.
  EXPECT_THROW(
      {
        try {
          Procedures::suffix();
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "suffix not initialized, need to call init first");
          throw;
        }
      },
      std::runtime_error);
  try {
    Procedures::init(nullptr, "db");
    // Reached only if init returns, which would otherwise let the test pass without a check.
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Missing dbh argument to init function ");
  }
  auto db = TestServer::shared().connect();
  try {
    Procedures::init(db.get(), "");
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "No main database argument to init");
  }
}

// The master database with the request-history tables, and a connection to it set
// up as the daemon's (no multi-statements).
class ProceduresTest : public ::testing::Test {
 protected:
  // Also called directly by a test that needs fresh databases for each of its cases, so it must
  // stay safe to run more than once on the same object.
  void SetUp() override {
    Procedures::forget_for_tests();
    testing_support::make_tamsry_databases(server(), "tslave", "tmaster");
    master = open("tmaster");
  }
  static const TestServer& server() { return TestServer::shared(); }
  // The ten seconds are given as a point on the steady clock, so a change of the system time does
  // not shorten or stretch them. If the connection fails, the failure is recorded and a null
  // pointer comes back.
  static std::unique_ptr<DB::Connection> open(const std::string& database) {
    auto opened = DB::Connection::open(server().settings(database),
                                       std::chrono::steady_clock::now() + std::chrono::seconds(10));
    if (!opened.connection) ADD_FAILURE() << opened.error;
    return std::move(opened.connection);
  }
  // Forgetting first makes each call behave like the start of a new process, so a test can play
  // several starts, or several releases, one after another.
  void init(std::optional<std::string> version, const std::string& database = "tmaster") {
    Procedures::forget_for_tests();
    Procedures::init(master.get(), database, [version] { return version; });
  }
  // Reads MariaDB's own table of stored routines, so procedures that the code under test did not
  // create are listed too. The names come sorted, which lets the tests compare one plain string.
  std::string procedures(const std::string& database = "tmaster") {
    return master
        ->select_value(
            "select ifnull(group_concat(name order by name), '') from mysql.proc where db = " +
            master->quote(database))
        .value_or("?");
  }
  // Backdates every procedure of tmaster, so that a re-creation shows.
  void backdate(const std::string& name_like = "%", int days = 1) {
    // Writes the creation time straight into the server's table. The name is a LIKE pattern, in
    // which an underscore matches any one character.
    ASSERT_TRUE(master->run("update mysql.proc set created = now() - interval " +
                            std::to_string(days) + " day where db = 'tmaster' and name like " +
                            master->quote(name_like)));
  }
  // Lists what was created within the last hour. That tells something only after backdate(), as a
  // test takes far less than an hour and all its procedures would count as new.
  std::string created_today() {
    return master
        ->select_value(
            "select ifnull(group_concat(name order by name), '') from mysql.proc "
            "where db = 'tmaster' and created > now() - interval 1 hour")
        .value_or("?");
  }
  std::string value(const std::string& sql) { return master->select_value(sql).value_or("NULL"); }

  std::unique_ptr<DB::Connection> master;
};

// The stub has the right name and parameters but another body, so looking for the name alone would
// not find the difference.
TEST_F(ProceduresTest, AStartReplacesOnlyAProcedureThatDiffersFromItsTemplate) {
  init(std::nullopt);
  EXPECT_EQ(Procedures::suffix(), "0");
  EXPECT_EQ(Procedures::do_liscreq_name(), "do_liscreq_0");
  EXPECT_EQ(procedures(), "do_liscreq_0,get_id_from_strtable_0");
  backdate();
  init(std::nullopt);
  EXPECT_EQ(created_today(), "") << "matching procedures were replaced";

  // One that an older build left with another body is replaced, and works.
  ASSERT_TRUE(master->run(kStub));
  // The stub was created just now, so it has to be backdated as well, or it would show up as new
  // even if init had left it alone.
  backdate();
  init(std::nullopt);
  EXPECT_EQ(created_today(), "get_id_from_strtable_0");
  EXPECT_TRUE(master->run("CALL get_id_from_strtable_0('hostnames', 'h', @id)")) << master->last_error();
  // The real procedure adds the string to hostnames and returns its id, 1 in an empty table. The
  // stub would have returned 0.
  EXPECT_EQ(value("select @id"), "1");
}

// A start as a user of its own finds the stub that another account left (whose
// definition it may not even read) and replaces it: only with CREATE ROUTINE on
// the database and ALTER ROUTINE on the procedure, as the preflight asks. Without
// either the stub stays and the requests are recorded through it.
TEST_F(ProceduresTest, ReplacingAProcedureThatDiffersNeedsCreateRoutineAndAlterRoutine) {
  // The three cases are both rights together, then each one without the other.
  struct Case {
    std::vector<std::string> grants;  // besides the tables'
    bool replaced;
  };
  const Case cases[] = {
      {{"CREATE ROUTINE ON tmaster.*", "ALTER ROUTINE ON PROCEDURE tmaster.get_id_from_strtable_0"}, true},
      {{"CREATE ROUTINE ON tmaster.*", "EXECUTE ON PROCEDURE tmaster.get_id_from_strtable_0"}, false},
      {{"ALTER ROUTINE ON PROCEDURE tmaster.get_id_from_strtable_0"}, false},
  };
  for (const Case& c : cases) {
    // Starts the case over with new databases, since the one before it may have replaced the stub.
    SetUp();
    ASSERT_TRUE(master->run(kStub)) << master->last_error();
    // What the replaced procedure's body needs, as it runs with its definer's rights.
    server().exec("DROP USER IF EXISTS tinstaller; CREATE USER tinstaller IDENTIFIED BY 'pw'; "
                  "GRANT SELECT, INSERT, UPDATE ON tmaster.* TO tinstaller");
    for (const std::string& grant : c.grants) server().exec("GRANT " + grant + " TO tinstaller");
    DB::Settings settings = server().settings("tmaster");
    settings.user = "tinstaller";
    settings.password = "pw";
    auto installer = DB::Connection::open(settings, std::chrono::steady_clock::now() + std::chrono::seconds(10));
    ASSERT_TRUE(installer.connection) << installer.error;
    // Checked with the new user's own connection: the procedure must be reported as differing, and
    // not as missing or matching, whatever rights the user has on it.
    EXPECT_EQ(Procedures::found(*installer.connection, "tmaster", "0", Procedures::kGetIdFromStrtable),
              Procedures::Found::kDiffers);
    // SetUp has already forgotten the state, but the suffix must not be known from anything done
    // since, so this init runs as a first start.
    Procedures::forget_for_tests();
    try {
      // In the last case this throws, and that is expected; what counts is the state of the stub,
      // which is checked next.
      Procedures::init(installer.connection.get(), "tmaster", [] { return std::nullopt; });
    } catch (const std::runtime_error&) {  // do_liscreq_0 cannot be created without CREATE ROUTINE
    }
    // Called through the test's own account, so the result depends on which body is installed and
    // not on what the new user may execute.
    ASSERT_TRUE(master->run("CALL get_id_from_strtable_0('hostnames', 'h', @id)")) << master->last_error();
    EXPECT_EQ(value("select @id"), c.replaced ? "1" : "0") << testing::PrintToString(c.grants);
    // Replacing a procedure makes the account that did it the definer, so this shows who created
    // the present one, apart from what it returns.
    EXPECT_EQ(value("select definer from information_schema.ROUTINES where ROUTINE_SCHEMA = 'tmaster' and "
                    "ROUTINE_NAME = 'get_id_from_strtable_0'"),
              c.replaced ? "tinstaller@%" : "qz@%");
  }
  // Accounts belong to the whole server and are not removed along with the databases.
  server().exec("DROP USER tinstaller");
}

// Another instance calls the procedure all the while one starting instance after
// another finds it differing and replaces it: no call finds it missing.
TEST_F(ProceduresTest, AProcedureBeingReplacedIsNeverMissingForItsCallers) {
  // The procedure has to exist before the caller starts, or its first calls would fail for another
  // reason.
  init(std::nullopt);
  std::atomic<bool> done{false};
  std::atomic<int> calls{0};
  // A plain vector is enough: only the caller's thread writes to it, and it is read after join().
  std::vector<std::string> failures;
  std::thread caller([&] {
    // The thread opens a connection of its own, as the main thread is using master at the same
    // time.
    auto other = open("tmaster");
    while (!done) {
      if (!other->run("CALL get_id_from_strtable_0('hostnames', 'h', @id)")) failures.push_back(other->last_error());
      ++calls;
    }
  });
  for (int start = 0; start < 20; ++start) {
    // Putting the stub back is a replacement too, so each round swaps the body twice, forty times
    // in all. CREATE OR REPLACE leaves no gap between dropping and creating, which is what the
    // caller would notice.
    ASSERT_TRUE(master->run(kStub)) << master->last_error();
    init(std::nullopt);
  }
  done = true;
  caller.join();
  // More calls than rounds shows that the caller was really at work meanwhile; with hardly any
  // calls an empty list of failures would prove little.
  EXPECT_GT(calls.load(), 20);
  EXPECT_THAT(failures, testing::IsEmpty());
}

TEST_F(ProceduresTest, AReleaseCreatesItsOwnOnceAndLeavesThemAlone) {
  init("31-2");
  EXPECT_EQ(procedures(), "do_liscreq_31_2,get_id_from_strtable_31_2");
  backdate();
  // The second start comes with the same version and so the same suffix, and finds both procedures
  // as it would create them.
  init("31-2");
  EXPECT_EQ(created_today(), "") << "nothing was dropped or created";

  // A missing one is made again, the other left alone.
  ASSERT_TRUE(master->run("DROP PROCEDURE do_liscreq_31_2"));
  init("31-2");
  // The other procedure still has its backdated time, so its absence here shows that it was not
  // created again.
  EXPECT_EQ(created_today(), "do_liscreq_31_2");
}

TEST_F(ProceduresTest, AVersionWithAHyphenStillInstallsWorkingProcedures) {
  init("1.0-31");
  EXPECT_EQ(Procedures::suffix(), "1_0_31");
  EXPECT_EQ(procedures(), "do_liscreq_1_0_31,get_id_from_strtable_1_0_31");
  // The call matters more than the names: a suffix that broke the body would show when it runs.
  EXPECT_TRUE(master->run("CALL get_id_from_strtable_1_0_31('hostnames', 'h', @id)"))
      << master->last_error();
  EXPECT_EQ(value("select @id"), "1");
}

TEST_F(ProceduresTest, ADatabaseNameIsQuotedWhereverItGoes) {
  // The name holds a backtick and a space, so SQL that puts it in without quoting fails to parse
  // or names another database.
  const std::string odd = "tamsry`odd db";
  server().exec("DROP DATABASE IF EXISTS " + DB::quote_identifier(odd) + "; CREATE DATABASE " +
                DB::quote_identifier(odd));
  init(std::nullopt, odd);
  // Here the name is compared as a string, so procedures() quotes it as a value, not as an
  // identifier.
  EXPECT_EQ(procedures(odd), "do_liscreq_0,get_id_from_strtable_0");
  // The fixture knows nothing of this database, so the test removes it itself.
  server().exec("DROP DATABASE " + DB::quote_identifier(odd));
}

TEST_F(ProceduresTest, ProceduresThatCannotBeCreatedStopWithEveryErrorText) {
  try {
    // The release is valid but the database does not exist, so the first CREATE fails. The error
    // names get_id_from_strtable, which shows that it is created before do_liscreq.
    init("31-2", "nosuchdb");
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    const std::string text = e.what();
    EXPECT_THAT(text, StartsWith("Fail to create procedure nosuchdb.get_id_from_strtable_31_2\n"));
    EXPECT_THAT(text, HasSubstr("nosuchdb"));
    // Two line breaks or more mean that the server's own text follows the first line.
    EXPECT_GE(std::count(text.begin(), text.end(), '\n'), 2) << text;
  }
}

TEST_F(ProceduresTest, TheCleanUpDropsOnlyOldReleasesBeyondTheTwoNewest) {
  // Of the old do_liscreq names, 11_86_0_12 and 11_86_0_11 are the two newest and stay, while
  // 11_85_0_3 goes. The name with the backtick is numbered by its end, 1_0_1, and goes too, which
  // needs a quoted DROP. The get_id_from_strtable names have no number, so all three stay.
  const char* names[] = {"do_liscreq_11_86_0_12",  "do_liscreq_11_86_0_11",
                         "do_liscreq_11_85_0_3",   "do_liscreq_84_0`x_1_0_1",
                         "get_id_from_strtable_a", "get_id_from_strtable_b",
                         "get_id_from_strtable_c", "do_liscreq_11_10_0_1"};
  for (const char* name : names) {
    ASSERT_TRUE(master->run("CREATE PROCEDURE " + DB::quote_identifier(name) + "() BEGIN END"))
        << master->last_error();
  }
  // The general call comes first, because it sets the time of every procedure and would undo the
  // single one after it. 20 days is old enough for the clean-up and 5 is not; by its number alone,
  // 11_10_0_1 would be dropped.
  backdate("%", 20);
  backdate("do_liscreq_11_10_0_1", 5);  // too young to be considered
  init("31-2");
  EXPECT_EQ(procedures(),
            "do_liscreq_11_10_0_1,do_liscreq_11_86_0_11,do_liscreq_11_86_0_12,do_liscreq_31_2,"
            "get_id_from_strtable_31_2,get_id_from_strtable_a,get_id_from_strtable_b,get_id_from_"
            "strtable_c");
}

// The procedures' bodies run with the rights of the account that created them,
// whoever calls them: the privileges on the history tables are the creator's to
// hold, which is why the preflight checks them for that account.
TEST_F(ProceduresTest, TheBodiesRunWithTheirCreatorsRightsNotTheirCallers) {
  // The creator gets no right to insert into the whole database, only into the tables listed
  // below, and requests is not among them. The caller starts with full rights on the data, so a
  // failure cannot be put down to the caller.
  server().exec(
      "DROP USER IF EXISTS towner, tcaller; CREATE USER towner IDENTIFIED BY 'pw'; CREATE USER tcaller "
      "IDENTIFIED BY 'pw'; GRANT CREATE ROUTINE, SELECT, UPDATE ON tmaster.* TO towner; "
      "GRANT SELECT, INSERT, UPDATE, EXECUTE ON tmaster.* TO tcaller");
  for (const char* table : {"uid3s", "envtypes", "distros", "majordistros", "contacts", "kernels", "hostnames",
                            "server_configs", "fingerprints"}) {
    server().exec("GRANT INSERT ON tmaster." + std::string(table) + " TO towner");
  }
  auto as = [](const char* user) {
    DB::Settings settings = server().settings("tmaster");
    settings.user = user;
    settings.password = "pw";
    auto opened = DB::Connection::open(settings, std::chrono::steady_clock::now() + std::chrono::seconds(10));
    EXPECT_TRUE(opened.connection) << opened.error;
    return std::move(opened.connection);
  };
  auto owner = as("towner");
  ASSERT_TRUE(owner);
  // Run through the creator's connection, which makes towner the definer of both procedures.
  Procedures::init(owner.get(), "tmaster", [] { return std::nullopt; });
  auto caller = as("tcaller");
  ASSERT_TRUE(caller);
  // Prepared once and used for both calls, so the only thing that changes between them is the
  // rights.
  auto call = Tamsry::prepare_procedure(*caller);
  ASSERT_TRUE(call) << caller->last_error();
  // The fields are the queue's id, the JSON text and the time of creation, in that order.
  const DB::Row request = {"1", R"({"LISCID": 7})", "2026-01-01 10:00:00"};

  // The caller may insert into requests; the creator may not.
  EXPECT_FALSE(Tamsry::submit_request_to_master(*call, request));
  // The message names towner although tcaller made the call, which shows whose rights the server
  // checked.
  EXPECT_THAT(caller->last_error(),
              HasSubstr("INSERT command denied to user 'towner'@'%' for table `tmaster`.`requests`"));

  // The creator may; the caller may only call.
  server().exec("GRANT INSERT ON tmaster.requests TO towner; REVOKE SELECT, INSERT, UPDATE ON tmaster.* FROM tcaller");
  // The same statement now works, with EXECUTE as the only right the caller has left on the
  // database.
  EXPECT_TRUE(Tamsry::submit_request_to_master(*call, request)) << caller->last_error();
  // One record and not two: the refused call left nothing in requests.
  EXPECT_EQ(value("select count(*) from requests"), "1");
  server().exec("DROP USER towner, tcaller");
}

// Requests recorded through the installed procedures.
class RecordingTest : public ProceduresTest {
 protected:
  // init has to come before prepare_procedure, which is given only the connection and so depends
  // on the suffix that init has set.
  void SetUp() override {
    ProceduresTest::SetUp();
    init(std::nullopt);
    call = Tamsry::prepare_procedure(*master);
    ASSERT_TRUE(call) << master->last_error();
  }
  // The id is that of a queue row; these tests have no queue, so submissions can share the
  // default.
  bool submit(const std::string& json, const std::string& created_at, int id = 1) {
    return Tamsry::submit_request_to_master(*call, {std::to_string(id), json, created_at});
  }
  // Declared in the derived class, the statement is destroyed before the connection in the base
  // class that it was prepared on.
  std::unique_ptr<DB::Statement> call;
};

TEST_F(RecordingTest, ARequestFillsTheStringTablesConfigurationAndFingerprint) {
  ASSERT_TRUE(
      submit(R"({"UNIQID3":"u3","ENVTYPE":"vz","DISTRO":"Debian 12","CONTACT":"Me@x","OSVER":"6.1",
      "HOSTNAME":"H1","IPADDR":"10.1.2.3","CURRENTUSERS":5,"TOTAL_USERS":6,"SUSPENDED_USERS":1,
      "RESERVED_USERS":2,"DOMAINLESS_USERS":3,"CURRENTDOMAINS":4,"VERSION":"11.86.0.12",
      "uid2_ipaddr":"192.168.0.1","uid2_inodea":-1,"uid2_inodeb":7,"LISCID":42,"UNIQID4":9,
      "HOSTNAMEHITS":3})",
             "2026-01-02 03:04:05"))
      << master->last_error();
  // Strings are stored in lower case: "Me@x" becomes me@x and "H1" becomes h1. Each subselect may
  // return one row at most, so a second row in any of these tables would fail the query as well.
  EXPECT_EQ(
      value(
          "select concat_ws(',', (select str from uid3s), (select str from envtypes), "
          "(select str from distros), (select str from majordistros), (select str from contacts), "
          "(select str from kernels), (select str from hostnames))"),
      "u3,vz,debian 12,debian 12,me@x,6.1,h1");
  EXPECT_EQ(
      value("select concat_ws(',', inet_ntoa(ipaddr), currentusers, total_users, suspended_users, "
            "reserved_users, domainless_users, currentdomains, version_major, version_minor) "
            "from server_configs"),
      "10.1.2.3,5,6,1,2,3,4,86,12");
  // The -1 is stored as 4294967295, the largest unsigned 32-bit number, and the request is not
  // refused.
  EXPECT_EQ(value("select concat_ws(',', inet_ntoa(uid2_ipaddr), uid2_inodea, uid2_inodeb) from "
                  "fingerprints"),
            "192.168.0.1,4294967295,7");
  // Both times are the created_at that was passed in, and a first request starts its counter at 1.
  EXPECT_EQ(value("select concat_ws(',', liscid, uid4, hostnamehits, first_seen, last_seen, "
                  "request_counter, "
                  "fingerprint_id, serverconfig_id) from requests"),
            "42,9,3,2026-01-02 03:04:05,2026-01-02 03:04:05,1,1,1");
}

// A request is compared with the latest record of its licence and not with all of them. Hits of 2,
// 2, 3 and 2 therefore make three records with the counters 2, 1 and 1.
TEST_F(RecordingTest, IdenticalRequestsCountAndAChangeStartsANewRow) {
  const std::string request = R"({"LISCID":7,"HOSTNAME":"h","HOSTNAMEHITS":2,"IPADDR":"1.2.3.4"})";
  ASSERT_TRUE(submit(request, "2026-01-01 10:00:00"));
  ASSERT_TRUE(submit(request, "2026-01-01 11:00:00"));
  EXPECT_EQ(value("select group_concat(concat_ws(',', first_seen, last_seen, request_counter)) "
                  "from requests"),
            "2026-01-01 10:00:00,2026-01-01 11:00:00,2");

  ASSERT_TRUE(submit(R"({"LISCID":7,"HOSTNAME":"h","HOSTNAMEHITS":3,"IPADDR":"1.2.3.4"})",
                     "2026-01-01 12:00:00"));
  // Back to the first form: the latest row differs, so a third row starts.
  ASSERT_TRUE(submit(request, "2026-01-01 13:00:00"));
  EXPECT_EQ(
      value("select group_concat(concat_ws('/', hostnamehits, request_counter, first_seen, "
            "last_seen) "
            "order by id) from requests"),
      "2/2/2026-01-01 10:00:00/2026-01-01 11:00:00,3/1/2026-01-01 12:00:00/2026-01-01 12:00:00,"
      "2/1/2026-01-01 13:00:00/2026-01-01 13:00:00");
  // The change was in HOSTNAMEHITS, which is kept in requests, so the three records still share
  // one configuration and one fingerprint.
  EXPECT_EQ(value("select count(*) from server_configs"), "1");
  EXPECT_EQ(value("select count(*) from fingerprints"), "1");

  // Another licence with the same machine shares its fingerprint and configuration.
  ASSERT_TRUE(submit(R"({"LISCID":8,"HOSTNAME":"h","HOSTNAMEHITS":2,"IPADDR":"1.2.3.4"})",
                     "2026-01-01 14:00:00"));
  EXPECT_EQ(value("select concat_ws(',', count(*), count(distinct fingerprint_id), count(distinct "
                  "serverconfig_id)) "
                  "from requests"),
            "4,1,1");
}

// The unreadable address is stored as NULL, and in SQL NULL does not equal NULL, so the second
// request does not find the first one's configuration. With a new configuration the request counts
// as changed and gets a record of its own. count(ipaddr) skips NULL, hence the 0.
TEST_F(RecordingTest, AnAddressTheServerCannotReadAddsAConfigurationEachTime) {
  const std::string request = R"({"LISCID":7,"IPADDR":"bogus"})";
  ASSERT_TRUE(submit(request, "2026-01-01 10:00:00"));
  ASSERT_TRUE(submit(request, "2026-01-01 11:00:00"));
  EXPECT_EQ(value("select concat(count(*), '/', count(ipaddr)) from server_configs"), "2/0");
  EXPECT_EQ(value("select count(*) from requests"), "2");
}

// The empty string gets id 1 and "x" id 2. The last request has no HOSTNAME at all and adds no
// third row.
TEST_F(RecordingTest, AnEmptyStringIsAValueOfItsOwn) {
  ASSERT_TRUE(submit(R"({"HOSTNAME":""})", "2026-01-01 10:00:00"));
  ASSERT_TRUE(submit(R"({"HOSTNAME":"x"})", "2026-01-01 10:00:00"));
  ASSERT_TRUE(submit(R"({})", "2026-01-01 10:00:00"));
  EXPECT_EQ(value("select group_concat(concat(id, '=', str) order by id) from hostnames"),
            "1=,2=x");
}

}  // namespace
