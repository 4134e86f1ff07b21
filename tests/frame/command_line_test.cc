// The command line and the configuration's keys: the options that only print
// something start nothing, a mistyped option ends with the usage and starts nothing,
// an unknown argument or key is named rather than silently ignored, and
// --check-config judges a file as start-up would.

#include "frame/command_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include "frame/config_keys.h"
#include "orvendel/profile.h"
#include "quenlow/profile.h"
#include "tamsry/profile.h"
#include "tests/support/daemon_config.h"
#include "tests/support/program_run.h"
#include "tests/support/quenlow_bed.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"

namespace {

using testing::HasSubstr;
using testing::Not;
using testing_support::EtcConfig;
using testing_support::RunningDaemon;
using testing_support::TempDir;
using testing_support::TestServer;

// One command line of `args` read with `profile`, as argv would hold it.
frame::CommandLine read_args(const frame::Profile& profile, const std::vector<std::string>& args) {
  // The first element takes the place of argv[0], the program's own name. The row with no
  // arguments expects an empty ignored list, so this name must not be reported as an argument.
  std::vector<std::string> storage = {"daemon"};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers are taken only once storage has its final size. Appending to it afterwards could
  // move the strings and leave argv pointing at freed memory.
  for (std::string& arg : storage) argv.push_back(arg.data());
  return frame::read_command_line(profile, static_cast<int>(argv.size()), argv.data());
}

// Each row is parsed on its own and compared on all four results: the request, the ignored
// arguments, the answer to --went-back and the argument that was not understood. For example,
// "--went-back" followed by "restored" must give kNotUnderstood, name "--went-back", and list
// "restored" as ignored, because the answer only counts when joined by "=".
TEST(CommandLine, TheFirstOptionDecidesAMistypedOneOutranksItAndOnlyUnknownArgumentsAreListed) {
  using frame::Request;
  // Rows may leave out the trailing fields: named is then empty and the quenlow profile is used.
  struct Case {
    std::vector<std::string> args;
    Request request;
    // Compared as an ordered list, so the arguments must come back in the order they were given.
    std::vector<std::string> ignored;
    std::string named = {};  // the answer of kWentBack, the argument of kNotUnderstood
    // Selects the tamsry profile, whose debug flag is accepted. The same "-debug" is an ignored
    // argument under quenlow, which is why both profiles are needed.
    bool tamsry = false;
  };
  const Case cases[] = {
      {{}, Request::kRun, {}},
      {{"--help"}, Request::kHelp, {}},
      {{"-h"}, Request::kHelp, {}},
      {{"--version"}, Request::kVersion, {}},
      {{"-V"}, Request::kVersion, {}},
      {{"--check-config"}, Request::kCheckConfig, {}},
      {{"--preflight", "--check-config"}, Request::kPreflight, {}},
      {{"--refused"}, Request::kRefused, {}},
      {{"x", "--retry-refused"}, Request::kRetryRefused, {"x"}},
      {{"--went-back=new", "--help"}, Request::kWentBack, {}, "new"},
      {{"--went-back=restored", "--went-back=resume"}, Request::kWentBack, {}, "restored"},
      {{"--went-back="}, Request::kWentBack, {}, ""},  // the answer's own check refuses it
      {{"--went-back==new"}, Request::kWentBack, {}, "=new"},
      {{"--version", "--help"}, Request::kVersion, {}},
      // An option mistyped: the answer after a space, a letter too many, a value
      // to an option that takes none.
      {{"--went-back"}, Request::kNotUnderstood, {}, "--went-back"},
      {{"--went-back", "restored"}, Request::kNotUnderstood, {"restored"}, "--went-back"},
      {{"--went-backs"}, Request::kNotUnderstood, {}, "--went-backs"},
      {{"--went-back:new"}, Request::kNotUnderstood, {}, "--went-back:new"},
      {{"--preflightx"}, Request::kNotUnderstood, {}, "--preflightx"},
      {{"--check-config=1"}, Request::kNotUnderstood, {}, "--check-config=1"},
      {{"--retry-refused-now"}, Request::kNotUnderstood, {}, "--retry-refused-now"},
      {{"--refusedx"}, Request::kNotUnderstood, {}, "--refusedx"},
      {{"--helpme"}, Request::kNotUnderstood, {}, "--helpme"},
      {{"--versions"}, Request::kNotUnderstood, {}, "--versions"},
      // It outranks a request before or after it, and the first one is named.
      {{"--help", "--went-back"}, Request::kNotUnderstood, {}, "--went-back"},
      {{"--went-back=restored", "--preflightx", "--helpme"}, Request::kNotUnderstood, {}, "--preflightx"},
      {{"--went-back", "restored", "--debug"}, Request::kNotUnderstood, {"restored"}, "--went-back", true},
      // Arguments that are not the options' own stay ignored.
      {{"--frobnicate"}, Request::kRun, {"--frobnicate"}},
      {{"-v", "--Help", "help"}, Request::kRun, {"-v", "--Help", "help"}},
      {{"--hel", "-help", "---help", "-hx", "-Vx", "went-back"}, Request::kRun,
       {"--hel", "-help", "---help", "-hx", "-Vx", "went-back"}},
      {{"--basememx", "--debugx"}, Request::kRun, {"--basememx", "--debugx"}, "", true},
      // The self-check arguments and the debug flag keep their meaning.
      {{"x-bincheck", "--basemem"}, Request::kRun, {}},
      {{"--went-back-bincheck"}, Request::kRun, {}},
      {{"-debug"}, Request::kRun, {"-debug"}},  // quenlow takes no debug flag
      {{"--debug", "-debug"}, Request::kRun, {}, "", true},
  };
  for (const Case& c : cases) {
    const frame::Profile& profile = c.tamsry ? Tamsry::profile() : Quenlow::profile();
    const frame::CommandLine line = read_args(profile, c.args);
    // The rows have no names, so the printed arguments are what identifies a failing one.
    const std::string shown = testing::PrintToString(c.args);
    EXPECT_EQ(line.request, c.request) << shown;
    EXPECT_EQ(line.ignored, c.ignored) << shown;
    // The answer must be empty for every other request, even if one was given:
    // "--went-back=restored" followed by "--preflightx" ends as kNotUnderstood and must not leave
    // "restored" behind for a caller to act on.
    EXPECT_EQ(line.went_back, c.request == Request::kWentBack ? c.named : "") << shown;
    // The reverse also holds: a line that was understood leaves this empty, including those with
    // ignored arguments.
    EXPECT_EQ(line.not_understood, c.request == Request::kNotUnderstood ? c.named : "") << shown;
  }
}

// What answer() wrote on each stream, and its exit status.
struct Answered {
  int status;
  std::string out, err;
};

// Runs answer() inside the test process, so only text written through std::cout and std::cerr is
// caught. The tests further down start the real programs instead.
Answered answer_args(const frame::Profile& profile, const std::vector<std::string>& args) {
  std::ostringstream out, err;
  // rdbuf() with an argument installs the new buffer and returns the old one, which is kept so
  // that it can be put back.
  std::streambuf* const cout_was = std::cout.rdbuf(out.rdbuf());
  std::streambuf* const cerr_was = std::cerr.rdbuf(err.rdbuf());
  const int status = frame::answer(profile, read_args(profile, args));
  // Both streams must get their own buffers back before out and err are destroyed at the return.
  // Otherwise the next write by the test program would go to a dead buffer.
  std::cout.rdbuf(cout_was);
  std::cerr.rdbuf(cerr_was);
  return {status, out.str(), err.str()};
}

// Both streams are compared whole, so an extra message, such as one about a configuration file,
// fails the row. A mistyped option writes the usage to stderr, while an empty answer to
// --went-back gets one line on stdout and no usage.
TEST(CommandLine, AMistypedOptionOrAnEmptyAnswerEndsWithStatusTwoAndReadsNoConfiguration) {
  struct Case {
    std::vector<std::string> args;
    const frame::Profile& profile;
    std::string out, err;
  };
  // Builds the expected text from the profile's name and frame::usage(), so rewording the usage
  // does not break these rows. Only the line before it is fixed here.
  const auto usage_after = [](const frame::Profile& profile, const std::string& line) {
    return profile.name + ": " + line + "\n" + frame::usage(profile);
  };
  const Case cases[] = {
      {{"--went-back", "restored"}, Quenlow::profile(), "",
       usage_after(Quenlow::profile(), "the argument \"--went-back\" is not understood")},
      {{"--check-config=1"}, Orvendel::profile(), "",
       usage_after(Orvendel::profile(), "the argument \"--check-config=1\" is not understood")},
      {{"-debug", "--helpme"}, Tamsry::profile(), "",
       usage_after(Tamsry::profile(), "the argument \"--helpme\" is not understood")},
      {{"--went-back="}, Quenlow::profile(), "quenlow: --went-back takes restored, new or resume, not \"\"\n", ""},
  };
  for (const Case& c : cases) {
    const Answered answered = answer_args(c.profile, c.args);
    const std::string shown = testing::PrintToString(c.args);
    // Status 2 sets a command line that was not accepted apart from status 1, which check_config
    // returns for a configuration that would not start.
    EXPECT_EQ(answered.status, 2) << shown;
    EXPECT_EQ(answered.out, c.out) << shown;
    EXPECT_EQ(answered.err, c.err) << shown;
  }
}

// A valid quenlow configuration for a server that is never asked.
std::string valid_quenlow_config(const TempDir& dir) {
  return "master_dbserver = m\nmaster_dbname = licensing\nmaster_dbuser = q\n"
         "master_dbpass = s3cret-master\nslave_dbserver = s\nslave_dbname = licensing\n"
         "slave_dbuser = q\nslave_dbpass =\nmysql_ssl = 0\nmysql_ssl_client_key = k\n"
         "mysql_ssl_client_cert = c\nmysql_ssl_ca_file = a\nhealthstatus_file = " +
         dir.file("status.yml") + "\ncron_healthstatus_file = " + dir.file("cron.yml") +
         "\ndebug = 0\ncoldslavefloodinterval = 3\n";
}

std::string write_file(const TempDir& dir, const std::string& name, const std::string& text) {
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the caller gets the path to read.
  std::ofstream(dir.file(name)) << text;
  return dir.file(name);
}

// Misspelled keys are reported but do not change the verdict: the status stays 0 and the report
// still says that quenlow would start.
TEST(CheckConfig, ShowsTheSettingsInEffectWithPasswordsHiddenAndDefaultsMarked) {
  TempDir dir;
  const std::string path = write_file(dir, "q.conf",
                                      valid_quenlow_config(dir) +
                                          "coldslavegroupcomit = 256\nmetrics_fle = /tmp/m.prom\n");
  std::ostringstream out;
  EXPECT_EQ(frame::check_config(Quenlow::profile(), path, out), 0);
  const std::string text = out.str();
  // Looks for the password in the whole report, not just on its own line, so a leak through any
  // other message fails too.
  EXPECT_THAT(text, Not(HasSubstr("s3cret-master")));
  EXPECT_THAT(text, HasSubstr("master_dbpass = (hidden)\n"));
  EXPECT_THAT(text, HasSubstr("slave_dbpass = (empty)\n"));
  EXPECT_THAT(text, HasSubstr("coldslaveinterval = 2    (default)\n"));
  // The newline directly after the value is the point: a key set in the file must not carry the
  // default mark that the line for coldslaveinterval has.
  EXPECT_THAT(text, HasSubstr("coldslavefloodinterval = 3\n"));
  // 67108864 is 64 * 1024 * 1024, that is 64 MiB written out in bytes.
  EXPECT_THAT(text, HasSubstr("coldslavemaxbatchbytes = 67108864    (default)\n")) << "the batch's byte budget";
  EXPECT_THAT(text, HasSubstr("coldslavegroupcomit at line 17 of " + path +
                              " is not a setting of quenlow: it has no effect (did you mean "
                              "coldslavegroupcommit?)"));
  EXPECT_THAT(text, HasSubstr("(did you mean metrics_file?)"));
  EXPECT_THAT(text, HasSubstr("quenlow would start with these settings."));
  // The configuration names this file as its healthstatus_file, so it would be the trace of a real
  // start. Opening it for reading does not create it.
  EXPECT_FALSE(std::ifstream(dir.file("status.yml")).good()) << "nothing is created";
}

// Each row breaks the configuration in one way: no file, a line that does not parse, a required
// key left out, a value below its limit, and a number with a suffix. The last two extend the valid
// text, so the appended value is the only thing to object to.
TEST(CheckConfig, GivesTheReasonsAndStatusOneWhenTheDaemonWouldNotStart) {
  TempDir dir;
  struct Case {
    std::string name, text, reason;
  };
  const Case cases[] = {
      {"missing.conf", "", "Missing config file"},
      {"bad.conf", "this is not a setting\n", "Syntax error at line 1"},
      {"short.conf", "master_dbserver = m\n", "Missing config value master_dbname from the config file."},
      {"interval.conf", valid_quenlow_config(dir) + "coldslaveinterval = 1\n", "must be numeric and greater than 1"},
      {"budget.conf", valid_quenlow_config(dir) + "coldslavemaxbatchbytes = 64M\n",
       "Config value coldslavemaxbatchbytes is not a number (64M)"},
  };
  for (const Case& c : cases) {
    // The missing file is recognised by its name and not written. Passing its empty text to
    // write_file would create an empty file, which is a different case.
    const std::string path = c.name == "missing.conf" ? dir.file(c.name) : write_file(dir, c.name, c.text);
    std::ostringstream out;
    EXPECT_EQ(frame::check_config(Quenlow::profile(), path, out), 1) << c.name;
    EXPECT_THAT(out.str(), HasSubstr("quenlow would not start:\n")) << c.name;
    EXPECT_THAT(out.str(), HasSubstr(c.reason)) << c.name;
  }
}

// The real programs, against a queue that holds a row.
class PrintingOptions : public testing::Test {
 protected:
  // Queues one row on the slave side whose statement inserts into t. If a daemon applied it, t in
  // cmaster would no longer be empty, and that is what applied() looks for.
  void SetUp() override {
    testing_support::make_quenlow_databases(server(), "cslave", "cmaster");
    server().exec("INSERT INTO coldslave (MYSQLQUERY) VALUES ('insert into t values (7)')", "cslave");
    config = testing_support::quenlow_config(server(), dir, "cslave", "cmaster");
  }
  static const TestServer& server() { return TestServer::shared(); }
  // A query without a value gives "?", which cannot pass for the "0" the tests expect.
  std::string applied() { return server().connect("cmaster")->select_value("select count(*) from t").value_or("?"); }
  // googletest builds a new fixture object for each test, so each one starts with its own
  // directory and no status file left by another.
  TempDir dir;
  frame::Config config;
};

TEST_F(PrintingOptions, HelpAndVersionAnswerWithoutTouchingAnything) {
  struct Case {
    const char* arg;
    const char* out;
  };
  // The expected texts are fragments: a version number may follow "quenlow version ", and the -h
  // row only checks that the help names the configuration's path.
  const Case cases[] = {{"--version", "quenlow version "}, {"-V", "quenlow version "},
                        {"--help", "Usage: quenlow [--help | --version | --check-config | --preflight | --refused | --retry-refused |\n"
                                   "        --went-back=restored|new|resume]"},
                        {"-h", "/etc/quenlow.conf"}};
  for (const Case& c : cases) {
    const auto run = testing_support::run_daemon(
        "quenlow", {c.arg}, EtcConfig::file(testing_support::config_text(config)));
    EXPECT_EQ(run.exit_status, 0) << c.arg << run.err;
    EXPECT_THAT(run.out, HasSubstr(c.out)) << c.arg;
    EXPECT_EQ(run.err, "") << c.arg;
  }
  // The configuration given to these runs is complete and the queue holds a row, so an option that
  // started the daemon by mistake could show up here.
  EXPECT_EQ(applied(), "0") << "no queued row was applied";
  EXPECT_FALSE(std::ifstream(dir.file("status.yml")).good()) << "no status file was written";
  const auto missing = testing_support::run_daemon("orvendel", {"--version"}, EtcConfig::missing());
  EXPECT_EQ(missing.exit_status, 0) << "the configuration is not read";
}

// How many connections the server was asked for so far, read on one connection
// kept open, so that reading it counts none.
class ConnectionCount {
 public:
  // This connection is itself counted, but before the first call of now(), so it does not disturb
  // a difference between two readings.
  explicit ConnectionCount(const TestServer& server) : db_(server.connect()) {}
  long now() {
    // CONNECTIONS is the server's running total of connection attempts, successful or not, so even
    // a failed login by the program would raise it.
    return std::stol(db_->select_value("select variable_value from information_schema.global_status"
                                       " where variable_name = 'CONNECTIONS'")
                         .value_or("-1"));
  }

 private:
  std::unique_ptr<DB::Connection> db_;
};

TEST_F(PrintingOptions, AnAnswerToAHoldAfterASpaceStartsNothingAndShowsTheUsage) {
  const EtcConfig etc = EtcConfig::file(testing_support::config_text(config));
  ConnectionCount connections(server());
  // Read after the fixture has set up its databases, so that work is already in the figure.
  const long before = connections.now();
  const auto run = testing_support::run_daemon("quenlow", {"--went-back", "restored"}, etc);
  EXPECT_EQ(run.exit_status, 2) << run.out << run.err;
  EXPECT_EQ(run.err, "quenlow: the argument \"--went-back\" is not understood\n" + frame::usage(Quenlow::profile()));
  EXPECT_EQ(run.out, "") << "no banner, no warning: nothing started";
  // Must come before applied(), which connects to the server itself and would raise the count.
  EXPECT_EQ(connections.now(), before) << "no connection was attempted";
  EXPECT_FALSE(std::ifstream(dir.file("status.yml")).good()) << "no status file was written";
  EXPECT_EQ(applied(), "0") << "no queued row was applied";

  // The same answer with its "=" is read and taken to the queue's server.
  const long asked = connections.now();
  const auto answered = testing_support::run_daemon("quenlow", {"--went-back=restored"}, etc);
  EXPECT_EQ(answered.exit_status, 1) << answered.out << answered.err;  // no hold to answer
  // Shows that the counter does react to the program, without which the equal counts above would
  // prove little.
  EXPECT_GT(connections.now(), asked) << "the count sees a command's connection";
}

// No daemon has run in this fixture, so there is no record of refused rows yet. That must read as
// an empty list with status 0, not as an error.
TEST_F(PrintingOptions, RefusedBeforeTheFirstStartSaysNoRowIsRefused) {
  const auto before = testing_support::run_daemon("quenlow", {"--refused"},
                                                  EtcConfig::file(testing_support::config_text(config)));
  EXPECT_EQ(before.exit_status, 0) << before.err;
  EXPECT_THAT(before.out, HasSubstr("quenlow: no refused queue rows ("));
  EXPECT_EQ(before.err, "");
  // A configuration it cannot read stays an error: it says where the file would be.
  const auto unreadable = testing_support::run_daemon("quenlow", {"--refused"}, EtcConfig::missing());
  EXPECT_EQ(unreadable.exit_status, 1) << unreadable.out;
}

TEST_F(PrintingOptions, OrvendelsHelpSaysItGivesRequestsUpAndHoldsNothingBack) {
  // Help is asked for with the configuration missing, so its text cannot depend on one.
  const auto help = testing_support::run_daemon("orvendel", {"--help"}, EtcConfig::missing());
  EXPECT_EQ(help.exit_status, 0) << help.err;
  EXPECT_THAT(help.out, HasSubstr("--refused         list the requests the daemon gave up"));
  EXPECT_THAT(help.out, HasSubstr("--retry-refused   ask the running daemon to forget the requests it gave up"));
  EXPECT_THAT(help.out, testing::Not(HasSubstr("holds back as")));
}

TEST_F(PrintingOptions, AnUnknownArgumentAndMisspelledKeysAreNamedAtStartUp) {
  const std::string text =
      testing_support::config_text(config) + "coldslavegroupcomit = 256\nmetrics_fle = " + dir.file("m.prom") + "\n";
  // Unlike run_daemon, this leaves the program running. An unknown argument does not stop the
  // start, so the test has to end the daemon itself.
  RunningDaemon quenlow("quenlow", {"--frobnicate"}, EtcConfig::file(text));
  // Waits for the start before signalling, and gives up here if it does not come, since the later
  // checks are about a daemon that started.
  ASSERT_TRUE(quenlow.wait_for_out("starting up")) << quenlow.err();
  quenlow.signal(SIGTERM);
  const auto result = quenlow.wait();
  // A stop by SIGTERM counts as a normal end, and the warnings leave the status at 0.
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_THAT(result.err, HasSubstr("Ignoring the command-line argument '--frobnicate'"));
  EXPECT_THAT(result.err, HasSubstr("(did you mean coldslavegroupcommit?)"));
  EXPECT_THAT(result.err, HasSubstr("(did you mean metrics_file?)"));

  // The same text goes through --check-config, which must give the same suggestion, this time on
  // stdout, where the running daemon wrote it to stderr.
  const auto check = testing_support::run_daemon("quenlow", {"--check-config"}, EtcConfig::file(text));
  EXPECT_EQ(check.exit_status, 0) << check.out;
  EXPECT_THAT(check.out, HasSubstr("(did you mean coldslavegroupcommit?)"));
}

}  // namespace
