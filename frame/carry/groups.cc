#include "frame/carry/groups.h"

#include <optional>

#include "frame/carry/group_batch.h"
#include "frame/carry/group_fallback.h"
#include "frame/carry/group_pace.h"
#include "frame/carry/group_transaction.h"
#include "frame/carry/groups_ahead.h"
#include "frame/carry/one_row.h"
#include "frame/carry/queue_delete.h"
#include "frame/connections.h"
#include "frame/receiver/commit_protection.h"
#include "frame/receiver/packet_limit.h"
#include "frame/recovery/batch_judgement.h"
#include "frame/recovery/kept_tables.h"
#include "frame/recovery/ledger.h"
#include "frame/stop.h"
#include "lib/digest.h"

namespace frame {
namespace {

namespace ledger = recovery::ledger;

// Why a batch's judgement ended it, as a carry's end.
CarryEnd carry_end(recovery::Verdict::End end) {
  switch (end) {
    case recovery::Verdict::End::kCarryOn: return CarryEnd::kCarried;
    case recovery::Verdict::End::kFailed: return CarryEnd::kLedgerFailed;
    case recovery::Verdict::End::kReceiverCondition: return CarryEnd::kReceiverCondition;
    case recovery::Verdict::End::kHeld: return CarryEnd::kHeld;
  }
  return CarryEnd::kBroken;
}

class Groups {
 public:
  explicit Groups(GroupBatch& batch)
      : batch_(batch), pace_(batch.group_mode.row_seconds, batch.group_mode.size), ahead_(batch, pace_) {}

  // Groups sent ahead where they can be (groups_ahead.h); other groups (rows that
  // go through the sink, texts too long for one round trip, the first group
  // before the master's pace is known) go through group_transaction(), with
  // nothing else on the way.
  void run() {
    std::vector<std::size_t> todo;
    if (!set_aside_rows_in_ledger(todo)) return;
    pace_.measure_round_trip(batch_.receiver);
    std::size_t at = 0;
    while (at < todo.size() && !batch_.carried.ended_early() && !stop::requested()) {
      if (!queue_still_ours(batch_.daemon, batch_.queue, batch_.carried)) break;
      if (!next(todo, at)) break;
    }
    ahead_.answer_all(at);  // rows left after a failure stay queued for the next batch
  }

 private:
  // Carries over what comes next from todo[at]: a row alone, or a group. `at`
  // moves past what was dealt with. False when the batch ends here.
  bool next(const std::vector<std::size_t>& todo, std::size_t& at) {
    if (runs_alone(todo[at])) {
      if (!ahead_.answer_all(at)) return true;
      barrier(todo[at]);
      ++at;
      return true;
    }
    const std::vector<std::size_t> members = next_group(todo, at);
    std::optional<Packet> packet = ahead_.whole_group(members, at);
    if (packet) return ahead_.send_ahead(std::move(*packet), at);
    if (ahead_.answer_all(at)) at += after_group(batch_, members, group_transaction(batch_, pace_, members));
    return true;
  }

  bool runs_alone(std::size_t index) const {
    return !batch_.rows[index].groupable || !batch_.texts.fits_round_trip(index);
  }

  // The rows of the next group from todo[at]: as many as the pace allows, up to
  // the next row that runs alone.
  std::vector<std::size_t> next_group(const std::vector<std::size_t>& todo, std::size_t at) const {
    std::vector<std::size_t> members;
    for (std::size_t k = at; k < todo.size() && members.size() < pace_.rows_for_a_group(); ++k) {
      if (runs_alone(todo[k])) break;
      members.push_back(todo[k]);
    }
    return members;
  }

  // Takes each row's digest and shared text, and sets aside the rows carried before
  // (in the ledger, as recovery::judge_batch tells): they only join the rows to
  // delete. `todo` gets the others, in order. False, with the batch ended, when
  // the ledger or the marks cannot be read, or the queue is held (reported).
  bool set_aside_rows_in_ledger(std::vector<std::size_t>& todo) {
    const std::vector<FetchedRow>& rows = batch_.rows;
    batch_.digests.resize(rows.size());
    batch_.texts.of.resize(rows.size());
    std::vector<ledger::Entry> fetched(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      batch_.digests[i] = Digest::sha256_hex(rows[i].queued);
      fetched[i] = {rows[i].id, batch_.digests[i]};
    }
    const recovery::Verdict verdict =
        recovery::judge_batch(batch_.daemon, batch_.group_mode.books, batch_.queue, batch_.receiver, fetched);
    if (verdict.end != recovery::Verdict::End::kCarryOn) {
      batch_.carried.end_batch(carry_end(verdict.end));
      return false;
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (verdict.fates[i] == recovery::RowFate::kCarriedBefore) {
        set_aside(rows[i].id);
        continue;
      }
      if (rows[i].groupable) batch_.texts.of[i] = batch_.sink.text(i);
      todo.push_back(i);
    }
    return true;
  }

  void set_aside(unsigned long long id) {
    debug(batch_.daemon, "Queue row", id, "was applied before (it is in the ledger): deleted, not applied again");
    batch_.daemon.applied.add(id);
    batch_.daemon.metrics.found_in_ledger(1);
    ++batch_.carried.applied;
  }

  // A row that runs alone: the rows before it leave the queue first, and it leaves
  // right after it is applied, so that a crash can apply it again only in its place.
  // Its ledger entry, written right after it, keeps the master's mark level with
  // the queue's; a crash before the entry applies the row again.
  void barrier(std::size_t index) {
    if (!deleted_before_barrier()) return;
    const std::size_t before = batch_.carried.applied;
    carry_alone(batch_.daemon, batch_.receiver, batch_.rows, batch_.sink, index, batch_.texts.limit, batch_.carried);
    if (batch_.carried.applied == before) return;
    if (!record_alone(index)) return;
    if (!delete_applied(batch_.daemon, batch_.queue)) batch_.carried.end_batch(CarryEnd::kQueueDeleteFailed);
  }

  // The ledger entry of a row that ran alone. False, with the batch ended and the
  // row left queued, when the master failed (reported).
  bool record_alone(std::size_t index) {
    DB::Connection& receiver = batch_.receiver;
    const std::vector<ledger::Entry> entry = {{batch_.rows[index].id, batch_.digests[index]}};
    if (receiver.run(ledger::insert_statement(batch_.group_mode.books, receiver, entry)) ||
        receiver.last_errno() == DB::kDuplicateEntry) {
      return true;
    }
    batch_.daemon.applied.clear();  // not deleted: the row runs again, in its place
    if (!report_if_lost(batch_.daemon, receiver)) {
      report_failed_call(batch_.daemon, receiver,
                         std::string("record applied rows in the ledger table ") + recovery::ledger_table().name);
    }
    batch_.carried.end_batch(CarryEnd::kLedgerFailed);
    return false;
  }

  // Deletes the rows applied so far from the queue, with their ledger entries.
  // False, with the batch ended, when that failed (reported; they stay in
  // daemon.applied).
  bool deleted_before_barrier() {
    if (batch_.daemon.applied.empty() || delete_carried(batch_.daemon, batch_.queue, batch_.receiver)) return true;
    batch_.carried.end_batch(CarryEnd::kQueueDeleteFailed);
    return false;
  }

  GroupBatch& batch_;
  GroupPace pace_;
  GroupsAhead ahead_;
};

}  // namespace

CarryEnd judge_without_rows(Daemon& daemon, GroupMode& group_mode, DB::Connection& queue,
                            DB::Connection& receiver) {
  return carry_end(recovery::judge_batch(daemon, group_mode.books, queue, receiver, {}).end);
}

void carry_in_groups(Daemon& daemon, GroupMode& group_mode, DB::Connection& queue, DB::Connection& receiver,
                     const std::vector<FetchedRow>& rows, RowSink& sink, Carried& carried) {
  RowTexts texts;
  texts.limit = daemon.packet_limit.of(receiver);
  GroupBatch batch{daemon, group_mode, queue, receiver, rows, sink, carried, one_statement_a_round_trip(daemon),
                   std::move(texts), {}};
  Groups(batch).run();
}

}  // namespace frame
