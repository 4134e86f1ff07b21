// Group mode's pause between two tries of a row that met a conflict: it grows, is
// drawn so that two writers do not meet again in step, and stays bounded.
#include "frame/carry/conflict_retry.h"

#include <gtest/gtest.h>

namespace {

TEST(ConflictPause, DoublesFromOneSecondToAtMostThirty) {
  struct Case {
    unsigned conflicts;
    unsigned long long least, most;
  };
  const Case cases[] = {{0, 1, 1},  {1, 1, 1},  {2, 1, 2},   {3, 2, 4},
                        {4, 4, 8},  {5, 8, 16}, {6, 15, 30}, {1000, 15, 30}};
  for (const Case& c : cases) {
    for (int draw = 0; draw < 200; ++draw) {
      const unsigned long long pause = frame::conflict_pause(c.conflicts);
      ASSERT_GE(pause, c.least) << c.conflicts;
      ASSERT_LE(pause, c.most) << c.conflicts;
    }
  }
}

TEST(Conflict, OnlyWhatAnotherWriterCausesIsOne) {
  for (unsigned number : {1213u, 1205u, 1047u}) EXPECT_TRUE(frame::is_conflict(number)) << number;
  // Duplicate key, syntax, no table, a lost connection: not conflicts.
  for (unsigned number : {0u, 1062u, 1064u, 1146u, 2013u}) EXPECT_FALSE(frame::is_conflict(number)) << number;
}

}  // namespace
