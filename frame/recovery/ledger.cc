/*
 * Builds and runs the SQL that looks up, records, trims and recreates the record of applied queue
 * rows on the master. Statements are limited to one queue through where_queue(), so queues sharing
 * the table do not touch each other's entries. Lookups turn rows into a set of Entry values that
 * callers can search by id and digest. Some functions run their statement at once, while others
 * return text for a caller to send along with its own work. The functions here start no
 * transaction, so grouping statements into one is up to the caller.
 */
#include "frame/recovery/ledger.h"

#include <limits>

#include "frame/daemon.h"
#include "frame/queue/id_list.h"
#include "frame/recovery/kept_tables.h"
#include "lib/clock.h"
#include "lib/text.h"

namespace frame::recovery::ledger {
namespace {

std::string where_queue(const Bookkeeping& books, DB::Connection& master) {
  return "queue = " + master.quote(books.queue());
}

// The SELECT of this queue's entries: queue_id and the digest in lower-case hex.
std::string select_entries(const Bookkeeping& books, DB::Connection& master) {
  // MySQL's hex() gives upper-case digits and Entry compares digests as plain strings, so a digest
  // matched against these results has to be lower-case too.
  return std::string("select queue_id, lower(hex(digest)) from ") + ledger_table().name + " where " +
         where_queue(books, master);
}

// The SELECT of this queue's entries among `ids`.
std::string lookup_statement(const Bookkeeping& books, DB::Connection& master,
                             const std::vector<unsigned long long>& ids) {
  // An empty list would give IN (), a syntax error; IN (NULL) is valid and matches no row.
  // lookup() returns before this case, but lookup_with_marks() needs it, as its second statement
  // must still be sent.
  return select_entries(books, master) + " and queue_id IN (" + (ids.empty() ? "NULL" : id_list(ids)) + ")";
}

// Rows whose id is not a number are left out. One id with two digests gives two entries, since the
// set orders by both.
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
std::string delete_entries(const Bookkeeping& books, DB::Connection& master, const Ids& ids) {
  // The ids must not be empty, as there is no NULL fallback here. Every digest recorded under an
  // id goes with it.
  return std::string("delete from ") + ledger_table().name + " where " + where_queue(books, master) +
         " and queue_id IN (" + id_list(ids) + ")";
}

// The DELETE of at most `chunk` of this queue's entries at or below `up_to`,
// lowest first.
std::string forget_statement(const Bookkeeping& books, DB::Connection& master, unsigned long long up_to,
                             unsigned long long chunk) {
  return std::string("delete from ") + ledger_table().name + " where " + where_queue(books, master) +
         " and queue_id <= " + std::to_string(up_to) + " order by queue_id limit " + std::to_string(chunk);
}

std::optional<unsigned long long> forget_some(const Bookkeeping& books, DB::Connection& master,
                                              unsigned long long up_to, unsigned long long chunk) {
  if (!master.run(forget_statement(books, master, up_to, chunk))) return std::nullopt;
  // row_count() speaks of the connection's previous statement, so nothing may run between the
  // DELETE and this SELECT. If the count cannot be read, the result is a failure even though the
  // DELETE itself succeeded.
  const DB::Value removed = master.select_value("select row_count()");
  if (!removed || !Text::is_number(*removed)) return std::nullopt;
  return std::stoull(*removed);
}

}  // namespace

// The offset counts from 0, so a chunk of 5000 skips 4999 entries and yields the id of the 5000th;
// chunk must be at least 1, or the unsigned subtraction wraps. With fewer entries the inner SELECT
// yields NULL and ifnull() falls back to the limit.
std::string trim_end_sql(const Bookkeeping& books, DB::Connection& master, unsigned long long below,
                         unsigned long long chunk) {
  const std::string limit = std::to_string(below);
  return std::string("ifnull((select queue_id from ") + ledger_table().name + " where " + where_queue(books, master) +
         " and queue_id <= " + limit + " order by queue_id limit 1 offset " + std::to_string(chunk - 1) + "), " +
         limit + ")";
}

// Here up_to goes into the text unquoted, as it may be an expression. There is no LIMIT, so when
// several digests share the last id, all of them go and the count may exceed the chunk.
std::string forget_up_to_statement(const Bookkeeping& books, DB::Connection& master, const std::string& up_to) {
  return std::string("delete from ") + ledger_table().name + " where " + where_queue(books, master) +
         " and queue_id <= " + up_to;
}

// A configured 0 counts as unset, so it cannot be used to keep no window.
unsigned long long ledger_keep(const Config& config) {
  const unsigned long long keep = config_number(config, kKeepKey);
  return keep == 0 ? kDefaultKeep : keep;
}

std::optional<std::set<Entry>> lookup(const Bookkeeping& books, DB::Connection& master,
                                      const std::vector<unsigned long long>& ids) {
  if (ids.empty()) return std::set<Entry>();
  const auto rows = master.select(lookup_statement(books, master, ids));
  if (!rows) return std::nullopt;
  return entries_from(*rows);
}

BatchReads lookup_with_marks(const Bookkeeping& books, DB::Connection& master,
                             const std::vector<unsigned long long>& ids) {
  // The answers are read by position, in the order the statements are listed here. Each is tested
  // separately, so one failed read leaves its own field empty and the other usable.
  const std::vector<DB::Connection::Answer> answers =
      master.select_together({lookup_statement(books, master, ids), marks::master_side_statement(books, master)});
  BatchReads reads;
  if (answers[0].rows) reads.known = entries_from(*answers[0].rows);
  if (answers[1].rows) reads.master = marks::master_side_from(*answers[1].rows);
  return reads;
}

// Two entries 7 and 8 become one INSERT with two value lists, so a duplicate key in either fails
// the whole statement. The digest goes inside X'...' as it is and must therefore be 64 hex digits
// to fill the 32-byte column.
std::string insert_statement(const Bookkeeping& books, DB::Connection& master,
                             const std::vector<Entry>& entries) {
  const std::string queue = master.quote(books.queue());
  std::string sql = std::string("insert into ") + ledger_table().name + " (queue, queue_id, digest) values ";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) sql += ",";
    sql += "(" + queue + "," + std::to_string(entries[i].id) + ",X'" + entries[i].digest + "')";
  }
  return sql;
}

bool restore(Daemon& daemon, DB::Connection& master) {
  const std::string missing = std::string("The ledger table ") + ledger_table().name + " went missing on master";
  const std::string never = "never drop or truncate it while a daemon of this master is stopped or has "
                            "crashed: rows applied and not yet deleted from the queue would be applied again "
                            "(see the operator's guide)";
  std::string problem;
  // Checked before the CREATE: a new, empty ledger would make rows applied but still in the queue
  // look as if they had never been applied.
  if (!daemon.applied.empty()) {
    problem = "rows of this daemon are in flight, so it is not created again now";
  } else if (!master.run(ledger_table().definition())) {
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

bool forget_ids(const Bookkeeping& books, DB::Connection& master, const std::vector<unsigned long long>& ids) {
  // With no ids this succeeds without contacting the master, which also keeps delete_entries()
  // from producing an empty IN list.
  return ids.empty() || master.run(delete_entries(books, master, ids));
}

bool forget_queue(const Bookkeeping& books, DB::Connection& master) {
  // A chunk that comes back short shows that nothing is left. With 12000 entries the passes remove
  // 5000, 5000 and 2000, then stop; with exactly 10000 a third pass removes 0 and ends the loop.
  // Small deletes keep each statement's locks and undo work bounded.
  for (;;) {
    const std::optional<unsigned long long> removed =
        forget_some(books, master, std::numeric_limits<unsigned long long>::max(), kTrimChunk);
    if (!removed) return false;
    if (*removed < kTrimChunk) return true;
  }
}

}  // namespace frame::recovery::ledger
