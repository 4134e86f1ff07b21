#include "frame/carry/carry_over.h"

#include <algorithm>
#include <random>

#include "frame/applied_rows.h"
#include "frame/carry/conflict_retry.h"
#include "frame/carry/ledger.h"
#include "frame/commit_protection.h"
#include "frame/connections.h"
#include "frame/id_list.h"
#include "frame/log.h"
#include "frame/master_condition.h"
#include "frame/packet_limit.h"
#include "frame/queue_lock.h"
#include "frame/refused_rows.h"
#include "frame/stop.h"
#include "lib/digest.h"

namespace frame {
namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned kNonTransactionalNotRolledBack = 1196;

// 1 to 4 seconds, so that two writers that deadlocked do not meet again in step.
unsigned long long deadlock_pause() {
  static std::mt19937 random{std::random_device{}()};
  return 1 + std::uniform_int_distribution<unsigned>(0, 3)(random);
}

const std::string& receiver_name(const Daemon& daemon) {
  return daemon.profile.receiver_connection().name;
}

// "queue row <id>", or "queue rows <first> to <last>": what a wait report names.
std::string queue_rows(unsigned long long first, unsigned long long last) {
  if (first == last) return "queue row " + std::to_string(first);
  return "queue rows " + std::to_string(first) + " to " + std::to_string(last);
}

enum class Alone { kApplied, kFailed, kLost, kHeldBack };

// A failure that a condition of the receiving database explains (read-only, full,
// ...): reported as such; the row is not the one at fault and stays queued.
bool held_back(Daemon& daemon, unsigned error_number, const std::string& error) {
  const master_condition::Condition* condition = master_condition::of(error_number, error);
  if (condition) master_condition::report(daemon, *condition, error);
  return condition != nullptr;
}

// One row in a statement text of its own, retried on a deadlock as the sink allows.
Alone apply_alone(Daemon& daemon, DB::Connection& receiver, RowSink& sink, std::size_t index,
                  unsigned long long id) {
  const int attempts = sink.attempts_on_deadlock(index);
  unsigned long long failed = 0;
  std::string error;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    if (sink.apply(index)) {
      master_condition::ended(daemon);
      return Alone::kApplied;
    }
    ++failed;
    error = receiver.last_error();
    if (receiver.connection_lost()) return Alone::kLost;
    if (held_back(daemon, receiver.last_errno(), error)) return Alone::kHeldBack;
    if (attempt == attempts || !mentions_deadlock(error)) break;
    daemon.metrics.deadlock_retry();
    daemon.pause(deadlock_pause());
  }
  record_refusal(daemon, id, error, failed);
  sink.failed(index, error, failed);
  return Alone::kFailed;
}

// Refuses row `index` without sending it when it cannot fit in one statement under
// `limit` (0: no limit known). True when it did.
bool refused_for_size(Daemon& daemon, const std::vector<FetchedRow>& rows, RowSink& sink, std::size_t index,
                      std::size_t limit) {
  const std::string too_big = packet_limit::too_big(daemon, rows[index].id, rows[index].queued.size(), limit);
  if (too_big.empty()) return false;
  record_refusal(daemon, rows[index].id, too_big, 0);
  sink.failed(index, too_big, 0);
  return true;
}

// Row `index` alone, with what came of it noted in `carried`: applied, refused, or a
// lost connection (reported with the row in flight) that ends the batch. `limit` is
// the receiver's statement limit (packet_limit::of).
void carry_alone(Daemon& daemon, DB::Connection& receiver, const std::vector<FetchedRow>& rows,
                 RowSink& sink, std::size_t index, std::size_t limit, Carried& carried) {
  if (refused_for_size(daemon, rows, sink, index, limit)) return;
  const DB::WaitState::CallsFor in_flight(receiver, queue_rows(rows[index].id, rows[index].id));
  const Alone outcome = apply_alone(daemon, receiver, sink, index, rows[index].id);
  if (outcome == Alone::kLost) {
    report_if_lost(daemon, receiver, receiver_name(daemon), std::to_string(rows[index].id));
    carried.stopped = true;
  } else if (outcome == Alone::kHeldBack) {
    carried.stopped = true;  // the row stays queued; the loop waits for the condition to end
  } else if (outcome == Alone::kApplied) {
    daemon.applied.add(rows[index].id);
    daemon.metrics.carried(1);
    ++carried.applied;
  }
}

// False, with the batch ended, when another copy may have taken the queue over: the
// rows not yet applied are left to it.
bool queue_still_ours(Daemon& daemon, DB::Connection& queue, Carried& carried) {
  if (queue_lock::still_held(daemon, queue)) return true;
  carried.stopped = true;
  return false;
}

// Carries rows over one at a time, as every daemon did before group mode.
void carry_one_by_one(Daemon& daemon, DB::Connection& queue, DB::Connection& receiver,
                      const std::vector<FetchedRow>& rows, RowSink& sink, std::size_t limit,
                      Carried& carried) {
  for (std::size_t i = 0; i < rows.size() && !carried.stopped; ++i) {
    if (!queue_still_ours(daemon, queue, carried)) break;
    carry_alone(daemon, receiver, rows, sink, i, limit, carried);
    if (stop::requested()) break;  // the rest stays queued for the next start
  }
}

// Group mode over one batch.
class Groups {
 public:
  Groups(Daemon& daemon, DB::Connection& queue, DB::Connection& receiver, const std::vector<FetchedRow>& rows,
         RowSink& sink, Carried& carried)
      : daemon_(daemon), queue_(queue), receiver_(receiver), rows_(rows), sink_(sink), carried_(carried),
        size_(group_size(daemon)), limit_(packet_limit::of(daemon, receiver)),
        one_statement_a_trip_(one_statement_a_round_trip(daemon)) {}

  void run() {
    std::vector<std::size_t> todo;
    if (!prepare(todo)) return;
    for (std::size_t at = 0; at < todo.size() && !carried_.stopped && !stop::requested();) {
      if (!queue_still_ours(daemon_, queue_, carried_)) break;
      if (!rows_[todo[at]].groupable || !fits_round_trip(todo[at])) {
        barrier(todo[at]);
        ++at;
        continue;
      }
      std::vector<std::size_t> members;
      for (std::size_t k = at; k < todo.size() && members.size() < size_; ++k) {
        if (!rows_[todo[k]].groupable || !fits_round_trip(todo[k])) break;
        members.push_back(todo[k]);
      }
      at += group(members);
    }
  }

 private:
  enum class End {
    kCommitted,  // the rows are applied (in a transaction of one row: or refused)
    kFailed,     // something went wrong for a row, or the server ended the transaction;
                 // nothing of the transaction is left
    kLost,       // the connection went; the ledger will tell whether a COMMIT took
    kBroken,     // the transaction could not be carried out; reported
  };
  struct Result {
    End end = End::kCommitted;
    std::size_t reached = 0;  // members dealt with, or sent when it failed
    std::string error;        // for kFailed
    unsigned error_number = 0;  // the server's number for `error`; 0 when it is not the server's
  };

  // Takes each row's digest and shared text, and sets aside the rows the ledger
  // knows: they were applied before and only join the rows to delete. `todo` gets
  // the others, in order. False, reported, when the ledger cannot be read.
  bool prepare(std::vector<std::size_t>& todo) {
    std::vector<unsigned long long> ids;
    for (const FetchedRow& row : rows_) ids.push_back(row.id);
    auto known = ledger::lookup(daemon_, receiver_, ids);
    if (!known && receiver_.last_errno() == DB::kNoSuchTable) {
      if (!ledger::restore(daemon_, receiver_)) {
        carried_.stopped = true;
        return false;
      }
      known = ledger::lookup(daemon_, receiver_, ids);
    }
    if (!known && held_back(daemon_, receiver_.last_errno(), receiver_.last_error())) {
      carried_.stopped = true;
      return false;
    }
    if (!known) {
      report_failure(daemon_, receiver_, receiver_name(daemon_),
                     std::string("Failed to read the ledger table ") + ledger::kTable + " :: " +
                         receiver_.last_error());
      carried_.stopped = true;
      return false;
    }
    digests_.resize(rows_.size());
    texts_.resize(rows_.size());
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      digests_[i] = Digest::sha256_hex(rows_[i].queued);
      if (rows_[i].groupable) texts_[i] = sink_.text(i);
      if (known->count({rows_[i].id, digests_[i]})) {
        debug(daemon_, "Queue row", rows_[i].id,
              "was applied before (it is in the ledger): deleted, not applied again");
        daemon_.applied.add(rows_[i].id);
        daemon_.metrics.found_in_ledger(1);
        ++carried_.applied;
      } else {
        todo.push_back(i);
      }
    }
    return true;
  }

  // A row that runs alone: the rows before it leave the queue first, and it leaves
  // right after it is applied, so that a crash can apply it again only in its place.
  void barrier(std::size_t index) {
    if (!settled()) return;
    const std::size_t before = carried_.applied;
    carry_alone(daemon_, receiver_, rows_, sink_, index, limit_, carried_);
    // It has no ledger entry to remove.
    if (carried_.applied != before && !delete_applied(daemon_, queue_)) carried_.stopped = true;
  }

  // Deletes the rows applied so far from the queue. False, with the batch ended,
  // when that failed (reported; they stay in daemon.applied).
  bool settled() {
    if (daemon_.applied.empty() || settle_applied(daemon_, queue_, receiver_)) return true;
    carried_.stopped = true;
    return false;
  }

  // Applies `members` in one transaction, or, when that goes wrong, the members it
  // reached one at a time. Returns how many members were dealt with.
  std::size_t group(const std::vector<std::size_t>& members) {
    const Result result = transaction(members, true);
    if (result.end == End::kCommitted) return result.reached;
    if (result.end != End::kFailed) return settle(result) ? result.reached : 0;
    if (held_back_by_receiver(result)) return 0;
    debug(daemon_, "Rolled back a group of", result.reached, "queue rows, now carried over one at a time:",
          result.error);
    if (is_conflict(result.error_number) || mentions_deadlock(result.error)) {
      daemon_.metrics.deadlock_retry();
      daemon_.pause(deadlock_pause());
    }
    for (std::size_t k = 0; k < result.reached; ++k) {
      if (!queue_still_ours(daemon_, queue_, carried_) || !one_row(members[k])) return k;
    }
    return result.reached;
  }

  // One row in a transaction of its own with its ledger entry. A conflict with
  // another writer leaves nothing of it, so it is tried again for as long as the
  // conflict lasts (see ConflictRetry); any other refusal is the row's. False when
  // the batch must end (a lost connection, a stop asked for between tries).
  bool one_row(std::size_t index) {
    ConflictRetry retry(daemon_, queue_rows(rows_[index].id, rows_[index].id));
    for (unsigned attempt = 1;; ++attempt) {
      const Result result = transaction({index}, false);
      if (result.end != End::kFailed) {
        if (result.end == End::kCommitted) retry.applied();
        return settle(result);
      }
      if (held_back_by_receiver(result)) return false;
      if (!is_conflict(result.error_number)) {
        record_refusal(daemon_, rows_[index].id, result.error, attempt);
        sink_.failed(index, result.error, attempt);
        return true;
      }
      if (stop::requested()) return false;  // the row stays queued for the next start
      retry.after_conflict(result.error);
    }
  }

  // A failure that a condition of the receiver explains (reported): the batch ends
  // with the rows in hand still queued, to be tried again once it is over.
  bool held_back_by_receiver(const Result& result) {
    if (!held_back(daemon_, result.error_number, result.error)) return false;
    carried_.stopped = true;
    return true;
  }

  // True for a committed transaction; otherwise reports a lost connection and ends
  // the batch.
  bool settle(const Result& result) {
    if (result.end == End::kCommitted) return true;
    if (result.end == End::kLost) report_if_lost(daemon_, receiver_, receiver_name(daemon_));
    carried_.stopped = true;
    return false;
  }

  // One transaction over `members`. A group (`grouped`) commits early once it has
  // been open for kGroupTimeLimit or a stop is asked for, and fails whole on any
  // trouble; a transaction of one row keeps what the row did up to a refusal, as
  // the server does outside a transaction, and commits it without a ledger entry.
  // Rows with a text are sent several to a round trip; the others one by one
  // through the sink.
  Result transaction(const std::vector<std::size_t>& members, bool grouped) {
    Result result;
    if (!receiver_.run("START TRANSACTION")) {
      result.end = receiver_.connection_lost() ? End::kLost : End::kBroken;
      return broken(result, "start a transaction");
    }
    const auto opened = Clock::now();
    std::vector<ledger::Entry> entries;
    std::vector<unsigned long long> in_group;
    for (std::size_t at = 0; at < members.size();) {
      const std::size_t most = one_statement_a_trip_ ? 1 : grouped ? rows_in_time(opened, at) : members.size();
      const Chunk chunk = chunk_text(members, at, most);
      std::size_t answered = 0;
      const DB::WaitState::CallsFor in_flight(receiver_, rows_named(members, at, chunk.rows));
      bool ok = chunk.rows == 0            ? sink_.apply(members[at])
                : one_statement_a_trip_ ? run_statements(members[at], answered)
                                        : receiver_.run(chunk.sql, answered);
      const std::size_t sent = std::max<std::size_t>(chunk.rows, 1);
      std::string error = receiver_.last_error();
      unsigned number = receiver_.last_errno();
      if (!ok && receiver_.connection_lost()) return {End::kLost, at, error, number};
      if (ok && grouped && chunk.rows > 0 && answered != chunk.results) {
        ok = false;
        error = "the server answered " + std::to_string(answered) + " results where " +
                std::to_string(chunk.results) + " statements were counted";
        number = 0;
      }
      if (!ok) {
        // A conflict, or a condition of the server, is never the row's own refusal:
        // the whole row goes, to be tried again.
        if (grouped || is_conflict(number) || master_condition::of(number, error) ||
            !receiver_.in_transaction()) {
          return abandon(in_group, members, at + sent, error, number);
        }
        record_refusal(daemon_, rows_[members[at]].id, error, 1);
        sink_.failed(members[at], error, 1);  // the one row's own refusal; what it did before stays
        result.reached = at + sent;
        break;
      }
      for (std::size_t k = at; k < at + sent; ++k) {
        entries.push_back({rows_[members[k]].id, digests_[members[k]]});
        in_group.push_back(rows_[members[k]].id);
      }
      at += sent;
      result.reached = at;
      if (grouped && (Clock::now() - opened >= kGroupTimeLimit || stop::requested())) break;
    }
    const DB::WaitState::CallsFor committing(
        receiver_, in_group.empty() ? "" : queue_rows(in_group.front(), in_group.back()));
    if (!commit(entries)) {
      const std::string reason = receiver_.last_error();
      const unsigned number = receiver_.last_errno();
      if (receiver_.connection_lost()) return {End::kLost, result.reached, reason, number};
      // A Galera node reports a certification failure at the COMMIT.
      if (is_conflict(number) || master_condition::of(number, reason)) {
        return abandon(in_group, members, result.reached, reason, number);
      }
      if (!receiver_.in_transaction()) return {End::kFailed, result.reached, reason, number};
      receiver_.run("ROLLBACK");
      warn_if_not_rolled_back(in_group);
      error(daemon_, std::string("Failed to record applied rows in the ledger table ") + ledger::kTable +
                         " :: " + reason);
      return {End::kBroken, result.reached, reason};
    }
    for (const unsigned long long id : in_group) daemon_.applied.add(id);
    // The transaction of a row that was refused applied nothing worth counting.
    if (!in_group.empty()) {
      daemon_.metrics.committed();
      master_condition::ended(daemon_);
    }
    daemon_.metrics.carried(in_group.size());
    carried_.applied += in_group.size();
    return result;
  }

  // The most bytes of texts in one round trip: never more than the receiver takes.
  std::size_t round_trip_bytes() const { return limit_ == 0 ? kRoundTripBytes : std::min(kRoundTripBytes, limit_); }

  // Whether row `index`'s shared text fits in a round trip. One that does not goes
  // alone, through the sink (whose form may be smaller) or refused for its size.
  bool fits_round_trip(std::size_t index) const {
    return limit_ == 0 || !texts_[index] || texts_[index]->sql.size() <= limit_;
  }

  // The rows of the round trip that carries `count` rows from members[at] (at
  // least that one), as a wait report names them.
  std::string rows_named(const std::vector<std::size_t>& members, std::size_t at,
                         std::size_t count) const {
    return queue_rows(rows_[members[at]].id, rows_[members[at + std::max<std::size_t>(count, 1) - 1]].id);
  }

  // Rolls back a transaction that went wrong after `reached` members were sent (the
  // server may have rolled it back itself), naming rows whose changes to
  // non-transactional tables stay.
  Result abandon(std::vector<unsigned long long> touched, const std::vector<std::size_t>& members,
                 std::size_t reached, const std::string& error, unsigned error_number) {
    const bool kept = not_rolled_back(receiver_.warning_codes());
    if (receiver_.in_transaction()) {
      if (!receiver_.run("ROLLBACK")) {
        Result result{receiver_.connection_lost() ? End::kLost : End::kBroken, reached, error};
        return broken(result, "roll back a transaction");
      }
    }
    for (std::size_t k = touched.size(); k < reached; ++k) touched.push_back(rows_[members[k]].id);
    if (kept || not_rolled_back(receiver_.warning_codes())) report_not_rolled_back(touched);
    return {End::kFailed, reached, error, error_number};
  }

  struct Chunk {
    std::string sql;
    std::size_t rows = 0;     // 0: members[at] has no text and goes through the sink
    std::size_t results = 0;  // the results the server answers the text with
  };

  // The texts of members[at...] that fit in one round trip (at most `most`). Rows
  // are put on lines of their own, so that a line comment at the end of a text
  // cannot swallow what follows; comments after a text's last ";" then open the
  // next text's first statement and answer with a result of their own only at the
  // end.
  Chunk chunk_text(const std::vector<std::size_t>& members, std::size_t at, std::size_t most) const {
    Chunk chunk;
    bool trailing = false;
    for (std::size_t k = at; k < members.size() && chunk.rows < most; ++k) {
      const std::optional<RowText>& row = texts_[members[k]];
      if (!row || (chunk.rows > 0 && chunk.sql.size() + row->sql.size() > round_trip_bytes())) break;
      chunk.sql += row->sql + "\n";
      chunk.results += row->results;
      trailing = row->trailing_comment;
      ++chunk.rows;
    }
    if (trailing) ++chunk.results;
    return chunk;
  }

  // How many rows the next round trip may carry so that a transaction opened at
  // `opened`, `done` rows ago, stays near kGroupTimeLimit: the first round trip
  // carries one row, the next ones as many as the time left allows at the pace so
  // far (at least one).
  static std::size_t rows_in_time(Clock::time_point opened, std::size_t done) {
    if (done == 0) return 1;
    const double spent = std::chrono::duration<double>(Clock::now() - opened).count();
    const double limit = std::chrono::duration<double>(kGroupTimeLimit).count();
    const double per_row = std::max(spent / static_cast<double>(done), 1e-7);
    const double rows = (limit - spent) / per_row;
    return rows < 1 ? 1 : rows > 1e9 ? static_cast<std::size_t>(1e9) : static_cast<std::size_t>(rows);
  }

  // Row `index`'s statements, one a round trip, adding to `answered` the results
  // the server answered them with. Comments after the last statement are not sent,
  // but count as answered, as the row's text alone in a round trip would be.
  bool run_statements(std::size_t index, std::size_t& answered) {
    const RowText& row = *texts_[index];
    const std::string_view sql = row.sql;
    std::vector<std::size_t> ends = row.statement_ends;
    if (ends.empty()) ends.push_back(sql.size());
    std::size_t start = 0;
    for (const std::size_t end : ends) {
      std::size_t succeeded = 0;
      const bool ok = receiver_.run(sql.substr(start, end - start), succeeded);
      answered += succeeded;
      if (!ok) return false;
      start = end;
    }
    if (row.trailing_comment) ++answered;
    return true;
  }

  // The ledger's entries and the COMMIT, in one round trip where the connection
  // takes several statements in one text and the receiver may have them so.
  bool commit(const std::vector<ledger::Entry>& entries) {
    if (entries.empty()) return receiver_.run("COMMIT");
    const std::string record = ledger::insert_statement(daemon_, receiver_, entries);
    if (daemon_.profile.receiver_connection().multi_statements && !one_statement_a_trip_) {
      return receiver_.run(record + "; COMMIT");
    }
    return receiver_.run(record) && receiver_.run("COMMIT");
  }

  Result broken(Result result, const std::string& what) {
    if (result.end == End::kBroken) {
      const std::string reason = receiver_.last_error();
      receiver_.run("ROLLBACK");
      error(daemon_, "Failed to " + what + " on " + receiver_name(daemon_) + " :: " + reason);
    }
    return result;
  }

  static bool not_rolled_back(const std::vector<unsigned>& codes) {
    return std::find(codes.begin(), codes.end(), kNonTransactionalNotRolledBack) != codes.end();
  }

  // A change to a table that has no transactions stays when its row is rolled
  // back: the rows concerned are named loudly.
  void report_not_rolled_back(const std::vector<unsigned long long>& ids) {
    error(daemon_, "Rolled back queue rows changed non-transactional tables, which keep those changes; "
                   "queue ids: " + id_list(ids));
  }

  void warn_if_not_rolled_back(const std::vector<unsigned long long>& ids) {
    if (not_rolled_back(receiver_.warning_codes())) report_not_rolled_back(ids);
  }

  Daemon& daemon_;
  DB::Connection& queue_;
  DB::Connection& receiver_;
  const std::vector<FetchedRow>& rows_;
  RowSink& sink_;
  Carried& carried_;
  const unsigned long long size_;
  const std::size_t limit_;  // the receiver's statement limit; 0 for none known
  const bool one_statement_a_trip_;  // see one_statement_a_round_trip
  std::vector<std::string> digests_;
  std::vector<std::optional<RowText>> texts_;  // what rows send in shared round trips
};

}  // namespace

Carried carry_over(Daemon& daemon, DB::Connection& queue, DB::Connection& receiver,
                   const std::vector<FetchedRow>& rows, RowSink& sink) {
  Carried carried;
  if (group_size(daemon) == 0) {
    carry_one_by_one(daemon, queue, receiver, rows, sink, packet_limit::of(daemon, receiver), carried);
  } else {
    Groups(daemon, queue, receiver, rows, sink, carried).run();
  }
  return carried;
}

bool settle_applied(Daemon& daemon, DB::Connection& slave, DB::Connection& receiver) {
  const bool grouped = group_size(daemon) != 0;
  const std::vector<std::string> deleted = daemon.applied.ids();
  if (!delete_applied(daemon, slave)) return false;
  if (!grouped) return true;
  daemon.ledger_prune.insert(daemon.ledger_prune.end(), deleted.begin(), deleted.end());
  ledger::prune(daemon, receiver);  // a failure is reported and tried again next time
  return true;
}

unsigned long long rows_left(Daemon& daemon, unsigned long long total, const Carried& carried) {
  if (total > carried.applied) return total - carried.applied;
  daemon.metrics.caught_up();
  return 0;
}

bool ready_to_fetch(Daemon& daemon, DB::Connection& queue, DB::Connection& receiver) {
  return queue_lock::hold(daemon, queue) && !packet_limit::raised(daemon, receiver) &&
         settle_applied(daemon, queue, receiver);
}

}  // namespace frame
