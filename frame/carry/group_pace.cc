/*
 * Sizes groups from a running estimate of the master's seconds per row. Finished transactions and
 * answers both feed learn(), which updates row_seconds_, a reference to a value the caller owns,
 * and the sizing methods read it back. The round trip must be measured before any learning, since
 * until then it is zero and network time counts as the master's.
 */
#include "frame/carry/group_pace.h"

#include <algorithm>
#include <cmath>

#include "frame/carry/rows.h"

namespace frame {
namespace {

// The rows that fit in `seconds` at `per_row` seconds a row, at least one.
std::size_t rows_for(double seconds, double per_row) {
  const double rows = seconds / per_row;
  // Clamped before the cast, as a negative or huge double has no defined conversion; an overspent
  // budget thus still gives one row.
  return rows < 1 ? 1 : rows > 1e9 ? static_cast<std::size_t>(1e9) : static_cast<std::size_t>(rows);
}

double time_limit_seconds() { return std::chrono::duration<double>(kGroupTimeLimit).count(); }

}  // namespace

void GroupPace::measure_round_trip(DB::Connection& receiver) {
  if (receiver.ping_took() == Clock::duration::zero()) receiver.ping();
  if (receiver.ping_took() != Clock::duration::zero()) round_trip_was(receiver.ping_took());
}

std::size_t GroupPace::rows_for_a_group() const {
  if (row_seconds_ <= 0) return group_size_;
  return std::min<std::size_t>(group_size_, rows_for(time_limit_seconds(), row_seconds_));
}

std::size_t GroupPace::groups_on_the_way(std::size_t rows) const {
  const double group_seconds = row_seconds_ * static_cast<double>(std::max<std::size_t>(rows, 1));
  const double round_trip = std::chrono::duration<double>(round_trip_).count();
  if (group_seconds <= 0) return 2;
  // With groups of 20 ms and a round trip of 50 ms, 3 * 50 / 20 = 7.5 rounds up to 8, and the
  // group being worked on makes 9.
  const double stretches = std::ceil(kRoundTripCover * round_trip / group_seconds);
  return stretches + 1 >= static_cast<double>(kMostGroupsOnTheWay)
             ? kMostGroupsOnTheWay
             : std::max<std::size_t>(2, static_cast<std::size_t>(stretches) + 1);
}

std::size_t GroupPace::rows_in_time(Clock::time_point opened, std::size_t done, std::size_t trips) const {
  const double budget = time_limit_seconds();
  if (done == 0) return row_seconds_ > 0 ? rows_for(budget, row_seconds_) : 1;
  const double spent = std::chrono::duration<double>(server_time(opened, trips)).count();
  // Goes by this transaction's own pace, not the smoothed one; the floor avoids a division by zero
  // when the time spent was clamped to zero.
  return rows_for(budget - spent, std::max(spent / static_cast<double>(done), 1e-7));
}

bool GroupPace::time_is_up(Clock::time_point opened, std::size_t trips) const {
  return server_time(opened, trips) >= kGroupTimeLimit;
}

void GroupPace::learn_from_transaction(Clock::time_point opened, std::size_t trips, std::size_t rows) {
  learn(server_time(opened, trips), rows);
}

void GroupPace::learn_from_answer(Clock::time_point sent_at, std::size_t rows) {
  const auto now = Clock::now();
  // Groups on their way wait behind one another, so counting from the sending alone would charge
  // this one for the work on those before it.
  learn(now - std::max(sent_at + round_trip_, last_answer_), rows);
  last_answer_ = now;
}

// The master's own share of the time since `opened` that took `trips` round trips.
GroupPace::Clock::duration GroupPace::server_time(Clock::time_point opened, std::size_t trips) const {
  const Clock::duration spent = Clock::now() - opened - static_cast<long>(trips) * round_trip_;
  return std::max(spent, Clock::duration::zero());
}

// Remembers that the master took `spent` for `rows` rows (smoothed over groups).
void GroupPace::learn(Clock::duration spent, std::size_t rows) {
  // The floor also absorbs a negative time and keeps the pace above 0, which stands for unknown.
  // `rows` must not be 0.
  const double per_row = std::max(std::chrono::duration<double>(spent).count() / static_cast<double>(rows), 1e-7);
  row_seconds_ = row_seconds_ > 0 ? (row_seconds_ + per_row) / 2 : per_row;
}

}  // namespace frame
