#include "frame/carry/group_transaction.h"

#include <algorithm>
#include <optional>
#include <string>

#include "frame/carry/conflict_retry.h"
#include "frame/carry/group_undo.h"
#include "frame/carry/one_row.h"
#include "frame/log.h"
#include "frame/queue/refusals.h"
#include "frame/receiver/master_condition.h"
#include "frame/recovery/kept_tables.h"
#include "frame/stop.h"

namespace frame {
namespace {

using Clock = GroupPace::Clock;

// What the server answered a round trip with.
struct Answer {
  bool ok = false;
  std::size_t answered = 0;  // results answered
  std::string error;
  unsigned error_number = 0;
};

// `statements` (each closed by ";" and ended by a line feed) as one anonymous
// compound statement, START TRANSACTION first when `with_start`. The server runs it
// as one statement: a replicated write that aborts a Galera node's transaction
// anywhere in it fails it with a deadlock and runs nothing after the abort, where
// the later statements of a text of several statements would run outside the
// transaction without an error. A statement that fails inside it fails it with its
// own error, and what the statements before it did stays in the transaction.
std::string compound_text(const std::string& statements, bool with_start) {
  return std::string("BEGIN NOT ATOMIC\n") + (with_start ? "START TRANSACTION;\n" : "") + statements + "END";
}

// One transaction over `members`, round trip by round trip. A group (with a pace)
// commits early and fails whole; a row's own transaction (no pace) keeps what the
// row did up to its own refusal.
class Transaction {
 public:
  Transaction(GroupBatch& batch, GroupPace* pace, const std::vector<std::size_t>& members)
      : batch_(batch), receiver_(batch.receiver), pace_(pace), members_(members), opened_(Clock::now()) {}

  Outcome run() {
    while (at_ < members_.size()) {
      if (std::optional<Outcome> ended = round_trip()) return *ended;
      if (refused_ || commits_early()) break;
    }
    return commit();
  }

 private:
  bool grouped() const { return pace_ != nullptr; }

  // A group commits once the master has spent kGroupTimeLimit on it, or a stop is
  // asked for.
  bool commits_early() const {
    return grouped() && (pace_->time_is_up(opened_, trips_) || stop::requested());
  }

  // Whether a group's rows go to the receiver in compound statements: where it is
  // sent one statement a round trip, BEGIN NOT ATOMIC ... END carries several rows
  // as one statement, which the receiver aborts whole (see compound_text). A row's
  // own transaction keeps to one statement a round trip.
  bool in_compound() const { return batch_.one_statement_a_trip && grouped(); }

  // The most rows of the next round trip.
  std::size_t most_rows() const {
    if (batch_.one_statement_a_trip && !grouped()) return 1;
    return grouped() ? pace_->rows_in_time(opened_, at_, trips_) : members_.size();
  }

  // The next round trip's rows, and whether they go as a compound statement: as
  // many as fit in a round trip with the statement around them. A row that does
  // not fit in one even alone goes one statement a round trip.
  Chunk next_chunk(bool& compound) const {
    Chunk chunk = batch_.texts.chunk(members_, at_, most_rows());
    compound = in_compound() && chunk.rows > 0;
    const std::size_t room = batch_.texts.round_trip_bytes();
    while (compound && compound_text(chunk.sql, !started_).size() > room) {
      compound = chunk.rows > 1;
      chunk = batch_.texts.chunk(members_, at_, std::max<std::size_t>(chunk.rows - 1, 1));
    }
    return chunk;
  }

  // Whether the receiver is sent several statements in one text: the START
  // TRANSACTION then opens the first round trip's text, the COMMIT follows the
  // ledger's INSERT.
  bool several_statements_a_text() const {
    return !batch_.one_statement_a_trip && batch_.daemon.profile.receiver_connection().multi_statements;
  }

  // The next round trip, the transaction's START first. An outcome when the
  // transaction ends with it.
  std::optional<Outcome> round_trip() {
    bool compound = false;
    Chunk chunk = next_chunk(compound);
    const bool with_start = !started_ && chunk.rows > 0 && (several_statements_a_text() || compound);
    if (!started_ && !with_start) {
      ++trips_;
      if (!receiver_.run("START TRANSACTION")) return start_failed();
    }
    if (compound) {
      // One result, the compound statement's; a failure of anything in it, its
      // START TRANSACTION too, fails the round trip and the group.
      chunk.sql = compound_text(chunk.sql, with_start);
      chunk.results = 1;
      started_ = true;
      const DB::WaitState::CallsFor in_flight(receiver_, rows_named(batch_, members_, at_, chunk.rows));
      return after_answer(chunk, run_chunk(chunk, true));
    }
    if (with_start) {
      chunk.sql = "START TRANSACTION;\n" + chunk.sql;
      ++chunk.results;
    }
    started_ = true;
    const DB::WaitState::CallsFor in_flight(receiver_, rows_named(batch_, members_, at_, chunk.rows));
    Answer answer = run_chunk(chunk);
    if (with_start && !answer.ok && answer.answered == 0) return start_failed();
    if (with_start) {
      --answer.answered;
      --chunk.results;
    }
    return after_answer(chunk, std::move(answer));
  }

  // Sends `chunk` (as one text when it is a `compound` statement), or members[at_]
  // through the sink when it has no text.
  Answer run_chunk(const Chunk& chunk, bool compound = false) {
    Answer answer;
    if (chunk.rows == 0) {
      answer.ok = batch_.sink.apply(members_[at_]);
      ++trips_;
    } else if (batch_.one_statement_a_trip && !compound) {
      answer.ok = run_statements(members_[at_], answer.answered);
    } else {
      answer.ok = receiver_.run(chunk.sql, answer.answered);
      ++trips_;
    }
    answer.error = receiver_.last_error();
    answer.error_number = receiver_.last_errno();
    return answer;
  }

  // Row `index`'s statements, one a round trip, adding to `answered` the results
  // the server answered them with. Comments after the last statement are not
  // sent, but count as answered, as the row's text alone in a round trip would be.
  bool run_statements(std::size_t index, std::size_t& answered) {
    const RowText& row = *batch_.texts.of[index];
    const std::string_view sql = row.sql;
    const std::vector<std::size_t> whole{sql.size()};  // a text of one statement
    const std::vector<std::size_t>& ends = row.statement_ends.empty() ? whole : row.statement_ends;
    std::size_t start = 0;
    for (const std::size_t end : ends) {
      std::size_t succeeded = 0;
      const bool ok = receiver_.run(sql.substr(start, end - start), succeeded);
      answered += succeeded;
      ++trips_;
      if (!ok) return false;
      start = end;
    }
    if (row.trailing_comment) ++answered;
    return true;
  }

  // What a round trip's answer means: its rows are in the transaction, or the
  // transaction ends (an outcome), or the one row refused its own.
  std::optional<Outcome> after_answer(const Chunk& chunk, Answer answer) {
    const std::size_t sent = std::max<std::size_t>(chunk.rows, 1);
    if (!answer.ok && receiver_.connection_lost()) {
      return ends_batch(CarryEnd::kConnectionLost, at_, answer.error, answer.error_number);
    }
    if (answer.ok && grouped() && chunk.rows > 0 && answer.answered != chunk.results) {
      answer = {false, answer.answered, miscounted(answer.answered, chunk.results), 0};
    }
    if (!answer.ok) return round_trip_failed(sent, answer);
    at_ += sent;
    held_ = at_;
    return std::nullopt;
  }

  // The round trip of `sent` rows from members[at_] failed.
  std::optional<Outcome> round_trip_failed(std::size_t sent, const Answer& answer) {
    // A conflict, or a condition of the server, is never the row's own refusal:
    // the whole row goes, to be tried again.
    if (grouped() || is_conflict(answer.error_number) || master_condition::of(answer.error_number, answer.error) ||
        !receiver_.in_transaction()) {
      return undo(batch_, ids_of(batch_, members_, held_), members_, at_ + sent, answer.error,
                  answer.error_number);
    }
    record_refusal(batch_.daemon, batch_.rows[members_[at_]].id, answer.error, 1);
    batch_.sink.failed(members_[at_], answer.error, 1);  // the one row's own refusal; what it did before stays
    at_ += sent;
    refused_ = true;
    return std::nullopt;
  }

  // START TRANSACTION failed: nothing of the transaction exists. A lost
  // connection, a conflict or a condition of the receiver (a Galera node that is
  // not ready refuses it) end it as any statement's would; anything else breaks it.
  Outcome start_failed() {
    const std::string error = receiver_.last_error();
    const unsigned number = receiver_.last_errno();
    if (receiver_.connection_lost()) return ends_batch(CarryEnd::kConnectionLost, 0, error, number);
    if (is_conflict(number) || master_condition::of(number, error)) return failed_at(0, error, number);
    return broken(batch_.daemon, receiver_, ends_batch(CarryEnd::kBroken, 0), "start a transaction");
  }

  // The ledger entries of the rows applied, and the COMMIT.
  Outcome commit() {
    const std::vector<unsigned long long> ids = ids_of(batch_, members_, held_);
    const DB::WaitState::CallsFor committing(receiver_, ids.empty() ? "" : queue_rows(ids.front(), ids.back()));
    if (!commit_with_ledger(ledger_entries(batch_, members_, held_))) return commit_failed(ids);
    if (grouped() && !ids.empty()) pace_->learn_from_transaction(opened_, trips_ + 1, ids.size());
    note_committed(batch_, ids);
    Outcome outcome;
    outcome.reached = at_;
    return outcome;
  }

  // The ledger's entries and the COMMIT, in one round trip where the connection
  // takes several statements in one text and the receiver may have them so.
  bool commit_with_ledger(const std::vector<recovery::ledger::Entry>& entries) {
    if (entries.empty()) return receiver_.run("COMMIT");
    const std::string record = recovery::ledger::insert_statement(batch_.group_mode.books, receiver_, entries);
    if (in_compound()) return receiver_.run(compound_text(record + ";\nCOMMIT;\n", false));
    if (several_statements_a_text()) return receiver_.run(record + "; COMMIT");
    return receiver_.run(record) && receiver_.run("COMMIT");
  }

  // The ledger's INSERT or the COMMIT of the rows `ids` failed.
  Outcome commit_failed(const std::vector<unsigned long long>& ids) {
    const std::string reason = receiver_.last_error();
    const unsigned number = receiver_.last_errno();
    if (receiver_.connection_lost()) return ends_batch(CarryEnd::kConnectionLost, at_, reason, number);
    // A Galera node reports a certification failure at the COMMIT.
    if (is_conflict(number) || master_condition::of(number, reason)) {
      return undo(batch_, ids, members_, at_, reason, number);
    }
    if (!receiver_.in_transaction()) return failed_at(at_, reason, number);
    receiver_.run("ROLLBACK");
    warn_if_not_rolled_back(batch_.daemon, receiver_, ids);
    if (number == DB::kDuplicateEntry) {
      // A copy that held the queue before applied one of these rows, and its last
      // group committed after it ended: the next batch finds the row in the ledger.
      debug(batch_.daemon, "The ledger already holds queue rows of a group; left to the next batch:", reason);
      return ends_batch(CarryEnd::kLeftToNextBatch, at_, reason);
    }
    error(batch_.daemon, failed_to(std::string("record applied rows in the ledger table ") +
                                       recovery::ledger_table().name, reason));
    return ends_batch(CarryEnd::kLedgerFailed, at_, reason);
  }

  GroupBatch& batch_;
  DB::Connection& receiver_;
  GroupPace* const pace_;  // null for a row's own transaction
  const std::vector<std::size_t>& members_;
  const Clock::time_point opened_;
  std::size_t at_ = 0;       // members sent so far
  std::size_t held_ = 0;  // members whose rows the transaction holds: they get ledger entries
  std::size_t trips_ = 0;    // round trips so far
  bool started_ = false;     // START TRANSACTION sent
  bool refused_ = false;     // the one row refused its own: what it did is committed
};

}  // namespace

Outcome group_transaction(GroupBatch& batch, GroupPace& pace, const std::vector<std::size_t>& members) {
  return Transaction(batch, &pace, members).run();
}

Outcome row_transaction(GroupBatch& batch, std::size_t index) {
  const std::vector<std::size_t> members{index};
  return Transaction(batch, nullptr, members).run();
}

}  // namespace frame
