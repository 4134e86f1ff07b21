/*
 * Finds out whether the queue's server or the master lost state since rows were last carried, and
 * decides what becomes of each row in a batch. judge_batch reads the marks of both sides, has
 * judge compare them without writing anything, and then either reports a hold and ends the batch
 * or lets act write what the judgement asks for. A hold is stored on the queue's server under a
 * key. went_back_command, run by an operator, stores an answer beside that key, and a later
 * judge_batch acts on it only if it arrives at the same key again.
 */
#include "frame/carry/went_back.h"

#include <chrono>

#include "frame/carry/ledger.h"
#include "frame/carry/one_row.h"
#include "frame/config.h"
#include "frame/connections.h"
#include "frame/daemon.h"
#include "frame/log.h"

namespace frame {
namespace went_back {
namespace {

std::string ids(unsigned long long first, unsigned long long last) {
  return first == last ? "id " + std::to_string(first) : "ids " + std::to_string(first) + " to " + std::to_string(last);
}

// The rows in doubt of a batch, named as a hold of `doubt`.
Hold hold_of(Doubt doubt, const std::vector<SeenRow>& rows, const std::vector<std::size_t>& doubtful) {
  // `doubtful` must not be empty, and its indexes ascend, so first and last are the ends of the
  // range in batch order. The range may span rows that are not in doubt: rows 5 and 9 alone give
  // "5-9" with a count of 2.
  Hold hold;
  hold.doubt = doubt;
  hold.first = rows[doubtful.front()].id;
  hold.last = rows[doubtful.back()].id;
  hold.rows = doubtful.size();
  return hold;
}

bool answers(const marks::QueueSide& queue, const Hold& hold, Answer answer) {
  // An answer counts only for the very hold it was given to. One stored for "queue 5-9" does
  // nothing once the rows in doubt are 5 to 12, because the keys differ.
  return queue.hold == hold.key() && answer_named(queue.answer) == answer && hold.answered_by(answer);
}

}  // namespace

Answer answer_named(const std::string& word) {
  if (word == "restored") return Answer::kRestored;
  if (word == "new") return Answer::kNew;
  if (word == "resume") return Answer::kResume;
  // Any other word, the empty one included, is no answer: answered_by accepts kNone for neither
  // side.
  return Answer::kNone;
}

// The inverse of answer_named; the words must stay the same in both, since the command printed for
// the operator is built from these and parsed by the other.
const char* answer_word(Answer answer) {
  switch (answer) {
    case Answer::kRestored: return "restored";
    case Answer::kNew: return "new";
    case Answer::kResume: return "resume";
    case Answer::kNone: break;
  }
  return "";
}

// The side that lost state, which decides the answers that fit: three of the doubts are about the
// queue's side and take the same two answers.
Side Hold::side() const {
  switch (doubt) {
    case Doubt::kNone: return Side::kNone;
    case Doubt::kMasterBehind: return Side::kMaster;
    case Doubt::kRecreated:
    case Doubt::kMarkLost:
    case Doubt::kBeyondWindow: return Side::kQueue;
  }
  return Side::kNone;
}

std::string Hold::key() const {
  // The key holds only the side and the id range, for example "master 101-120". The kind of doubt
  // and the row count are left out, so neither changes which answer matches. went_back_command
  // relies on the "master " prefix to tell the sides apart.
  if (doubt == Doubt::kNone) return "";
  return std::string(side() == Side::kMaster ? "master " : "queue ") + std::to_string(first) + "-" +
         std::to_string(last);
}

bool Hold::answered_by(Answer answer) const {
  if (side() == Side::kMaster) return answer == Answer::kResume;
  return side() == Side::kQueue && (answer == Answer::kRestored || answer == Answer::kNew);
}

// Works on its arguments alone, so it can be run on the same input again. In the result either
// hold is set and rows is empty, or rows has one fate for each row given, in the same order.
Judgement judge(const marks::QueueSide& queue, const marks::MasterSide& master, const std::vector<SeenRow>& rows) {
  Judgement judged;
  const unsigned long long mark = queue.carried_to;
  // The queue side's mark is ahead of the master: rows that left the queue are missing there. With
  // the mark at 120 and the master at 100, the hold covers ids 101 to 120. Its row count stays 0
  // here, because ids may have gaps; judge_batch works it out.
  if (queue.present && master.carried_to() < mark) {
    Hold behind{Doubt::kMasterBehind, master.carried_to() + 1, mark, 0};
    if (!answers(queue, behind, Answer::kResume)) {
      judged.hold = behind;
      return judged;
    }
    // With the answer given, the batch's own rows still have to be judged below.
    judged.resume = true;
    judged.acted_on = Answer::kResume;
  }
  // With neither side present there is nothing to have lost, so a first run is not taken for a
  // lost mark.
  const bool mark_lost = !queue.present && master.present;
  // The master remembers how far it last saw the queue's mark. A mark of 80 where the master saw
  // 100 means that the queue's side is older than it was.
  judged.queue_went_back = queue.present && master.present && mark < master.queue_seen_to;
  // A mark that went back outranks a changed table identity: the old ids still mean the same rows
  // then, so the ledger can be asked row by row instead of putting every match in doubt.
  const bool recreated = mark_lost || (queue.recreated() && !judged.queue_went_back);

  judged.rows.assign(rows.size(), RowFate::kApply);
  std::vector<std::size_t> doubtful;
  bool beyond_window = false;
  // Example for a queue that went back to mark 80 while the ledger keeps ids above 90: a row 85
  // without an entry is in doubt, as its entry may have been trimmed, while a row 95 without one
  // was not applied and stays kApply.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const unsigned long long id = rows[i].id;
    if (!rows[i].in_ledger) {
      // A row that came back from below the ledger's window cannot be checked.
      if (judged.queue_went_back && id > mark && id <= master.kept_after) {
        doubtful.push_back(i);
        beyond_window = true;
      }
    } else if (recreated) {
      // In a re-created table an id may have been given out again, so a match in the ledger does
      // not prove that this is the row applied before.
      doubtful.push_back(i);
    } else if (queue.present && id <= mark) {
      // The mark says that ids up to it were carried and deleted, so an entry at or below it is
      // not taken as proof for a row queued now. With the mark at 100, an entry for 98 is stale,
      // while one for 103 shows a row that was applied but whose delete was not yet marked.
      judged.rows[i] = RowFate::kStaleEntry;
    } else {
      judged.rows[i] = RowFate::kCarriedBefore;
    }
  }

  // An empty batch also ends here, so a re-created table starts its new life even before it has
  // rows.
  if (doubtful.empty()) {
    // Nothing in the ledger among rows of a re-created table: they are new.
    judged.new_life = recreated;
    return judged;
  }
  // The kinds do not mix within a batch: beyond_window needs a mark that went back, and that rules
  // out both a lost mark and a re-created table.
  const Doubt doubt = beyond_window ? Doubt::kBeyondWindow : mark_lost ? Doubt::kMarkLost : Doubt::kRecreated;
  const Hold hold = hold_of(doubt, rows, doubtful);
  // The rows count as carried, so they are not applied again. The mark is kept and only the
  // table's present identity is taken on, or the next batch would find the table re-created once
  // more.
  if (answers(queue, hold, Answer::kRestored)) {
    for (std::size_t i : doubtful) judged.rows[i] = RowFate::kCarriedBefore;
    judged.adopt_identity = true;
    judged.acted_on = Answer::kRestored;
  } else if (answers(queue, hold, Answer::kNew)) {
    // new_life stays false for rows below the ledger's window: there the ledger's other entries
    // are still valid and must not be wiped.
    for (std::size_t i : doubtful) judged.rows[i] = RowFate::kApply;
    judged.new_life = recreated;
    judged.acted_on = Answer::kNew;
  } else {
    // Nothing may be done with the batch while it is held, so the fates are dropped along with a
    // resume accepted above.
    judged.hold = hold;
    judged.rows.clear();
    judged.resume = false;
  }
  return judged;
}

namespace {

// ---------------------------------------------------------------------------
// Saying it.

std::string command(const Daemon& daemon, Answer answer) {
  return "\"" + daemon.profile.name + " --went-back=" + answer_word(answer) + "\"";
}

// For kMasterBehind, hold.rows must have been filled in by judge_batch first, as judge leaves it
// at 0.
std::string hold_text(const Daemon& daemon, const Hold& hold, const marks::QueueSide& queue,
                      const marks::MasterSide& master) {
  const std::string q = queue_name(daemon);
  const std::string named = ids(hold.first, hold.last);
  const std::string holding = "Holding the queue: nothing of it is applied or deleted until ";
  const std::string either = holding + "an operator runs " + command(daemon, Answer::kRestored) +
                             " (they came back from a backup: deleted, not applied) or " +
                             command(daemon, Answer::kNew) + " (they were queued anew: applied).";
  switch (hold.doubt) {
    case Doubt::kMasterBehind:
      return "The master went back: its ledger has queue " + q + " carried up to id " +
             std::to_string(master.carried_to()) + ", but rows up to id " + std::to_string(queue.carried_to) +
             " were carried and deleted from the queue: " + std::to_string(hold.rows) + " rows, " + named +
             ", were applied to a state the master no longer has. " + holding +
             "the master's binary logs are replayed up to the failure (the daemon then goes on by itself), "
             "or those rows are queued again and an operator runs " + command(daemon, Answer::kResume) + ".";
    case Doubt::kRecreated:
      return "The queue table " + q + " was re-created (emptied, restored or rebuilt) since rows were last "
             "carried: " + std::to_string(hold.rows) + " queued rows, " + named +
             ", match rows applied before and cannot be told from new rows with the same text. " + either;
    case Doubt::kMarkLost:
      return "The queue's server has no mark of queue " + q + " (its row in " + marks::kQueueTable +
             " is gone) while the master has carried it: " + std::to_string(hold.rows) + " queued rows, " + named +
             ", match rows applied before and cannot be told from new rows with the same text. " + either;
    case Doubt::kBeyondWindow:
      return "The queue's server went back to id " + std::to_string(queue.carried_to) + " of queue " + q +
             ", below what the ledger still keeps (ids above " + std::to_string(master.kept_after) +
             "): " + std::to_string(hold.rows) + " queued rows, " + named +
             ", cannot be checked against it. " + either;
    case Doubt::kNone: break;
  }
  return "";
}

const char* side_name(Side side) {
  switch (side) {
    case Side::kMaster: return "master";
    case Side::kQueue: return "queue";
    case Side::kNone: break;
  }
  return "";
}

void report_hold(Daemon& daemon, DB::Connection& queue, const Hold& hold, const std::string& text) {
  const std::string key = hold.key();
  // A held queue comes through here again at each judgement. The log gets a line only when the key
  // changes, while the metric and the health status are refreshed every time.
  if (daemon.groups.hold_reported != key) {
    tlog_at(Priority::kCritical, "CRITICAL: " + text);
    daemon.groups.hold_reported = key;
  }
  daemon.metrics.held(side_name(hold.side()));
  if (daemon.health) daemon.health->CRITICAL(kStatusItem, text).update_nagios();
  // Where it cannot be stored, the answer cannot be given: said, and tried again next cycle.
  if (!marks::record_hold(daemon, queue, key)) {
    report_failure(daemon, queue, std::string("Failed to record the hold in ") + marks::kQueueTable + " :: " +
                                      queue.last_error());
  }
}

// `key` comes from the queue's server and not from hold_reported, which is empty in a daemon that
// was started after the hold was reported.
void report_answered(Daemon& daemon, const Judgement& judged, const std::string& key) {
  const std::string text = "An operator answered " + std::string(answer_word(judged.acted_on)) + " to the hold of " +
                           key + " of queue " + queue_name(daemon) + "; carrying on.";
  tlog_at(Priority::kWarning, text);
  daemon.groups.hold_reported.clear();
  daemon.metrics.held("");
  if (daemon.health) daemon.health->OK(kStatusItem, text).update_nagios();
}

// A hold that ended without an answer: the master has the rows again (its binary
// logs were replayed), or the rows in doubt were dealt with by hand.
void report_ended(Daemon& daemon, DB::Connection& queue) {
  // Built before hold_reported is cleared, since the text names the hold from it.
  const std::string text = "The hold of " + daemon.groups.hold_reported + " of queue " + queue_name(daemon) +
                           " ended: what was in doubt is no longer; carrying on.";
  tlog_at(Priority::kWarning, text);
  daemon.groups.hold_reported.clear();
  daemon.metrics.held("");
  if (daemon.health) daemon.health->OK(kStatusItem, text).update_nagios();
  marks::record_hold(daemon, queue, "");  // a failure leaves a stale hold that no answer matches
}

void report_went_back(Daemon& daemon, const marks::QueueSide& queue, const marks::MasterSide& master,
                      std::size_t carried_before) {
  const std::string text = "The queue's server went back: its mark of queue " + queue_name(daemon) +
                           " is at id " + std::to_string(queue.carried_to) + ", the master last saw it at id " +
                           std::to_string(master.queue_seen_to) + " (a restore of the queue's database); " +
                           std::to_string(carried_before) +
                           " rows that came back are in the ledger: deleted without being applied; rows not in "
                           "it are applied.";
  tlog_at(Priority::kWarning, "WARNING: " + text);
  if (daemon.health) daemon.health->WARNING(kStatusItem, text).update_nagios();
}

// ---------------------------------------------------------------------------
// Acting on it.

// Ends the batch after a call failed, reported as "<what> :: <error>".
bool failed(Daemon& daemon, DB::Connection& connection, const std::string& what, Carried& carried) {
  // The result is always false, so that callers can report, end the batch and return in one
  // statement. The report comes first, while the connection still has the error of the failed
  // call.
  report_failure(daemon, connection, what + " :: " + connection.last_error());
  carried.end_batch(CarryEnd::kLedgerFailed);
  return false;
}

// The same on the master, where a condition of the master (read-only, ...) is
// reported as such.
bool failed_on_master(Daemon& daemon, DB::Connection& master, const std::string& what, Carried& carried) {
  // When held_back recognises the error as a condition of the master, the batch ends as
  // kReceiverCondition and not as a ledger failure.
  if (!held_back(daemon, master, master.last_errno(), master.last_error())) return failed(daemon, master, what, carried);
  carried.end_batch(CarryEnd::kReceiverCondition);
  return false;
}

// The queue's ledger entries go and both marks start again, at the table's
// identity now.
bool start_new_life(Daemon& daemon, DB::Connection& queue, DB::Connection& master, const marks::QueueSide& side,
                    Carried& carried) {
  // The old table's entries have to go, or they could match rows of the new table once its ids
  // reach the same numbers.
  if (!ledger::forget_queue(daemon, master)) {
    return failed_on_master(daemon, master, std::string("Failed to remove the queue's entries from ") + ledger::kTable, carried);
  }
  if (!marks::update_master_side(daemon, master, {0, 0, 0, 0})) {
    return failed_on_master(daemon, master, std::string("Failed to write ") + marks::kMasterTable, carried);
  }
  if (!marks::set_queue_side(daemon, queue, 0, 0, side.identity_now, true)) {
    return failed(daemon, queue, std::string("Failed to write ") + marks::kQueueTable, carried);
  }
  // The daemon's copies are reset only after all three writes went through; judge_batch had loaded
  // them with the values from before.
  daemon.groups.queue_mark = daemon.groups.ledger_to = daemon.groups.kept_after = 0;
  tlog_at(Priority::kWarning,
          "WARNING: The queue table " + queue_name(daemon) +
              " was re-created (emptied, restored or rebuilt) since rows were last carried, and none of its rows "
              "matches a row applied before: its rows are carried as new, and the ledger's entries of the queue "
              "are removed.");
  return true;
}

// The operator has dealt with the rows the master lacks: the master counts as
// having carried the queue as far as the queue side's mark, so that a later hold
// names only what is lacking then.
bool resume(Daemon& daemon, DB::Connection& master, const marks::QueueSide& side) {
  const std::optional<unsigned long long> entries = marks::ledger_entries(daemon, master);
  if (!entries) return false;
  // Chosen so that entries and trimmed rows add up to what the queue side counts as carried. With
  // 1000 carried and 300 entries, 700 count as trimmed. If the master later loses 20 entries,
  // judge_batch finds 980 of 1000 and names 20 rows. The comparison keeps the unsigned difference
  // from wrapping.
  const unsigned long long trimmed = side.carried_rows > *entries ? side.carried_rows - *entries : 0;
  return marks::update_master_side(daemon, master, {side.carried_to, std::nullopt, std::nullopt, trimmed});
}

bool act(Daemon& daemon, DB::Connection& queue, DB::Connection& master, const Judgement& judged,
         const marks::QueueSide& side, const std::vector<SeenRow>& rows, Carried& carried) {
  // Carries out a judgement without a hold, stopping at the first write that fails, with the batch
  // ended. new_life and adopt_identity both rewrite the queue side's mark, but judge sets at most
  // one of them.
  if (judged.resume && !resume(daemon, master, side)) {
    return failed_on_master(daemon, master, std::string("Failed to write ") + marks::kMasterTable, carried);
  }
  if (judged.new_life && !start_new_life(daemon, queue, master, side, carried)) return false;
  if (judged.adopt_identity &&
      !marks::set_queue_side(daemon, queue, side.carried_to, side.carried_rows, side.identity_now, true)) {
    return failed(daemon, queue, std::string("Failed to write ") + marks::kQueueTable, carried);
  }
  std::vector<unsigned long long> stale;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // judged.rows runs parallel to `rows`, which holds because a judgement with a hold, whose
    // fates are empty, does not get this far.
    if (judged.rows[i] == RowFate::kStaleEntry) stale.push_back(rows[i].id);
  }
  if (!stale.empty() && !ledger::forget_ids(daemon, master, stale)) {
    return failed_on_master(daemon, master, std::string("Failed to remove stale entries from ") + ledger::kTable, carried);
  }
  // Cleared last: if a write above fails, the stored hold and its answer remain, and the operator
  // need not answer again for that failure.
  if (judged.acted_on != Answer::kNone && !marks::record_hold(daemon, queue, "")) {
    return failed(daemon, queue, std::string("Failed to write ") + marks::kQueueTable, carried);
  }
  return true;
}

}  // namespace

// Returns one fate for each row, or nothing when the batch must end; the reason is then already in
// `carried`. The caller must not apply or delete any of the rows before it has the fates.
std::optional<std::vector<RowFate>> judge_batch(Daemon& daemon, DB::Connection& queue, DB::Connection& master,
                                                const std::vector<SeenRow>& rows, Carried& carried,
                                                std::optional<marks::MasterSide> master_read) {
  std::optional<marks::QueueSide> queue_side = marks::read_queue_side(daemon, queue);
  // A table dropped while the daemon runs is made again: its mark reads as lost.
  if (!queue_side && queue.last_errno() == DB::kNoSuchTable && queue.run(marks::queue_definition())) {
    queue_side = marks::read_queue_side(daemon, queue);
  }
  if (!queue_side) {
    failed(daemon, queue, std::string("Failed to read ") + marks::kQueueTable, carried);
    return std::nullopt;
  }
  // A side that the caller has already read saves a query. The master's table is made again when
  // missing, as the queue's is above, and any other error ends the batch.
  std::optional<marks::MasterSide> master_side =
      master_read ? std::move(master_read) : marks::read_master_side(daemon, master);
  if (!master_side && master.last_errno() == DB::kNoSuchTable && master.run(marks::master_definition())) {
    master_side = marks::read_master_side(daemon, master);
  }
  if (!master_side) {
    failed_on_master(daemon, master, std::string("Failed to read ") + marks::kMasterTable, carried);
    return std::nullopt;
  }
  // Set before judging, so that they match the tables even if the batch is held. start_new_life,
  // called through act, sets them back to 0, so this must not move below act.
  daemon.groups.queue_mark = queue_side->carried_to;
  daemon.groups.ledger_to = master_side->ledger_to;
  daemon.groups.kept_after = master_side->kept_after;
  Judgement judged = judge(*queue_side, *master_side, rows);
  if (judged.hold.doubt != Doubt::kNone) {
    if (judged.hold.side() == Side::kMaster) {
      // Ids can have gaps, so the missing rows are counted and not derived from the range. With
      // 500 carried by the queue side's count, and 80 entries and 400 trimmed rows on the master,
      // 20 are missing, even if the hold spans 25 ids. The key does not contain the count, so
      // changing it here is harmless to the answer.
      const std::optional<unsigned long long> entries = marks::ledger_entries(daemon, master);
      if (!entries) {
        failed_on_master(daemon, master, std::string("Failed to read ") + ledger::kTable, carried);
        return std::nullopt;
      }
      const unsigned long long on_master = *entries + master_side->trimmed_rows;
      judged.hold.rows = queue_side->carried_rows > on_master ? queue_side->carried_rows - on_master : 0;
    }
    report_hold(daemon, queue, judged.hold, hold_text(daemon, judged.hold, *queue_side, *master_side));
    carried.end_batch(CarryEnd::kHeld);
    return std::nullopt;
  }
  // Must succeed before the answer is reported or a fate is handed out: the fates assume that
  // stale entries are gone and the marks are up to date.
  if (!act(daemon, queue, master, judged, *queue_side, rows, carried)) return std::nullopt;
  // The rows are deleted from this table only (frame/carry/queue_delete.h).
  daemon.groups.queue_identity = queue_side->identity_now;
  // No hold this time and no answer used, yet one was reported earlier: the doubt went away by
  // itself.
  if (judged.acted_on != Answer::kNone) {
    report_answered(daemon, judged, queue_side->hold);
  } else if (!daemon.groups.hold_reported.empty()) {
    report_ended(daemon, queue);
  }
  std::size_t carried_before = 0;
  for (RowFate fate : judged.rows) carried_before += fate == RowFate::kCarriedBefore;
  if (judged.queue_went_back && carried_before > 0) report_went_back(daemon, *queue_side, *master_side, carried_before);
  return judged.rows;
}

}  // namespace went_back

namespace {

using went_back::Answer;

// The hold stored for `queue` on the queue's server: "" for none; nothing when it
// cannot be read (said on `out`).
std::optional<std::string> stored_hold(DB::Connection& db, const std::string& queue, std::ostream& out) {
  const auto rows = db.select("select hold from " + DB::quote_identifier(marks::kQueueTable) +
                              " where queue = " + db.quote(queue));
  if (!rows) {
    out << "Cannot read " << marks::kQueueTable << " on " << db.name() << ": " << db.last_error() << "\n";
    return std::nullopt;
  }
  // No row for the queue and a null hold both read as not held.
  return rows->empty() ? "" : rows->front().at(0).value_or("");
}

}  // namespace

// Only stores the answer; the daemon does the rest. Returns 0 when it was written, 2 when the word
// is unknown or does not fit the hold, and 1 when there is no hold or the configuration, the
// connection or a statement failed.
int went_back_command(const Profile& profile, const std::string& word, std::ostream& out) {
  const Answer answer = went_back::answer_named(word);
  if (answer == Answer::kNone) {
    out << profile.name << ": --went-back takes restored, new or resume, not \"" << word << "\"\n";
    return 2;
  }
  Config config;
  try {
    config = load_and_validate_config(profile, profile.config_path);
  } catch (const std::exception& failure) {
    out << profile.name << ": " << failure.what() << "\n";
    return 1;
  }
  const std::string queue = queue_name(profile, config);
  DB::Connection::Opened opened = DB::Connection::open(connection_settings(config, profile.queue_connection()),
                                                       std::chrono::steady_clock::now() + std::chrono::seconds(15));
  if (!opened.connection) {
    out << profile.name << ": cannot connect to the queue's server: " << opened.error << "\n";
    return 1;
  }
  DB::Connection& db = *opened.connection;
  const std::optional<std::string> hold = stored_hold(db, queue, out);
  if (!hold) return 1;
  if (hold->empty()) {
    out << "Queue " << queue << " is not held: there is nothing to answer.\n";
    return 1;
  }
  // Hold::key begins with "master " for the master's side only. Such a hold takes resume and
  // nothing else, and the others take restored or new, the same rule as Hold::answered_by.
  const bool master = hold->starts_with("master ");
  if (master != (answer == Answer::kResume)) {
    out << "The hold of " << *hold << " of queue " << queue << " is answered with "
        << (master ? "resume" : "restored or new") << ", not " << word << ".\n";
    return 2;
  }
  // The condition on hold ties the answer to the hold read above. If the daemon has stored another
  // one in the meantime, no row matches and the new hold stays unanswered.
  if (!db.run("update " + DB::quote_identifier(marks::kQueueTable) + " set answer = " + db.quote(word) +
              " where queue = " + db.quote(queue) + " and hold = " + db.quote(*hold))) {
    out << "Cannot write " << marks::kQueueTable << " on " << db.name() << ": " << db.last_error() << "\n";
    return 1;
  }
  out << "Answered " << word << " to the hold of " << *hold << " of queue " << queue
      << ": the copy that drains it acts on it at its next cycle.\n";
  return 0;
}

}  // namespace frame
