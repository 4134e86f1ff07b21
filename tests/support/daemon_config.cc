/*
 * Builds the settings a test daemon starts with and renders them, or an expected log line, as
 * plain text. A test takes the shared keys from daemon_config(), may change or add some, and
 * passes the result through config_text().
 */
#include "tests/support/daemon_config.h"

namespace testing_support {

frame::Config daemon_config(const TestServer& server, const TempDir& dir,
                            const std::vector<std::pair<std::string, std::string>>& connections,
                            const std::string& batch_size) {
  frame::Config config;
  // The connection name is the key prefix: {"master", "m1"} sets master_dbserver, master_dbport
  // and so on, with master_dbname = m1.
  for (const auto& [name, database] : connections) {
    config[name + "_dbserver"] = server.host();
    config[name + "_dbport"] = std::to_string(server.port());
    config[name + "_dbname"] = database;
    config[name + "_dbuser"] = "qz";
    config[name + "_dbpass"] = "qzpass";
  }
  config["healthstatus_file"] = dir.file("status.yml");
  config["mysql_ssl"] = "0";
  config["mysql_ssl_client_key"] = server.client_key();
  config["mysql_ssl_client_cert"] = server.client_cert();
  config["mysql_ssl_ca_file"] = server.ca_file();
  config["debug"] = "0";
  config["coldslaveinterval"] = "2";
  config["coldslavefloodinterval"] = "1";
  config["coldslavemaxreplication"] = batch_size;
  config["optimize_table_frequency"] = "24";
  return config;
}

std::string config_text(const frame::Config& config) {
  std::string text;
  // Values go out without quoting or escaping, so a line break in one would start a new line of
  // the file.
  for (const auto& [key, value] : config) text += key + " = " + value + "\n";
  return text;
}

std::string unprotected_commits_line(const std::string& connection) {
  return "Commits on " + connection +
         " are not protected against a failover: neither semi-synchronous replication nor Galera: a replica "
         "promoted after a failover may lack the last commits\n";
}

}  // namespace testing_support
