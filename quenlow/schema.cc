/*
 * Proves at start-up that the queue table can be read, inserted into and deleted from, and that
 * two licence tables on the master have the expected columns. validate_schema_or_die obtains both
 * connections, then checks the slave and after it the master. A failure goes to
 * frame::fail_schema_check, which must not return, since the code after it uses the values just
 * tested. The statement constants are shared with preflight_needs, so the needs it lists match
 * statements run here.
 */
#include "quenlow/schema.h"

#include "frame/connections.h"
#include "frame/queue/lock_reports.h"
#include "frame/schema.h"
#include "lib/text.h"

namespace Quenlow {
namespace {

// Replaying this text would change no data on the master, should the row ever stay queued.
constexpr const char* kTestRowInsert = "insert into `coldslave` (MYSQLQUERY) VALUES ('select 1;')";
constexpr const char* kIpdataRead = "select id, license_id, publicip, localip, inserted_at from license_ipdata limit 1";
constexpr const char* kQzconfRead =
    "select LISCID, IPADDR, QUILLON, RPMUP, SARULESUP, STAGING_DIR, has_qzsources_conf, "
    "HTTPUPDATE, MYIP from license_qzconf limit 1";

// A Galera node aborts a read that holds the table when a replicated DDL of it
// arrives (another copy's OPTIMIZE through another node, say): the server answers
// with a deadlock, and the read is asked again.
bool read_through_aborts(DB::Connection& db, const char* sql) {
  // Attempts run from 1 to 5 with no pause between them. A deadlock on attempt 5, or a different
  // error on any attempt, returns false, and the caller takes the reason from last_error().
  constexpr int kTries = 5;
  for (int attempt = 1;; ++attempt) {
    if (db.select(sql)) return true;
    if (db.last_errno() != DB::kDeadlock || attempt == kTries) return false;
  }
}

// A statement that cannot be prepared comes back null, and the && then skips execute().
bool prepare_and_execute(DB::Connection& db, const std::string& sql) {
  auto statement = db.prepare(sql);
  return statement && statement->execute();
}

void check_slave(frame::Daemon& daemon, DB::Connection& slave) {
  const std::string identity = frame::config_value(daemon.config, "slave_dbuser") + "@" +
                               frame::config_value(daemon.config, "slave_dbserver") + "/" +
                               frame::config_value(daemon.config, "slave_dbname");
  auto could_not = [&](const std::string& statement) {
    frame::fail_schema_check(daemon, "Could not '" + statement + "' on " + identity + ": " + slave.last_error());
  };
  for (const char* statement :
       {"select count(*) from coldslave", "select MYSQLQUERY, QUERYID from coldslave LIMIT 1"}) {
    // These reads come before the queue lock is tried, so a copy that does not get the lock has
    // still checked the table and its columns.
    if (!read_through_aborts(slave, statement)) could_not(statement);
  }
  // The test row is the queue's: only the copy that holds its lock writes it.
  if (!frame::queue_lock::hold(daemon, slave)) return;
  const std::string insert = kTestRowInsert;
  if (!prepare_and_execute(slave, insert)) could_not(insert);

  // The row is found by its text, so one left over from an earlier start serves as well as the new
  // one.
  const std::string read_back = "select QUERYID from coldslave where MYSQLQUERY =\"select 1;\" LIMIT 1";
  const DB::Value id = slave.select_value(read_back);
  // A missing value can mean a failed query or no row; testing the error first gives each its own
  // message.
  if (!slave.last_error().empty()) could_not(read_back);
  // The digits test has to come before std::stoull, which throws on text that does not start with
  // a number.
  if (!id || !Text::is_number(*id) || std::stoull(*id) == 0) {
    frame::fail_schema_check(daemon, "No data from query after insert into " + identity + ": " + slave.last_error());
  }
  const std::string remove = "delete from coldslave where QUERYID IN (" + std::to_string(std::stoull(*id)) + ")";
  if (!prepare_and_execute(slave, remove)) could_not(remove);
}

void check_master(frame::Daemon& daemon, DB::Connection& master) {
  const std::string ipdata = kIpdataRead;
  // An empty table passes: the select only has to be accepted, which shows that the table and the
  // named columns exist.
  if (!master.select(ipdata)) {
    frame::fail_schema_check(daemon, "Could not '" + ipdata + "' on master: " + master.last_error());
  }
  const std::string qzconf = kQzconfRead;
  if (!master.select(qzconf)) {
    frame::fail_schema_check(daemon, "Could not run SQL '" + qzconf + "' on master: " + master.last_error());
  }
}

}  // namespace

bool validate_schema_or_die(frame::Daemon& daemon) {
  const frame::Connections connections = frame::schema_check_connections(daemon);
  check_slave(daemon, *connections.queue);
  check_master(daemon, *connections.receiver);
  return true;
}

// Both parameters stay unused because the statement texts are constants.
std::vector<frame::Need> preflight_needs(const frame::Config&, DB::Connection&) {
  using Side = frame::Need::Side;
  return {frame::table_need(Side::kQueue, "INSERT", "coldslave", kTestRowInsert),
          frame::table_need(Side::kReceiver, "SELECT", "license_ipdata", kIpdataRead),
          frame::table_need(Side::kReceiver, "SELECT", "license_qzconf", kQzconfRead)};
}

}  // namespace Quenlow
