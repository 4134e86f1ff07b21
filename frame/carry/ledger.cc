/*
 * Keeps a table on the master of the queue rows already applied, and builds or runs the SQL that
 * creates, reads, fills and shrinks it. Start-up creates the table and proves it writable before
 * the marks are prepared. In a batch, the lookups say which fetched rows are already recorded, and
 * the INSERT is only built here, so that the caller can run it inside the transaction that applies
 * the rows. Trimming works from the window positions in daemon.groups and moves them forward.
 * Start-up failures end the daemon's start; later ones come back as false or an empty optional,
 * mostly with the error left on the connection.
 */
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

// The table is shared by queues, so each read and delete below starts from this condition; without
// it a daemon would touch the entries of other queues.
std::string where_queue(const Daemon& daemon, DB::Connection& master) {
  return "queue = " + master.quote(queue_name(daemon));
}

// The SELECT of this queue's entries: queue_id and the digest in lower-case hex.
std::string select_entries(const Daemon& daemon, DB::Connection& master) {
  // Entry compares digests as text, so the case of the hex digits decides whether a row is
  // recognised.
  return std::string("select queue_id, lower(hex(digest)) from ") + kTable + " where " +
         where_queue(daemon, master);
}

// The SELECT of this queue's entries among `ids`.
std::string lookup_statement(const Daemon& daemon, DB::Connection& master,
                             const std::vector<unsigned long long>& ids) {
  // With no ids the list becomes IN (NULL), which is valid SQL and matches no row.
  // lookup_with_marks needs this, as it sends the statement even for an empty list.
  return select_entries(daemon, master) + " and queue_id IN (" + (ids.empty() ? "NULL" : id_list(ids)) + ")";
}

std::set<Entry> entries_from(const std::vector<DB::Row>& rows) {
  std::set<Entry> found;
  for (const DB::Row& row : rows) {
    const std::string id = row.at(0).value_or("");
    if (Text::is_number(id)) found.insert({std::stoull(id), row.at(1).value_or("")});
  }
  return found;
}

// The DELETE of this queue's entries for `ids`.
template <typename Ids>
std::string delete_entries(const Daemon& daemon, DB::Connection& master, const Ids& ids) {
  return std::string("delete from ") + kTable + " where " + where_queue(daemon, master) +
         " and queue_id IN (" + id_list(ids) + ")";
}

// The SELECT with limit 0 fetches no rows but fails when the table, one of the three columns or
// the privilege is missing. Only a missing table leads to the CREATE; any other error ends
// start-up.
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

// Inserts and deletes an entry under a queue name of its own, so this queue's entries are not
// touched, and rolls back whatever happened. The 64 hex digits fill the 32 bytes of the digest
// column.
void prove_writable(Daemon& daemon, DB::Connection& master) {
  const std::string probe = master.quote(queue_name(daemon) + " (start-up probe)");
  const bool written =
      master.run("START TRANSACTION") &&
      master.run(std::string("insert into ") + kTable + " (queue, queue_id, digest) values (" +
                 probe + ", 0, X'" + std::string(64, '0') + "')") &&
      master.run(std::string("delete from ") + kTable + " where queue = " + probe);
  // Read before the ROLLBACK, whose own outcome would otherwise replace the error to report.
  const std::string error = master.last_error();
  master.run("ROLLBACK");
  if (!written) {
    cannot(daemon, "write", error, "the INSERT and DELETE privileges on it");
  }
}

// The DELETE of at most `chunk` of this queue's entries at or below `up_to`,
// lowest first.
std::string forget_statement(const Daemon& daemon, DB::Connection& master, unsigned long long up_to,
                             unsigned long long chunk) {
  // The limit counts entries, not ids: one id may have several digests, and a chunk may end
  // between them. The next chunk starts again from the lowest id left, so none is skipped.
  return std::string("delete from ") + kTable + " where " + where_queue(daemon, master) +
         " and queue_id <= " + std::to_string(up_to) + " order by queue_id limit " + std::to_string(chunk);
}

std::optional<unsigned long long> forget_some(const Daemon& daemon, DB::Connection& master,
                                              unsigned long long up_to, unsigned long long chunk) {
  if (!master.run(forget_statement(daemon, master, up_to, chunk))) return std::nullopt;
  // ROW_COUNT() speaks of the statement just before it on the same connection, so nothing may run
  // between the DELETE and this read.
  const DB::Value removed = master.select_value("select row_count()");
  if (!removed || !Text::is_number(*removed)) return std::nullopt;
  return std::stoull(*removed);
}

// Returns false in every case, so that trim can return its result directly; what varies is whether
// the failure is reported.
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

// The digest is part of the key, so an id that comes back with other bytes gets an entry of its
// own, while the same row recorded twice is a duplicate key error. InnoDB lets an entry roll back
// together with the work of its row. The binary collation keeps queue names that differ only in
// case apart.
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
  if (ids.empty()) return std::set<Entry>();
  const auto rows = master.select(lookup_statement(daemon, master, ids));
  if (!rows) return std::nullopt;
  return entries_from(*rows);
}

BatchReads lookup_with_marks(const Daemon& daemon, DB::Connection& master,
                             const std::vector<unsigned long long>& ids) {
  const std::vector<DB::Connection::Answer> answers =
      master.select_together({lookup_statement(daemon, master, ids), marks::master_side_statement(daemon, master)});
  BatchReads reads;
  // Answers come in the order of the statements. Either read may fail alone, so the caller has to
  // check both members.
  if (answers[0].rows) reads.known = entries_from(*answers[0].rows);
  if (answers[1].rows) reads.master = marks::master_side_from(*answers[1].rows);
  return reads;
}

// A plain INSERT: one entry already in the ledger fails the whole statement, and
// GroupsAhead::undo_failed relies on that duplicate key error to see that a row was applied
// before. Digests go in as they are and must be hex digits.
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
  // Rows in flight are applied but may still be in the queue, and an empty new table would not
  // know them. The CREATE is not even tried then.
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

// Stops at the first chunk that is not full: 12000 entries go as 5000, 5000 and 2000, and exactly
// 10000 need a third pass that removes none.
bool forget_queue(const Daemon& daemon, DB::Connection& master) {
  for (;;) {
    const std::optional<unsigned long long> removed =
        forget_some(daemon, master, std::numeric_limits<unsigned long long>::max(), kTrimChunk);
    if (!removed) return false;
    if (*removed < kTrimChunk) return true;
  }
}

bool trim(Daemon& daemon, DB::Connection& master) {
  GroupModeState& groups = daemon.groups;
  const unsigned long long keep = ledger_keep(daemon);
  // The ids are unsigned, so a ledger end within the window gives 0 instead of wrapping round.
  // With an end of 1200000 and a window of 1000000, entries up to 200000 may go.
  const unsigned long long below = groups.ledger_to > keep ? groups.ledger_to - keep : 0;
  if (below <= groups.kept_after) {
    // Nothing has left the window since the last full trim, but the queue side's mark is still
    // recorded, with 0 entries removed.
    return marks::record_trim(daemon, master, groups.queue_mark, groups.kept_after, 0) || trim_failed(daemon, master);
  }
  // The chunk, the record and the count removed in one round trip. A DELETE that
  // failed leaves ROW_COUNT() at -1: the record then moves nothing but the queue
  // side's mark. The window is trimmed up to `below` once a chunk comes back short
  // of full.
  const std::string removed = "greatest(@velmoor_trimmed, 0)";
  const std::string window_end = "if(@velmoor_trimmed between 0 and " + std::to_string(kTrimChunk - 1) + ", " +
                                 std::to_string(below) + ", " + std::to_string(groups.kept_after) + ")";
  // The order matters: the SET must directly follow the DELETE to catch its ROW_COUNT(), and the
  // record and the last SELECT both read the variable it sets.
  const std::vector<DB::Connection::Answer> answers = master.select_together(
      {forget_statement(daemon, master, below, kTrimChunk), "set @velmoor_trimmed = row_count()",
       marks::record_trim_statement(daemon, master, groups.queue_mark, window_end, removed),
       "select " + removed});
  for (const DB::Connection::Answer& answer : answers) {
    if (!answer.rows) return trim_failed(daemon, master);
  }
  const DB::Value count = answers[3].rows->empty() ? DB::Value() : answers[3].rows->front().at(0);
  // The same test as in window_end, so this process and the master's record move together. If 5000
  // entries went, kept_after stays and the next batch goes on below the same bound; if 1200 went,
  // it becomes `below`.
  if (count && Text::is_number(*count) && std::stoull(*count) < kTrimChunk) groups.kept_after = below;
  return true;
}

}  // namespace frame::ledger
