/*
 * Breaks one part of the databases or the configuration at a time and checks how the start-up
 * schema check ends. The fixture builds both databases and a fresh status file, and failure()
 * turns the outcome into a string that is empty on success. Tests therefore make their change
 * after SetUp and before failure(), then look at the health checks for what was reported.
 */
#include "quenlow/schema.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "frame/config.h"
#include "quenlow/profile.h"
#include "tests/support/quenlow_bed.h"

namespace {

using testing::HasSubstr;
using testing::StartsWith;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;
using testing_support::TempDir;
using testing_support::TestServer;

class SchemaTest : public ::testing::Test {
 protected:
  SchemaTest() : daemon(Quenlow::profile()) {}
  void SetUp() override {
    testing_support::make_quenlow_databases(server(), "sslave", "smaster");
    daemon.config = testing_support::quenlow_config(server(), dir, "sslave", "smaster");
    daemon.health = std::make_unique<HealthStatus>(dir.file("status.yml"));
    daemon.sleep = [](unsigned long long) {};
  }
  static const TestServer& server() { return TestServer::shared(); }

  // The message start-up ends with, "" when the check passes.
  std::string failure() {
    CaptureStderr();
    std::string message;
    try {
      EXPECT_TRUE(Quenlow::validate_schema_or_die(daemon));
    } catch (const frame::StartupError& e) {
      message = e.what();
    }
    // Ends the capture on both paths and drops the text; a second CaptureStderr while one is still
    // active would abort the run.
    GetCapturedStderr();
    return message;
  }
  std::string status_file() { return testing_support::read_file(dir.file("status.yml")); }

  // Declared before the daemon, so it is destroyed after it and outlives the health status that
  // points into it.
  TempDir dir;
  frame::Daemon daemon;
};

TEST_F(SchemaTest, EmptyTablesPassAndTheTestRowIsGoneAgain) {
  EXPECT_EQ(failure(), "");
  EXPECT_EQ(server().connect("sslave")->select_value("select count(*) from coldslave"), "0");
  EXPECT_FALSE(daemon.health->check("Schema"));
}

TEST_F(SchemaTest, EachMissingPieceEndsStartUpWithItsMessage) {
  const std::string ipdata = "select id, license_id, publicip, localip, inserted_at from license_ipdata limit 1";
  const std::string qzconf =
      "select LISCID, IPADDR, QUILLON, RPMUP, SARULESUP, STAGING_DIR, has_qzsources_conf, HTTPUPDATE, "
      "MYIP from license_qzconf limit 1";
  const struct {
    const char* breakage;
    const char* database;
    // Compared as a prefix only. In the last case the insert itself works, but without a generated
    // QUERYID the row cannot be read back.
    std::string message;
  } cases[] = {
      {"DROP TABLE license_qzconf", "smaster",
       "Could not run SQL '" + qzconf + "' on master: Table 'smaster.license_qzconf' doesn't exist"},
      {"DROP TABLE license_ipdata", "smaster",
       "Could not '" + ipdata + "' on master: Table 'smaster.license_ipdata' doesn't exist"},
      {"ALTER TABLE license_ipdata DROP COLUMN localip", "smaster",
       // the server's words after the column name differ between versions
       "Could not '" + ipdata + "' on master: Unknown column 'localip'"},
      {"DROP TABLE coldslave", "sslave",
       "Could not 'select count(*) from coldslave' on qz@127.0.0.1/sslave: Table 'sslave.coldslave' "
       "doesn't exist"},
      {"ALTER TABLE coldslave MODIFY QUERYID int unsigned NOT NULL DEFAULT 0, DROP PRIMARY KEY",
       "sslave", "No data from query after insert into qz@127.0.0.1/sslave: "},  // nothing follows
  };
  for (const auto& c : cases) {
    // Rebuilds the databases and the health status, so that one case's breakage does not reach the
    // next.
    SetUp();
    server().exec(c.breakage, c.database);
    const std::string message = failure();
    EXPECT_THAT(message, StartsWith(c.message)) << c.breakage;
    // The first 40 characters are enough to tell the report: the first case is cut right after
    // IPADDR.
    EXPECT_THAT(status_file(), HasSubstr("CRITICAL:\n  - \"Schema - " + message.substr(0, 40)))
        << c.breakage;
  }
}

TEST_F(SchemaTest, ASlaveUserThatMayNotInsertIsRefused) {
  // The reader may select and delete, so the missing INSERT right is what stops the check. The
  // user belongs to the shared server and may exist already.
  server().exec("CREATE USER IF NOT EXISTS 'reader'@'%' IDENTIFIED BY 'r';"
                "GRANT SELECT, DELETE ON sslave.* TO 'reader'@'%'");
  daemon.config["slave_dbuser"] = "reader";
  daemon.config["slave_dbpass"] = "r";
  EXPECT_THAT(failure(),
              StartsWith("Could not 'insert into `coldslave` (MYSQLQUERY) VALUES ('select 1;')' on "
                         "reader@127.0.0.1/sslave: INSERT command denied to user 'reader'@"));
  EXPECT_EQ(daemon.health->check("Schema")->first, "CRITICAL");
}

TEST_F(SchemaTest, UnreachableDatabasesEndStartUpAfterTheirReport) {
  // Only the master is made unreachable, so the report names it alone.
  daemon.config["master_dbport"] = "1";
  EXPECT_EQ(failure(), "The databases are not available at start-up; giving up");
  EXPECT_EQ(daemon.health->check("MySQL Connection")->second, "Database 'master,' not available.");
}

}  // namespace
