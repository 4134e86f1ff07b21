// The reasons a batch ends for, as the metrics file labels its counts and the
// batch's debug line names them.

#include "frame/batch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <string>

namespace {

// Two ways out under one name would be one series written twice, which the
// collector refuses for the whole file; a name that is not snake_case breaks the
// label's use in rules.
TEST(BatchEndReasons, EachIsADistinctSnakeCaseName) {
  const std::regex snake_case("[a-z]+(_[a-z]+)*");
  std::set<std::string> seen;
  for (const std::string& reason : frame::batch_end_reasons()) {
    EXPECT_TRUE(std::regex_match(reason, snake_case)) << reason;
    EXPECT_TRUE(seen.insert(reason).second) << reason << " names two ways a batch ends";
  }
}

// The list is read off the names the enums' switches give, counting up from 0: a
// value past a gap in the numbering would be left out of the metrics. Every value is
// listed but kEndedEarly, which the carry's reason stands for, and the carry's
// kCarried, which is no early end.
TEST(BatchEndReasons, ListEveryValueOfBothEnds) {
  const std::vector<std::string>& reasons = frame::batch_end_reasons();
  const auto listed = [&](const char* name) { return std::count(reasons.begin(), reasons.end(), name); };
  for (int i = 0; i < 64; ++i) {
    const auto own = static_cast<frame::BatchEnd>(i);
    const auto early = static_cast<frame::CarryEnd>(i);
    if (const char* name = frame::end_name(own)) {
      EXPECT_EQ(listed(name), own == frame::BatchEnd::kEndedEarly ? 0 : 1) << name;
    }
    if (const char* name = frame::end_name(early); name && early != frame::CarryEnd::kCarried) {
      EXPECT_EQ(listed(name), 1) << name;
    }
  }
}

}  // namespace
