#include "frame/carry/ledger.h"

#include "frame/queue/applied_rows.h"
#include "frame/config.h"
#include "frame/connections.h"
#include "frame/daemon.h"
#include "frame/queue/id_list.h"
#include "frame/log.h"
#include "frame/receiver/master_condition.h"
#include "frame/schema.h"
#include "lib/clock.h"
#include "lib/digest.h"
#include "lib/text.h"

namespace frame::ledger {
namespace {

// Ends start-up with "Cannot <what> the ledger table ... on master: <error>" and,
// when given, what the master user lacks: "(the master user needs <needs>)".
[[noreturn]] void cannot(Daemon& daemon, const std::string& what, const std::string& error,
                         const std::string& needs = "") {
  fail_schema_check(daemon, "Cannot " + what + " the ledger table " + kTable + " on master: " + error +
                   (needs.empty() ? "" : " (the master user needs " + needs + ")"));
}

std::string where_queue(const Daemon& daemon, DB::Connection& master) {
  return "queue = " + master.quote(queue_name(daemon));
}

// The SELECT of this queue's entries: queue_id and the digest in lower-case hex.
std::string select_entries(const Daemon& daemon, DB::Connection& master) {
  return std::string("select queue_id, lower(hex(digest)) from ") + kTable + " where " +
         where_queue(daemon, master);
}

// The DELETE of this queue's entries for `ids`.
template <typename Ids>
std::string delete_entries(const Daemon& daemon, DB::Connection& master, const Ids& ids) {
  return std::string("delete from ") + kTable + " where " + where_queue(daemon, master) +
         " and queue_id IN (" + id_list(ids) + ")";
}

void create_if_missing(Daemon& daemon, DB::Connection& master) {
  if (master.select(std::string("select queue, queue_id, digest from ") + kTable + " limit 0")) return;
  if (master.last_errno() != DB::kNoSuchTable) {
    cannot(daemon, "read", master.last_error(), "the SELECT privilege on it");
  }
  if (!master.run(definition())) {
    cannot(daemon, "create", master.last_error(),
           "the CREATE privilege, or an operator creates the table as the operator's guide shows");
  }
}

void prove_writable(Daemon& daemon, DB::Connection& master) {
  const std::string probe = master.quote(queue_name(daemon) + " (start-up probe)");
  const bool written =
      master.run("START TRANSACTION") &&
      master.run(std::string("insert into ") + kTable + " (queue, queue_id, digest) values (" +
                 probe + ", 0, X'" + std::string(64, '0') + "')") &&
      master.run(std::string("delete from ") + kTable + " where queue = " + probe);
  const std::string error = master.last_error();
  master.run("ROLLBACK");
  if (!written) {
    cannot(daemon, "write", error, "the INSERT and DELETE privileges on it");
  }
}

// Entries whose queue row is gone, or holds other bytes now, are of no use and
// could only mislead: they go.
void remove_stale_entries(Daemon& daemon, DB::Connection& slave, DB::Connection& master) {
  const auto rows = master.select(select_entries(daemon, master));
  if (!rows) cannot(daemon, "read", master.last_error());
  if (rows->empty()) return;
  std::vector<std::string> ids;
  for (const DB::Row& row : *rows) ids.push_back(row.at(0).value_or(""));
  const QueueProfile& queue = daemon.profile.queue;
  std::string read = std::string("select ") + queue.id_column + ", " + queue.text_column;
  read += " from " + queue_table_sql(daemon.profile);
  read += std::string(" where ") + queue.id_column + " IN (" + id_list(ids) + ")";
  const auto queued = slave.select(read);
  if (!queued) fail_schema_check(daemon, "Cannot read the queue on slave: " + slave.last_error());
  std::set<std::pair<std::string, std::string>> still_queued;
  for (const DB::Row& row : *queued) {
    still_queued.insert({row.at(0).value_or(""), Digest::sha256_hex(row.at(1).value_or(""))});
  }
  std::vector<std::string> stale;
  for (const DB::Row& row : *rows) {
    const std::string id = row.at(0).value_or(""), digest = row.at(1).value_or("");
    if (!still_queued.count({id, digest})) stale.push_back(id);
  }
  if (stale.empty()) return;
  if (!master.run(delete_entries(daemon, master, stale))) {
    cannot(daemon, "write", master.last_error(), "the DELETE privilege on it");
  }
}

}  // namespace

std::string definition() {
  return std::string("CREATE TABLE IF NOT EXISTS ") + kTable +
         " (\n"
         "  queue varchar(191) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,\n"
         "  queue_id bigint unsigned NOT NULL,\n"
         "  digest binary(32) NOT NULL,\n"
         "  applied_at timestamp NOT NULL DEFAULT CURRENT_TIMESTAMP,\n"
         "  PRIMARY KEY (queue, queue_id, digest)\n"
         ") ENGINE=InnoDB";
}

void prepare_or_die(Daemon& daemon) {
  const Connections connections = schema_check_connections(daemon);
  DB::Connection& slave = *connections.queue;
  DB::Connection& master = *connections.receiver;
  create_if_missing(daemon, master);
  prove_writable(daemon, master);
  // The queue is read only by the copy that holds its lock.
  if (daemon.queue_lock.held()) remove_stale_entries(daemon, slave, master);
}

std::optional<std::set<Entry>> lookup(const Daemon& daemon, DB::Connection& master,
                                      const std::vector<unsigned long long>& ids) {
  std::set<Entry> found;
  if (ids.empty()) return found;
  const auto rows =
      master.select(select_entries(daemon, master) + " and queue_id IN (" + id_list(ids) + ")");
  if (!rows) return std::nullopt;
  for (const DB::Row& row : *rows) {
    const std::string id = row.at(0).value_or("");
    if (Text::is_number(id)) found.insert({std::stoull(id), row.at(1).value_or("")});
  }
  return found;
}

std::string insert_statement(const Daemon& daemon, DB::Connection& master,
                             const std::vector<Entry>& entries) {
  const std::string queue = master.quote(queue_name(daemon));
  std::string sql = std::string("insert into ") + kTable + " (queue, queue_id, digest) values ";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) sql += ",";
    sql += "(" + queue + "," + std::to_string(entries[i].id) + ",X'" + entries[i].digest + "')";
  }
  return sql;
}

bool restore(Daemon& daemon, DB::Connection& master) {
  const std::string missing = std::string("The ledger table ") + kTable + " went missing on master";
  const std::string never = "never drop or truncate it while a daemon of this master is stopped or has "
                            "crashed: rows applied and not yet deleted from the queue would be applied again "
                            "(see the operator's guide)";
  std::string problem;
  if (!daemon.applied.empty()) {
    problem = "rows of this daemon are in flight, so it is not created again now";
  } else if (!master.run(definition())) {
    problem = "it cannot be created again (" + master.last_error() +
              "): create it as the operator's guide shows";
  }
  if (!problem.empty()) {
    tlog_at(Priority::kError, missing + ": " + problem + "; " + never + ". [waiting]");
    if (daemon.health) daemon.health->CRITICAL("Schema", missing + ": " + problem).update_nagios();
    return false;
  }
  daemon.groups.ledger_prune.clear();  // nothing is left to prune in a new table
  const std::string text = missing + " and was created again at " + asctime_local(std::time(nullptr)) +
                           ", with no row of this daemon in flight; " + never;
  tlog_at(Priority::kError, text);
  if (daemon.health) daemon.health->WARNING("Schema", text).update_nagios();
  return true;
}

bool prune(Daemon& daemon, DB::Connection& master) {
  if (daemon.groups.ledger_prune.empty()) return true;
  const std::string remove = delete_entries(daemon, master, daemon.groups.ledger_prune);
  // A ledger that went missing holds no entries to prune; restore() makes it again.
  if (master.run(remove) || master.last_errno() == DB::kNoSuchTable) {
    daemon.groups.ledger_prune.clear();
    return true;
  }
  // A condition of the master is reported where rows meet it; the prune waits too.
  if (master_condition::of(master.last_errno(), master.last_error())) return false;
  report_failure(daemon, master,
                 std::string("Failed to prune the ledger table ") + kTable + " :: " + master.last_error(), remove);
  return false;
}

}  // namespace frame::ledger
