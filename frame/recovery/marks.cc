/*
 * Reads and writes the two records of how far a queue has been carried, one on the queue's server
 * and one on the master, and compares table identities. Each read is one SELECT whose columns are
 * copied by position into QueueSide or MasterSide. Most writes insert the queue's row or update it
 * in place, so callers need not know whether it exists. Two kinds of write must be kept apart: the
 * advance and trim statements move positions forward and add to counts, while the set and update
 * functions store the given values even when they are lower.
 */
#include "frame/recovery/marks.h"

#include "frame/recovery/kept_tables.h"
#include "lib/text.h"

namespace frame::recovery::marks {
namespace {

std::string table(const char* name) { return DB::quote_identifier(name); }

std::string this_queue(const Bookkeeping& books, DB::Connection& connection) {
  return connection.quote(books.queue());
}

// NULL and text that is not a number read as 0. This covers columns of a missing row and
// max(queue_id) over no entries, so a caller that must tell missing from 0 needs the present flag.
unsigned long long number(const DB::Value& value) {
  const std::string text = value.value_or("");
  return Text::is_number(text) ? std::stoull(text) : 0;
}

}  // namespace

// "5001/87" gives 5001. An identity without a slash has no counter.
std::optional<unsigned long long> counter_of(const std::string& identity) {
  const std::size_t slash = identity.find('/');
  const std::string counter = slash == std::string::npos ? "" : identity.substr(0, slash);
  // An older release's creation time has 14 digits; a counter is taken only from
  // this release's marks, which the daemon writes at every delete.
  if (!Text::is_number(counter) || counter.size() >= 14) return std::nullopt;
  return std::stoull(counter);
}

// "5001/87" gives "87". Unlike in counter_of(), text without a slash is taken whole as the table
// id.
std::string table_id_of(const std::string& identity) {
  const std::size_t slash = identity.rfind('/');
  const std::string id = slash == std::string::npos ? identity : identity.substr(slash + 1);
  return Text::is_number(id) ? id : "";
}

// The counter is the next id to be handed out, so it must lie above top. With the same table id
// and top 1200, a counter of 1201 passes, while 1200 fails because the table is about to hand out
// an id it has already used. Unknown parts do not count against the table: with no counter and no
// conflicting table ids the answer is true.
bool same_table(const std::string& then, const std::string& now, unsigned long long top) {
  const std::string id_then = table_id_of(then), id_now = table_id_of(now);
  if (!id_then.empty() && !id_now.empty() && id_then != id_now) return false;
  const std::optional<unsigned long long> counter = counter_of(now);
  return !counter || *counter > top;
}

std::optional<QueueSide> read_queue_side(const Bookkeeping& books, DB::Connection& queue) {
  // The one-row subselect on the left of the join makes the SELECT return a row even when this
  // queue has no mark, so the table's present identity is still read. The columns must stay in the
  // order used below.
  const auto rows = queue.select(
      "select s.table_identity <> '', s.carried_to, s.carried_rows, s.table_identity, s.hold, s.answer, (" +
      books.identity_sql(queue) + ") from (select 1) one left join " + table(queue_mark_table().name) +
      " s on s.queue = " + this_queue(books, queue));
  if (!rows) return std::nullopt;
  QueueSide side;
  if (rows->empty()) return side;
  const DB::Row& row = rows->front();
  // For a missing row the comparison yields NULL and present stays false. A row that holds just a
  // hold gives 0 and is also not present, but its hold and answer are still returned below.
  side.present = row.at(0).value_or("0") == "1";
  side.carried_to = number(row.at(1));
  side.carried_rows = number(row.at(2));
  side.identity = row.at(3).value_or("");
  side.hold = row.at(4).value_or("");
  side.answer = row.at(5).value_or("");
  side.identity_now = row.at(6).value_or("");
  return side;
}

// Joined to a one-row subselect as in read_queue_side(), so the ledger's highest id arrives even
// before a mark has been written. Column order is shared with master_side_from(), so change both
// together.
std::string master_side_statement(const Bookkeeping& books, DB::Connection& master) {
  const std::string queue = this_queue(books, master);
  return "select c.queue is not null, (select max(queue_id) from " + table(ledger_table().name) + " where queue = " +
         queue + "), c.carried_floor, c.queue_carried_to, c.kept_after, c.trimmed_rows from (select 1) one left join " +
         table(master_mark_table().name) + " c on c.queue = " + queue;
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

std::optional<MasterSide> read_master_side(const Bookkeeping& books, DB::Connection& master) {
  const auto rows = master.select(master_side_statement(books, master));
  if (!rows) return std::nullopt;
  return master_side_from(*rows);
}

// A count(*) always yields a value, 0 included, so an empty result means that the query failed.
std::optional<unsigned long long> ledger_entries(const Bookkeeping& books, DB::Connection& master) {
  const DB::Value count = master.select_value("select count(*) from " + table(ledger_table().name) +
                                              " where queue = " + this_queue(books, master));
  if (!count) return std::nullopt;
  return number(count);
}

// Nothing may run on this connection between the DELETE and this statement, or row_count() would
// count something else. It can be -1, which greatest() turns into 0 for the unsigned column. With
// 900 and 40 rows stored, carrying to 880 with 10 rows deleted leaves 900 and 50 rows. The
// identity is replaced each time, while hold and answer are left alone.
std::string queue_side_advance(const Bookkeeping& books, DB::Connection& queue, unsigned long long carried_to) {
  return "insert into " + table(queue_mark_table().name) + " (queue, carried_to, carried_rows, table_identity) values (" +
         this_queue(books, queue) + ", " + std::to_string(carried_to) + ", greatest(row_count(), 0), (" +
         books.identity_sql(queue) +
         ")) on duplicate key update carried_to = greatest(carried_to, values(carried_to)),"
         " carried_rows = carried_rows + values(carried_rows), table_identity = values(table_identity)";
}

// Unlike queue_side_advance(), this can move carried_to and carried_rows down, and it stores the
// identity given by the caller instead of reading the current one.
bool set_queue_side(const Bookkeeping& books, DB::Connection& queue, unsigned long long carried_to,
                    unsigned long long carried_rows, const std::string& identity, bool clear_hold) {
  std::string sql = "insert into " + table(queue_mark_table().name) + " (queue, carried_to, carried_rows, table_identity) values (" +
                    this_queue(books, queue) + ", " + std::to_string(carried_to) + ", " +
                    std::to_string(carried_rows) + ", " + queue.quote(identity) +
                    ") on duplicate key update carried_to = values(carried_to), carried_rows = values(carried_rows),"
                    " table_identity = values(table_identity)";
  if (clear_hold) sql += ", hold = NULL, answer = NULL";
  return queue.run(sql);
}

bool record_hold(const Bookkeeping& books, DB::Connection& queue, const std::string& hold) {
  // An UPDATE suffices to clear a hold: with no row there is nothing to clear, and none is
  // created.
  if (hold.empty()) {
    return queue.run("update " + table(queue_mark_table().name) + " set hold = NULL, answer = NULL where queue = " +
                     this_queue(books, queue));
  }
  // A row made here has no identity: it still counts as no mark (QueueSide::present).
  // An answer stays only while it answers the same hold.
  return queue.run("insert into " + table(queue_mark_table().name) + " (queue, hold) values (" + this_queue(books, queue) +
                   ", " + queue.quote(hold) +
                   ") on duplicate key update answer = if(hold <=> values(hold), answer, NULL), hold = values(hold)");
}

bool update_master_side(const Bookkeeping& books, DB::Connection& master, const MasterUpdate& update) {
  const auto value = [](const std::optional<unsigned long long>& v) { return std::to_string(v.value_or(0)); };
  // The zeros for values not given matter just when the row is new. The no-op queue = queue lets
  // each clause below begin with a comma and keeps the statement valid when no value is given.
  // With a floor of 500 alone, an existing row keeps its other three values, while a new row gets
  // 0 for them.
  std::string sql = "insert into " + table(master_mark_table().name) +
                    " (queue, carried_floor, queue_carried_to, kept_after, trimmed_rows) values (" +
                    this_queue(books, master) + ", " + value(update.floor) + ", " + value(update.queue_seen_to) +
                    ", " + value(update.kept_after) + ", " + value(update.trimmed_rows) + ") on duplicate key update queue = queue";
  if (update.floor) sql += ", carried_floor = values(carried_floor)";
  if (update.queue_seen_to) sql += ", queue_carried_to = values(queue_carried_to)";
  if (update.kept_after) sql += ", kept_after = values(kept_after)";
  if (update.trimmed_rows) sql += ", trimmed_rows = values(trimmed_rows)";
  return master.run(sql);
}

// Positions take the greater value and the count is added. Stored values of 900, 300 and 70
// updated with 850, 400 and 5 become 900, 400 and 75. Running it twice for one trim would count
// the removed entries twice. Both string arguments go in unquoted and must be complete SQL
// expressions.
std::string record_trim_statement(const Bookkeeping& books, DB::Connection& master, unsigned long long queue_seen_to,
                                  const std::string& kept_after, const std::string& removed) {
  return "insert into " + table(master_mark_table().name) + " (queue, queue_carried_to, kept_after, trimmed_rows) values (" +
         this_queue(books, master) + ", " + std::to_string(queue_seen_to) + ", " + kept_after + ", " + removed +
         ") on duplicate key update queue_carried_to = greatest(queue_carried_to, values(queue_carried_to)),"
         " kept_after = greatest(kept_after, values(kept_after)),"
         " trimmed_rows = trimmed_rows + values(trimmed_rows)";
}

// For a caller that already knows the numbers; their decimal text serves as the SQL expressions.
bool record_trim(const Bookkeeping& books, DB::Connection& master, unsigned long long queue_seen_to,
                 unsigned long long kept_after, unsigned long long removed) {
  return master.run(
      record_trim_statement(books, master, queue_seen_to, std::to_string(kept_after), std::to_string(removed)));
}

}  // namespace frame::recovery::marks
