// The real programs, started with their fixed configuration path served in a
// private mount namespace.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/orvendel_bed.h"
#include "tests/support/program_run.h"
#include "tests/support/quenlow_bed.h"
#include "tests/support/temp_dir.h"

namespace {

using testing::MatchesRegex;
using testing_support::EtcConfig;
using testing_support::ProgramResult;
using testing_support::run_daemon;
using testing_support::TempDir;

// The programs whose two exact self-check options must behave alike. Tests where the programs
// differ in order or wording spell out their own list.
const char* const kDaemons[] = {"quenlow", "orvendel", "tamsry"};

// Builds the expected text in the order of `keys`, and that order matters because the caller
// compares the whole of stderr: {"debug", "mysql_ssl"} gives the line for debug first, then the
// one for mysql_ssl.
std::string missing_lines(std::initializer_list<const char*> keys) {
  std::string text;
  for (const char* key : keys) text += std::string("Missing config value ") + key + " from the config file.\n";
  return text;
}

// A configuration every daemon accepts, with its status file in `dir`.
std::string valid_config(const TempDir& dir) {
  std::string text;
  // One block per connection name, so the same text serves daemons that look for a master and
  // those that look for an oidc. The password line ends in a comment, and the last test searches
  // stderr for the word "secret".
  for (const char* prefix : {"master", "slave", "oidc"}) {
    text += std::string(prefix) + "_dbserver = 127.0.0.1\n" + prefix + "_dbport = 1\n" + prefix + "_dbname = db\n" + prefix +
            "_dbuser = user\n" + prefix + "_dbpass = secret ; a comment\n";
  }
  text += "healthstatus_file = " + dir.file("status.yml") + "\n";
  text += "cron_healthstatus_file = " + dir.file("cron.yml") + "\n";
  text += "mysql_ssl = 0\ndebug = 0\ncoldslavefloodinterval = 1\n";
  text += "mysql_ssl_client_key = k\nmysql_ssl_client_cert = c\nmysql_ssl_ca_file = a\n";
  return text;
}

TEST(Startup, AnEmptyConfigurationListsEachDaemonsMissingKeys) {
  // quenlow and tamsry report every missing key at once, each in an order of its own, and only
  // tamsry asks for coldslavefloodinterval. orvendel stops earlier, with a single line about the
  // file as a whole.
  const struct {
    const char* daemon;
    std::string err;
  } cases[] = {
      {"quenlow",
       missing_lines({"master_dbserver", "master_dbname", "master_dbuser", "slave_dbserver",
                      "slave_dbname", "slave_dbuser", "healthstatus_file", "cron_healthstatus_file",
                      "mysql_ssl_client_key", "mysql_ssl_client_cert", "mysql_ssl_ca_file", "debug",
                      "mysql_ssl", "master_dbpass", "slave_dbpass"})},
      {"tamsry",
       missing_lines({"master_dbserver", "master_dbname", "master_dbuser", "slave_dbserver",
                      "slave_dbname", "slave_dbuser", "mysql_ssl_client_key",
                      "mysql_ssl_client_cert", "mysql_ssl_ca_file", "healthstatus_file",
                      "coldslavefloodinterval", "mysql_ssl", "debug", "master_dbpass",
                      "slave_dbpass"})},
      {"orvendel", "Config file /etc/orvendel.conf holds no values\n"},
  };
  for (const auto& c : cases) {
    // The file exists and is empty, which is a different case from EtcConfig::missing().
    const ProgramResult run = run_daemon(c.daemon, {}, EtcConfig::file(""));
    // Compared as a whole, so an extra, absent or reordered line fails the test.
    EXPECT_EQ(run.err, c.err) << c.daemon;
    EXPECT_EQ(run.out, "") << c.daemon;
    EXPECT_NE(run.exit_status, 0) << c.daemon;
  }
}

TEST(Startup, ABadConfigurationFileGetsOneClearMessage) {
  // The length is given because the text holds NUL bytes, at which a plain C string would end: 1 +
  // 3 + 3 + 3 + 7 + 1 = 18. The literal is split after \x7f because the E that follows would
  // otherwise be read as another hex digit.
  const std::string binary("\x7f" "ELF\x02\x01\x01\0\0\0garbage\n", 18);
  const struct {
    EtcConfig config;
    std::string err;
  } cases[] = {
      {EtcConfig::missing(), "Missing config file /etc/quenlow.conf\n"},
      {EtcConfig::directory(),
       "Failed to open file '/etc/quenlow.conf' for reading: Is a directory\n"},
      {EtcConfig::file(binary), "Config file /etc/quenlow.conf holds a NUL byte at line 1\n"},
      {EtcConfig::file("a = 1\r\nnot a pair\r\n"), "Syntax error at line 2: 'not a pair'\n"},
      {EtcConfig::file(std::string(1 << 20, 'z')),
       "Syntax error at line 1: '" + std::string(200, 'z') + "...'\n"},
  };
  for (const auto& c : cases) {
    const ProgramResult run = run_daemon("quenlow", {}, c.config);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.exit_status, 1);
  }
}

// With no configuration file present, an empty stderr and exit status 0 show that the answer does
// not depend on reading one.
TEST(Startup, SelfCheckAnswersBeforeAnythingElse) {
  for (const char* daemon : kDaemons) {
    const ProgramResult check = run_daemon(daemon, {"--bincheck"}, EtcConfig::missing());
    EXPECT_EQ(check.out, "BinCheck ok\n") << daemon;
    EXPECT_EQ(check.err, "") << daemon;
    EXPECT_EQ(check.exit_status, 0) << daemon;

    // The second argument is there to show that what follows the option does not disturb it.
    const ProgramResult memory = run_daemon(daemon, {"--basemem", "ignored"}, EtcConfig::missing());
    EXPECT_THAT(memory.out, MatchesRegex("VmRSS \\(in KBytes\\): [0-9]+\n")) << daemon;
    EXPECT_EQ(memory.exit_status, 0) << daemon;

    // Only the first argument counts, and only exactly.
    const ProgramResult later = run_daemon(daemon, {"x", "--basemem"}, EtcConfig::missing());
    // Not taken as a self-check, the call is an ordinary start, which fails here for want of a
    // configuration file.
    EXPECT_EQ(later.out, "") << daemon;
    EXPECT_NE(later.exit_status, 0) << daemon;
  }
}

// A looser match than the exact option above, with a different answer: "Bincheck: ok" instead of
// "BinCheck ok". The word is found inside a longer argument and behind another one.
TEST(Startup, AnArgumentContainingBincheckAnswersInTheDaemonsOrder) {
  for (const char* daemon : {"quenlow", "tamsry"}) {
    const ProgramResult run = run_daemon(daemon, {"-v", "pre-bincheck-post"}, EtcConfig::missing());
    EXPECT_EQ(run.out, "Bincheck: ok\n") << daemon;
    EXPECT_EQ(run.exit_status, 0) << daemon;
  }
  // orvendel answers only once its configuration and status are in place.
  const ProgramResult unconfigured = run_daemon("orvendel", {"bincheck"}, EtcConfig::missing());
  EXPECT_EQ(unconfigured.err, "Missing config file /etc/orvendel.conf\n");
  EXPECT_EQ(unconfigured.exit_status, 1);
  // Its schema check comes first too, so it needs databases that answer.
  TempDir dir;
  const testing_support::TestServer& server = testing_support::TestServer::shared();
  testing_support::make_orvendel_databases(server, "bincheck_slave", "bincheck_oidc");
  const ProgramResult configured = run_daemon(
      "orvendel", {"bincheck"},
      EtcConfig::file(testing_support::config_text(
          testing_support::orvendel_config(server, dir, "bincheck_slave", "bincheck_oidc"))));
  // Only the tail is compared, so output printed before the version line is left open. The
  // self-check answer has to be the very last line, after the warnings about starting from the
  // command line.
  EXPECT_THAT(configured.out, testing::EndsWith("version 31: starting up\nsending to 127.0.0.1\n"
                                               "\x1b[1;31m/!\\ WARNING /!\\\x1b[0;39m orvendel should not be started "
                                               "from the command line in production.\n"
                                               "\x1b[1;31m/!\\ WARNING /!\\\x1b[0;39m Please use 'systemctl "
                                               "restart orvendel.service'\nBincheck: ok\n"));
  EXPECT_EQ(configured.exit_status, 0);
}

TEST(Startup, AValidConfigurationCreatesTheStatusAndAsksForThePackageVersion) {
  for (const char* daemon : {"quenlow"}) {
    TempDir dir;
    // Planted so that the check further down can tell a removed or rewritten status file from one
    // left alone.
    dir.write("status.yml", "stale\n");
    // A stand-in for rpm that records how it was called.
    dir.write("rpm", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/rpm.args\"\nexit 1\n", 0755);
    const ProgramResult run = run_daemon(daemon, {}, EtcConfig::file(valid_config(dir)),
                                         {{"PATH", dir.path() + ":/usr/bin:/bin"}});
    EXPECT_EQ(run.exit_status, 1) << daemon << ": " << run.err;
    // Nothing listens on the configured servers: quenlow finds that out at its
    // schema check.
    EXPECT_THAT(run.err, testing::HasSubstr("Database 'master,slave,' not available. [sleeping]"));
    EXPECT_EQ(testing_support::read_file(dir.file("status.yml")).find("stale"), std::string::npos)
        << "an old status is removed";
    EXPECT_EQ(testing_support::read_file(dir.file("rpm.args")),
              "-qf\n--queryformat\n%{VERSION}-%{RELEASE}\n\n" + testing_support::program_path(daemon) + "\n")
        << daemon;
    // The configured password must not turn up in what the daemon logs, even when connecting
    // fails.
    EXPECT_EQ(run.err.find("secret"), std::string::npos);
  }
}

}  // namespace
