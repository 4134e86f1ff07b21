/*
 * Fills in the single table of settings and callbacks that turns the shared frame into the OpenID
 * drain. Batches go to process_orvendel, start-up checks to validate_schema_or_die and
 * preflight_needs, and a failed delete of handled rows to report_and_drop. No state is kept here
 * beyond the table: the callbacks work on the daemon passed to them.
 */
#include "orvendel/profile.h"

#include <string>

#include "frame/log.h"
#include "orvendel/drain.h"
#include "orvendel/report.h"
#include "orvendel/schema.h"

namespace Orvendel {

// The table is a function-local static: the first call builds it and later calls return the same
// object. The batch callback ignores the connections it is offered, because process_orvendel
// connects by itself. Designated initializers have to follow the member order of frame::Profile,
// so a new entry cannot go just anywhere.
const frame::Profile& profile() {
  static const frame::Profile p{
      .name = "orvendel",
      .config_path = "/etc/orvendel.conf",
      .summary = "Creates or refreshes the OAuth 2.0 client applications queued in the table "
                 "openidqueue in an identity server's database.",
      .refused_help =
          "list the requests the daemon gave up after their attempts\n"
          "                    (deleted from the queue; no database needed)",
      .retry_refused_help =
          "ask the running daemon to forget the requests it gave up,\n"
          "                    as a restart does; it retries nothing",
      .non_empty = {"oidc_dbserver", "oidc_dbname", "oidc_dbuser", "slave_dbserver", "slave_dbname",
                    "slave_dbuser", "healthstatus_file", "mysql_ssl_client_key",
                    "mysql_ssl_client_cert", "mysql_ssl_ca_file"},
      .numbers = {"coldslaveinterval", "coldslavefloodinterval", "coldslavemaxreplication", "debug",
                  "optimize_table_frequency", "mysql_ssl"},
      .present = {"oidc_dbpass", "slave_dbpass"},
      .defaults = {{"coldslaveinterval", "2"},
                   {"coldslavefloodinterval", "1"},
                   {"coldslavemaxreplication", "2048"},
                   {"optimize_table_frequency", "24"}},
      .empty_config_fails = true,
      .bincheck_argument_after_init = true,
      .queue = {.table = [] { return std::string("openidqueue"); }, .id_column = "LISCID"},
      .connections = {{.name = "slave"},
                      {.name = "oidc", .connect_timeout = 15, .multi_statements = true}},
      .connect_style = frame::ConnectStyle::kAllAtOnce,
      .log_connect_errors = true,
      .trim_unavailable_list = true,
      .debug_prefix = "# [debug] ",
      .error_check_prefix = "OpenID Slave Failure:\n",
      .debug_delete_statement = true,
      .banner_server_key = "oidc_dbserver",
      .progress_unit = "to process.",
      .flood_divisor = 2,
      // Nothing is reported while flooding or once drained: the loop's lines and the
      // status write after the drain are all.
      .operations = {
          .validate_schema_or_die = validate_schema_or_die,
          .batch = [](frame::Daemon& d, const frame::Connections*) { return process_orvendel(d); },
          .report_delete_failure =
              [](frame::Daemon& d, const DB::Connection& slave, const std::string& statement) {
                // last_error() is evaluated as an argument, so the error text is read before
                // report_and_drop drops the slave connection. The undeleted rows stay in
                // daemon.applied and are deleted before anything else is read.
                report_and_drop(d, slave, frame::failed_to("delete rows from orvendel table", slave.last_error()),
                                statement);
              },
          .preflight_needs = preflight_needs,
      },
  };
  return p;
}

}  // namespace Orvendel
