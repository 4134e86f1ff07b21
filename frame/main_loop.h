#ifndef QZ_FRAME_MAIN_LOOP_H_
#define QZ_FRAME_MAIN_LOOP_H_

// The daemon's top level after start-up: the endless polling loop that drains the
// queue in batches, throttles itself while the backlog is large, reports and sleeps.

#include <string>

#include "frame/daemon.h"
#include "lib/optimize_slave_tables.h"

namespace frame {

// The loop's condition: true until a stop is asked for.
bool RUN_LOOP();

// Logs "(internal) [<pid>] error: <text> (<where>)" (line ends in the text become
// " - "; an empty text is "Unknown") and sets "UNKNOWN" to CRITICAL
// "Internal error: <text>", written at once. Never throws.
void report_internal_error(Daemon& daemon, std::string text, const std::string& where);

// Runs the optimiser on the queue's connection (nullptr: none) when it is due. In
// group mode the queue table's identity before and after goes with it: a rebuild by
// the daemon itself empties nothing, so its recorded identity is carried over
// (frame/recovery/marks.h) instead of reading as a re-created queue later.
void optimize_queue(Daemon& daemon, DB::OptimizeSlaveTables& optimizer, DB::Connection* queue);

// Drains, reports, optimises and sleeps, cycle after cycle, until a stop is asked
// for; then writes the status file and returns. Errors of the daemon's operations
// pass out to the caller.
void main_loop(Daemon& daemon, DB::OptimizeSlaveTables& optimizer);

}  // namespace frame

#endif  // QZ_FRAME_MAIN_LOOP_H_
