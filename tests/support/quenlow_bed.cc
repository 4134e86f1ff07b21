#include "tests/support/quenlow_bed.h"

#include "frame/stop.h"
#include "quenlow/profile.h"
#include "quenlow/replay.h"

namespace testing_support {

void make_quenlow_databases(const TestServer& server, const std::string& slave_db,
                            const std::string& master_db) {
  make_quenlow_queue(server, slave_db);
  make_quenlow_master(server, master_db);
}

void make_quenlow_queue(const TestServer& server, const std::string& slave_db) {
  server.fresh_database(slave_db);
  server.exec(
      "CREATE TABLE coldslave (QUERYID int unsigned NOT NULL AUTO_INCREMENT PRIMARY KEY, "
      "MYSQLQUERY longblob)",  // producers' bytes, whatever their encoding
      slave_db);
}

void make_quenlow_master(const TestServer& server, const std::string& master_db) {
  server.fresh_database(master_db);
  server.exec(kQuenlowMasterTables, master_db);
}

// seq_1_to_20 is a virtual table of MariaDB's Sequence engine, so the insert gives twenty rows
// with license_id equal to id: (1, 1) up to (20, 20). The other tables start empty.
const char* const kQuenlowMasterTables =
    "CREATE TABLE license_ipdata (id int unsigned NOT NULL PRIMARY KEY, license_id int, "
    "publicip varchar(40), localip varchar(40), inserted_at datetime);"
    "INSERT INTO license_ipdata (id, license_id) SELECT seq, seq FROM seq_1_to_20;"
    "CREATE TABLE license_qzconf (LISCID int PRIMARY KEY, IPADDR varchar(40), QUILLON int, "
    "RPMUP int, SARULESUP int, STAGING_DIR varchar(200), has_qzsources_conf int, "
    "HTTPUPDATE int, MYIP varchar(40));"
    "CREATE TABLE t (v int)";

frame::Config quenlow_config(const TestServer& server, const TempDir& dir,
                             const std::string& slave_db, const std::string& master_db) {
  frame::Config config =
      daemon_config(server, dir, {{"slave", slave_db}, {"master", master_db}}, "8192");
  config.insert_or_assign("cron_healthstatus_file", dir.file("cron.yml"));
  config.insert_or_assign("cron_box", std::string("0"));
  return config;
}

QuenlowBatchTest::QuenlowBatchTest(std::string slave_name, std::string master_name)
    : slave_db(std::move(slave_name)), master_db(std::move(master_name)), daemon(Quenlow::profile()) {}

void QuenlowBatchTest::SetUp() {
  make_quenlow_databases(server(), slave_db, master_db);
  daemon.config = quenlow_config(server(), dir, slave_db, master_db);
  daemon.health = std::make_unique<HealthStatus>(dir.file("status.yml"));
  // Replacing the sleep keeps tests fast and lets them check the length of each pause in seconds.
  daemon.sleep = [this](unsigned long long seconds) { pauses.push_back(seconds); };
  // As if start-up had reported already that the test server does not protect its
  // commits: a batch's log holds only the batch's own lines.
  daemon.metrics.commit_protection({"master", "none", false});
  slave = server().connect(slave_db);
  master = server().connect(master_db);
}

// The stop state lives outside the fixture, so it would otherwise carry over into the next test.
void QuenlowBatchTest::TearDown() { frame::stop::clear(); }

unsigned long long QuenlowBatchTest::queue(const std::string& statement) {
  // The statement is bound as a parameter, so its quotes and raw bytes need no escaping.
  auto insert = slave->prepare("insert into coldslave (MYSQLQUERY) values (?)");
  EXPECT_TRUE(insert && insert->execute({statement})) << slave->last_error();
  // Ids rise with each insert, so the highest is the new row's, as long as nothing else inserts in
  // between.
  return std::stoull(slave->select_value("select max(QUERYID) from coldslave").value_or("0"));
}

std::string QuenlowBatchTest::queued_ids() {
  // group_concat over no rows is NULL, which ifnull turns into an empty string; "?" therefore
  // means that no value came back, not that the queue is empty.
  return slave->select_value("select ifnull(group_concat(QUERYID order by QUERYID), '') from coldslave")
      .value_or("?");
}

std::string QuenlowBatchTest::master_values() {
  // Sorted by value rather than by arrival, with duplicates kept: 3, 1, 1 reads "1,1,3".
  return master->select_value("select ifnull(group_concat(v order by v), '') from t").value_or("?");
}

unsigned long long QuenlowBatchTest::batch(std::string* log) {
  // googletest allows one stderr capture at a time, so a test must not hold its own around this
  // call.
  testing::internal::CaptureStderr();
  const unsigned long long rows = Quenlow::process_COLDSLAVE(daemon);
  const std::string written = testing::internal::GetCapturedStderr();
  if (log) *log = written;
  return rows;
}

}  // namespace testing_support
