#ifndef QZ_FRAME_CARRY_GROUP_PACE_H_
#define QZ_FRAME_CARRY_GROUP_PACE_H_

// Pacing group mode: how many rows a group, and each round trip of it, may carry
// so that its transaction keeps the master busy for about kGroupTimeLimit. Only
// the master's own time counts, never the round trips, so that a far master is
// given groups as large as a near one: the round trip (a ping's time) is taken off
// what a transaction or a group sent ahead took.

#include <chrono>
#include <cstddef>

#include "lib/db.h"

namespace frame {

// The most groups sent ahead on their way at once, whatever the round trip.
inline constexpr std::size_t kMostGroupsOnTheWay = 16;
// The groups on their way cover this many round trips of the master's time: the
// wait for an answer, and twice as much again for the daemon's own work between
// two answers (the queue's delete) and the network's jitter. Two were not enough
// at 10 and 30 ms in the benchmark; the bytes on the way stay bounded
// (kBytesOnTheWay) however many groups that makes.
inline constexpr double kRoundTripCover = 3.0;

class GroupPace {
 public:
  using Clock = std::chrono::steady_clock;

  // `row_seconds` is the master's time per row, kept by the daemon from batch to
  // batch (0 while not known) and updated here; `group_size` is the most rows of a
  // group (coldslavegroupcommit).
  GroupPace(double& row_seconds, unsigned long long group_size)
      : row_seconds_(row_seconds), group_size_(group_size) {}

  // The round trip to the master, without its work: the time of the last ping the
  // connection answered (the daemon pings its connections before every batch), or
  // of a ping of its own when there was none yet (unchanged when that fails).
  void measure_round_trip(DB::Connection& receiver);
  // The round trip, as measured.
  void round_trip_was(Clock::duration round_trip) { round_trip_ = round_trip; }

  // Whether the master's time per row is known (a group has committed).
  bool known() const { return row_seconds_ > 0; }

  // How many groups of `rows` rows sent ahead should be on their way at once so
  // that the master always has the next one in hand: the one it works on, and one
  // for each stretch of its time for such a group that kRoundTripCover round trips
  // last. At least two, at most kMostGroupsOnTheWay.
  std::size_t groups_on_the_way(std::size_t rows) const;

  // The most rows of the next group: group_size, or fewer where the master's pace
  // so far would keep their transaction open past kGroupTimeLimit.
  std::size_t rows_for_a_group() const;

  // How many rows the next round trip may carry so that a transaction opened at
  // `opened`, with `done` rows applied in `trips` round trips, keeps the master
  // busy for about kGroupTimeLimit (at least one). The first round trip goes by
  // the pace of the groups before; the first of all carries one row.
  std::size_t rows_in_time(Clock::time_point opened, std::size_t done, std::size_t trips) const;

  // Whether a transaction opened at `opened` that took `trips` round trips has had
  // kGroupTimeLimit of the master's time.
  bool time_is_up(Clock::time_point opened, std::size_t trips) const;

  // A transaction opened at `opened` committed `rows` rows in `trips` round trips
  // (its COMMIT's included): the master's time per row is learnt from it.
  void learn_from_transaction(Clock::time_point opened, std::size_t trips, std::size_t rows);

  // The answer of a group of `rows` rows sent ahead at `sent_at` was read just
  // now: the master's time for it is what passed since it reached the master or
  // since the answer before, whichever is later.
  void learn_from_answer(Clock::time_point sent_at, std::size_t rows);

 private:
  Clock::duration server_time(Clock::time_point opened, std::size_t trips) const;
  void learn(Clock::duration spent, std::size_t rows);

  double& row_seconds_;
  const unsigned long long group_size_;
  Clock::duration round_trip_{};  // to the master and back, without its work
  Clock::time_point last_answer_;  // when the last group sent ahead was answered
};

}  // namespace frame

#endif  // QZ_FRAME_CARRY_GROUP_PACE_H_
