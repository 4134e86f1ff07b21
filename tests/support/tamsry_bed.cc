/*
 * Creates the queue database and the master schema for tamsry tests and the configuration naming
 * both. The queue table's name is chosen by the caller, while the master tables are fixed and are
 * sent as one script collected in a single string. The character set is settled before any table
 * is made, because tables take it from their database at creation.
 */
#include "tests/support/tamsry_bed.h"

#include "lib/db.h"

namespace testing_support {

void make_tamsry_databases(const TestServer& server, const std::string& slave_db,
                           const std::string& master_db, const std::string& queue_table) {
  server.fresh_database(slave_db);
  server.fresh_database(master_db);
  // Changing the default later would leave existing tables as they were, so this has to stay
  // between fresh_database and the first CREATE TABLE.
  server.exec("ALTER DATABASE " + DB::quote_identifier(slave_db) + " CHARACTER SET utf8mb4");
  server.exec("ALTER DATABASE " + DB::quote_identifier(master_db) + " CHARACTER SET utf8mb4");
  server.exec(
      "CREATE TABLE " + DB::quote_identifier(queue_table) +
          " (id int unsigned NOT NULL AUTO_INCREMENT PRIMARY KEY, json mediumblob, "  // producers'
                                                                                      // bytes,
                                                                                      // whatever
                                                                                      // their
                                                                                      // encoding
          "created_at datetime)",
      slave_db);
  std::string sql;
  // These tables share one shape, an id for each distinct string, so a loop writes their
  // statements. The names are literals from this list and go in unquoted, unlike the caller's
  // queue_table.
  for (const char* table :
       {"uid3s", "envtypes", "distros", "majordistros", "contacts", "kernels", "hostnames"}) {
    // The nopad_bin collation compares exactly, trailing spaces included, so the unique key takes
    // "a", "A" and "a " as three different strings. With a padding, case-insensitive collation
    // they would collide.
    sql += std::string("CREATE TABLE ") + table +
           " (id int unsigned NOT NULL AUTO_INCREMENT PRIMARY KEY, "
           "str varchar(128) COLLATE utf8mb4_nopad_bin NOT NULL, UNIQUE KEY (str));";
  }
  // Columns such as hostname_id and fingerprint_id are plain integers without foreign keys, so the
  // server accepts rows in any order and does not check that the id exists. The key on
  // requests.liscid is not unique, so one liscid may have several rows.
  sql +=
      "CREATE TABLE server_configs (id bigint unsigned NOT NULL AUTO_INCREMENT PRIMARY KEY, "
      "hostname_id int unsigned, contact_id int unsigned, distro_id int unsigned, kernel_id int "
      "unsigned, "
      "ipaddr int unsigned, currentusers smallint unsigned, total_users smallint unsigned, "
      "suspended_users smallint unsigned, reserved_users smallint unsigned, "
      "domainless_users smallint unsigned, currentdomains smallint unsigned, "
      "version_major smallint unsigned, version_minor int unsigned);"
      "CREATE TABLE fingerprints (id bigint unsigned NOT NULL AUTO_INCREMENT PRIMARY KEY, "
      "majordistro_id int unsigned, envtype_id int unsigned, uid3_id int unsigned, "
      "uid2_ipaddr int unsigned, uid2_inodea int unsigned, uid2_inodeb int unsigned);"
      "CREATE TABLE requests (id bigint unsigned NOT NULL AUTO_INCREMENT PRIMARY KEY, "
      "liscid bigint unsigned, fingerprint_id bigint unsigned, serverconfig_id bigint unsigned, "
      "uid4 int unsigned, hostnamehits smallint, first_seen datetime, last_seen datetime, "
      "request_counter int unsigned, KEY (liscid));"
      "CREATE TABLE mutex (i tinyint)";
  server.exec(sql, master_db);
}

frame::Config tamsry_config(const TestServer& server, const TempDir& dir,
                            const std::string& slave_db, const std::string& master_db) {
  return daemon_config(server, dir, {{"slave", slave_db}, {"master", master_db}}, "8192");
}

}  // namespace testing_support
