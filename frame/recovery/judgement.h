#ifndef QZ_FRAME_RECOVERY_JUDGEMENT_H_
#define QZ_FRAME_RECOVERY_JUDGEMENT_H_

// Before group mode applies anything of a batch, it compares how far each side says
// the queue was carried (marks.h) and what the ledger knows of the
// fetched rows, and decides what each row is:
//
// - rows committed and not yet deleted (a crash, a lost connection, a standby
//   taking over) are in the ledger with ids above the queue side's mark: carried
//   before, deleted without being applied;
// - the queue's server went back (its mark is behind the one the master last saw:
//   a restore of the queue's database): rows that come back and are in the ledger
//   were carried, and go the same way; the others are applied; a warning says so;
// - the queue table was re-created (TRUNCATE, DROP and CREATE, a restore without
//   its mark, a rebuild by someone else) or the queue side's mark was lost: with no
//   fetched row in the ledger its rows are new (the queue's entries go, the marks
//   start again); a row in the ledger cannot be told from a new row with the same
//   text, so the queue is held until an operator answers;
// - rows at or below the queue side's mark are in the ledger while the table is
//   the same: ids carried and deleted before came back (the table restored on its
//   own from a dump, once an earlier hold adopted its identity), the server started
//   the table's counter again, or a producer queued them anew with the ids it sets:
//   the queue is held until an operator answers, every batch that meets such rows;
// - the master went back (its ledger ends below the queue side's mark: a restore
//   of the master): the rows in between were applied to a state the master no
//   longer has, and the queue is held, naming them.
//
// Holding: nothing of the queue is applied or deleted; the log (critical), the
// status item kStatusItem and the metrics say which side, the ids, how many and
// the command that answers (hold_reports.h). The operator's answer (`<daemon>
// --went-back=<answer>`, answer_command.h) is stored with the hold on the queue's
// server, so that any copy acts on it. This file holds the decision alone, with
// no server in it; batch_judgement.h reads what it needs and acts on it.

#include <string>
#include <vector>

#include "frame/recovery/marks.h"

namespace frame::recovery {

inline constexpr const char* kStatusItem = "Went back";

enum class Side { kNone, kMaster, kQueue };

// The operator's answers.
enum class Answer {
  kNone,
  kRestored,  // the rows that match the ledger came back from a backup: carried before
  kNew,       // they were queued anew: applied
  kResume,    // the master lacks the rows named; go on from here
};
Answer answer_named(const std::string& word);  // kNone for an unknown word
const char* answer_word(Answer answer);

// Why the queue is held.
enum class Doubt {
  kNone,
  kMasterBehind,   // the master went back
  kRecreated,      // the queue table was re-created while rows matched the ledger
  kMarkLost,       // the queue side has no mark while the master has carried the queue
  kBeyondWindow,   // rows came back from below what the ledger still keeps
  kCameBack,       // rows with ids the queue carried and deleted before are queued again
                   // with the same text, the table not re-created as a whole
};

struct Hold {
  Doubt doubt = Doubt::kNone;
  unsigned long long first = 0, last = 0;  // the ids named
  unsigned long long rows = 0;             // how many (for the master: filled by the caller)
  Side side() const;
  // What is stored on the queue's server to match the operator's answer to this hold.
  std::string key() const;
  // Whether `answer` resolves it.
  bool answered_by(Answer answer) const;
};

// What to do with a fetched row.
enum class RowFate {
  kApply,          // a row to carry over
  kCarriedBefore,  // in the ledger: delete it from the queue, do not apply it
  kStaleEntry,     // a new row whose id and text match an older entry: remove the entry, apply it
};

struct SeenRow {
  unsigned long long id = 0;
  bool in_ledger = false;  // the ledger holds its queue, id and digest
};

struct Judgement {
  Hold hold;                     // doubt != kNone: hold the queue
  std::vector<RowFate> rows;     // one for each row seen (empty while holding)
  Answer acted_on = Answer::kNone;  // the stored answer this judgement follows
  bool new_life = false;         // the queue's ledger entries go and both marks start again
  bool adopt_identity = false;   // the queue side records the table's identity now
  bool resume = false;           // the master's floor moves up to the queue side's mark
  bool queue_went_back = false;  // a restore of the queue's server was seen
};

// The pure decision over both sides' marks and the fetched rows, in queue order.
Judgement judge(const marks::QueueSide& queue, const marks::MasterSide& master, const std::vector<SeenRow>& rows);

}  // namespace frame::recovery

#endif  // QZ_FRAME_RECOVERY_JUDGEMENT_H_
