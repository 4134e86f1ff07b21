// The age of the oldest row still queued: which rows the metrics remember, and
// when they forget them.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "frame/metrics.h"

namespace {

// The function gets metrics that have just been told of rows 1 to 3; the flag says whether a
// first-seen time must still be there afterwards.
struct Case {
  const char* name;
  std::function<void(frame::Metrics&)> after_rows_1_to_3_were_fetched;
  bool rows_remembered;
};

// A time of 0 means that no row is remembered. Rows may leave in any order, but the time is kept
// until the last of them has gone.
TEST(Metrics, TheOldestRowIsForgottenWhenNoRowOfTheBatchIsQueuedAnyMore) {
  const Case cases[] = {
      {"nothing more happened", [](frame::Metrics&) {}, true},
      {"some rows left the queue", [](frame::Metrics& m) { m.left_queue({"1", "3"}); }, true},
      {"every row left the queue", [](frame::Metrics& m) { m.left_queue({"3", "1", "2"}); }, false},
      {"the next batch found nothing", [](frame::Metrics& m) { m.caught_up(); }, false},
      {"the next count found the queue empty", [](frame::Metrics& m) { m.counted(0); }, false},
      {"rows are still counted", [](frame::Metrics& m) { m.counted(3); }, true},
      {"another copy took the queue", [](frame::Metrics& m) { m.standby(true); }, false},
      {"the next batch fetched other rows, which left",
       [](frame::Metrics& m) {
         // A new fetch replaces the remembered rows, so once row 4 leaves nothing is left, though
         // 1 to 3 were never reported as gone.
         m.fetched({"4"});
         m.left_queue({"4"});
       },
       false},
      {"the next batch fetched no row", [](frame::Metrics& m) { m.fetched({}); }, false},
  };
  for (const Case& c : cases) {
    frame::Metrics metrics;
    EXPECT_EQ(metrics.oldest_row_first_seen(), 0) << c.name;
    // Taken before the fetch, so the remembered time must lie between this and the present, in
    // whole seconds.
    const std::time_t before = std::time(nullptr);
    metrics.fetched({"1", "2", "3"});
    c.after_rows_1_to_3_were_fetched(metrics);
    if (c.rows_remembered) {
      EXPECT_GE(metrics.oldest_row_first_seen(), before) << c.name;
      EXPECT_LE(metrics.oldest_row_first_seen(), std::time(nullptr)) << c.name;
    } else {
      EXPECT_EQ(metrics.oldest_row_first_seen(), 0) << c.name;
    }
  }
}

}  // namespace
