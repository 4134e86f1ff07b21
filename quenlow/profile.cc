#include "quenlow/profile.h"

namespace Quenlow {

const frame::Profile& profile() {
  static const frame::Profile p{
      .name = "quenlow",
      .config_path = "/etc/quenlow.conf",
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
      .connections = {{.name = "slave"},
                      {.name = "master", .connect_timeout = 15, .multi_statements = true}},
      .connect_style = frame::ConnectStyle::kAllAtOnce,
      .error_check_prefix = "Cold Slave Failure:\n",
  };
  return p;
}

}  // namespace Quenlow
