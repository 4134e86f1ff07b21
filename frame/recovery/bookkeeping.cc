#include "frame/recovery/bookkeeping.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "frame/connections.h"
#include "frame/daemon.h"
#include "frame/receiver/master_condition.h"
#include "frame/recovery/kept_tables.h"
#include "frame/recovery/ledger.h"
#include "frame/recovery/marks.h"
#include "lib/text.h"

namespace frame::recovery {
namespace {

// A failed trim is reported, but for a missing ledger, which is made again where
// rows meet it, and a condition of the master, which is reported there too.
bool trim_failed(Daemon& daemon, DB::Connection& master) {
  if (master.last_errno() == DB::kNoSuchTable) return false;
  if (master_condition::of(master.last_errno(), master.last_error())) return false;
  report_failed_call(daemon, master, std::string("trim the ledger table ") + ledger_table().name);
  return false;
}

}  // namespace

std::string Bookkeeping::identity_sql(DB::Connection& queue) const {
  // The counter is the table's AUTO_INCREMENT, or one more than its highest id
  // where that is higher (a server that shows the counter from a cache). The table
  // id is looked up by InnoDB's name for the table, "<database>/<table>", for names
  // that need no encoding there. A Galera node's table id is its own: there the
  // counter alone is used, asked of the server itself (the queue's lock is a named
  // lock on a Galera node whose lease table cannot be made). Where that cannot be
  // told, the table id is read: on a Galera node it may hold rows in flight for an
  // operator's answer, where a change missed would have rows queued anew taken for
  // rows carried before.
  const std::string name = "'" + queue_.table + "'";
  const std::string counter =
      "ifnull((select greatest(t.auto_increment, ifnull((select max(" + queue_.id_column + ") + 1 from " +
      queue_.table_sql + "), 0)) from information_schema.tables t where t.table_schema = database() and "
      "t.table_name = " + name + "), '-')";
  std::string table_id = "'-'";
  if (!queue.galera().value_or(false)) {
    table_id = "ifnull((select i.table_id from information_schema.innodb_sys_tables i"
               " where i.name = concat(database(), '/', " + name + ")), '-')";
  }
  return "select concat(" + counter + ", '/', " + table_id + ")";
}

void Bookkeeping::read(unsigned long long queue_mark, unsigned long long ledger_to, unsigned long long kept_after) {
  queue_mark_ = queue_mark;
  ledger_to_ = ledger_to;
  kept_after_ = kept_after;
}

// The DELETE holds the table's metadata lock, so the identity read after it cannot
// change before COMMIT. The mark counts the rows the DELETE removed (ROW_COUNT(),
// read by the statement right after it).
Bookkeeping::Delete Bookkeeping::delete_with_mark(Daemon& daemon, DB::Connection& queue, const std::string& remove,
                                                  unsigned long long top, std::size_t rows) {
  bool ok = queue.run("START TRANSACTION") && queue.run(remove) &&
            queue.run(marks::queue_side_advance(*this, queue, top));
  std::optional<std::string> identity;
  if (ok) {
    identity = queue.select_value(identity_sql(queue));
    ok = identity.has_value() || queue.last_error().empty();
  }
  const std::string now = identity.value_or("");
  if (ok && !queue_identity_.empty() && !marks::same_table(queue_identity_, now, top)) {
    queue.run("ROLLBACK");
    // Not deleted from whatever the table holds now: the next batch decides.
    tlog_at(Priority::kWarning, "WARNING: The queue table", queue_name(daemon), "was re-created while", rows,
            "carried rows waited to be deleted from it (identity", queue_identity_, "then,", now,
            "now): they are not deleted; the next batch decides what the rows queued now are.");
    queue_identity_.clear();
    return Delete::kRecreated;
  }
  if (!ok || !queue.run("COMMIT")) {
    queue.roll_back_after_failure();
    return Delete::kFailed;
  }
  queue_mark_ = std::max(queue_mark_, top);
  queue_identity_ = now;
  return Delete::kDeleted;
}

bool Bookkeeping::trim(Daemon& daemon, DB::Connection& master) {
  const unsigned long long below = ledger_to_ > keep_ ? ledger_to_ - keep_ : 0;
  if (below <= kept_after_) {
    return marks::record_trim(*this, master, queue_mark_, kept_after_, 0) || trim_failed(daemon, master);
  }
  // One transaction in one round trip: the chunk's last id (the kTrimChunk-th entry
  // at or below `below`, or `below` itself when fewer are left), the DELETE of every
  // entry up to it, and the record of that id as the window's floor. The floor is
  // then exactly what was trimmed, whatever the size of the chunk against the
  // batch's, and a crash between them leaves neither. A DELETE that failed leaves
  // ROW_COUNT() at -1: the record then moves nothing but the queue side's mark.
  const unsigned long long chunk = ledger::kTrimChunk;
  const std::string trimmed = "greatest(@velmoor_trimmed, 0)";
  const std::string floor = "if(@velmoor_trimmed >= 0, @velmoor_trim_to, " + std::to_string(kept_after_) + ")";
  const std::vector<DB::Connection::Answer> answers = master.select_together(
      {"start transaction", "set @velmoor_trim_to = " + ledger::trim_end_sql(*this, master, below, chunk),
       ledger::forget_up_to_statement(*this, master, "@velmoor_trim_to"), "set @velmoor_trimmed = row_count()",
       marks::record_trim_statement(*this, master, queue_mark_, floor, trimmed), "commit",
       "select " + floor});
  for (const DB::Connection::Answer& answer : answers) {
    if (answer.rows) continue;
    master.roll_back_after_failure();
    return trim_failed(daemon, master);
  }
  const DB::Value end = answers.back().rows->empty() ? DB::Value() : answers.back().rows->front().at(0);
  if (end && Text::is_number(*end)) kept_after_ = std::max(kept_after_, std::stoull(*end));
  return true;
}

bool Bookkeeping::carry_identity_over(DB::Connection& queue, const std::string& before, const std::string& after) {
  const std::string before_id = marks::table_id_of(before);
  if (!queue.run("update " + DB::quote_identifier(queue_mark_table().name) + " set table_identity = " +
                 queue.quote(after) + " where queue = " + queue.quote(queue_.key) +
                 " and substring_index(table_identity, '/', -1) = " + queue.quote(before_id))) {
    return false;
  }
  if (marks::table_id_of(queue_identity_) == before_id) queue_identity_ = after;
  return true;
}

}  // namespace frame::recovery
