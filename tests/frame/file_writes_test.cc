// A file the daemon keeps written: a failure is said once (again when its reason
// changes), and once more when a write works again; a file that never failed says
// nothing.

#include "frame/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(FileWrites, AFailureIsSaidOnceAndItsEndOnce) {
  struct Step {
    const char* result;  // "" : the write worked
    const char* said;    // the log line it gives, or "" for none
  };
  const std::vector<Step> steps = {
      {"", ""},
      {"No space left on device", "Cannot write the metrics file /m.prom: No space left on device\n"},
      {"No space left on device", ""},
      {"Permission denied", "Cannot write the metrics file /m.prom: Permission denied\n"},
      {"", "The metrics file /m.prom is written again.\n"},
      {"", ""},
  };
  frame::FileWrites writes("metrics file /m.prom");
  for (const Step& step : steps) {
    testing::internal::CaptureStderr();
    writes.after(step.result);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), step.said) << "after '" << step.result << "'";
  }
}

}  // namespace
