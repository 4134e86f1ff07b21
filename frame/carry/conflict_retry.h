#ifndef QZ_FRAME_CARRY_CONFLICT_RETRY_H_
#define QZ_FRAME_CARRY_CONFLICT_RETRY_H_

// Group mode's answer to a conflict with another writer. A row that falls back
// from its group runs in a transaction of its own with its ledger entry: when the
// database ends or refuses that transaction for a conflict, nothing of the row is
// left, so trying it again is always safe, whatever its text. It is tried again
// for as long as the conflict lasts, with a growing pause, and is never refused.

#include <chrono>
#include <string>

#include "frame/daemon.h"

namespace frame {

// True for what a conflict with another writer ends a statement or a COMMIT with:
// a deadlock (1213, which is also how a Galera node reports a certification
// failure) or a lock wait time-out (1205); and for a Galera node that is not ready
// for statements (1047, outside the primary component), which passes as well.
bool is_conflict(unsigned error_number);

// True when an error's text names a deadlock ("deadlock" as a word, in any case):
// how the one-row paths, which keep only the text of an error, recognise one.
bool mentions_deadlock(const std::string& error);

// The pause in seconds before the next try after `conflicts` conflicts in a row
// (1 or more): it grows from 1 second, doubling, to at most kMaxConflictPause,
// each drawn from the upper half of its range so that two writers that met do not
// meet again in step.
inline constexpr unsigned long long kMaxConflictPause = 30;
unsigned long long conflict_pause(unsigned conflicts);

// How long a row may meet conflicts before an operator is told.
inline constexpr std::chrono::seconds kConflictWarningAfter{60};

// The retries of one row. after_conflict() counts the retry, warns once the
// conflicts have lasted kConflictWarningAfter, and pauses; applied() says, after
// such a warning, that the row went through.
class ConflictRetry {
 public:
  // `row` names the row as log lines do ("queue row 17").
  ConflictRetry(Daemon& daemon, std::string row);

  // After conflict `error`: counts a retry, logs at warning priority (once) when
  // the conflicts have lasted kConflictWarningAfter, then pauses.
  void after_conflict(const std::string& error);
  // The row was applied: logs so when a warning was given.
  void applied();

 private:
  Daemon& daemon_;
  std::string row_;
  unsigned conflicts_ = 0;
  std::chrono::steady_clock::time_point first_;
  bool warned_ = false;
};

}  // namespace frame

#endif  // QZ_FRAME_CARRY_CONFLICT_RETRY_H_
