/*
 * Checks how the age and content of each cron job's touch file become an entry in the health
 * status. The fixture writes a fresh file for each job and points the configuration at it; a test
 * then spoils one file or key, runs the check at a fixed time and reads the entry back. A file
 * past its maximum age is critical, a fresh one of up to 5 bytes is OK, and a longer one is
 * critical with its content as the message. Age is judged before content, and a problem with one
 * job does not stop the others.
 */
#include "quenlow/cron.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "tests/support/temp_dir.h"

namespace {

using testing::HasSubstr;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;
using testing_support::TempDir;

constexpr std::time_t kNow = 1'700'000'000;  // Tue Nov 14 22:13:20 2023 UTC
constexpr const char* kNowText = "Tue Nov 14 22:13:20 2023";
constexpr std::time_t kHour = 3600;

// A cron box whose five touch files live in a private directory, judged at kNow
// in UTC so that the times in the messages are fixed.
class CronTest : public testing::Test {
 protected:
  // Every job starts out fresh at kNow, so a test that spoils one file knows the rest are OK. The
  // time zone is set before any check runs because the messages show local time, and tzset makes
  // the C library read TZ again.
  CronTest() {
    setenv("TZ", "UTC", 1);
    tzset();
    config["cron_box"] = "1";
    for (const auto& [name, key] : Quenlow::map_crontype_to_key4touchfile()) {
      config[key] = dir.file(name);
      touch(name, "", kNow);
    }
  }

  // Writes the touch file of job `name` with `content` and modification time `mtime`.
  std::string touch(const std::string& name, const std::string& content, std::time_t mtime) {
    const std::string path = dir.write(name, content);
    const timespec times[2] = {{mtime, 0}, {mtime, 0}};
    // Has to follow the write, which would set the modification time to the present. Both access
    // and modification time are set.
    EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
    return path;
  }

  // A job with no entry reads as (unset), which keeps never examined apart from OK.
  std::string check(const std::string& name) const {
    const auto entry = health.check(name);
    if (!entry) return "(unset)";
    return entry->first + " " + entry->second.value_or("");
  }

  bool run() {
    // The clock is passed in as a function, so ages are counted from kNow and do not depend on
    // when the test runs.
    return Quenlow::check_cron_touchfiles(config, health, [] { return kNow; });
  }

  std::string status_path() const { return dir.file("cron_status.yml"); }

  TempDir dir;
  frame::Config config;
  HealthStatus health{dir.file("cron_status.yml")};
};

// The values 0, empty and absent all switch the check off. It then returns false and leaves both
// the entries and the status file untouched.
TEST_F(CronTest, OffTheCronBoxNothingIsCheckedOrWritten) {
  for (const char* value : {"0", ""}) {
    config["cron_box"] = value;
    EXPECT_FALSE(run()) << value;
  }
  config.erase("cron_box");
  EXPECT_FALSE(run());
  for (const auto& [name, key] : Quenlow::map_crontype_to_key4touchfile()) {
    EXPECT_EQ(check(name), "(unset)") << name;
  }
  EXPECT_FALSE(testing_support::file_exists(status_path()));
}

TEST_F(CronTest, FreshFilesAreOkAndTheStatusIsWrittenAtOnce) {
  // Ten hours before 22:13:20 is 12:13:20, well within the 90000 seconds allowed. Five bytes is
  // the longest content still taken as a plain touch.
  touch("daily_cron", "12345", kNow - 10 * kHour);
  EXPECT_TRUE(run());
  EXPECT_EQ(check("hourly_cron"), std::string("OK Ran on ") + kNowText);
  EXPECT_EQ(check("daily_cron"), "OK Ran on Tue Nov 14 12:13:20 2023") << "5 bytes is a touch";
  const std::string written = testing_support::read_file(status_path());
  EXPECT_THAT(written, HasSubstr("FINALSTATUS: \"OK\""));
  EXPECT_THAT(written, HasSubstr("duplicate_cron - Ran on Tue Nov 14 22:13:20 2023"));
}

// Each job of the table: its key, its maximum age (still fresh at exactly that
// age, stale one second later) and the type word that starts its message.
TEST_F(CronTest, EachJobGoesStaleOneSecondAfterItsMaximumAge) {
  const struct {
    std::string name;
    long long max_age;
    // The number in brackets is the maximum age, not the age found: the hourly file is 4201
    // seconds old and the text says 4200.
    std::string stale_text;
  } jobs[] = {
      {"hourly_cron", 4200, "Hourly cron has not run since Tue Nov 14 21:03:19 2023 ( 4200 )"},
      {"daily_cron", 90000, "Daily cron has not run since Mon Nov 13 21:13:19 2023 ( 90000 )"},
      {"weekly_cron", 608400, "Weekly cron has not run since Tue Nov  7 21:13:19 2023 ( 608400 )"},
      {"semi_monthly_cron", 1555200,
       "Semi_monthly cron has not run since Fri Oct 27 22:13:19 2023 ( 1555200 )"},
      {"duplicate_cron", 4200,
       "Duplicate cron has not run since Tue Nov 14 21:03:19 2023 ( 4200 )"},
  };
  for (const auto& job : jobs) {
    touch(job.name, "", kNow - job.max_age);
    EXPECT_TRUE(run());
    EXPECT_THAT(check(job.name), HasSubstr("OK Ran on ")) << job.name;
    // For the hourly job, 4200 seconds before 22:13:20 is 21:03:20, which is still fresh. One
    // second more gives 21:03:19, the time in the stale message.
    touch(job.name, "", kNow - job.max_age - 1);
    EXPECT_TRUE(run());
    EXPECT_EQ(check(job.name), "CRITICAL " + job.stale_text);
    // Each run examines all jobs, so the file is made fresh again before the next job's turn.
    touch(job.name, "", kNow);
  }
  // The semi-monthly job reads its file from the hostnamehits key.
  EXPECT_EQ(config.at("hostnamehits_cron_touchfile"), dir.file("semi_monthly_cron"));
}

TEST_F(CronTest, AMissingKeyIsReportedAndTheOtherJobsStillExamined) {
  const struct {
    std::string name, key, text;
  } cases[] = {
      {"hourly_cron", "hourly_cron_touchfile",
       "CRITICAL Could not find hourly cron status file value. Need to set "
       "'hourly_cron_touchfile' in configuration."},
      {"semi_monthly_cron", "hostnamehits_cron_touchfile",
       "CRITICAL Could not find semi_monthly cron status file value. Need to set "
       "'hostnamehits_cron_touchfile' in configuration."},
  };
  for (const auto& c : cases) {
    // An empty value must give the same message as a missing key.
    for (const char* value : {"absent", ""}) {
      frame::Config without = config;
      if (std::string(value) == "absent") {
        without.erase(c.key);
      } else {
        without[c.key] = value;
      }
      // A new status for each case, so that every entry read below comes from this run and not
      // from an earlier one.
      HealthStatus fresh(dir.file("other.yml"));
      EXPECT_TRUE(Quenlow::check_cron_touchfiles(without, fresh, [] { return kNow; }));
      const auto entry = fresh.check(c.name);
      ASSERT_TRUE(entry);
      EXPECT_EQ(entry->first + " " + entry->second.value_or(""), c.text) << value;
      for (const auto& [name, key] : Quenlow::map_crontype_to_key4touchfile()) {
        if (name == c.name) continue;
        ASSERT_TRUE(fresh.check(name)) << name;
        EXPECT_EQ(fresh.check(name)->first, "OK") << name;
      }
    }
  }
}

// The shortest error text is six bytes, here oops! with its line break, which is kept in the
// message. Text of 10003 bytes comes through uncut. A file 90001 seconds old is reported as stale
// although it holds an error text, and one dated an hour ahead counts as fresh.
TEST_F(CronTest, SingleFileOutcomes) {
  const struct {
    const char* label;
    std::string name;
    std::string content;
    std::time_t mtime;
    std::string expected;
  } cases[] = {
      {"6 bytes carry the error text", "hourly_cron", "oops!\n", kNow, "CRITICAL oops!\n"},
      {"long error text, whole", "weekly_cron", std::string(10000, 'e') + "end", kNow - 60,
       "CRITICAL " + std::string(10000, 'e') + "end"},
      {"staleness wins over content", "daily_cron", "failed badly", kNow - 90001,
       "CRITICAL Daily cron has not run since Mon Nov 13 21:13:19 2023 ( 90000 )"},
      {"a future time is fresh", "daily_cron", "", kNow + 3600,
       "OK Ran on Tue Nov 14 23:13:20 2023"},
      {"the semi-monthly error text", "semi_monthly_cron", "semi failed", kNow,
       "CRITICAL semi failed"},
  };
  for (const auto& c : cases) {
    touch(c.name, c.content, c.mtime);
    // The function called below takes the maximum age as an argument, so the job's own value is
    // looked up in the table.
    const long long max_age = [&] {
      for (const auto& job : Quenlow::cron_jobs()) {
        if (job.check_name == c.name) return job.max_age;
      }
      return 0LL;
    }();
    Quenlow::check_touch_file_for_errors(health, config, c.name, max_age, kNow);
    EXPECT_EQ(check(c.name), c.expected) << c.label;
  }
}

TEST_F(CronTest, AMissingFileIsNamed) {
  const std::string path = dir.file("nowhere/weekly");
  config["weekly_cron_touchfile"] = path;
  EXPECT_TRUE(run());
  EXPECT_EQ(check("weekly_cron"), "CRITICAL Could not find weekly cron status file " + path);
}

TEST_F(CronTest, AnUnreadableFileGetsTheGenericTextAndALogLine) {
  // A directory stats like a large file but reads nothing (root reads any mode).
  const std::string path = dir.file("duplicate_dir");
  ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
  // Dated kNow so that the directory is not stale, since staleness would be reported before any
  // attempt to read it.
  const timespec times[2] = {{kNow, 0}, {kNow, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  struct stat status {};
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  // With 5 bytes or fewer it would pass as a plain touch and never be read, so the test first
  // makes sure of the size.
  ASSERT_GT(status.st_size, 5);
  config["duplicate_licenses_touchfile"] = path;

  CaptureStderr();
  EXPECT_TRUE(run());
  EXPECT_EQ(GetCapturedStderr(), "Could not read from " + path + "\n");
  EXPECT_EQ(check("duplicate_cron"), "CRITICAL An error appears to have happened in " + path);
}

// A wrong job name is the caller's mistake, so it is thrown and not recorded as a cron failure.
// The configuration passed in is empty, yet the error is about the name, so the name is looked up
// first.
TEST(CronProgrammingErrors, AreThrownWithTheirTexts) {
  TempDir dir;
  HealthStatus health(dir.file("s.yml"));
  const struct {
    std::string name, what;
  } cases[] = {
      {"", "check_touch_file_for_errors: error name is a required parameter"},
      {"monthly_cron", "Missing entry in MAP_ERROR_TO_CONF for 'monthly_cron'"},
  };
  for (const auto& c : cases) {
    try {
      Quenlow::check_touch_file_for_errors(health, {}, c.name, 4200, kNow);
      ADD_FAILURE() << "no error for '" << c.name << "'";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.what);
    }
    EXPECT_FALSE(health.check(c.name));
  }
}

// The comparison covers order as well as content. The last two keys do not follow from the job's
// name, so they cannot be built by adding _touchfile to it.
TEST(CronJobs, AreExaminedInTheTablesOrder) {
  const std::vector<std::pair<std::string, std::string>> expected{
      {"hourly_cron", "hourly_cron_touchfile"},
      {"daily_cron", "daily_cron_touchfile"},
      {"weekly_cron", "weekly_cron_touchfile"},
      {"semi_monthly_cron", "hostnamehits_cron_touchfile"},
      {"duplicate_cron", "duplicate_licenses_touchfile"},
  };
  EXPECT_EQ(Quenlow::map_crontype_to_key4touchfile(), expected);
}

}  // namespace
