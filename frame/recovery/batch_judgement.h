#ifndef QZ_FRAME_RECOVERY_BATCH_JUDGEMENT_H_
#define QZ_FRAME_RECOVERY_BATCH_JUDGEMENT_H_

// A batch's judgement, before group mode applies anything of it: reads both
// sides' marks, judges the fetched rows (judgement.h), acts on an operator's
// answer and on what it found (the ledger's entries of a new life, the marks,
// stale entries of the rows to apply, the hold stored for an answer) and says it
// (hold_reports.h).

#include <optional>
#include <vector>

#include "frame/recovery/bookkeeping.h"
#include "frame/recovery/judgement.h"
#include "frame/recovery/marks.h"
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

// Judges `rows` (the batch's, in queue order) on `queue` and `master`; the master's
// mark is `master_read` when the caller read it already (else read here). Kept
// tables found missing are made again (a lost mark then reads as lost).
Verdict judge_batch(Daemon& daemon, Bookkeeping& books, DB::Connection& queue, DB::Connection& master,
                    const std::vector<SeenRow>& rows, std::optional<marks::MasterSide> master_read = std::nullopt);

}  // namespace recovery
}  // namespace frame

#endif  // QZ_FRAME_RECOVERY_BATCH_JUDGEMENT_H_
