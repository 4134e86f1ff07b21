#include "frame/recovery/batch_judgement.h"

#include <set>

#include "frame/connections.h"
#include "frame/daemon.h"
#include "frame/receiver/master_condition.h"
#include "frame/recovery/hold_reports.h"
#include "frame/recovery/kept_tables.h"
#include "frame/recovery/ledger.h"

namespace frame::recovery {
namespace {

using End = Verdict::End;

// A call failed: reported as "Failed to <what> :: <error>", and the batch ends.
End failed(Daemon& daemon, DB::Connection& connection, const std::string& what) {
  report_failed_call(daemon, connection, what);
  return End::kFailed;
}

// The same on the master, where a condition of the master (read-only, ...) is
// reported as such.
End failed_on_master(Daemon& daemon, DB::Connection& master, const std::string& what) {
  if (!master_condition::held_back(daemon, master, master.last_errno(), master.last_error())) {
    return failed(daemon, master, what);
  }
  return End::kReceiverCondition;
}

std::string ledger_name() { return ledger_table().name; }
std::string master_mark() { return master_mark_table().name; }
std::string queue_mark() { return queue_mark_table().name; }

// The queue's ledger entries go and both marks start again, at the table's
// identity now.
End start_new_life(Daemon& daemon, Bookkeeping& books, DB::Connection& queue, DB::Connection& master,
                   const marks::QueueSide& side) {
  if (!ledger::forget_queue(books, master)) {
    return failed_on_master(daemon, master, "remove the queue's entries from " + ledger_name());
  }
  if (!marks::update_master_side(books, master, {0, 0, 0, 0})) {
    return failed_on_master(daemon, master, "write " + master_mark());
  }
  if (!marks::set_queue_side(books, queue, 0, 0, side.identity_now, true)) {
    return failed(daemon, queue, "write " + queue_mark());
  }
  books.new_life();
  report_new_life(daemon);
  return End::kCarryOn;
}

// The operator has dealt with the rows the master lacks: the master counts as
// having carried the queue as far as the queue side's mark, so that a later hold
// names only what is lacking then.
bool resume(const Bookkeeping& books, DB::Connection& master, const marks::QueueSide& side) {
  const std::optional<unsigned long long> entries = marks::ledger_entries(books, master);
  if (!entries) return false;
  const unsigned long long trimmed = side.carried_rows > *entries ? side.carried_rows - *entries : 0;
  return marks::update_master_side(books, master, {side.carried_to, std::nullopt, std::nullopt, trimmed});
}

End act(Daemon& daemon, Bookkeeping& books, DB::Connection& queue, DB::Connection& master,
        const Judgement& judged, const marks::QueueSide& side, const std::vector<SeenRow>& rows) {
  if (judged.resume && !resume(books, master, side)) return failed_on_master(daemon, master, "write " + master_mark());
  if (judged.new_life) {
    const End started = start_new_life(daemon, books, queue, master, side);
    if (started != End::kCarryOn) return started;
  }
  if (judged.adopt_identity &&
      !marks::set_queue_side(books, queue, side.carried_to, side.carried_rows, side.identity_now, true)) {
    return failed(daemon, queue, "write " + queue_mark());
  }
  std::vector<unsigned long long> stale;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (judged.rows[i] == RowFate::kStaleEntry) stale.push_back(rows[i].id);
  }
  if (!stale.empty() && !ledger::forget_ids(books, master, stale)) {
    return failed_on_master(daemon, master, "remove stale entries from " + ledger_name());
  }
  if (judged.acted_on != Answer::kNone && !marks::record_hold(books, queue, "")) {
    return failed(daemon, queue, "write " + queue_mark());
  }
  return End::kCarryOn;
}

// The hold, said and stored for the operator's answer. Where it cannot be stored,
// the answer cannot be given: said, and tried again next cycle.
Verdict hold(Daemon& daemon, Bookkeeping& books, DB::Connection& queue, const Hold& hold, const std::string& text) {
  report_hold(daemon, books, hold, text);
  if (!marks::record_hold(books, queue, hold.key())) report_failed_call(daemon, queue, "record the hold in " + queue_mark());
  return {End::kHeld, {}};
}

// How many rows the master lacks: those the queue side deleted after carrying
// them, less the master's entries and those it trimmed.
std::optional<unsigned long long> rows_master_lacks(const Bookkeeping& books, DB::Connection& master,
                                                    const marks::QueueSide& queue_side,
                                                    const marks::MasterSide& master_side) {
  const std::optional<unsigned long long> entries = marks::ledger_entries(books, master);
  if (!entries) return std::nullopt;
  const unsigned long long on_master = *entries + master_side.trimmed_rows;
  return queue_side.carried_rows > on_master ? queue_side.carried_rows - on_master : 0;
}

// The queue side's mark; the table made again when it went missing.
std::optional<marks::QueueSide> read_queue_side(const Bookkeeping& books, DB::Connection& queue) {
  std::optional<marks::QueueSide> side = marks::read_queue_side(books, queue);
  // A table dropped while the daemon runs is made again: its mark reads as lost.
  if (!side && queue.last_errno() == DB::kNoSuchTable && queue.run(queue_mark_table().definition())) {
    side = marks::read_queue_side(books, queue);
  }
  return side;
}

// The master's mark, unless the caller read it; the table made again when it went
// missing.
std::optional<marks::MasterSide> read_master_side(const Bookkeeping& books, DB::Connection& master,
                                                  std::optional<marks::MasterSide> master_read) {
  if (master_read) return master_read;
  std::optional<marks::MasterSide> side = marks::read_master_side(books, master);
  if (!side && master.last_errno() == DB::kNoSuchTable && master.run(master_mark_table().definition())) {
    side = marks::read_master_side(books, master);
  }
  return side;
}

// What the ledger holds of `fetched`: each row seen, in the ledger or not. The
// master's mark, read in the same round trip, goes to `master_side` (left empty
// when that read failed: it is read again). Nothing, with the batch's end in
// `end`, when the ledger cannot be read (reported).
std::optional<std::vector<SeenRow>> rows_in_ledger(Daemon& daemon, const Bookkeeping& books, DB::Connection& master,
                                                   const std::vector<ledger::Entry>& fetched,
                                                   std::optional<marks::MasterSide>& master_side, End& end) {
  std::vector<unsigned long long> ids;
  for (const ledger::Entry& row : fetched) ids.push_back(row.id);
  ledger::BatchReads reads = ledger::lookup_with_marks(books, master, ids);
  master_side = reads.master;
  std::optional<std::set<ledger::Entry>> known = std::move(reads.known);
  end = End::kFailed;
  if (!known && master.last_errno() == DB::kNoSuchTable) {
    if (!ledger::restore(daemon, master)) return std::nullopt;
    known = ledger::lookup(books, master, ids);
  }
  if (!known && master_condition::held_back(daemon, master, master.last_errno(), master.last_error())) {
    end = End::kReceiverCondition;
    return std::nullopt;
  }
  if (!known) {
    report_failed_call(daemon, master, "read the ledger table " + ledger_name());
    return std::nullopt;
  }
  std::vector<SeenRow> seen;
  for (const ledger::Entry& row : fetched) seen.push_back({row.id, known->count(row) != 0});
  return seen;
}

}  // namespace

Verdict judge_batch(Daemon& daemon, Bookkeeping& books, DB::Connection& queue, DB::Connection& master,
                    const std::vector<ledger::Entry>& fetched) {
  std::optional<marks::MasterSide> master_read;
  End read_end = End::kCarryOn;
  const std::optional<std::vector<SeenRow>> seen = rows_in_ledger(daemon, books, master, fetched, master_read, read_end);
  if (!seen) return {read_end, {}};
  const std::vector<SeenRow>& rows = *seen;
  const std::optional<marks::QueueSide> queue_side = read_queue_side(books, queue);
  if (!queue_side) return {failed(daemon, queue, "read " + queue_mark()), {}};
  const std::optional<marks::MasterSide> master_side = read_master_side(books, master, std::move(master_read));
  if (!master_side) return {failed_on_master(daemon, master, "read " + master_mark()), {}};
  books.read(queue_side->carried_to, master_side->ledger_to, master_side->kept_after);
  Judgement judged = judge(*queue_side, *master_side, rows);
  if (judged.hold.doubt != Doubt::kNone) {
    if (judged.hold.side() == Side::kMaster) {
      const std::optional<unsigned long long> lacking = rows_master_lacks(books, master, *queue_side, *master_side);
      if (!lacking) return {failed_on_master(daemon, master, "read " + ledger_name()), {}};
      judged.hold.rows = *lacking;
    }
    return hold(daemon, books, queue, judged.hold, hold_text(daemon, judged.hold, *queue_side, *master_side));
  }
  const End acted = act(daemon, books, queue, master, judged, *queue_side, rows);
  if (acted != End::kCarryOn) return {acted, {}};
  // The rows are deleted from this table only (Bookkeeping::delete_with_mark).
  books.judged(queue_side->identity_now);
  if (judged.acted_on != Answer::kNone) {
    report_answered(daemon, books, judged.acted_on, queue_side->hold);
  } else if (!books.hold_reported().empty()) {
    report_ended(daemon, books);
    marks::record_hold(books, queue, "");  // a failure leaves a stale hold that no answer matches
  }
  std::size_t carried_before = 0;
  for (RowFate fate : judged.rows) carried_before += fate == RowFate::kCarriedBefore;
  if (judged.queue_went_back && carried_before > 0) report_went_back(daemon, *queue_side, *master_side, carried_before);
  return {End::kCarryOn, std::move(judged.rows)};
}

}  // namespace frame::recovery
