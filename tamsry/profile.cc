#include "tamsry/profile.h"

#include "frame/daemon.h"
#include "frame/log.h"
#include "tamsry/drain.h"
#include "tamsry/schema.h"
#include "tamsry/status.h"

namespace Tamsry {
namespace {

// A backlog is reported through the same check as the known failures, with the count as its text,
// so 500 rows left gives "500 rows remaining".
void report_flood(frame::Daemon& daemon, unsigned long long rows_to_go) {
  check_KnownFailures(daemon,
                      {.is_flooding = true, .txt = std::to_string(rows_to_go) + " rows remaining"});
}

// Without the retry request, later batches would go on leaving the known failures out of their
// reads.
void report_drained(frame::Daemon& daemon) {
  check_KnownFailures(daemon);
  retry_known_failures();  // the next pass starts with them
}

}  // namespace

const frame::Profile& profile() {
  static const frame::Profile p{
      .name = "tamsry",
      .config_path = "/etc/tamsry.conf",
      .summary = "Records the fingerprint requests of its JSON queue in the master's request "
                 "history, through stored procedures that it installs.",
      .non_empty = {"master_dbserver", "master_dbname", "master_dbuser", "slave_dbserver",
                    "slave_dbname", "slave_dbuser", "mysql_ssl_client_key", "mysql_ssl_client_cert",
                    "mysql_ssl_ca_file", "healthstatus_file"},
      .numbers = {"coldslaveinterval", "coldslavemaxreplication", "coldslavefloodinterval",
                  "mysql_ssl", "debug", "optimize_table_frequency"},
      .present = {"master_dbpass", "slave_dbpass"},
      .defaults = {{"coldslaveinterval", "2"},
                   {"coldslavemaxreplication", "8192"},
                   {"optimize_table_frequency", "24"}},
      .queue = {.table = tamsry_table, .quoted = true, .id_column = "id", .text_column = "json"},
      .group_commit = true,
      // Several statements in one text: group mode sends many rows in one round trip.
      .connections = {{.name = "slave"}, {.name = "master", .multi_statements = true}},
      .connect_style = frame::ConnectStyle::kEachUntilUp,
      .debug_from_command_line = true,
      .error_check_prefix = "Cold Slave Failure:\n",
      .error_reports_before_logging = true,
      .error_needs_health = true,
      .sleep_logs_debug = true,
      .optimize_at_startup = false,
      .connect_each_cycle = true,
      .processed_line = false,
      .operations = {
          .validate_schema_or_die = [](frame::Daemon& d) { validate_schema_or_die(d); },
          .batch = process_RawRequests,
          .report_delete_failure =
              [](frame::Daemon& d, const DB::Connection& slave, const std::string& statement) {
                frame::error(d, frame::failed_to("delete rows from " + tamsry_table() + " table", slave.last_error()),
                             statement);
              },
          .report_flood = report_flood,
          .report_drained = report_drained,
          .preflight_needs = preflight_needs,
      },
  };
  return p;
}

}  // namespace Tamsry
