#include "frame/carry/groups.h"

#include <algorithm>
#include <chrono>
#include <deque>

#include "frame/carry/conflict_retry.h"
#include "frame/carry/ledger.h"
#include "frame/carry/one_row.h"
#include "frame/carry/queue_delete.h"
#include "frame/receiver/commit_protection.h"
#include "frame/connections.h"
#include "frame/queue/id_list.h"
#include "frame/log.h"
#include "frame/receiver/master_condition.h"
#include "frame/receiver/packet_limit.h"
#include "frame/queue/refusals.h"
#include "frame/stop.h"
#include "lib/digest.h"
#include "lib/text.h"

namespace frame {
namespace {

using Clock = std::chrono::steady_clock;


// The session variable in which a group sent as one text leaves its number once it
// has committed, and the most bytes the check of it adds to the next text.
constexpr const char* kGroupVariable = "@velmoor_group";
constexpr std::size_t kCheckBytes = 160;

class Groups {
 public:
  Groups(Daemon& daemon, DB::Connection& queue, DB::Connection& receiver, const std::vector<FetchedRow>& rows,
         RowSink& sink, Carried& carried)
      : daemon_(daemon), queue_(queue), receiver_(receiver), rows_(rows), sink_(sink), carried_(carried),
        size_(group_size(daemon)), limit_(daemon.packet_limit.of(receiver)),
        one_statement_a_trip_(one_statement_a_round_trip(daemon)) {}

  // A group whose texts fit in one round trip goes as one text: its START
  // TRANSACTION, its rows, its ledger entries, its COMMIT, and then its number in a
  // session variable. The next group's text is sent while that one is still on its
  // way or running, and opens with a check that the group before it committed
  // (the server runs nothing of a text after a statement that fails), so that the
  // master always has the next group in hand and the round trip is not waited for
  // once per group. While a text is on its way, the rows committed before it are
  // deleted from the queue. Other groups (rows that go through the sink, texts too
  // long for one round trip, the first group before the master's pace is known) go
  // through transaction(), one round trip after another, with nothing else on the
  // way.
  void run() {
    std::vector<std::size_t> todo;
    if (!prepare(todo)) return;
    measure_round_trip();
    std::size_t at = 0;
    while (at < todo.size() && !carried_.stopped && !stop::requested()) {
      if (!queue_still_ours(daemon_, queue_, carried_)) break;
      if (!rows_[todo[at]].groupable || !fits_round_trip(todo[at])) {
        if (!answer_all(at)) continue;
        barrier(todo[at]);
        ++at;
        continue;
      }
      std::vector<std::size_t> members;
      for (std::size_t k = at; k < todo.size() && members.size() < rows_for_a_group(); ++k) {
        if (!rows_[todo[k]].groupable || !fits_round_trip(todo[k])) break;
        members.push_back(todo[k]);
      }
      std::optional<Packet> packet = whole_group(members, at);
      if (packet && !sent_.empty() && packet->sql.size() > kPipelinedBytes && !answer_all(at)) continue;
      if (!packet) {
        if (!answer_all(at)) continue;
        at += group(members);
        continue;
      }
      const std::size_t rows = packet->members.size();
      if (!send(*packet)) break;
      at += rows;
      while (sent_.size() > 1 && answer_front(at)) {
      }
    }
    answer_all(at);  // rows left after a failure stay queued for the next batch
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
      report_failure(daemon_, receiver_,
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
    if (daemon_.applied.empty() || delete_carried(daemon_, queue_, receiver_)) return true;
    carried_.stopped = true;
    return false;
  }

  // Applies `members` in one transaction, or, when that goes wrong, the members it
  // reached one at a time. Returns how many members were dealt with.
  std::size_t group(const std::vector<std::size_t>& members) {
    return after_group(members, transaction(members, true));
  }

  // What follows a group's transaction that ended with `result`: when it failed,
  // its members that it reached are carried over one at a time. Returns how many
  // members were dealt with.
  std::size_t after_group(const std::vector<std::size_t>& members, const Result& result) {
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
    if (result.end == End::kLost) report_if_lost(daemon_, receiver_);
    carried_.stopped = true;
    return false;
  }

  // One transaction over `members`. A group (`grouped`) commits early once it has
  // been open for kGroupTimeLimit or a stop is asked for, and fails whole on any
  // trouble; a transaction of one row keeps what the row did up to a refusal, as
  // the server does outside a transaction, and commits it without a ledger entry.
  // Rows with a text are sent several to a round trip, the first of them with the
  // START TRANSACTION; the others one by one through the sink.
  Result transaction(const std::vector<std::size_t>& members, bool grouped) {
    Result result;
    const auto opened = Clock::now();
    std::size_t trips = 0;  // round trips so far
    bool started = false;
    std::vector<ledger::Entry> entries;
    std::vector<unsigned long long> in_group;
    for (std::size_t at = 0; at < members.size();) {
      const std::size_t most =
          one_statement_a_trip_ ? 1 : grouped ? rows_in_time(opened, at, trips) : members.size();
      Chunk chunk = chunk_text(members, at, most);
      const bool with_start = !started && chunk.rows > 0 && !one_statement_a_trip_ &&
                              daemon_.profile.receiver_connection().multi_statements;
      if (!started && !with_start) {
        ++trips;
        if (!receiver_.run("START TRANSACTION")) return start_failed();
      }
      if (with_start) {
        chunk.sql = "START TRANSACTION;\n" + chunk.sql;
        ++chunk.results;
      }
      started = true;
      std::size_t answered = 0;
      const DB::WaitState::CallsFor in_flight(receiver_, rows_named(members, at, chunk.rows));
      bool ok = false;
      if (chunk.rows == 0) {
        ok = sink_.apply(members[at]);
        ++trips;
      } else if (one_statement_a_trip_) {
        ok = run_statements(members[at], answered, trips);
      } else {
        ok = receiver_.run(chunk.sql, answered);
        ++trips;
      }
      if (with_start && !ok && answered == 0) return start_failed();
      if (with_start) {
        --answered;
        --chunk.results;
      }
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
      if (grouped && (server_time(opened, trips) >= kGroupTimeLimit || stop::requested())) break;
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
      if (number == DB::kDuplicateEntry) {
        // A copy that held the queue before applied one of these rows, and its last
        // group committed after it ended: the next batch finds the row in the ledger.
        debug(daemon_, "The ledger already holds queue rows of a group; left to the next batch:", reason);
      } else {
        error(daemon_, std::string("Failed to record applied rows in the ledger table ") + ledger::kTable +
                           " :: " + reason);
      }
      return {End::kBroken, result.reached, reason};
    }
    if (grouped && !in_group.empty()) learn_pace(server_time(opened, trips + 1), in_group.size());
    committed(in_group);
    return result;
  }

  // The rows of a transaction that committed: applied, to be deleted from the queue.
  void committed(const std::vector<unsigned long long>& ids) {
    for (const unsigned long long id : ids) daemon_.applied.add(id);
    // The transaction of a row that was refused applied nothing worth counting.
    if (!ids.empty()) {
      daemon_.metrics.committed();
      master_condition::ended(daemon_);
    }
    daemon_.metrics.carried(ids.size());
    carried_.applied += ids.size();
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
    bool trailing = false;    // comments end it: `results` counts one for them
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
    chunk.trailing = trailing;
    return chunk;
  }

  // How many rows the next round trip may carry so that a transaction opened at
  // `opened`, with `done` rows applied in `trips` round trips, keeps the master busy
  // for about kGroupTimeLimit: as many as the time left allows at the master's pace
  // (at least one). Only the master's time counts, never the round trips, so that a
  // far master is given groups as large as a near one. The first round trip goes by
  // the pace of the groups before; the first of all carries one row.
  std::size_t rows_in_time(Clock::time_point opened, std::size_t done, std::size_t trips) const {
    const double limit = std::chrono::duration<double>(kGroupTimeLimit).count();
    if (done == 0) return daemon_.group_row_seconds > 0 ? rows_for(limit, daemon_.group_row_seconds) : 1;
    const double spent = std::chrono::duration<double>(server_time(opened, trips)).count();
    return rows_for(limit - spent, std::max(spent / static_cast<double>(done), 1e-7));
  }

  // The rows that fit in `seconds` at `per_row` seconds a row, at least one.
  static std::size_t rows_for(double seconds, double per_row) {
    const double rows = seconds / per_row;
    return rows < 1 ? 1 : rows > 1e9 ? static_cast<std::size_t>(1e9) : static_cast<std::size_t>(rows);
  }

  // The most rows of the next group: coldslavegroupcommit, or fewer where the
  // master's pace so far would keep their transaction open past kGroupTimeLimit.
  std::size_t rows_for_a_group() const {
    if (daemon_.group_row_seconds <= 0) return size_;
    const double limit = std::chrono::duration<double>(kGroupTimeLimit).count();
    return std::min<std::size_t>(size_, rows_for(limit, daemon_.group_row_seconds));
  }

  // The master's own share of the time since `opened` that took `trips` round trips.
  Clock::duration server_time(Clock::time_point opened, std::size_t trips) const {
    const Clock::duration spent = Clock::now() - opened - static_cast<long>(trips) * round_trip_;
    return std::max(spent, Clock::duration::zero());
  }

  // Remembers that the master took `spent` for `rows` rows (smoothed over groups).
  void learn_pace(Clock::duration spent, std::size_t rows) {
    const double per_row = std::max(std::chrono::duration<double>(spent).count() / static_cast<double>(rows), 1e-7);
    double& pace = daemon_.group_row_seconds;
    pace = pace > 0 ? (pace + per_row) / 2 : per_row;
  }

  // The round trip to the master, without its work: a ping's time.
  void measure_round_trip() {
    const auto before = Clock::now();
    if (receiver_.ping()) round_trip_ = Clock::now() - before;
  }

  // A group as one text (see run()).
  struct Packet {
    std::size_t first = 0;  // where its first member is in the batch's rows to do
    std::vector<std::size_t> members;
    std::string sql;               // without the check of the group before, which send() adds
    unsigned long long number = 0;  // set in the session by the text's last statement
    std::size_t results = 0;       // the results of the text run whole
    std::size_t ledger_at = 0;     // the results before its ledger entries' INSERT
    Clock::time_point sent;
    // Its answer.
    bool ok = false;
    std::size_t answered = 0;
    std::string error;
    unsigned error_number = 0;
  };

  // `members` (from position `at` of the rows to do) as one text, or nothing when
  // they go through transaction(): a member without a text, texts that need more
  // than one round trip, a master whose pace is not known yet, a receiver sent one
  // statement a round trip (a Galera node).
  std::optional<Packet> whole_group(const std::vector<std::size_t>& members, std::size_t at) {
    if (daemon_.group_row_seconds <= 0 || !daemon_.profile.receiver_connection().multi_statements ||
        one_statement_a_trip_) {
      return std::nullopt;
    }
    const Chunk chunk = chunk_text(members, 0, members.size());
    if (chunk.rows != members.size()) return std::nullopt;
    Packet packet;
    packet.first = at;
    packet.members = members;
    packet.number = ++daemon_.group_number;
    std::vector<ledger::Entry> entries;
    for (const std::size_t index : members) entries.push_back({rows_[index].id, digests_[index]});
    // Comments that end the last row's text open the ledger's INSERT: no result of their own.
    packet.sql = "START TRANSACTION;\n" + chunk.sql + ledger::insert_statement(daemon_, receiver_, entries) +
                 ";\nCOMMIT;\nSET " + kGroupVariable + " = " + std::to_string(packet.number);
    packet.ledger_at = 1 + chunk.results - (chunk.trailing ? 1 : 0);
    packet.results = packet.ledger_at + 3;
    if (limit_ != 0 && packet.sql.size() + kCheckBytes > limit_) return std::nullopt;
    return packet;
  }

  // Sends `packet`, opened with a check that the group sent before it committed
  // when that one is still on its way. False, with the batch ended and the loss
  // reported, when the connection went: the groups on their way are left to the
  // ledger.
  bool send(Packet& packet) {
    if (!sent_.empty()) {
      packet.sql = "SET @@session.sql_mode = IF(" + std::string(kGroupVariable) + " <=> " +
                   std::to_string(sent_.back().number) +
                   ", @@session.sql_mode, 'the group before did not commit');\n" + packet.sql;
      ++packet.results;
      ++packet.ledger_at;
    }
    bool ok = false;
    {
      const DB::WaitState::CallsFor in_flight(receiver_, rows_named(packet.members, 0, packet.members.size()));
      ok = receiver_.send(packet.sql);
    }
    packet.sent = Clock::now();
    if (!ok) {
      sent_.clear();
      if (!report_if_lost(daemon_, receiver_)) {
        error(daemon_, "Failed to send a group to " + receiver_.name() + " :: " + receiver_.last_error());
      }
      carried_.stopped = true;
      return false;
    }
    sent_.push_back(std::move(packet));
    return true;
  }

  // Reads the answer of the oldest group on its way. True when it committed as
  // counted: its rows are applied, and deleted from the queue while the next group
  // is on its way. Otherwise every group on its way is settled (resolve) and `at`
  // is where the rows to do go on.
  bool answer_front(std::size_t& at) {
    Packet& packet = sent_.front();
    read_answer(packet);
    if (!packet.ok || packet.answered != packet.results) {
      resolve(at);
      return false;
    }
    const auto now = Clock::now();
    learn_pace(now - std::max(packet.sent + round_trip_, last_answer_), packet.members.size());
    last_answer_ = now;
    committed(ids_of(packet));
    sent_.pop_front();
    if (!sent_.empty()) delete_from_queue();
    return true;
  }

  // Answers every group on its way. False when one did not commit as counted: `at`
  // is then where the rows to do go on.
  bool answer_all(std::size_t& at) {
    while (!sent_.empty()) {
      if (!answer_front(at)) return false;
    }
    return true;
  }

  void read_answer(Packet& packet) {
    const DB::WaitState::CallsFor in_flight(receiver_, rows_named(packet.members, 0, packet.members.size()));
    packet.ok = receiver_.read_answer(packet.answered);
    packet.error = receiver_.last_error();
    packet.error_number = receiver_.last_errno();
  }

  // The oldest group on its way failed, or answered with other results than
  // counted. Every group on its way is answered, and the session's variable says
  // which committed: a group sets it after its COMMIT, and the text after it runs
  // nothing unless it holds the group before's number. Those are applied; the
  // first that did not commit is rolled back and its rows carried over one at a
  // time, as a group that fails in transaction() is; the groups after it go again
  // from `at`. A lost connection ends the batch: the ledger tells later what
  // committed.
  void resolve(std::size_t& at) {
    std::deque<Packet> packets;
    packets.swap(sent_);
    bool lost = !packets.front().ok && receiver_.connection_lost();
    for (std::size_t k = 1; k < packets.size() && !lost; ++k) {
      read_answer(packets[k]);
      lost = !packets[k].ok && receiver_.connection_lost();
    }
    std::optional<DB::Value> through;
    if (!lost) {
      through = receiver_.select_value(std::string("SELECT ") + kGroupVariable);
      lost = receiver_.connection_lost();
    }
    if (lost || !receiver_.last_error().empty()) {
      at = packets.front().first;
      if (!report_if_lost(daemon_, receiver_)) {
        error(daemon_, "Failed to read which groups committed on " + receiver_.name() +
                           " :: " + receiver_.last_error());
      }
      carried_.stopped = true;
      return;
    }
    const unsigned long long last = *through && Text::is_number(**through) ? std::stoull(**through) : 0;
    std::size_t k = 0;
    for (; k < packets.size() && packets[k].number <= last; ++k) committed(ids_of(packets[k]));
    if (k == packets.size()) return;
    const Packet& failed = packets[k];
    if (!failed.ok && failed.answered == failed.ledger_at && failed.error_number == DB::kDuplicateEntry) {
      // The ledger holds a row of this group already: a copy of this daemon that
      // held the queue before applied it, and its last groups committed after it
      // ended. The group is undone and the batch ends; the next one finds those
      // rows in the ledger.
      abandon({}, failed.members, failed.members.size(), failed.error, failed.error_number);
      debug(daemon_, "The ledger already holds queue rows of a group; left to the next batch:", failed.error);
      at = failed.first;
      carried_.stopped = true;
      return;
    }
    const std::string reason =
        failed.ok ? "the server answered " + std::to_string(failed.answered) + " results where " +
                        std::to_string(failed.results) + " statements were counted"
                  : failed.error;
    const unsigned number = failed.ok ? 0 : failed.error_number;
    const Result result = abandon({}, failed.members, failed.members.size(), reason, number);
    at = failed.first + after_group(failed.members, result);
  }

  std::vector<unsigned long long> ids_of(const Packet& packet) const {
    std::vector<unsigned long long> ids;
    for (const std::size_t index : packet.members) ids.push_back(rows_[index].id);
    return ids;
  }

  // Deletes the rows committed so far from the queue; their ledger entries go with
  // the batch's delete_carried. A failure ends the batch (reported).
  void delete_from_queue() {
    if (!daemon_.applied.empty() && !delete_carried_from_queue(daemon_, queue_)) carried_.stopped = true;
  }

  // Row `index`'s statements, one a round trip, adding to `answered` the results
  // the server answered them with and to `trips` the round trips. Comments after
  // the last statement are not sent, but count as answered, as the row's text
  // alone in a round trip would be.
  bool run_statements(std::size_t index, std::size_t& answered, std::size_t& trips) {
    const RowText& row = *texts_[index];
    const std::string_view sql = row.sql;
    const std::vector<std::size_t> whole{sql.size()};  // a text of one statement
    const std::vector<std::size_t>& ends = row.statement_ends.empty() ? whole : row.statement_ends;
    std::size_t start = 0;
    for (const std::size_t end : ends) {
      std::size_t succeeded = 0;
      const bool ok = receiver_.run(sql.substr(start, end - start), succeeded);
      answered += succeeded;
      ++trips;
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

  // START TRANSACTION failed: nothing of the transaction exists. A lost
  // connection, a conflict or a condition of the receiver (a Galera node that is
  // not ready refuses it) end it as any statement's would; anything else breaks it.
  Result start_failed() {
    const std::string error = receiver_.last_error();
    const unsigned number = receiver_.last_errno();
    if (receiver_.connection_lost()) return {End::kLost, 0, error, number};
    if (is_conflict(number) || master_condition::of(number, error)) return {End::kFailed, 0, error, number};
    Result result;
    result.end = End::kBroken;
    return broken(result, "start a transaction");
  }

  Result broken(Result result, const std::string& what) {
    if (result.end == End::kBroken) {
      const std::string reason = receiver_.last_error();
      receiver_.run("ROLLBACK");
      error(daemon_, "Failed to " + what + " on " + receiver_.name() + " :: " + reason);
    }
    return result;
  }

  static bool not_rolled_back(const std::vector<unsigned>& codes) {
    return std::find(codes.begin(), codes.end(), DB::kNonTransactionalNotRolledBack) != codes.end();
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
  std::deque<Packet> sent_;                    // groups on their way, oldest first (at most two)
  Clock::duration round_trip_{};               // to the master and back, without its work
  Clock::time_point last_answer_;              // when the last group's answer was read
};

}  // namespace

void carry_in_groups(Daemon& daemon, DB::Connection& queue, DB::Connection& receiver,
                     const std::vector<FetchedRow>& rows, RowSink& sink, Carried& carried) {
  Groups(daemon, queue, receiver, rows, sink, carried).run();
}

}  // namespace frame
