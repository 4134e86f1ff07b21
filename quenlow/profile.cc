/*
 * Sets up the shared frame to replay queued SQL and keeps two health statuses in step with the
 * outcome. Replay failures gather in daemon.known_failures, and the hooks here turn that list into
 * log warnings and the "Invalid MySQL" check. create_cron_status has to run before report_drained,
 * which dereferences the cron status it creates.
 */
#include "quenlow/profile.h"

#include <memory>

#include "frame/daemon.h"
#include "frame/log.h"
#include "frame/startup.h"
#include "quenlow/cron.h"
#include "quenlow/replay.h"
#include "quenlow/schema.h"

namespace Quenlow {
namespace {

// Both report hooks use this text, so the check reads the same in a flood and after a drain; three
// ids in the list give "Failed to replicate 3 queries".
std::string failed_queries(const frame::Daemon& daemon) {
  return "Failed to replicate " + std::to_string(daemon.known_failures.size()) + " queries";
}

// The file path comes from daemon.config, so the configuration has to be loaded by the time this
// runs.
void create_cron_status(frame::Daemon& daemon) {
  daemon.cron_health = std::make_unique<HealthStatus>(daemon.config["cron_healthstatus_file"]);
  frame::say_failed_writes(*daemon.cron_health);
}

// The number is the length of the whole list, not of the last batch's failures. The listed rows
// are still queued, but ReplayBatch::fetch_query leaves them out.
void warn_known_failures(frame::Daemon& daemon) {
  if (daemon.known_failures.empty()) return;
  frame::warning("Warning:", daemon.known_failures.size(),
              "rows failed to replicate since last restart. [ignored until next restart]");
}

// Sets the checks first and calls update_nagios last, so that one write carries both the flood and
// the failed queries.
void report_flood(frame::Daemon& daemon, unsigned long long rows_to_go) {
  if (!daemon.known_failures.empty()) daemon.health->CRITICAL("Invalid MySQL", failed_queries(daemon));
  daemon.health->WARNING("Flood detection", "Too many queries to replicate: " +
                                                std::to_string(rows_to_go) + " rows remaining");
  daemon.health->update_nagios();
}

// Clears the warning set by report_flood, but does not write daemon.health itself; the cron status
// is written inside check_cron_touchfiles.
void report_drained(frame::Daemon& daemon) {
  daemon.health->OK("Flood detection", "Coldslave is clear.");
  // The result is not needed: false only means that cron_box is off and nothing was checked.
  check_cron_touchfiles(daemon.config, *daemon.cron_health);
  // An empty list leaves the check as it is; refused_forgotten is what sets it back to OK.
  if (!daemon.known_failures.empty()) daemon.health->CRITICAL("Invalid MySQL", failed_queries(daemon));
}

// A retry asked for: the failed queries are tried again, and "Invalid MySQL"
// turns CRITICAL again only if one fails again.
void refused_forgotten(frame::Daemon& daemon) {
  // Without this test, a daemon that has had no failure would gain an "Invalid MySQL" entry and a
  // status write for it.
  if (daemon.health->checks().count("Invalid MySQL") == 0) return;
  daemon.health->OK("Invalid MySQL", "Retrying the failed queries, as asked.").update_nagios();
}

}  // namespace

// With cron_box at its default "0" the touch files are not examined, so their keys may be missing;
// with it on, a job whose key has no value goes CRITICAL. The lambda around validate_schema_or_die
// drops its bool result.
const frame::Profile& profile() {
  static const frame::Profile p{
      .name = "quenlow",
      .config_path = "/etc/quenlow.conf",
      .summary = "Replays the SQL statements queued in the table coldslave on the master database.",
      .non_empty = {"master_dbserver", "master_dbname", "master_dbuser", "slave_dbserver",
                    "slave_dbname", "slave_dbuser", "healthstatus_file", "cron_healthstatus_file",
                    "mysql_ssl_client_key", "mysql_ssl_client_cert", "mysql_ssl_ca_file"},
      .numbers = {"coldslaveinterval", "coldslavefloodinterval", "coldslavemaxreplication", "debug",
                  "optimize_table_frequency", "mysql_ssl"},
      .present = {"master_dbpass", "slave_dbpass"},
      .defaults = {{"coldslaveinterval", "2"},
                   {"coldslavefloodinterval", "1"},
                   {"coldslavemaxreplication", "8192"},
                   {"cron_box", "0"},
                   {"optimize_table_frequency", "24"}},
      .optional_keys = {"hourly_cron_touchfile", "daily_cron_touchfile", "weekly_cron_touchfile",
                        "hostnamehits_cron_touchfile", "duplicate_licenses_touchfile"},
      .queue = {.table = [] { return std::string("coldslave"); },
                .id_column = "QUERYID",
                .text_column = "MYSQLQUERY"},
      .group_commit = true,
      .connections = {{.name = "slave"},
                      {.name = "master", .connect_timeout = 15, .multi_statements = true}},
      .connect_style = frame::ConnectStyle::kAllAtOnce,
      .error_check_prefix = "Cold Slave Failure:\n",
      .banner_server_key = "master_dbserver",
      .operations =
          {
              .after_init = create_cron_status,
              .validate_schema_or_die = [](frame::Daemon& d) { validate_schema_or_die(d); },
              .batch = [](frame::Daemon& d, const frame::Connections*) { return process_COLDSLAVE(d); },
              .report_delete_failure =
                  [](frame::Daemon& d, const DB::Connection& slave, const std::string& statement) {
                    // Unlike orvendel's callback, this one logs the failure without dropping the
                    // slave connection.
                    frame::error(d, frame::failed_to("delete rows from COLDSLAVE table", slave.last_error()),
                                 statement);
                  },
              .after_batch = warn_known_failures,
              .report_flood = report_flood,
              .report_drained = report_drained,
              .refused_forgotten = refused_forgotten,
              .preflight_needs = preflight_needs,
          },
  };
  return p;
}

}  // namespace Quenlow
