#ifndef QZ_FRAME_RECOVERY_BATCH_JUDGEMENT_H_
#define QZ_FRAME_RECOVERY_BATCH_JUDGEMENT_H_

// A batch's judgement, before group mode applies anything of it: reads what the
// ledger holds of the fetched rows and both sides' marks, judges the rows
// (judgement.h), acts on an operator's answer and on what it found (the ledger's
// entries of a new life, the marks, stale entries of the rows to apply, the hold
// stored for an answer) and says it (hold_reports.h). The transport asks this one
// question of the bookkeeping before it carries a batch.

#include <optional>
#include <vector>

#include "frame/recovery/bookkeeping.h"
#include "frame/recovery/judgement.h"
#include "frame/recovery/ledger.h"
#include "lib/db.h"

namespace frame {

struct Daemon;

namespace recovery {

struct Verdict {
  enum class End {
    kCarryOn,            // `fates` says what each row is
    kFailed,             // a server failed (reported)
    kReceiverCondition,  // a condition of the master holds the rows back (reported)
    kHeld,               // a side went back: the queue is held (reported)
  };
  End end = End::kCarryOn;
  std::vector<RowFate> fates;  // one a row seen, for kCarryOn
};

// Judges the batch's `fetched` rows (each id with the digest of its queued bytes,
// in queue order) on `queue` and `master`. The ledger's entries of them and the
// master's mark are read in one round trip; a ledger that went missing is made
// again only with no row in flight (ledger::restore); a lost mark table is made
// again and reads as lost.
Verdict judge_batch(Daemon& daemon, Bookkeeping& books, DB::Connection& queue, DB::Connection& master,
                    const std::vector<ledger::Entry>& fetched);

}  // namespace recovery
}  // namespace frame

#endif  // QZ_FRAME_RECOVERY_BATCH_JUDGEMENT_H_
