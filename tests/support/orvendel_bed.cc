/*
 * Builds the two MySQL databases an orvendel test works on and the configuration that leads the
 * daemon to them. A test passes the same pair of database names to both functions: the first drops
 * whatever state earlier runs left and creates the tables, the second ties the names to the roles
 * "slave" and "oidc".
 */
#include "tests/support/orvendel_bed.h"

namespace testing_support {

void make_orvendel_databases(const TestServer& server, const std::string& slave_db,
                             const std::string& oidc_db) {
  // The tables below are created without IF NOT EXISTS, so both databases must be empty by then; a
  // table left over under the same name would make its statement fail.
  server.fresh_database(slave_db);
  server.fresh_database(oidc_db);
  server.exec(
      "CREATE TABLE openidqueue (id int unsigned NOT NULL AUTO_INCREMENT PRIMARY KEY, "
      "LISCID int unsigned, CLIENT_SECRET varchar(255), SSLHOSTNAME varchar(255), "
      "inserted_at datetime NULL, status tinyint NOT NULL DEFAULT 1) ENGINE=InnoDB",
      slave_db);
  // SP_APP comes before SP_INBOUND_AUTH because the foreign key needs its target to exist.
  // Deleting an SP_APP row also deletes the SP_INBOUND_AUTH rows that refer to it.
  server.exec(
      "CREATE TABLE SP_APP (ID int NOT NULL AUTO_INCREMENT PRIMARY KEY, TENANT_ID int NOT NULL, "
      "APP_NAME varchar(255) NOT NULL, USER_STORE varchar(255), USERNAME varchar(255), "
      "AUTH_TYPE varchar(255), updated_at datetime NULL, UNIQUE KEY APP_NAME (APP_NAME)) "
      "ENGINE=InnoDB;"
      "CREATE TABLE IDN_OAUTH_CONSUMER_APPS (ID int NOT NULL AUTO_INCREMENT PRIMARY KEY, "
      "CONSUMER_KEY varchar(255) NOT NULL, CONSUMER_SECRET varchar(2048), USERNAME varchar(255), "
      "TENANT_ID int, APP_NAME varchar(255), OAUTH_VERSION varchar(128), "
      "CALLBACK_URL varchar(2048), GRANT_TYPES varchar(1024), "
      "UNIQUE KEY CONSUMER_KEY (CONSUMER_KEY)) ENGINE=InnoDB;"
      "CREATE TABLE SP_INBOUND_AUTH (ID int NOT NULL AUTO_INCREMENT PRIMARY KEY, "
      "TENANT_ID int NOT NULL, INBOUND_AUTH_KEY varchar(255), "
      "INBOUND_AUTH_TYPE varchar(255) NOT NULL, PROP_NAME varchar(255), "
      "PROP_VALUE varchar(1024), APP_ID int NOT NULL, "
      "FOREIGN KEY (APP_ID) REFERENCES SP_APP (ID) ON DELETE CASCADE) ENGINE=InnoDB;"
      "CREATE TABLE UM_HYBRID_ROLE (UM_ID int NOT NULL AUTO_INCREMENT, "
      "UM_ROLE_NAME varchar(255), UM_TENANT_ID int NOT NULL DEFAULT 0, "
      "PRIMARY KEY (UM_ID, UM_TENANT_ID), UNIQUE KEY ROLE (UM_ROLE_NAME, UM_TENANT_ID)) "
      "ENGINE=InnoDB",
      oidc_db);
}

frame::Config orvendel_config(const TestServer& server, const TempDir& dir,
                              const std::string& slave_db, const std::string& oidc_db) {
  return daemon_config(server, dir, {{"slave", slave_db}, {"oidc", oidc_db}}, "2048");
}

}  // namespace testing_support
