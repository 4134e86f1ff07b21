#include "frame/recovery/judgement.h"

#include <algorithm>

namespace frame::recovery {
namespace {

// The rows in doubt of a batch, named as a hold of `doubt`.
Hold hold_of(Doubt doubt, const std::vector<SeenRow>& rows, const std::vector<std::size_t>& doubtful) {
  Hold hold;
  hold.doubt = doubt;
  hold.first = rows[doubtful.front()].id;
  hold.last = rows[doubtful.back()].id;
  hold.rows = doubtful.size();
  return hold;
}

bool answers(const marks::QueueSide& queue, const Hold& hold, Answer answer) {
  return queue.hold == hold.key() && answer_named(queue.answer) == answer && hold.answered_by(answer);
}

}  // namespace

Answer answer_named(const std::string& word) {
  if (word == "restored") return Answer::kRestored;
  if (word == "new") return Answer::kNew;
  if (word == "resume") return Answer::kResume;
  return Answer::kNone;
}

const char* answer_word(Answer answer) {
  switch (answer) {
    case Answer::kRestored: return "restored";
    case Answer::kNew: return "new";
    case Answer::kResume: return "resume";
    case Answer::kNone: break;
  }
  return "";
}

Side Hold::side() const {
  switch (doubt) {
    case Doubt::kNone: return Side::kNone;
    case Doubt::kMasterBehind: return Side::kMaster;
    case Doubt::kRecreated:
    case Doubt::kMarkLost:
    case Doubt::kBeyondWindow:
    case Doubt::kCameBack: return Side::kQueue;
  }
  return Side::kNone;
}

std::string Hold::key() const {
  if (doubt == Doubt::kNone) return "";
  return std::string(side() == Side::kMaster ? "master " : "queue ") + std::to_string(first) + "-" +
         std::to_string(last);
}

bool Hold::answered_by(Answer answer) const {
  if (side() == Side::kMaster) return answer == Answer::kResume;
  return side() == Side::kQueue && (answer == Answer::kRestored || answer == Answer::kNew);
}

namespace {

// The queue table hands out again ids it gave before: rows up to its mark were
// carried and deleted from it, rows up to the ledger's end applied from it, so its
// counter is above both unless it started again (see marks.h).
bool counter_went_back(const marks::QueueSide& queue, const marks::MasterSide& master) {
  const unsigned long long given = std::max(queue.carried_to, master.ledger_to);
  const std::optional<unsigned long long> counter = marks::counter_of(queue.identity_now);
  return queue.present && given > 0 && counter && *counter <= given;
}

bool table_id_changed(const marks::QueueSide& queue) {
  const std::string then = marks::table_id_of(queue.identity), now = marks::table_id_of(queue.identity_now);
  return queue.present && !then.empty() && !now.empty() && then != now;
}

}  // namespace

Judgement judge(const marks::QueueSide& queue, const marks::MasterSide& master, const std::vector<SeenRow>& rows) {
  Judgement judged;
  const unsigned long long mark = queue.carried_to;
  if (queue.present && master.carried_to() < mark) {
    Hold behind{Doubt::kMasterBehind, master.carried_to() + 1, mark, 0};
    if (!answers(queue, behind, Answer::kResume)) {
      judged.hold = behind;
      return judged;
    }
    judged.resume = true;
    judged.acted_on = Answer::kResume;
  }
  const bool mark_lost = !queue.present && master.present;
  judged.queue_went_back = queue.present && master.present && mark < master.queue_seen_to;
  const bool recreated = mark_lost || (counter_went_back(queue, master) && !judged.queue_went_back);
  // A table id changed with the counter where it was: a rebuild, or a TRUNCATE
  // refilled past the old ids; only rows in flight are in doubt then.
  const bool table_changed = !recreated && !judged.queue_went_back && table_id_changed(queue);

  judged.rows.assign(rows.size(), RowFate::kApply);
  std::vector<std::size_t> doubtful;
  bool beyond_window = false, came_back = false;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const unsigned long long id = rows[i].id;
    if (!rows[i].in_ledger) {
      // A row that came back from below the ledger's window cannot be checked.
      if (judged.queue_went_back && id > mark && id <= master.kept_after) {
        doubtful.push_back(i);
        beyond_window = true;
      }
    } else if (recreated) {
      doubtful.push_back(i);
    } else if (queue.present && id <= mark) {
      // An id carried and deleted before, queued again with the same text, the
      // table not re-created: from a backup of the table alone, a server that
      // started its counter again, or a producer that sets its ids.
      doubtful.push_back(i);
      came_back = true;
    } else if (table_changed) {
      doubtful.push_back(i);
    } else {
      judged.rows[i] = RowFate::kCarriedBefore;
    }
  }

  if (doubtful.empty()) {
    // Nothing in the ledger among rows of a re-created table: they are new. A
    // rebuilt table's new id is taken silently.
    judged.new_life = recreated;
    judged.adopt_identity = table_changed;
    return judged;
  }
  const Doubt doubt = beyond_window ? Doubt::kBeyondWindow
                      : came_back   ? Doubt::kCameBack
                      : mark_lost   ? Doubt::kMarkLost
                                    : Doubt::kRecreated;
  const Hold hold = hold_of(doubt, rows, doubtful);
  if (answers(queue, hold, Answer::kRestored)) {
    for (std::size_t i : doubtful) judged.rows[i] = RowFate::kCarriedBefore;
    judged.adopt_identity = true;
    judged.acted_on = Answer::kRestored;
  } else if (answers(queue, hold, Answer::kNew)) {
    // A row applied anew leaves its old entry behind, where the table was not
    // re-created as a whole.
    for (std::size_t i : doubtful) judged.rows[i] = recreated ? RowFate::kApply : RowFate::kStaleEntry;
    judged.new_life = recreated;
    judged.adopt_identity = table_changed;
    judged.acted_on = Answer::kNew;
  } else {
    judged.hold = hold;
    judged.rows.clear();
    judged.resume = false;
  }
  return judged;
}

}  // namespace frame::recovery
