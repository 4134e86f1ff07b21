#ifndef QZ_FRAME_CARRY_GROUPS_AHEAD_H_
#define QZ_FRAME_CARRY_GROUPS_AHEAD_H_

// Sending groups ahead. A group whose texts fit in one round trip goes as one text
// (see whole_group_text): its START TRANSACTION, its rows, its ledger entries, its
// COMMIT, and then its number in a session variable. The next group's text is sent
// while that one is still on its way or running, and opens with a check that the
// group before it committed (the server runs nothing of a text after a statement
// that fails), so that the master always has the next group in hand and the round
// trip is not waited for once per group. While a text is on its way, the rows
// committed before it are deleted from the queue. As many groups are on their way
// as the round trip needs for the master never to wait for the next one
// (GroupPace::groups_on_the_way), within kBytesOnTheWay; when one fails, the
// session's variable says which committed.

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "frame/carry/group_batch.h"
#include "frame/carry/group_pace.h"

namespace frame {

// A group as one text.
struct Packet {
  std::size_t first = 0;  // where its first member is in the batch's rows to do
  std::vector<std::size_t> members;
  std::string sql;                // without the check of the group before, which is added when sent
  unsigned long long number = 0;  // set in the session by the text's last statement
  std::size_t results = 0;        // the results of the text run whole
  std::size_t ledger_at = 0;      // the results before its ledger entries' INSERT
  GroupPace::Clock::time_point sent_at;
  // Its answer.
  bool ok = false;
  std::size_t answered = 0;
  std::string error;
  unsigned error_number = 0;
};

class GroupsAhead {
 public:
  GroupsAhead(GroupBatch& batch, GroupPace& pace) : batch_(batch), pace_(pace) {}

  // `members` (from position `at` of the rows to do) as one text, numbered with
  // the daemon's next group number; or nothing when they go through a transaction
  // round trip by round trip instead: a member without a text, texts that need
  // more than one round trip or exceed the receiver's statement limit, a master
  // whose pace is not known yet, a receiver sent one statement a round trip (a
  // Galera node).
  std::optional<Packet> whole_group(const std::vector<std::size_t>& members, std::size_t at);

  // Sends `packet` ahead (after answering the groups on their way when it is longer
  // than kPipelinedBytes, or the oldest of them until it fits in kBytesOnTheWay),
  // then answers the oldest groups until fewer than GroupPace::groups_on_the_way
  // are on their way.
  // `at` moves past its rows, or to where the rows to do go on after a group that
  // did not commit. False, with the batch ended and reported, when it could not be
  // sent: the groups on their way are left to the ledger.
  bool send_ahead(Packet packet, std::size_t& at);

  // Answers every group on its way. True when each committed as counted; false
  // when one did not, `at` then being where the rows to do go on.
  bool answer_all(std::size_t& at);

 private:
  bool send(Packet& packet);
  bool answer_front(std::size_t& at);
  void read_answer(Packet& packet);
  void resolve(std::size_t& at);
  std::optional<unsigned long long> committed_through(std::deque<Packet>& packets);
  std::size_t undo_failed(const Packet& failed);
  void delete_committed_while_sent();
  void end_batch_reported(const std::string& what);

  GroupBatch& batch_;
  GroupPace& pace_;
  std::size_t bytes_on_the_way() const;

  std::deque<Packet> sent_;  // groups on their way, oldest first
  std::size_t most_on_the_way_ = 0;  // in this batch; a debug line says when it grows
};

}  // namespace frame

#endif  // QZ_FRAME_CARRY_GROUPS_AHEAD_H_
