#ifndef QZ_FRAME_CARRY_ONE_ROW_H_
#define QZ_FRAME_CARRY_ONE_ROW_H_

// Carrying rows over one at a time, as every daemon did before group mode, and
// the pieces of it that group mode uses too: a row that runs alone, the receiver's
// conditions, the queue's lock between rows, and how waits and logs name rows.

#include <string>
#include <vector>

#include "frame/carry/rows.h"
#include "frame/daemon.h"
#include "lib/db.h"

namespace frame {

// Carries `rows` over one at a time: each row's text on its own, a deadlock retried
// as the sink allows with a pause of 1 to 4 seconds, a refused row handed to the
// sink as failed. `limit` is the receiver's statement limit (PacketLimit::of).
void carry_one_by_one(Daemon& daemon, DB::Connection& queue, DB::Connection& receiver,
                      const std::vector<FetchedRow>& rows, RowSink& sink, std::size_t limit,
                      Carried& carried);

// Row `index` alone, with what came of it noted in `carried`: applied, refused, or a
// lost connection (reported with the row in flight) or a condition of the receiver
// (reported) that ends the batch.
void carry_alone(Daemon& daemon, DB::Connection& receiver, const std::vector<FetchedRow>& rows,
                 RowSink& sink, std::size_t index, std::size_t limit, Carried& carried);

// False, with the batch ended, when another copy may have taken the queue over: the
// rows not yet applied are left to it.
bool queue_still_ours(Daemon& daemon, DB::Connection& queue, Carried& carried);

// 1 to 4 seconds, so that two writers that deadlocked do not meet again in step.
unsigned long long deadlock_pause();

// "queue row <id>", or "queue rows <first> to <last>": what a wait report names.
std::string queue_rows(unsigned long long first, unsigned long long last);

}  // namespace frame

#endif  // QZ_FRAME_CARRY_ONE_ROW_H_
