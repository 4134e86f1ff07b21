/*
 * Recognises conflicts with other writers and paces the retries of one row. The caller runs the
 * transaction and calls after_conflict after each lost try, which blocks for the pause, then
 * applied once the row is through.
 */
#include "frame/carry/conflict_retry.h"

#include <algorithm>
#include <random>

#include "frame/log.h"
#include "lib/text.h"

namespace frame {
namespace {

long long seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// A Galera node outside the primary component (or not yet synced) answers
// statements with "WSREP has not yet prepared node for application use".
bool is_conflict(unsigned error_number) {
  return error_number == DB::kDeadlock || error_number == DB::kLockWaitTimeout ||
         error_number == DB::kNodeNotReady;
}

unsigned long long conflict_pause(unsigned conflicts) {
  static std::mt19937 random{std::random_device{}()};
  // Raising 0 to 1 first keeps the unsigned subtraction from wrapping. Conflict 1 pauses 1 second,
  // conflict 4 between 4 and 8; from conflict 6 on, 32 is cut to 30 and the range stays 15 to 30.
  const unsigned doublings = std::min(std::max(conflicts, 1u) - 1, 5u);
  const unsigned long long upper = std::min<unsigned long long>(1ULL << doublings, kMaxConflictPause);
  const unsigned long long lower = std::max<unsigned long long>(1, (upper + 1) / 2);
  return std::uniform_int_distribution<unsigned long long>(lower, upper)(random);
}

ConflictRetry::ConflictRetry(Daemon& daemon, std::string row) : daemon_(daemon), row_(std::move(row)) {}

void ConflictRetry::after_conflict(const std::string& error) {
  // The clock starts at the first conflict, so first_ holds no useful time before it.
  if (conflicts_++ == 0) first_ = std::chrono::steady_clock::now();
  daemon_.metrics.deadlock_retry();
  const long long lasted = seconds_since(first_);
  if (!warned_ && lasted >= kConflictWarningAfter.count()) {
    warning("Conflicts with other writers have held back " + row_ + " for " + std::to_string(lasted) +
            " seconds (" + std::to_string(conflicts_) + " tries), trying again: " + error);
    warned_ = true;
  }
  debug(daemon_, "Conflict on", row_, "(try " + std::to_string(conflicts_) + "), trying it again:", error);
  daemon_.pause(conflict_pause(conflicts_));
}

void ConflictRetry::applied() {
  // warned_ is set only after a conflict, so first_ is valid below.
  if (!warned_) return;
  tlog("Applied " + row_ + " after " + std::to_string(seconds_since(first_)) + " seconds of conflicts (" +
          std::to_string(conflicts_) + " tries).");
}

bool mentions_deadlock(const std::string& error) { return Text::contains_word(error, "deadlock", true); }

}  // namespace frame
