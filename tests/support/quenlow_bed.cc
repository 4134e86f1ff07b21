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
  frame::Config config =
      daemon_config(server, dir, {{"slave", slave_db}, {"master", master_db}}, "8192");
  config.insert_or_assign("cron_healthstatus_file", dir.file("cron.yml"));
  config.insert_or_assign("cron_box", std::string("0"));
  return config;
}

}  // namespace testing_support
