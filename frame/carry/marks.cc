/*
 * Builds and runs the SQL for a queue's marks, one row per queue in a table on the queue's server
 * and one in a table on the master, keyed by queue_name. Start-up creates both tables, proves they
 * can be written, and starts both rows at zero when neither side has one. Later, the readers turn
 * each row into a struct: no result means the server failed, while a missing row comes back as a
 * side that is not present. The writers are mostly upserts; some run at once, others are returned
 * as text for the caller to run at the right moment.
 */
#include "frame/carry/marks.h"

#include "frame/carry/ledger.h"
#include "frame/daemon.h"
#include "frame/schema.h"
#include "lib/text.h"

namespace frame::marks {
namespace {

std::string table(const char* name) { return DB::quote_identifier(name); }

// Pass the connection the statement will run on, since the quoting is done by that connection.
std::string this_queue(const Daemon& daemon, DB::Connection& connection) {
  return connection.quote(queue_name(daemon));
}

// NULL and text that is not a number both read as 0, so a column the left joins found no row for,
// or a max() over no entries, becomes 0 rather than an error.
unsigned long long number(const DB::Value& value) {
  const std::string text = value.value_or("");
  return Text::is_number(text) ? std::stoull(text) : 0;
}

// The account the server knows `connection` by, as a GRANT names it: 'user'@'host'.
std::string account(DB::Connection& connection) {
  // The last '@' is the split because a user name may contain one and a host may not: a@b@% is
  // user a@b at host %. A failed select gives text without '@', and the message then carries a
  // placeholder instead of an account.
  const std::string user = connection.select_value("select current_user()").value_or("");
  const std::size_t at = user.rfind('@');
  if (at == std::string::npos) return "<the " + connection.name() + " user>";
  return connection.quote(user.substr(0, at)) + "@" + connection.quote(user.substr(at + 1));
}

// Ends start-up: "Cannot <what> the table <table> on <connection>: <error> (the
// <connection> user needs <needs>: <grant>)".
[[noreturn]] void cannot(Daemon& daemon, DB::Connection& connection, const std::string& what, const char* table,
                         const std::string& error, const std::string& needs, const std::string& grant) {
  fail_schema_check(daemon, "Cannot " + what + " the table " + table + " on " + connection.name() + ": " + error +
                                " (the " + connection.name() + " user needs " + needs + ": " + grant + ")");
}

// Runs selects of its own on `connection`, which can replace its last error. Callers therefore
// copy last_error() before they build the grant.
std::string grant(DB::Connection& connection, const std::string& privileges, const char* table) {
  const DB::Value database = connection.select_value("select database()");
  return "GRANT " + privileges + " ON " + DB::quote_identifier(database.value_or("")) + "." +
         DB::quote_identifier(table) + " TO " + account(connection);
}

// Creates `table` when missing and proves that the user may write it: a probe row
// inserted and updated in a transaction rolled back.
void create_and_prove(Daemon& daemon, DB::Connection& connection, const char* name, const std::string& definition) {
  // DELETE is not asked for, because nothing here deletes a row from either table.
  const std::string privileges = "SELECT, INSERT, UPDATE";
  // With limit 0 no row is read, yet the statement still fails when the table is missing or may
  // not be read. Only the missing table leads on to creating it; another error ends start-up.
  if (!connection.select(std::string("select queue from ") + table(name) + " limit 0")) {
    if (connection.last_errno() != DB::kNoSuchTable) {
      const std::string error = connection.last_error();
      cannot(daemon, connection, "read", name, error, "the SELECT privilege on it", grant(connection, privileges, name));
    }
    // The definition says IF NOT EXISTS, so another process creating the table since the select
    // above does no harm.
    if (!connection.run(definition)) {
      const std::string error = connection.last_error();
      cannot(daemon, connection, "create", name, error, "the CREATE privilege, or an operator creates the table "
             "as the operator's guide shows", grant(connection, "CREATE", name));
    }
  }
  // The suffix keeps the probe's key apart from the queue's own row, which the insert would
  // otherwise collide with once it exists.
  const std::string probe = connection.quote(queue_name(daemon) + " (start-up probe)");
  // The insert names only the key, so every other column needs a default or must allow NULL. The
  // update assigns the column to itself: it changes nothing but still needs the UPDATE privilege.
  const bool written = connection.run("START TRANSACTION") &&
                 connection.run("insert into " + table(name) + " (queue) values (" + probe + ")") &&
                 connection.run("update " + table(name) + " set queue = queue where queue = " + probe);
  if (!written) {
    connection.roll_back_after_failure();
    const std::string error = connection.last_error();
    cannot(daemon, connection, "write", name, error, "the INSERT and UPDATE privileges on it",
           grant(connection, privileges, name));
  }
  connection.run("ROLLBACK");
}

}  // namespace

// Both tables must exist before either side is read, as the reads name them.
void prepare_or_die(Daemon& daemon, DB::Connection& queue, DB::Connection& master) {
  create_and_prove(daemon, master, kMasterTable, master_definition());
  create_and_prove(daemon, queue, kQueueTable, queue_definition());
  // The marks table has just proved readable, so what this read adds is the look into
  // information_schema for the table's identity; hence the PROCESS privilege in the message.
  const std::optional<QueueSide> queue_side = read_queue_side(daemon, queue);
  if (!queue_side) {
    const std::string error = queue.last_error();
    fail_schema_check(daemon, "Cannot read the identity of the queue table " + queue_name(daemon) + " on " +
                                  queue.name() + ": " + error + " (the " + queue.name() +
                                  " user needs the PROCESS privilege, to tell a re-created queue table: "
                                  "GRANT PROCESS ON *.* TO " + account(queue) + ")");
  }
  const std::optional<MasterSide> master_side = read_master_side(daemon, master);
  if (!master_side) {
    fail_schema_check(daemon, std::string("Cannot read the table ") + kMasterTable + " on " + master.name() + ": " +
                                  master.last_error());
  }
  // The queue is touched only by the copy that holds its lock.
  if (!daemon.queue_lock.held() || queue_side->present || master_side->present) return;
  // Reached only when neither side has marks. If just one side has them, nothing is written, so
  // the difference stays visible to whoever compares the two. The identity stored is the one just
  // read, and being non-empty it makes the queue's row count as present.
  if (!update_master_side(daemon, master, {0, 0, 0, 0}) ||
      !set_queue_side(daemon, queue, 0, 0, queue_side->identity_now, false)) {
    // The queue is written only after the master's write succeeded, so an empty master error means
    // that the queue's write failed.
    fail_schema_check(daemon, "Cannot start the marks of queue " + queue_name(daemon) + ": " +
                                  (master.last_error().empty() ? queue.last_error() : master.last_error()));
  }
}

// Replaces the stored identity only where it still equals `before`; a row with another identity is
// left alone, and that also returns true. The daemon's copy in memory follows only after the
// server took the update, so a failure leaves both as they were.
bool carry_identity_over(Daemon& daemon, DB::Connection& queue, const std::string& before,
                         const std::string& after) {
  if (!queue.run("update " + table(kQueueTable) + " set table_identity = " + queue.quote(after) +
                 " where queue = " + this_queue(daemon, queue) + " and table_identity = " + queue.quote(before))) {
    return false;
  }
  if (daemon.groups.queue_identity == before) daemon.groups.queue_identity = after;
  return true;
}

// The binary collation keeps queues whose names differ only in case in separate rows. 191
// characters of up to 4 bytes make 764, within the 767-byte index key limit of older InnoDB row
// formats. InnoDB is needed for the start-up probe to be rolled back.
std::string master_definition() {
  return std::string("CREATE TABLE IF NOT EXISTS ") + kMasterTable +
         " (\n"
         "  queue varchar(191) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,\n"
         "  queue_carried_to bigint unsigned NOT NULL DEFAULT 0,\n"
         "  carried_floor bigint unsigned NOT NULL DEFAULT 0,\n"
         "  kept_after bigint unsigned NOT NULL DEFAULT 0,\n"
         "  trimmed_rows bigint unsigned NOT NULL DEFAULT 0,\n"
         "  PRIMARY KEY (queue)\n"
         ") ENGINE=InnoDB";
}

// The empty default of table_identity matters: a row made only to record a hold keeps it, and so
// does not count as marks. A NULL `hold` means that there is none.
std::string queue_definition() {
  return std::string("CREATE TABLE IF NOT EXISTS ") + kQueueTable +
         " (\n"
         "  queue varchar(191) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,\n"
         "  carried_to bigint unsigned NOT NULL DEFAULT 0,\n"
         "  carried_rows bigint unsigned NOT NULL DEFAULT 0,\n"
         "  table_identity varchar(64) NOT NULL DEFAULT '',\n"
         "  hold varchar(255) NULL,\n"
         "  answer varchar(16) NULL,\n"
         "  PRIMARY KEY (queue)\n"
         ") ENGINE=InnoDB";
}

// Returns an SQL expression, not a value, to be put in parentheses inside a larger statement. It
// yields the creation time, a '/', and the table id: the text ends in "/57" for table id 57, and
// in "/-" on a Galera node. Each part has its own ifnull because concat gives NULL as soon as one
// argument is NULL.
std::string identity_sql(const Daemon& daemon, DB::Connection& queue) {
  // The table id is looked up by InnoDB's name for the table, "<database>/<table>",
  // for names that need no encoding there; another name leaves the creation time.
  const std::string name = std::string("'") + daemon.profile.queue.table() + "'";
  // Asked of the server itself: the queue's lock is a named lock on a Galera node
  // whose lease table cannot be made. Where it cannot be told (the server did not
  // answer; the statement then most likely fails too), the form with the table id,
  // which sees every change the creation time alone sees, and more: on a Galera
  // node it may take the table for re-created, said in the log (a hold, or marks
  // started again), where a change missed would have rows queued anew taken for
  // rows carried before and deleted unapplied.
  const bool galera = queue.galera().value_or(false);
  std::string table_id = "'-'";
  if (!galera) {
    table_id = "ifnull((select i.table_id from information_schema.innodb_sys_tables i"
               " where i.name = concat(database(), '/', " + name + ")), '-')";
  }
  return "select concat(ifnull((select date_format(t.create_time, '%Y%m%d%H%i%s')"
         " from information_schema.tables t where t.table_schema = database() and t.table_name = " +
         name + "), '-'), '/', " + table_id + ")";
}

std::optional<QueueSide> read_queue_side(const Daemon& daemon, DB::Connection& queue) {
  // Joining from a one-row select returns a row even when the queue has none in the table, so the
  // identity the table has now is read in either case.
  const auto rows = queue.select(
      "select s.table_identity <> '', s.carried_to, s.carried_rows, s.table_identity, s.hold, s.answer, (" +
      identity_sql(daemon, queue) + ") from (select 1) one left join " + table(kQueueTable) +
      " s on s.queue = " + this_queue(daemon, queue));
  if (!rows) return std::nullopt;
  QueueSide side;
  if (rows->empty()) return side;
  const DB::Row& row = rows->front();
  // The comparison is NULL without a row and 0 for an empty identity; both mean not present. The
  // positions here and below follow the select list above, so the two must change together.
  side.present = row.at(0).value_or("0") == "1";
  side.carried_to = number(row.at(1));
  side.carried_rows = number(row.at(2));
  side.identity = row.at(3).value_or("");
  side.hold = row.at(4).value_or("");
  side.answer = row.at(5).value_or("");
  side.identity_now = row.at(6).value_or("");
  return side;
}

// Returns one row whether or not the queue has marks. It is separate from the read so that a
// caller can send the text itself and hand the rows to master_side_from, which relies on this
// column order.
std::string master_side_statement(const Daemon& daemon, DB::Connection& master) {
  const std::string queue = this_queue(daemon, master);
  return "select c.queue is not null, (select max(queue_id) from " + table(ledger::kTable) + " where queue = " +
         queue + "), c.carried_floor, c.queue_carried_to, c.kept_after, c.trimmed_rows from (select 1) one left join " +
         table(kMasterTable) + " c on c.queue = " + queue;
}

MasterSide master_side_from(const std::vector<DB::Row>& rows) {
  MasterSide side;
  if (rows.empty()) return side;
  const DB::Row& row = rows.front();
  side.present = row.at(0).value_or("0") == "1";
  side.ledger_to = number(row.at(1));
  side.floor = number(row.at(2));
  side.queue_seen_to = number(row.at(3));
  side.kept_after = number(row.at(4));
  side.trimmed_rows = number(row.at(5));
  return side;
}

std::optional<MasterSide> read_master_side(const Daemon& daemon, DB::Connection& master) {
  const auto rows = master.select(master_side_statement(daemon, master));
  if (!rows) return std::nullopt;
  return master_side_from(*rows);
}

// count(*) is never NULL, so an empty value means the call failed, while a queue without entries
// gives 0.
std::optional<unsigned long long> ledger_entries(const Daemon& daemon, DB::Connection& master) {
  const DB::Value count = master.select_value("select count(*) from " + table(ledger::kTable) +
                                              " where queue = " + this_queue(daemon, master));
  if (!count) return std::nullopt;
  return number(count);
}

// Must run directly after the statement whose rows it counts, on the same connection: row_count()
// speaks of the statement just before, and is -1 after some, which greatest() turns into 0. The
// mark only rises while the rows add up: stored 120 and 30, then called with 115 after 5 rows,
// gives 120 and 35. Running it for the same rows twice would not move the mark but could count
// them again.
std::string queue_side_advance(const Daemon& daemon, DB::Connection& queue, unsigned long long carried_to) {
  return "insert into " + table(kQueueTable) + " (queue, carried_to, carried_rows, table_identity) values (" +
         this_queue(daemon, queue) + ", " + std::to_string(carried_to) + ", greatest(row_count(), 0), (" +
         identity_sql(daemon, queue) +
         ")) on duplicate key update carried_to = greatest(carried_to, values(carried_to)),"
         " carried_rows = carried_rows + values(carried_rows), table_identity = values(table_identity)";
}

// Unlike queue_side_advance this overwrites, so the mark and the count can also go down.
bool set_queue_side(const Daemon& daemon, DB::Connection& queue, unsigned long long carried_to,
                    unsigned long long carried_rows, const std::string& identity, bool clear_hold) {
  std::string sql = "insert into " + table(kQueueTable) + " (queue, carried_to, carried_rows, table_identity) values (" +
                    this_queue(daemon, queue) + ", " + std::to_string(carried_to) + ", " +
                    std::to_string(carried_rows) + ", " + queue.quote(identity) +
                    ") on duplicate key update carried_to = values(carried_to), carried_rows = values(carried_rows),"
                    " table_identity = values(table_identity)";
  // The answer goes with the hold it was given to; left behind, it could be read beside a later
  // one.
  if (clear_hold) sql += ", hold = NULL, answer = NULL";
  return queue.run(sql);
}

// An empty `hold` clears by a plain update, so no row is made for a queue that has none. Otherwise
// the order of the assignments matters: MySQL works from left to right, so `answer` is compared
// with the old hold before `hold` is replaced. Turned round, the two would always match and an old
// answer would survive a new hold.
bool record_hold(const Daemon& daemon, DB::Connection& queue, const std::string& hold) {
  if (hold.empty()) {
    return queue.run("update " + table(kQueueTable) + " set hold = NULL, answer = NULL where queue = " +
                     this_queue(daemon, queue));
  }
  // A row made here has no identity: it still counts as no mark (QueueSide::present).
  // An answer stays only while it answers the same hold.
  return queue.run("insert into " + table(kQueueTable) + " (queue, hold) values (" + this_queue(daemon, queue) +
                   ", " + queue.quote(hold) +
                   ") on duplicate key update answer = if(hold <=> values(hold), answer, NULL), hold = values(hold)");
}

// Writes only the fields that are set. With just floor = 50, an existing row gets the floor and
// keeps its other columns, while a new row gets 0 in them. The assignment queue = queue changes
// nothing; it keeps the statement valid when no field is set and lets each addition start with a
// comma.
bool update_master_side(const Daemon& daemon, DB::Connection& master, const MasterUpdate& update) {
  const auto value = [](const std::optional<unsigned long long>& v) { return std::to_string(v.value_or(0)); };
  std::string sql = "insert into " + table(kMasterTable) +
                    " (queue, carried_floor, queue_carried_to, kept_after, trimmed_rows) values (" +
                    this_queue(daemon, master) + ", " + value(update.floor) + ", " + value(update.queue_seen_to) +
                    ", " + value(update.kept_after) + ", " + value(update.trimmed_rows) + ") on duplicate key update queue = queue";
  if (update.floor) sql += ", carried_floor = values(carried_floor)";
  if (update.queue_seen_to) sql += ", queue_carried_to = values(queue_carried_to)";
  if (update.kept_after) sql += ", kept_after = values(kept_after)";
  if (update.trimmed_rows) sql += ", trimmed_rows = values(trimmed_rows)";
  return master.run(sql);
}

// `kept_after` and `removed` go in unquoted as SQL, so they may be expressions as well as numbers,
// and must not be raw outside text. The mark only rises and the removed rows add up: stored 40 and
// 10, then 35 and 5, gives 40 and 15. Each run adds again, so it belongs to one trim only.
// carried_floor is left as it is.
std::string record_trim_statement(const Daemon& daemon, DB::Connection& master, unsigned long long queue_seen_to,
                                  const std::string& kept_after, const std::string& removed) {
  return "insert into " + table(kMasterTable) + " (queue, queue_carried_to, kept_after, trimmed_rows) values (" +
         this_queue(daemon, master) + ", " + std::to_string(queue_seen_to) + ", " + kept_after + ", " + removed +
         ") on duplicate key update queue_carried_to = values(queue_carried_to),"
         " kept_after = greatest(kept_after, values(kept_after)),"
         " trimmed_rows = trimmed_rows + values(trimmed_rows)";
}

bool record_trim(const Daemon& daemon, DB::Connection& master, unsigned long long queue_seen_to,
                 unsigned long long kept_after, unsigned long long removed) {
  return master.run(
      record_trim_statement(daemon, master, queue_seen_to, std::to_string(kept_after), std::to_string(removed)));
}

}  // namespace frame::marks
