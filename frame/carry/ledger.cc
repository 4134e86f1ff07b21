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

#include <limits>

#include "frame/carry/marks.h"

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

std::optional<unsigned long long> forget_some(const Daemon& daemon, DB::Connection& master,
                                              unsigned long long up_to, unsigned long long chunk) {
  const std::string remove = std::string("delete from ") + kTable + " where " + where_queue(daemon, master) +
                             " and queue_id <= " + std::to_string(up_to) + " order by queue_id limit " +
                             std::to_string(chunk);
  if (!master.run(remove)) return std::nullopt;
  const DB::Value removed = master.select_value("select row_count()");
  if (!removed || !Text::is_number(*removed)) return std::nullopt;
  return std::stoull(*removed);
}

bool trim_failed(Daemon& daemon, DB::Connection& master) {
  // A ledger that went missing is made again where rows meet it; a condition of
  // the master is reported there too.
  if (master.last_errno() == DB::kNoSuchTable) return false;
  if (master_condition::of(master.last_errno(), master.last_error())) return false;
  report_failure(daemon, master, std::string("Failed to trim the ledger table ") + kTable + " :: " + master.last_error());
  return false;
}

}  // namespace

unsigned long long ledger_keep(const Daemon& daemon) {
  const unsigned long long keep = config_number(daemon.config, kKeepKey);
  return keep == 0 ? kDefaultKeep : keep;
}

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
  marks::prepare_or_die(daemon, slave, master);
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
  const std::string text = missing + " and was created again at " + asctime_local(std::time(nullptr)) +
                           ", with no row of this daemon in flight; " + never;
  tlog_at(Priority::kError, text);
  if (daemon.health) daemon.health->WARNING("Schema", text).update_nagios();
  return true;
}

bool forget_ids(const Daemon& daemon, DB::Connection& master, const std::vector<unsigned long long>& ids) {
  return ids.empty() || master.run(delete_entries(daemon, master, ids));
}

bool forget_queue(const Daemon& daemon, DB::Connection& master) {
  for (;;) {
    const std::optional<unsigned long long> removed =
        forget_some(daemon, master, std::numeric_limits<unsigned long long>::max(), kTrimChunk);
    if (!removed) return false;
    if (*removed < kTrimChunk) return true;
  }
}

bool trim(Daemon& daemon, DB::Connection& master) {
  const unsigned long long keep = ledger_keep(daemon);
  const std::optional<marks::MasterSide> side = marks::read_master_side(daemon, master);
  if (!side) return trim_failed(daemon, master);
  const unsigned long long below = side->ledger_to > keep ? side->ledger_to - keep : 0;
  unsigned long long removed = 0;
  if (below > side->kept_after) {
    const std::optional<unsigned long long> some = forget_some(daemon, master, below, kTrimChunk);
    if (!some) return trim_failed(daemon, master);
    removed = *some;
  }
  // The window is trimmed up to `below` once a chunk comes back short of full.
  const unsigned long long kept_after = removed < kTrimChunk && below > side->kept_after ? below : side->kept_after;
  if (!marks::update_master_side(daemon, master,
                                 {std::nullopt, daemon.groups.queue_mark, kept_after, side->trimmed_rows + removed})) {
    return trim_failed(daemon, master);
  }
  return true;
}

}  // namespace frame::ledger
