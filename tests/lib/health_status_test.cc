/*
 * Runs HealthStatus against real files and compares what it writes with literal text, then checks
 * check_different_values, which lists configuration values that differ from their defaults. Most
 * tests share a fixture whose clock moves only when a test assigns now_, so time stamps and the
 * sixty-second rewrite interval can be stated to the second. The package version comes from an rpm
 * script found through PATH, so PATH has to be changed before a HealthStatus is constructed.
 * Checks are set first, update_nagios then writes the report if one is due, and the file is read
 * back. Cases that need other privileges or a full disk run in a child process.
 */
#include "lib/health_status.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>
#include <sys/wait.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

using testing_support::file_exists;
using testing_support::read_file;

constexpr std::time_t kStart = 1796703398;  // Tue Dec  8 04:16:38 2026 UTC
// The day is padded to two columns, hence two blanks before the 8. The line feed belongs to the
// constant, so that erasing it from a report removes the whole line.
constexpr const char* kStartStamp = "TIMESTAMP: \"Tue Dec  8 04:16:38 2026\"\n";

// A status file in a fresh directory, a hand-driven clock, and a stand-in rpm first
// on PATH that reports the package version in the file "version" (or fails when the
// file "rpm_status" says so).
class HealthStatusFile : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_path_ = getenv("PATH");
    dir_.write("rpm", "#!/bin/sh\ncat \"${0%/*}/version\"\nexit $(cat \"${0%/*}/rpm_status\")\n",
               0755);
    dir_.write("version", "1.2-3\n");
    dir_.write("rpm_status", "0");
    // The old PATH stays behind the new directory because the script itself still needs to find
    // cat.
    ASSERT_EQ(setenv("PATH", (dir_.path() + ":" + saved_path_).c_str(), 1), 0);
  }
  // The environment belongs to the whole process, so without this each test would put one more
  // directory in front of PATH for the tests after it.
  void TearDown() override { setenv("PATH", saved_path_.c_str(), 1); }

  // The clock reads now_ through the fixture, so assigning now_ later also moves the time of a
  // HealthStatus that already exists.
  HealthStatus make(CustomValues custom = {}) {
    return HealthStatus(file_, std::move(custom), [this] { return now_; });
  }
  std::string written() const { return read_file(file_); }

  testing_support::TempDir dir_;
  std::string saved_path_;
  // Members are initialised in the order of their declaration, so dir_ has to stay above this
  // line.
  std::string file_ = dir_.file("status.yml");
  std::time_t now_ = kStart;
};

TEST_F(HealthStatusFile, FirstWriteWithoutChecksIsAnEmptyOkReport) {
  HealthStatus status = make();
  EXPECT_TRUE(status.update_nagios());
  // The keys stand in alphabetical order. OK is listed even though it has no entries, while a
  // report that holds only warnings and criticals has no OK key at all.
  EXPECT_EQ(written(),
            "FINALMSG: \"Service is OK: version=1.2-3\"\n"
            "FINALSTATUS: \"OK\"\n"
            "OK:\n" +
                std::string(kStartStamp) + "TOTALCOUNT: \"0\"\n");
  EXPECT_FALSE(file_exists(file_ + ".tmp"));
  EXPECT_EQ(status.last_update(), kStart);
}

TEST_F(HealthStatusFile, WritesTheChecksAsYaml) {
  using Check = std::tuple<std::string, std::string, std::optional<std::string>>;
  struct Case {
    const char* name;
    CustomValues custom;
    std::vector<Check> checks;  // level, check, message
    std::string expected;       // the file without its TIMESTAMP line
  };
  // The worst level present decides FINALSTATUS, and FINALMSG is the first check of that level by
  // name: of z and y, both critical, y is quoted although z was set first. With nothing but OK
  // checks the message becomes a summary of the custom values sorted by name, version among them,
  // followed by the connection_count message unless that is 0. Names sort by byte, so Schema comes
  // before connection_count.
  const Case cases[] = {
      {"critical wins",
       {},
       {{"CRITICAL", "MySQL Connection", "Database 'slave' not available."},
        {"OK", "Flood detection", "Tamsry is not flood."}},
       "CRITICAL:\n  - \"MySQL Connection - Database 'slave' not available.\"\n"
       "FINALMSG: \"MySQL Connection - Database 'slave' not available.\"\n"
       "FINALSTATUS: \"CRITICAL\"\n"
       "OK:\n  - \"Flood detection - Tamsry is not flood.\"\n"
       "TOTALCOUNT: \"2\"\n"},
      {"first warning by name",
       {},
       {{"WARNING", "b", "w1"}, {"WARNING", "a", "w2"}, {"OK", "c", "fine"}},
       "FINALMSG: \"a - w2\"\nFINALSTATUS: \"WARNING\"\nOK:\n  - \"c - fine\"\n"
       "TOTALCOUNT: \"3\"\nWARNING:\n  - \"a - w2\"\n  - \"b - w1\"\n"},
      {"critical after a warning by name",
       {},
       {{"WARNING", "a", "w"}, {"CRITICAL", "z", "down"}, {"CRITICAL", "y", "gone"}},
       "CRITICAL:\n  - \"y - gone\"\n  - \"z - down\"\nFINALMSG: \"y - gone\"\n"
       "FINALSTATUS: \"CRITICAL\"\nTOTALCOUNT: \"3\"\nWARNING:\n  - \"a - w\"\n"},
      {"ok summary with custom values and connection count",
       {{"coldslaveinterval", "5"}, {"a", "undef"}},
       {{"OK", "connection_count", "2 connections"}, {"OK", "Schema", std::nullopt}},
       "FINALMSG: \"Service is OK: a=undef, coldslaveinterval=5, version=1.2-3, 2 connections\"\n"
       "FINALSTATUS: \"OK\"\nOK:\n  - \"Schema - \"\n  - \"connection_count - 2 connections\"\n"
       "TOTALCOUNT: \"2\"\n"},
      {"connection count of 0 is left out",
       {},
       {{"OK", "connection_count", "0"}},
       "FINALMSG: \"Service is OK: version=1.2-3\"\nFINALSTATUS: \"OK\"\n"
       "OK:\n  - \"connection_count - 0\"\nTOTALCOUNT: \"1\"\n"},
      {"line feeds become blanks, quotes go",
       {{"note", "say \"hi\"\nbye"}},
       {{"OK", "q\"uoted", "line one\nhe said \"no\""}},
       "FINALMSG: \"Service is OK: note=say hi bye, version=1.2-3\"\nFINALSTATUS: \"OK\"\n"
       "OK:\n  - \"quoted - line one he said no\"\nTOTALCOUNT: \"1\"\n"},
  };
  for (const auto& c : cases) {
    // A new object for each case starts without checks, so nothing carries over and the first
    // update is due at once.
    HealthStatus status = make(c.custom);
    for (const auto& [level, check, message] : c.checks) status.set_status(level, check, message);
    EXPECT_TRUE(status.update_nagios());
    std::string file = written();
    const std::size_t stamp = file.find(kStartStamp);
    // This has to end the test, since erasing at npos would throw std::out_of_range.
    ASSERT_NE(stamp, std::string::npos) << c.name << "\n" << file;
    file.erase(stamp, std::string(kStartStamp).size());
    EXPECT_EQ(file, c.expected) << c.name;
  }
}

// Whatever a message holds, a YAML parser reads the file back, each value on its
// one line, as the message with line feeds made blanks, double quotes removed and
// bytes that are not UTF-8 made U+FFFD.
TEST_F(HealthStatusFile, EveryMessageReadsBackThroughAYamlParser) {
  struct Case {
    std::string message;
    std::string read_back;
    std::string written;  // the entry between its double quotes, where it matters
  };
  const Case cases[] = {
      {"Database 'slave' not available.", "Database 'slave' not available.",
       "Database 'slave' not available."},
      {"say \"hi\"\nbye", "say hi bye", "say hi bye"},
      {"insert into t values ('it\\'s')", "insert into t values ('it\\'s')",
       "insert into t values ('it\\\\'s')"},
      {"C:\\\\share\\", "C:\\\\share\\", "C:\\\\\\\\share\\\\"},
      {"quote after a backslash \\\"", "quote after a backslash \\", "quote after a backslash \\\\"},
      {"one\r\ntwo\rthree", "one\r two\rthree", "one\\r two\\rthree"},
      {"bell\a escape\x1b[31m del\x7f", "bell\a escape\x1b[31m del\x7f",
       "bell\\x07 escape\\x1B[31m del\\x7F"},
      {std::string("nul\0end", 7), std::string("nul\0end", 7), "nul\\x00end"},
      {"tab\tstays", "tab\tstays", "tab\tstays"},
      {"caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80",
       "caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80"},
      {"latin-1 caf\xe9", "latin-1 caf\xef\xbf\xbd", "latin-1 caf\xef\xbf\xbd"},
      {"cut \xe2\x82 short", "cut \xef\xbf\xbd\xef\xbf\xbd short", ""},
      {"overlong \xc0\xaf surrogate \xed\xa0\x80 too high \xf4\x90\x80\x80",
       "overlong \xef\xbf\xbd\xef\xbf\xbd surrogate \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd too high "
       "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd",
       ""},
      {"nel\xc2\x85 ls\xe2\x80\xa8 bom\xef\xbb\xbf", "nel\xc2\x85 ls\xe2\x80\xa8 bom\xef\xbb\xbf",
       "nel\\x85 ls\\u2028 bom\\uFEFF"},
  };
  for (const auto& c : cases) {
    HealthStatus status = make();
    // As the only check, this warning also supplies FINALMSG, so the message is escaped in two
    // places and both are read back below.
    status.WARNING("Check", c.message);
    ASSERT_TRUE(status.update_nagios());
    const std::string file = written();
    // An empty third column means that only the value read back matters for that case.
    if (!c.written.empty()) {
      EXPECT_NE(file.find("WARNING:\n  - \"Check - " + c.written + "\"\n"), std::string::npos) << file;
    }
    // The six are FINALMSG, FINALSTATUS, TIMESTAMP, TOTALCOUNT, the WARNING key and its single
    // entry. A line feed that slipped through from the message would raise the count.
    EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 6) << file;  // one line per value
    // YAML also takes a bare carriage return as a line break, which the count above would miss.
    EXPECT_EQ(file.find('\r'), std::string::npos) << file;
    // Both parsing and the conversions can throw. Catching here shows the offending file and lets
    // the remaining cases run.
    try {
      const YAML::Node read = YAML::Load(file);
      EXPECT_EQ(read["WARNING"][0].as<std::string>(), "Check - " + c.read_back) << file;
      EXPECT_EQ(read["FINALMSG"].as<std::string>(), "Check - " + c.read_back) << file;
      EXPECT_EQ(read["FINALSTATUS"].as<std::string>(), "WARNING");
    } catch (const YAML::Exception& failure) {
      ADD_FAILURE() << failure.what() << "\n" << file;
    }
  }
}

TEST_F(HealthStatusFile, UnchangedStatusIsRewrittenOnlyAfterSixtySeconds) {
  HealthStatus status = make();
  EXPECT_TRUE(status.OK("Flood detection", "clear").update_nagios());
  const std::string first = written();

  // The interval has to be exceeded: at exactly 60 seconds an unchanged status still waits, at 61
  // it is written. Setting the same level and message again does not count as a change.
  now_ = kStart + 60;
  EXPECT_FALSE(status.OK("Flood detection", "clear").update_nagios());
  EXPECT_EQ(written(), first);
  // A skipped update leaves the time of the last write alone, otherwise frequent calls would push
  // the rewrite ahead of them for ever.
  EXPECT_EQ(status.last_update(), kStart);

  now_ = kStart + 61;
  EXPECT_TRUE(status.update_nagios());
  EXPECT_NE(written().find("TIMESTAMP: \"Tue Dec  8 04:17:39 2026\"\n"), std::string::npos);

  now_ = kStart + 62;  // a change is written at once
  EXPECT_TRUE(status.WARNING("Flood detection", "busy").update_nagios());
  EXPECT_NE(written().find("FINALSTATUS: \"WARNING\"\n"), std::string::npos);
}

TEST_F(HealthStatusFile, AClockSteppedBackDoesNotStopTheRewrites) {
  HealthStatus status = make();
  EXPECT_TRUE(status.OK("Flood detection", "clear").update_nagios());
  now_ = kStart - 60;  // within the interval: an unchanged status waits as usual
  EXPECT_FALSE(status.update_nagios());
  now_ = kStart - 3600;  // an hour back: the last write lies ahead, so it is due
  EXPECT_TRUE(status.update_nagios());
  // The time of the last write follows the clock backwards. Had it stayed at kStart, it would
  // still lie ahead and the next call would write again.
  EXPECT_EQ(status.last_update(), kStart - 3600);
  EXPECT_NE(written().find("TIMESTAMP: \"Tue Dec  8 03:16:38 2026\"\n"), std::string::npos) << written();
  now_ = kStart - 3599;  // and from there on the usual rhythm
  EXPECT_FALSE(status.update_nagios());
  // This is 61 seconds after the latest write yet still long before kStart, so the interval must
  // be counted from the rewrite and not from the first write.
  now_ = kStart - 3600 + 61;
  EXPECT_TRUE(status.update_nagios());
}

TEST_F(HealthStatusFile, OnlyAChangedCheckNeedsAnUpdate) {
  HealthStatus status = make();
  // A new object asks for an update before any check is set, which is why the very first
  // update_nagios writes.
  EXPECT_TRUE(status.needs_update());
  status.OK("a", std::nullopt).update_nagios();
  EXPECT_FALSE(status.needs_update());

  struct Step {
    const char* level;
    std::optional<std::string> message;
    bool changed;
  };
  // Each step is compared with what the one before it left in check a, so their order matters. A
  // new level with the same message m counts as a change, just as a new message with the same
  // level does.
  const Step steps[] = {
      {"OK", "", false},  // absent and empty are the same message
      {"OK", std::nullopt, false}, {"OK", "m", true},       {"OK", "m", false},
      {"WARNING", "m", true},      {"CRITICAL", "m", true},
  };
  for (const auto& s : steps) {
    // The flag stays set once raised, so it is cleared to see the effect of this step alone.
    status.needs_update(false);
    status.set_status(s.level, "a", s.message);
    EXPECT_EQ(status.needs_update(), s.changed) << s.level << " " << s.message.value_or("(none)");
    EXPECT_EQ(status.check("a")->first, s.level);
  }
  // Called with an argument, needs_update stores the value and returns it.
  EXPECT_TRUE(status.needs_update(true));
  EXPECT_TRUE(status.needs_update());
}

TEST_F(HealthStatusFile, RefusesUnknownLevels) {
  HealthStatus status = make();
  // The flag starts out set, so it must be cleared for the last expectation to notice a refused
  // call that raises it.
  status.needs_update(false);
  for (const char* level : {"UNKNOWN", "ok", "Warning", ""}) {
    try {
      status.set_status(level, "UNKNOWN", "x");
      ADD_FAILURE() << level;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Unknown status ") + level);
    }
  }
  // A refused level must leave no trace: the check is not stored and no write becomes due.
  EXPECT_EQ(status.check("UNKNOWN"), std::nullopt);
  EXPECT_FALSE(status.needs_update());
}

TEST_F(HealthStatusFile, ConstructionNeedsAFileNameAndDropsTheOldFile) {
  // The inner handler compares the message and throws again, so that the outer macro can check the
  // type.
  EXPECT_THROW(
      {
        try {
          HealthStatus("", {});
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "Healthstatus needs a yaml file to write to");
          throw;
        }
      },
      std::runtime_error);
  // The file is put there before construction, as the leftover of an earlier run. The constructor
  // removes it, so a reader cannot take the old OK for a current report.
  dir_.write("status.yml", "FINALSTATUS: \"OK\"\n");
  HealthStatus status = make({{"version", "ignored"}});
  EXPECT_FALSE(file_exists(file_));
}

TEST_F(HealthStatusFile, VersionFallsBackToZero) {
  struct Case {
    std::string rpm_output, rpm_status, expected;
  };
  // The output counts only if the command exits with 0, and its line feed is dropped: 2.0-1 with
  // exit status 1 still gives 0.
  const Case cases[] = {
      {"2.0-1\n", "0", "2.0-1"},
      {"2.0-1\n", "1", "0"},  // not owned by a package
      {"\n", "0", "0"},       // an empty version
      {"", "0", "0"},
  };
  for (const auto& c : cases) {
    dir_.write("version", c.rpm_output);
    dir_.write("rpm_status", c.rpm_status);
    // The caller's own version entry is overridden in each case, even when the fallback 0 takes
    // its place.
    EXPECT_EQ(make({{"version", "given"}}).custom_values().at("version"), c.expected)
        << c.rpm_output;
  }
}

TEST_F(HealthStatusFile, ReplacesTheFileThroughATemporaryOne) {
  HealthStatus status = make();
  EXPECT_TRUE(status.write_to_file("a: \"1\"\n"));
  // The second write meets an existing file, and its text must replace the old one and not be
  // appended.
  EXPECT_TRUE(status.write_to_file("b: \"2\"\n"));
  EXPECT_EQ(written(), "b: \"2\"\n");
  EXPECT_FALSE(file_exists(file_ + ".tmp"));

  const std::string big(1 << 20, 'x');  // more than one pipe or page worth
  EXPECT_TRUE(status.write_to_file(big));
  EXPECT_EQ(written(), big);
}

TEST_F(HealthStatusFile, FailedRenameKeepsTheTemporaryFileAndStillCountsAsAWrite) {
  // A non-empty directory in the file's place: the rename cannot replace it.
  ASSERT_EQ(mkdir(file_.c_str(), 0755), 0);
  // The entry keeps the directory from being removed as if it were empty, so it also outlasts the
  // constructor, which drops an old file.
  dir_.write("status.yml/keep", "");
  HealthStatus status = make();
  // A failed rename is told by the return value, whereas a temporary file that cannot be opened
  // raises an exception, as the next tests show.
  EXPECT_FALSE(status.write_to_file("x\n"));
  EXPECT_EQ(read_file(file_ + ".tmp"), "x\n");

  now_ = kStart + 5;
  // The result of update_nagios says that a write was due and carried out as far as the temporary
  // file. Time and flag advance too, so an unchanged status waits for the next interval before the
  // rename is tried again.
  EXPECT_TRUE(status.CRITICAL("Schema", "bad").update_nagios());
  EXPECT_EQ(status.last_update(), kStart + 5);
  EXPECT_FALSE(status.needs_update());
  EXPECT_NE(read_file(file_ + ".tmp").find("FINALMSG: \"Schema - bad\"\n"), std::string::npos);
}

TEST_F(HealthStatusFile, UnwritableDirectoryIsAnError) {
  // A regular file used as a directory in a path makes the open fail with a different error than a
  // missing directory does.
  dir_.write("plain", "");
  const std::string missing = dir_.file("missing/status.yml");
  const std::string under_file = dir_.file("plain/status.yml");
  struct Case {
    std::string file, error;
  };
  const Case cases[] = {
      {missing, "Fails to write to " + missing + ".tmp: No such file or directory"},
      {under_file, "Fails to write to " + under_file + ".tmp: Not a directory"},
  };
  for (const auto& c : cases) {
    // Construction succeeds even for an unreachable path. The error appears only once something is
    // written.
    HealthStatus status(c.file, {}, [this] { return now_; });
    status.OK("a", "b");
    try {
      status.update_nagios();
      ADD_FAILURE() << c.file;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.error);
    }
    // After the exception the last write is still at its initial 0 and the flag is still set, so
    // the next call tries again.
    EXPECT_EQ(status.last_update(), 0);
    EXPECT_TRUE(status.needs_update());
  }
}

// Root may write anywhere, so the check runs as an unprivileged user in a child.
TEST_F(HealthStatusFile, ReadOnlyDirectoryIsAnError) {
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);  // only the lock below may stop the write
  const std::string locked = dir_.file("locked");
  ASSERT_EQ(mkdir(locked.c_str(), 0555), 0);
  const std::string file = locked + "/status.yml";
  HealthStatus status(file, {}, [this] { return now_; });
  // The user is changed in the child only, because a process that gave up root this way could not
  // get it back. Exit code 2 means that the change of user failed, 1 that no exception came, and 0
  // that the message went to stderr for the pattern to match.
  EXPECT_EXIT(
      {
        if (geteuid() == 0 && setuid(65534) != 0) _exit(2);
        try {
          status.update_nagios();
        } catch (const std::runtime_error& e) {
          std::fputs(e.what(), stderr);
          _exit(0);
        }
        _exit(1);
      },
      ::testing::ExitedWithCode(0), "^Fails to write to " + file + "\\.tmp: Permission denied$");
}

// A full disk: the file is not replaced by a short one, none stays to claim that all
// is well, and the listener hears why, then that it works again. The disk is a
// tiny tmpfs in a private mount namespace of a child (root only; skipped otherwise).
TEST_F(HealthStatusFile, AFullDiskLeavesNoFileAndIsToldUntilAWriteWorksAgain) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  // This differs from the other exit codes of the child, so a failure to set up the mount can be
  // told from a failed first write, which gives 1.
  constexpr int kNoNamespace = 77;
  const std::string disk = dir_.file("disk");
  ASSERT_EQ(mkdir(disk.c_str(), 0755), 0);
  const std::string file = disk + "/status.yml";
  const std::string filler = disk + "/filler";
  const auto outcome = [&]() -> int {
    // A new namespace can still share mount events with the old one, so everything is made private
    // first. Otherwise the tmpfs could appear outside the child.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=8k") != 0) {
      return kNoNamespace;
    }
    std::string heard;
    HealthStatus status(file, {}, [this] { return now_; });
    // Success is reported as an empty string, which shows up as [] in the collected text.
    status.on_write_result([&heard](const std::string& failure) { heard += "[" + failure + "]"; });
    if (!status.write_to_file("first\n")) return 1;
    const int fill = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const std::string block(1024, 'x');
    // The loop stops at the first write that fails or stores nothing, when the filler has used up
    // the space.
    while (fill >= 0 && ::write(fill, block.data(), block.size()) > 0) {
    }
    ::close(fill);
    const bool full = status.write_to_file(std::string(4096, 'y'));
    // Neither the earlier report nor the partial temporary file may remain after the failed write.
    const bool left = file_exists(file) || file_exists(file + ".tmp");
    ::unlink(filler.c_str());
    const bool again = status.write_to_file("again");
    // The order is: result of the write on the full disk, whether a file was left, result after
    // freeing space, the reports heard, and the final content. The expected start 0 0 1 thus means
    // failed, nothing left, works again.
    std::fprintf(stderr, "%d %d %d %s %s", full, left, again, heard.c_str(), read_file(file).c_str());
    return 0;
  };
  EXPECT_EXIT(_exit(outcome()), ::testing::ExitedWithCode(0),
              "^0 0 1 \\[\\]\\[No space left on device\\]\\[\\] again$");
}

TEST(CheckDifferentValues, ReportsDefaultsTheConfigurationChanged) {
  const std::map<std::string, std::string> defaults = {{"a", "1"}, {"c", "3"}, {"d", ""}};
  struct Case {
    std::map<std::string, std::string> config;
    CustomValues expected;
  };
  // Values are compared as text, so 01 differs from 1. A default missing from the configuration is
  // reported as undef, even d whose default is empty, while a key found only in the configuration
  // is ignored.
  const Case cases[] = {
      {{{"a", "1"}, {"c", "4"}, {"d", ""}}, {{"c", "4"}}},
      {{{"a", "1"}, {"d", ""}, {"only_in_config", "x"}}, {{"c", "undef"}}},
      {{{"a", "01"}, {"c", "3"}, {"d", "0"}}, {{"a", "01"}, {"d", "0"}}},
      {{}, {{"a", "undef"}, {"c", "undef"}, {"d", "undef"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(check_different_values(defaults, c.config), c.expected);
  EXPECT_TRUE(check_different_values({}, {{"a", "1"}}).empty());
}

}  // namespace
