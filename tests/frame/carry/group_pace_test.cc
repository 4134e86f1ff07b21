// How many groups sent ahead are on their way: enough for the master never to wait
// a round trip for the next one, within bounds.

#include "frame/carry/group_pace.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

TEST(GroupsOnTheWay, CoverTheRoundTripWithTheMastersTimePerGroup) {
  struct Case {
    const char* what;
    double row_seconds;  // the master's time per row; 0: not known yet
    std::size_t rows;    // in a group
    microseconds round_trip;
    std::size_t groups;
  };
  const std::vector<Case> cases = {
      {"pace not known yet", 0, 256, milliseconds(30), 2},
      {"near: two, as ever", 50e-6, 256, microseconds(100), 2},
      {"a round trip of about a group: four", 50e-6, 200, milliseconds(9), 4},
      {"10 ms, groups of 2.56 ms: three round trips' worth and one", 10e-6, 256, milliseconds(10), 13},
      {"30 ms, groups of 10.24 ms", 40e-6, 256, milliseconds(30), 10},
      {"30 ms, very quick rows: at most 16", 1e-6, 256, milliseconds(30), frame::kMostGroupsOnTheWay},
      {"a group of one row", 1e-3, 1, milliseconds(30), 16},
  };
  for (const Case& c : cases) {
    double row_seconds = c.row_seconds;
    frame::GroupPace pace(row_seconds, 256);
    pace.round_trip_was(c.round_trip);
    EXPECT_EQ(pace.groups_on_the_way(c.rows), c.groups) << c.what;
  }
}

}  // namespace
