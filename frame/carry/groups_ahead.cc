#include "frame/carry/groups_ahead.h"

#include "frame/carry/group_fallback.h"
#include "frame/carry/group_undo.h"
#include "frame/carry/queue_delete.h"
#include "frame/connections.h"
#include "frame/log.h"
#include "lib/text.h"

namespace frame {
namespace {

// What opens a text sent while the group numbered `before` is on its way: the
// server fails it, and so runs nothing of the text, unless that group committed.
std::string check_of_group_before(unsigned long long before) {
  return "SET @@session.sql_mode = IF(" + std::string(kGroupVariable) + " <=> " + std::to_string(before) +
         ", @@session.sql_mode, 'the group before did not commit');\n";
}

}  // namespace

std::optional<Packet> GroupsAhead::whole_group(const std::vector<std::size_t>& members, std::size_t at) {
  if (!pace_.known() || !batch_.daemon.profile.receiver_connection().multi_statements ||
      batch_.one_statement_a_trip) {
    return std::nullopt;
  }
  const Chunk chunk = batch_.texts.chunk(members, 0, members.size());
  if (chunk.rows != members.size()) return std::nullopt;
  Packet packet;
  packet.first = at;
  packet.members = members;
  packet.number = ++batch_.group_mode.last_number;
  const std::string ledger_insert =
      recovery::ledger::insert_statement(batch_.group_mode.books, batch_.receiver,
                                         ledger_entries(batch_, members, members.size()));
  WholeGroupText text = whole_group_text(chunk, ledger_insert, packet.number);
  packet.sql = std::move(text.sql);
  packet.results = text.results;
  packet.ledger_at = text.ledger_at;
  const std::size_t limit = batch_.texts.limit;
  if (limit != 0 && packet.sql.size() + kCheckBytes > limit) return std::nullopt;
  return packet;
}

bool GroupsAhead::send_ahead(Packet packet, std::size_t& at) {
  if (!sent_.empty() && packet.sql.size() > kPipelinedBytes && !answer_all(at)) return true;
  while (!sent_.empty() && bytes_on_the_way() + packet.sql.size() > kBytesOnTheWay) {
    if (!answer_front(at)) return true;
  }
  const std::size_t rows = packet.members.size();
  const std::size_t most = pace_.groups_on_the_way(rows);
  if (!send(packet)) return false;
  at += rows;
  while (sent_.size() >= most && answer_front(at)) {
  }
  return true;
}

std::size_t GroupsAhead::bytes_on_the_way() const {
  std::size_t bytes = 0;
  for (const Packet& packet : sent_) bytes += packet.sql.size();
  return bytes;
}

bool GroupsAhead::answer_all(std::size_t& at) {
  while (!sent_.empty()) {
    if (!answer_front(at)) return false;
  }
  return true;
}

// Sends `packet`, opened with the check of the group before it when that one is
// still on its way.
bool GroupsAhead::send(Packet& packet) {
  if (!sent_.empty()) {
    packet.sql = check_of_group_before(sent_.back().number) + packet.sql;
    ++packet.results;
    ++packet.ledger_at;
  }
  bool ok = false;
  {
    const DB::WaitState::CallsFor in_flight(batch_.receiver, rows_named(batch_, packet.members, 0, packet.members.size()));
    ok = batch_.receiver.send(packet.sql);
  }
  packet.sent_at = GroupPace::Clock::now();
  if (!ok) {
    sent_.clear();
    end_batch_reported("send a group to");
    return false;
  }
  sent_.push_back(std::move(packet));
  if (sent_.size() > most_on_the_way_) {
    most_on_the_way_ = sent_.size();
    debug(batch_.daemon, "Groups on their way at once: " + std::to_string(most_on_the_way_));
  }
  return true;
}

// Reads the answer of the oldest group on its way. True when it committed as
// counted: its rows are applied, and deleted from the queue while the next group
// is on its way. Otherwise every group on its way is resolved and `at` is where
// the rows to do go on.
bool GroupsAhead::answer_front(std::size_t& at) {
  Packet& packet = sent_.front();
  read_answer(packet);
  if (!packet.ok || packet.answered != packet.results) {
    resolve(at);
    return false;
  }
  pace_.learn_from_answer(packet.sent_at, packet.members.size());
  note_committed(batch_, ids_of(batch_, packet.members, packet.members.size()));
  sent_.pop_front();
  if (!sent_.empty()) delete_committed_while_sent();
  return true;
}

void GroupsAhead::read_answer(Packet& packet) {
  const DB::WaitState::CallsFor in_flight(batch_.receiver, rows_named(batch_, packet.members, 0, packet.members.size()));
  packet.ok = batch_.receiver.read_answer(packet.answered);
  packet.error = batch_.receiver.last_error();
  packet.error_number = batch_.receiver.last_errno();
}

// The oldest group on its way failed, or answered with other results than
// counted. Every group on its way is answered, and the session's variable says
// which committed: a group sets it after its COMMIT, and the text after it runs
// nothing unless it holds the group before's number. Those are applied; the first
// that did not commit is undone (undo_failed); the groups after it go again from
// `at`. A lost connection ends the batch: the ledger tells later what committed.
void GroupsAhead::resolve(std::size_t& at) {
  std::deque<Packet> packets;
  packets.swap(sent_);
  const std::optional<unsigned long long> through = committed_through(packets);
  if (!through) {
    at = packets.front().first;
    return;
  }
  std::size_t k = 0;
  for (; k < packets.size() && packets[k].number <= *through; ++k) {
    note_committed(batch_, ids_of(batch_, packets[k].members, packets[k].members.size()));
  }
  if (k < packets.size()) at = undo_failed(packets[k]);
}

// Answers the packets after the first, then reads the number of the last group
// that committed (0 for none). Nothing, with the batch ended and reported, when
// the connection went or the number could not be read.
std::optional<unsigned long long> GroupsAhead::committed_through(std::deque<Packet>& packets) {
  DB::Connection& receiver = batch_.receiver;
  bool lost = !packets.front().ok && receiver.connection_lost();
  for (std::size_t k = 1; k < packets.size() && !lost; ++k) {
    read_answer(packets[k]);
    lost = !packets[k].ok && receiver.connection_lost();
  }
  std::optional<DB::Value> through;
  if (!lost) {
    through = receiver.select_value(std::string("SELECT ") + kGroupVariable);
    lost = receiver.connection_lost();
  }
  if (lost || !receiver.last_error().empty()) {
    end_batch_reported("read which groups committed on");
    return std::nullopt;
  }
  return *through && Text::is_number(**through) ? std::stoull(**through) : 0;
}

// Undoes `failed`, the first group on its way that did not commit. Returns where
// the rows to do go on.
std::size_t GroupsAhead::undo_failed(const Packet& failed) {
  if (!failed.ok && failed.answered == failed.ledger_at && failed.error_number == DB::kDuplicateEntry) {
    // The ledger holds a row of this group already: a copy of this daemon that
    // held the queue before applied it, and its last groups committed after it
    // ended. The group is undone and the batch ends; the next one finds those
    // rows in the ledger.
    undo(batch_, {}, failed.members, failed.members.size(), failed.error, failed.error_number);
    debug(batch_.daemon, "The ledger already holds queue rows of a group; left to the next batch:", failed.error);
    batch_.carried.end_batch(CarryEnd::kLeftToNextBatch);
    return failed.first;
  }
  // The rest of a group that went wrong is carried over as after a transaction
  // that failed.
  const std::string reason = failed.ok ? miscounted(failed.answered, failed.results) : failed.error;
  const unsigned number = failed.ok ? 0 : failed.error_number;
  const Outcome outcome = undo(batch_, {}, failed.members, failed.members.size(), reason, number);
  return failed.first + after_group(batch_, failed.members, outcome);
}

// Deletes the rows committed so far from the queue, with the queue side's mark. A
// failure ends the batch (reported).
void GroupsAhead::delete_committed_while_sent() {
  if (!batch_.daemon.applied.empty() && !delete_applied(batch_.daemon, batch_.queue)) {
    batch_.carried.end_batch(CarryEnd::kQueueDeleteFailed);
  }
}

// Ends the batch after a call on the receiver failed: a lost connection reported
// as such, anything else as "Failed to <what> <receiver> :: <error>".
void GroupsAhead::end_batch_reported(const std::string& what) {
  DB::Connection& receiver = batch_.receiver;
  if (report_if_lost(batch_.daemon, receiver)) {
    batch_.carried.end_batch(CarryEnd::kConnectionLost);
    return;
  }
  error(batch_.daemon, failed_to(what + " " + receiver.name(), receiver.last_error()));
  batch_.carried.end_batch(CarryEnd::kBroken);
}

}  // namespace frame
