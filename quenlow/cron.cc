/*
 * Judges the touch files of the scheduled jobs and turns each into one health check.
 * check_cron_touchfiles reads the clock once, walks the job table, has check_touch_file_for_errors
 * set each check, and then publishes the result. The tests on a file run in a fixed order:
 * configured, found, recent, small. The first that fails sets CRITICAL and ends that check, so an
 * old file that holds an error text is reported as stale and its text is not shown.
 */
#include "quenlow/cron.h"

#include <sys/stat.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "frame/log.h"
#include "lib/fd.h"

namespace Quenlow {
namespace {

// Anything larger is the error text of a failed run, not a touch.
constexpr off_t kMaxTouchSize = 5;

// "daily_cron" -> "daily", "semi_monthly_cron" -> "semi_monthly".
std::string type_word(const std::string& check_name) {
  const auto last = check_name.rfind('_');
  return last == std::string::npos ? check_name : check_name.substr(0, last);
}

std::string upper_first(std::string text) {
  // Changes ASCII letters only, whatever the locale: "semi_monthly" becomes "Semi_monthly".
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') {
    text[0] = static_cast<char>(text[0] - 'a' + 'A');
  }
  return text;
}

const std::string* key_for(const std::string& check_name) {
  for (const auto& [name, key] : map_crontype_to_key4touchfile()) {
    // The pointer handed back leads into the static map, so it stays valid after the call.
    if (name == check_name) return &key;
  }
  return nullptr;
}

// modification + max_age < now, without overflowing for extreme ages.
bool stale(std::time_t modification, long long max_age, std::time_t now) {
  long long due = 0;
  // A file modified at 1000 with max_age 4200 is due at 5200: still fresh at 5200, stale at 5201.
  if (__builtin_add_overflow(static_cast<long long>(modification), max_age, &due)) {
    // The sum left the range of long long. With a positive age the due time lies beyond any clock,
    // so the file is fresh; with a negative age it lies before any clock, so it is stale.
    return max_age < 0;
  }
  return due < static_cast<long long>(now);
}

// The whole content of `path`; nullopt when it cannot be opened or read (a
// directory opens but does not read).

}  // namespace

const std::vector<CronJob>& cron_jobs() {
  static const std::vector<CronJob> jobs{
      {"hourly_cron", "hourly_cron_touchfile", 4200},                 // 70 minutes
      {"daily_cron", "daily_cron_touchfile", 90000},                  // 25 hours
      {"weekly_cron", "weekly_cron_touchfile", 608400},               // 7 days and 1 hour
      {"semi_monthly_cron", "hostnamehits_cron_touchfile", 1555200},  // 18 days
      {"duplicate_cron", "duplicate_licenses_touchfile", 4200},       // 70 minutes
  };
  return jobs;
}

const std::vector<std::pair<std::string, std::string>>& map_crontype_to_key4touchfile() {
  // Derived from cron_jobs on the first call, so a job added there gets its key here without a
  // second edit.
  static const auto map = [] {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& job : cron_jobs()) pairs.emplace_back(job.check_name, job.key);
    return pairs;
  }();
  return map;
}

void check_touch_file_for_errors(HealthStatus& health, const frame::Config& config,
                                 const std::string& check_name, long long max_age,
                                 std::time_t now) {
  if (check_name.empty()) {
    throw std::runtime_error("check_touch_file_for_errors: error name is a required parameter");
  }
  const std::string type = type_word(check_name);
  const std::string* key = key_for(check_name);
  if (key == nullptr) {
    throw std::runtime_error("Missing entry in MAP_ERROR_TO_CONF for '" + check_name + "'");
  }

  const auto value = config.find(*key);
  if (value == config.end() || value->second.empty()) {
    health.CRITICAL(check_name, "Could not find " + type +
                                    " cron status file value. Need to set '" + *key +
                                    "' in configuration.");
    return;
  }
  const std::string& path = value->second;

  struct stat status {};
  // stat follows symbolic links, so time and size are those of the target. Any failure, such as a
  // directory that may not be searched, is reported as a file not found.
  if (stat(path.c_str(), &status) != 0) {
    health.CRITICAL(check_name, "Could not find " + type + " cron status file " + path);
    return;
  }
  const std::time_t modified = status.st_mtim.tv_sec;
  if (stale(modified, max_age, now)) {
    health.CRITICAL(check_name, upper_first(type) + " cron has not run since " +
                                    asctime_local(modified) + " ( " + std::to_string(max_age) +
                                    " )");
    return;
  }
  // Five bytes still count as a touch; six are taken as error text.
  if (status.st_size > kMaxTouchSize) {
    std::string text = "An error appears to have happened in " + path;
    if (auto content = read_whole_file(path)) {
      text = std::move(*content);
    } else {
      frame::warning("Could not read from " + path);
    }
    health.CRITICAL(check_name, text);
    return;
  }
  health.OK(check_name, "Ran on " + asctime_local(modified));
}

bool check_cron_touchfiles(const frame::Config& config, HealthStatus& cron_health,
                           const TimeSource& now) {
  if (!frame::flag_on(config, "cron_box")) return false;
  const std::time_t at = now_from(now);
  for (const auto& job : cron_jobs()) {
    check_touch_file_for_errors(cron_health, config, job.check_name, job.max_age, at);
  }
  // Called once after the loop, because the single checks only set their state. An exception in
  // the loop would skip this write.
  cron_health.update_nagios();
  return true;
}

}  // namespace Quenlow
