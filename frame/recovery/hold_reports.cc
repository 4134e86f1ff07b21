/*
 * Puts a judgement into words for the operator and sends them to the log, the status item and the
 * metrics. A hold's text is built first and then handed to report_hold, which remembers the hold's
 * key in Bookkeeping so that later batches do not log it again; an answer or the hold's end clears
 * that key and the metric. The daemon may have no health object, so the status is set only where
 * there is one.
 */
#include "frame/recovery/hold_reports.h"

#include "frame/daemon.h"
#include "frame/recovery/kept_tables.h"

namespace frame::recovery {
namespace {

// One id reads "id 7", a range "ids 7 to 9"; both ends are included.
std::string ids(unsigned long long first, unsigned long long last) {
  return first == last ? "id " + std::to_string(first) : "ids " + std::to_string(first) + " to " + std::to_string(last);
}

// The word comes from answer_word(), whose spellings answer_named() reads back, so the command
// printed is one that is understood.
std::string command(const Daemon& daemon, Answer answer) {
  return "\"" + daemon.profile.name + " --went-back=" + answer_word(answer) + "\"";
}

}  // namespace

// The marks must be the ones the hold was judged from, as their ids are quoted beside the hold's.
// For kMasterBehind judge() leaves hold.rows at 0, so the caller fills in the count first, or the
// text speaks of 0 rows.
std::string hold_text(const Daemon& daemon, const Hold& hold, const marks::QueueSide& queue,
                      const marks::MasterSide& master) {
  const std::string q = queue_name(daemon);
  const std::string named = ids(hold.first, hold.last);
  const std::string holding = "Holding the queue: nothing of it is applied or deleted until ";
  // Offered for holds of the queue's side only. Hold::answered_by() takes kRestored and kNew there
  // and kResume for the master's, so a command of the other side would leave the hold standing.
  const std::string either = holding + "an operator runs " + command(daemon, Answer::kRestored) +
                             " (they came back from a backup: deleted, not applied) or " +
                             command(daemon, Answer::kNew) + " (they were queued anew: applied). A wrong answer "
                             "loses rows queued anew (restored) or applies rows that came back twice (new).";
  switch (hold.doubt) {
    // With the master's record at 100 and the queue's mark at 120, the hold names ids 101 to 120.
    // The comparison is made anew at each judgement, so it ends by itself once the master's record
    // reaches 120 again.
    case Doubt::kMasterBehind:
      return "The master went back: its ledger has queue " + q + " carried up to id " +
             std::to_string(master.carried_to()) + ", but rows up to id " + std::to_string(queue.carried_to) +
             " were carried and deleted from the queue: " + std::to_string(hold.rows) + " rows, " + named +
             ", were applied to a state the master no longer has. " + holding +
             "the master's binary logs are replayed up to the failure (the daemon then goes on by itself), "
             "or those rows are queued again and an operator runs " + command(daemon, Answer::kResume) +
             "; answered before the master has them, it goes on without them.";
    // Reached when the table's counter is at or below ids already carried, and also when only the
    // table id changed, as after a rebuild.
    case Doubt::kRecreated:
      return "The queue table " + q + " was re-created (emptied, restored or rebuilt) since rows were last "
             "carried: " + std::to_string(hold.rows) + " queued rows, " + named +
             ", match rows applied before and cannot be told from new rows with the same text. " + either;
    case Doubt::kMarkLost:
      return "The queue's server has no mark of queue " + q + " (its row in " + queue_mark_table().name +
             " is gone) while the master has carried it: " + std::to_string(hold.rows) + " queued rows, " + named +
             ", match rows applied before and cannot be told from new rows with the same text. " + either;
    // With the mark at 500, a fetched row 480 that is in the ledger lands here, although the table
    // itself does not look re-created.
    case Doubt::kCameBack:
      return "Queue rows of " + q + " that were carried and deleted before came back: " +
             std::to_string(hold.rows) + " queued rows, " + named + ", have ids at or below id " +
             std::to_string(queue.carried_to) + ", as far as the queue was carried, and match rows applied "
             "before (the queue table restored on its own from a dump, say). " + either;
    // Entries up to kept_after were trimmed, so a missing one proves nothing there. With the mark
    // back at 300 and kept_after at 450, rows 301 to 450 that are not in the ledger are in doubt,
    // while 451 and above can be checked.
    case Doubt::kBeyondWindow:
      return "The queue's server went back to id " + std::to_string(queue.carried_to) + " of queue " + q +
             ", below what the ledger still keeps (ids above " + std::to_string(master.kept_after) +
             "): " + std::to_string(hold.rows) + " queued rows, " + named +
             ", cannot be checked against it. " + either;
    case Doubt::kNone: break;
  }
  return "";
}

namespace {

// These words are the metric's values; the empty one is also what ends a hold in the metrics.
const char* side_name(Side side) {
  switch (side) {
    case Side::kMaster: return "master";
    case Side::kQueue: return "queue";
    case Side::kNone: break;
  }
  return "";
}

}  // namespace

void report_hold(Daemon& daemon, Bookkeeping& books, const Hold& hold, const std::string& text) {
  const std::string key = hold.key();
  // The key holds the side and the id range, such as "queue 5-9", and not the doubt or the row
  // count. A range that grows to 5-12 is logged again; a new count within the same range shows in
  // the status alone.
  if (books.hold_reported() != key) {
    tlog_at(Priority::kCritical, "CRITICAL: " + text);
    books.reported_hold(key);
  }
  daemon.metrics.held(side_name(hold.side()));
  if (daemon.health) daemon.health->CRITICAL(kStatusItem, text).update_nagios();
}

// The key is passed in and not taken from books, whose own may be empty, for instance after a
// restart of the process.
void report_answered(Daemon& daemon, Bookkeeping& books, Answer answer, const std::string& key) {
  const std::string text = "An operator answered " + std::string(answer_word(answer)) + " to the hold of " +
                           key + " of queue " + queue_name(daemon) + "; carrying on.";
  tlog_at(Priority::kWarning, text);
  // Forgetting the key lets the same hold be logged again should it return.
  books.reported_hold("");
  daemon.metrics.held("");
  if (daemon.health) daemon.health->OK(kStatusItem, text).update_nagios();
}

// A hold that ended without an answer: the master has the rows again (its binary
// logs were replayed), or the rows in doubt were dealt with by hand.
void report_ended(Daemon& daemon, Bookkeeping& books) {
  // Built before the key is cleared below, because hold_reported() returns a reference to that
  // very string.
  const std::string text = "The hold of " + books.hold_reported() + " of queue " + queue_name(daemon) +
                           " ended: what was in doubt is no longer; carrying on.";
  tlog_at(Priority::kWarning, text);
  books.reported_hold("");
  daemon.metrics.held("");
  if (daemon.health) daemon.health->OK(kStatusItem, text).update_nagios();
}

// Tells of a restore that holds nothing by itself, so neither the hold's key nor the metric is
// touched. An example is a mark at 80 where the master last saw 120.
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

// The text is true only where no fetched row was in the ledger. judge() also sets new_life after
// the answer kNew, when rows did match. This one goes to the log alone and leaves the status as it
// was.
void report_new_life(Daemon& daemon) {
  tlog_at(Priority::kWarning,
          "WARNING: The queue table " + queue_name(daemon) +
              " was re-created (emptied, restored or rebuilt) since rows were last carried, and none of its rows "
              "matches a row applied before: its rows are carried as new, and the ledger's entries of the queue "
              "are removed.");
}

}  // namespace frame::recovery
