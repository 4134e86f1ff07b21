/*
 * Holds the configuration reader and validator to exact results: text or a map goes in, and a map
 * or an exact message comes out. Format cases go through parse, which needs no file, while path
 * cases go through load_and_validate_config. A refusal is a StartupError, which failure_of turns
 * into its text, so that success and failure compare alike. Most value checks start from complete,
 * which builds a passing configuration from the profile's own key lists, and then change a few
 * keys, so a message can be traced to that change. The remaining tests cover defaults and the
 * reading of flags and numbers.
 */
#include "frame/config.h"

#include <gtest/gtest.h>

#include "orvendel/profile.h"
#include "quenlow/profile.h"
#include "tamsry/profile.h"
#include "tests/support/temp_dir.h"

namespace {

using frame::Config;
using frame::StartupError;
using testing_support::TempDir;
using namespace std::string_literals;

// The message a call fails with, or "" when it does not fail.
template <typename Call>
std::string failure_of(Call call) {
  // Just StartupError is turned into text. An exception of another type leaves this function and
  // fails the test, so a wrong exception type cannot pass for a message.
  try {
    call();
  } catch (const StartupError& e) {
    return e.what();
  }
  return "";
}

Config parse(std::string_view text) { return frame::parse_config_text(text, "test.conf"); }

// The first "=" splits a line, so "k = a=b=c" gives "a=b=c", and a repeated key keeps its last
// value. A ";" starts a note when it has blanks on both sides: "a ; b" gives "a", but "a;b" and "a
// ;b" stay whole. In "a ; " nothing is left after the mark once the end is trimmed, so "a ;" is
// the value. Keys below a section header are dropped.
TEST(ConfigReader, ReadsTheRootSectionByTheFormatRules) {
  const struct {
    std::string text;
    Config expected;
  } cases[] = {
      {"a = 1\nb=2\n", {{"a", "1"}, {"b", "2"}}},
      {"  key  =  spaced value  \n", {{"key", "spaced value"}}},
      {"empty =\n", {{"empty", ""}}},
      {"k = a=b=c\n", {{"k", "a=b=c"}}},
      {"k = 1\nk = 2\n", {{"k", "2"}}},
      {"# comment = x\n; other = y\n   # indented\n\n \t \nk=v", {{"k", "v"}}},
      {"pass = a ; b\n", {{"pass", "a"}}},
      {"pass = a;b\n", {{"pass", "a;b"}}},
      {"pass = a ;b\n", {{"pass", "a ;b"}}},
      {"pass = a ; \n", {{"pass", "a ;"}}},
      {"pass = a\t;\tnote\n", {{"pass", "a"}}},
      {"a = 1\n[ section ]\nb = 2\n", {{"a", "1"}}},
      {"[section]\nb = 2\n", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.text), c.expected) << c.text;
}

// A lone "\r" ends a line as "\n" and "\r\n" do, and one text may mix them. In "a=1\r\r\nb=2" the
// first "\r" ends the line and "\r\n" ends an empty one, which is skipped.
TEST(ConfigReader, EveryKindOfLineEndEndsALine) {
  const Config expected{{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}};
  for (const std::string text : {"a=1\nb=2\nc=3\nd=4\n", "a=1\r\nb=2\r\nc=3\r\nd=4\r\n",
                                 "a=1\rb=2\rc=3\rd=4", "a=1\r\r\nb=2\rc=3\nd=4\r\n"}) {
    EXPECT_EQ(parse(text), expected) << testing::PrintToString(text);
  }
}

TEST(ConfigReader, RefusesWhatIsNotAConfigurationFile) {
  // One line of 1048576 characters without "=". The message quotes its first 200 characters and
  // then "...", so a binary or runaway file cannot flood the log.
  const std::string long_line(1 << 20, 'x');
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"a = 1\njust words\n", "Syntax error at line 2: 'just words'"},
      {" = value\n", "Syntax error at line 1: ' = value'"},
      {"[]\n", "Syntax error at line 1: '[]'"},
      {"a=1\r\rjunk", "Syntax error at line 3: 'junk'"},
      {"\x7f" "ELF\x02\x01\n", "Syntax error at line 1: '?ELF?" "?'"},
      {"a = 1\nb = x\0y\n"s, "Config file test.conf holds a NUL byte at line 2"},
      {long_line, "Syntax error at line 1: '" + long_line.substr(0, 200) + "...'"},
  };
  // The label is cut to 40 characters, or a failure of the long row would print a megabyte.
  for (const auto& c : cases) {
    EXPECT_EQ(failure_of([&] { parse(c.text); }), c.message) << c.text.substr(0, 40);
  }
  // A long value is still a value.
  EXPECT_EQ(parse("k = " + long_line).at("k").size(), long_line.size());
}

// The three paths fail at different points: the file does not exist, the path exists but is a
// directory, and the name is empty. Each has its own message.
TEST(ConfigFile, MissingUnreadableAndDirectoryPathsFailClearly) {
  TempDir dir;
  EXPECT_EQ(failure_of([&] {
              frame::load_and_validate_config(Quenlow::profile(), dir.file("none.conf"));
            }),
            "Missing config file " + dir.file("none.conf"));
  EXPECT_EQ(failure_of([&] { frame::load_and_validate_config(Quenlow::profile(), dir.path()); }),
            "Failed to open file '" + dir.path() + "' for reading: Is a directory");
  EXPECT_EQ(failure_of([&] { frame::load_and_validate_config(Tamsry::profile(), ""); }),
            "load_and_validate_config: needs a filename");
}

// A configuration that passes every check of `profile`.
Config complete(const frame::Profile& profile) {
  Config config;
  // The order of the loops matters for a key that is on more than one list. An empty debug is
  // reported both as having no value and as not a number, so it has to end up with "3" and not
  // "x". The value 3 also satisfies the rule that coldslaveinterval is greater than 1.
  for (const auto& key : profile.non_empty) config[key] = "x";
  for (const auto& key : profile.numbers) config[key] = "3";
  for (const auto& key : profile.present) config[key] = "";
  return config;
}

std::string validation_failure(const frame::Profile& profile, const Config& config) {
  // The completed configuration that validate_config returns is dropped here; callers that need
  // it, such as the defaults test, call validate_config themselves.
  return failure_of([&] { frame::validate_config(profile, config); });
}

// The whole message is compared, so the order of the keys is part of the contract. Keys with a
// default, such as coldslaveinterval, are not reported.
TEST(ConfigValidation, AnEmptyFileListsEveryMissingKeyWithoutADefaultInOrder) {
  auto missing = [](std::initializer_list<const char*> keys) {
    std::string text;
    for (const char* key : keys) text += std::string("Missing config value ") + key + " from the config file.\n";
    return text;
  };
  EXPECT_EQ(validation_failure(Quenlow::profile(), {}),
            missing({"master_dbserver", "master_dbname", "master_dbuser", "slave_dbserver",
                     "slave_dbname", "slave_dbuser", "healthstatus_file", "cron_healthstatus_file",
                     "mysql_ssl_client_key", "mysql_ssl_client_cert", "mysql_ssl_ca_file", "debug",
                     "mysql_ssl", "master_dbpass", "slave_dbpass"}));
  // For tamsry coldslavefloodinterval is on the list, since that daemon has no default for it,
  // while quenlow falls back to 1.
  EXPECT_EQ(validation_failure(Tamsry::profile(), {}),
            missing({"master_dbserver", "master_dbname", "master_dbuser", "slave_dbserver",
                     "slave_dbname", "slave_dbuser", "mysql_ssl_client_key",
                     "mysql_ssl_client_cert", "mysql_ssl_ca_file", "healthstatus_file",
                     "coldslavefloodinterval", "mysql_ssl", "debug", "master_dbpass",
                     "slave_dbpass"}));
  // One key is set, so debug is not on this list. An orvendel file without any values gets a
  // single message instead, as the next test shows.
  EXPECT_EQ(validation_failure(Orvendel::profile(), {{"debug", "0"}}),
            missing({"oidc_dbserver", "oidc_dbname", "oidc_dbuser", "slave_dbserver",
                     "slave_dbname", "slave_dbuser", "healthstatus_file", "mysql_ssl_client_key",
                     "mysql_ssl_client_cert", "mysql_ssl_ca_file", "mysql_ssl", "oidc_dbpass",
                     "slave_dbpass"}));
}

TEST(ConfigValidation, OrvendelStopsAtOnceOnAFileWithoutValues) {
  TempDir dir;
  // The file does hold a key, but under a section, and the reader keeps just the root section, so
  // it counts as having no values.
  const std::string path = dir.write("orvendel.conf", "# nothing here\n[other]\nkey = 1\n");
  EXPECT_EQ(failure_of([&] { frame::load_and_validate_config(Orvendel::profile(), path); }),
            "Config file " + path + " holds no values");
}

// Missing values and bad numbers are gathered into one message, a line for each, whereas the
// interval and port messages shown stand alone without a newline. Leading zeros are accepted:
// "0002" is 2 and passes the interval rule, and "065535" is the highest port. Ports 0 and 65536
// are just outside the range, and the 23-digit one must not wrap round to a valid number. An empty
// coldslavegroupcommit gets one line, not two, unlike an empty debug.
TEST(ConfigValidation, ReportsEmptyAndNonNumericValues) {
  const struct {
    Config changes;
    std::string message;
  } cases[] = {
      {{{"debug", ""}}, "Config value debug has no value\nConfig value debug is not a number ()\n"},
      {{{"coldslaveinterval", ""}},
       "Config value coldslaveinterval has no value\nConfig value coldslaveinterval is not a number ()\n"},
      {{{"master_dbname", ""}, {"coldslavemaxreplication", "-5"}, {"mysql_ssl", "1.5"}},
       "Config value master_dbname has no value\n"
       "Config value coldslavemaxreplication is not a number (-5)\n"
       "Config value mysql_ssl is not a number (1.5)\n"},
      {{{"coldslaveinterval", "1"}}, "coldslaveinterval (1) must be numeric and greater than 1"},
      {{{"coldslaveinterval", "0002"}}, ""},
      {{{"coldslavemaxreplication", "007"}}, ""},
      {{{"slave_dbpass", ""}}, ""},
      {{{"slave_dbport", "3306"}, {"master_dbport", "065535"}}, ""},
      {{{"master_dbport", "0"}}, "Config value master_dbport is not a valid port (0)"},
      {{{"master_dbport", "65536"}}, "Config value master_dbport is not a valid port (65536)"},
      {{{"slave_dbport", ""}}, "Config value slave_dbport is not a valid port ()"},
      {{{"slave_dbport", "33 06"}}, "Config value slave_dbport is not a valid port (33 06)"},
      {{{"slave_dbport", "99999999999999999999999"}},
       "Config value slave_dbport is not a valid port (99999999999999999999999)"},
      {{{"coldslavegroupcommit", "256"}}, ""},
      {{{"coldslavegroupcommit", "0"}}, ""},
      {{{"coldslavegroupcommit", ""}}, "Config value coldslavegroupcommit is not a number ()"},
      {{{"coldslavegroupcommit", "-1"}}, "Config value coldslavegroupcommit is not a number (-1)"},
  };
  for (const auto& c : cases) {
    // The configuration is built afresh for each row, so the changes of one row do not reach the
    // next.
    Config config = complete(Quenlow::profile());
    for (const auto& [key, value] : c.changes) config[key] = value;
    EXPECT_EQ(validation_failure(Quenlow::profile(), config), c.message)
        << testing::PrintToString(c.changes);
  }
  // An empty password is accepted in the table above, but an absent one is refused: the key has to
  // be written down even when there is no password.
  Config without_password = complete(Quenlow::profile());
  without_password.erase("slave_dbpass");
  EXPECT_EQ(validation_failure(Quenlow::profile(), without_password),
            "Missing config value slave_dbpass from the config file.\n");
}

TEST(ConfigValidation, DefaultsFillOnlyAbsentKeys) {
  // complete sets coldslaveinterval to 3 while the default is 2, so finding 3 afterwards shows
  // that a value already there is kept.
  Config config = complete(Quenlow::profile());
  config.erase("coldslavemaxreplication");
  config.erase("optimize_table_frequency");
  config["unknown_key"] = "kept";
  const Config done = frame::validate_config(Quenlow::profile(), config);
  EXPECT_EQ(done.at("coldslavemaxreplication"), "8192");
  EXPECT_EQ(done.at("optimize_table_frequency"), "24");
  EXPECT_EQ(done.at("cron_box"), "0");
  EXPECT_EQ(done.at("coldslaveinterval"), "3");
  EXPECT_EQ(done.at("unknown_key"), "kept");
  EXPECT_EQ(done.count("master_dbport"), 0u) << "a port is never made up";
}

TEST(ConfigValidation, EachDaemonHasItsOwnDefaults) {
  using Defaults = std::map<std::string, std::string>;
  // This is not the full set of defaults: --check-config also marks coldslavemaxbatchbytes as a
  // default for quenlow, and it is absent here.
  EXPECT_EQ(frame::noticeable_default_config_values(Quenlow::profile()),
            (Defaults{{"coldslaveinterval", "2"}, {"coldslavefloodinterval", "1"},
                      {"coldslavemaxreplication", "8192"}, {"cron_box", "0"},
                      {"optimize_table_frequency", "24"}}));
  EXPECT_EQ(frame::noticeable_default_config_values(Orvendel::profile()),
            (Defaults{{"coldslaveinterval", "2"}, {"coldslavefloodinterval", "1"},
                      {"coldslavemaxreplication", "2048"}, {"optimize_table_frequency", "24"}}));
  EXPECT_EQ(frame::noticeable_default_config_values(Tamsry::profile()),
            (Defaults{{"coldslaveinterval", "2"}, {"coldslavemaxreplication", "8192"},
                      {"optimize_table_frequency", "24"}}));
}

// A flag is on for a value other than "0" or empty, so "yes" counts, and an absent key is off.
// Numbers are decimal despite leading zeros: "0042" is 42, not the octal 34. Too large a value
// stops at ULLONG_MAX, and a negative or absent one gives 0, so a caller cannot tell those two
// from a real zero.
TEST(ConfigValues, FlagsAndNumbers) {
  const Config config{{"on", "1"}, {"yes", "yes"}, {"zero", "0"}, {"empty", ""},
                      {"n", "0042"}, {"huge", "999999999999999999999999"}, {"neg", "-3"}};
  EXPECT_TRUE(frame::flag_on(config, "on"));
  EXPECT_TRUE(frame::flag_on(config, "yes"));
  EXPECT_FALSE(frame::flag_on(config, "zero"));
  EXPECT_FALSE(frame::flag_on(config, "empty"));
  EXPECT_FALSE(frame::flag_on(config, "absent"));
  EXPECT_EQ(frame::config_number(config, "n"), 42u);
  EXPECT_EQ(frame::config_number(config, "huge"), ULLONG_MAX);
  EXPECT_EQ(frame::config_number(config, "neg"), 0u);
  EXPECT_EQ(frame::config_number(config, "absent"), 0u);
}

}  // namespace
