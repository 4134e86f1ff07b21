#ifndef QZ_QUENLOW_CRON_H_
#define QZ_QUENLOW_CRON_H_

// The touch files of the scheduled jobs on the cron box. Each job touches its file
// when it runs; a file of more than 5 bytes holds the error text of a failed run.
// Every cycle sets one check per job in the cron health status.

#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "frame/config.h"
#include "lib/clock.h"
#include "lib/health_status.h"

namespace Quenlow {

// One scheduled job: its check name (also its health status check), the
// configuration key that names its touch file, and the age in seconds after which
// a touch file counts as stale.
struct CronJob {
  std::string check_name;
  std::string key;
  long long max_age;
};

// The fixed job table, in the order the jobs are examined.
const std::vector<CronJob>& cron_jobs();

// Check name -> configuration key of its touch file, in the job table's order.
const std::vector<std::pair<std::string, std::string>>& map_crontype_to_key4touchfile();

// Sets the check `check_name` of `health` from the touch file that `config` names
// for it, judged at Unix time `now`: CRITICAL when the key has no value (absent or
// empty), the file cannot be found, it is older than `max_age` seconds (exactly
// `max_age` is still fresh), or it holds more than 5 bytes (its content is the
// message; when it cannot be read, a generic text, and "Could not read from <path>"
// goes to standard error); otherwise OK "Ran on <time>". Times are local time in
// asctime's layout without its line end. Does not write the status file. Throws
// std::runtime_error for an empty `check_name` or one without a configuration key
// (programming errors: the job table never produces them).
void check_touch_file_for_errors(HealthStatus& health, const frame::Config& config,
                                 const std::string& check_name, long long max_age, std::time_t now);

// Returns false and does nothing when `cron_box` is off in `config`. Otherwise sets
// every job's check in `cron_health` (all judged at one reading of `now`), calls
// update_nagios at once and returns true; update_nagios's error passes through.
bool check_cron_touchfiles(const frame::Config& config, HealthStatus& cron_health,
                           const TimeSource& now = {});

}  // namespace Quenlow

#endif  // QZ_QUENLOW_CRON_H_
