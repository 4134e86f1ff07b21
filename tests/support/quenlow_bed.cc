#include "tests/support/quenlow_bed.h"

namespace testing_support {

void make_quenlow_databases(const TestServer& server, const std::string& slave_db,
                            const std::string& master_db) {
  server.fresh_database(slave_db);
  server.fresh_database(master_db);
  server.exec(
      "CREATE TABLE coldslave (QUERYID int unsigned NOT NULL AUTO_INCREMENT PRIMARY KEY, "
      "MYSQLQUERY longblob)",  // producers' bytes, whatever their encoding
      slave_db);
  server.exec(
      "CREATE TABLE license_ipdata (id int unsigned NOT NULL PRIMARY KEY, license_id int, "
      "publicip varchar(40), localip varchar(40), inserted_at datetime);"
      "INSERT INTO license_ipdata (id, license_id) SELECT seq, seq FROM seq_1_to_20;"
      "CREATE TABLE license_qzconf (LISCID int PRIMARY KEY, IPADDR varchar(40), QUILLON int, "
      "RPMUP int, SARULESUP int, STAGING_DIR varchar(200), has_qzsources_conf int, "
      "HTTPUPDATE int, MYIP varchar(40));"
      "CREATE TABLE t (v int)",
      master_db);
}

frame::Config quenlow_config(const TestServer& server, const TempDir& dir,
                             const std::string& slave_db, const std::string& master_db) {
  frame::Config config;
  for (const auto& [name, database] : {std::pair{"slave", slave_db}, std::pair{"master", master_db}}) {
    const std::string prefix = name;
    config[prefix + "_dbserver"] = server.host();
    config[prefix + "_dbport"] = std::to_string(server.port());
    config[prefix + "_dbname"] = database;
    config[prefix + "_dbuser"] = "qz";
    config[prefix + "_dbpass"] = "qzpass";
  }
  config["healthstatus_file"] = dir.file("status.yml");
  config["cron_healthstatus_file"] = dir.file("cron.yml");
  config["mysql_ssl"] = "0";
  config["mysql_ssl_client_key"] = server.client_key();
  config["mysql_ssl_client_cert"] = server.client_cert();
  config["mysql_ssl_ca_file"] = server.ca_file();
  config["debug"] = "0";
  config["coldslaveinterval"] = "2";
  config["coldslavefloodinterval"] = "1";
  config["coldslavemaxreplication"] = "8192";
  config["optimize_table_frequency"] = "24";
  config["cron_box"] = "0";
  return config;
}

std::string config_text(const frame::Config& config) {
  std::string text;
  for (const auto& [key, value] : config) text += key + " = " + value + "\n";
  return text;
}

}  // namespace testing_support
