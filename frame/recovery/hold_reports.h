#ifndef QZ_FRAME_RECOVERY_HOLD_REPORTS_H_
#define QZ_FRAME_RECOVERY_HOLD_REPORTS_H_

// What the daemon says of a judgement (judgement.h): a hold, an operator's answer
// to it, a hold that ended by itself, a restore of the queue's server seen and a
// re-created queue table whose rows are new. Each goes to the log, the status item
// kStatusItem and, for a hold, the metrics; nothing here touches a server.

#include <cstddef>
#include <string>

#include "frame/recovery/bookkeeping.h"
#include "frame/recovery/judgement.h"
#include "frame/recovery/marks.h"

namespace frame {

struct Daemon;

namespace recovery {

// The hold's text: which side went back, the ids in doubt, how many and the
// commands that answer.
std::string hold_text(const Daemon& daemon, const Hold& hold, const marks::QueueSide& queue,
                      const marks::MasterSide& master);

// A hold (critical): logged once while its key stays the same, in the status and
// in the metrics (velmoor_queue_held) every batch.
void report_hold(Daemon& daemon, Bookkeeping& books, const Hold& hold, const std::string& text);
// An operator's `answer` to the hold of `key` was acted on (a warning; the status OK).
void report_answered(Daemon& daemon, Bookkeeping& books, Answer answer, const std::string& key);
// The hold last reported ended without an answer (a warning; the status OK).
void report_ended(Daemon& daemon, Bookkeeping& books);
// The queue's server went back and `carried_before` rows that came back were found
// in the ledger (a warning, in the status).
void report_went_back(Daemon& daemon, const marks::QueueSide& queue, const marks::MasterSide& master,
                      std::size_t carried_before);
// The queue table was re-created and none of its rows is in the ledger (a warning).
void report_new_life(Daemon& daemon);

}  // namespace recovery
}  // namespace frame

#endif  // QZ_FRAME_RECOVERY_HOLD_REPORTS_H_
