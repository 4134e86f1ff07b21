// The refused-rows file: what the daemon writes is what --refused reads back, and
// anything else is not taken for it.

#include "frame/queue/refused_rows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using testing::HasSubstr;

// Attempts of one id add up, 3 + 1 = 4, while the first time stays 1000 and the last time and the
// error come from the newest call.
TEST(RefusedRows, ARowRefusedAgainIsCountedOnceWithItsLatestError) {
  frame::RefusedRows rows;
  rows.refused(12, "first error", 3, 1000);
  rows.refused(5, "other", 1, 1500);
  rows.refused(12, "second error", 1, 2000);
  ASSERT_EQ(rows.rows().size(), 2u);
  // Entries are not sorted by id: 12, refused first, comes before 5.
  const frame::RefusedRow& row = rows.rows()[0];
  EXPECT_EQ(row.id, 12u);
  EXPECT_EQ(row.error, "second error");
  EXPECT_EQ(row.attempts, 4u);
  EXPECT_EQ(row.first, 1000);
  EXPECT_EQ(row.last, 2000);
}

TEST(RefusedRows, TheFileReadsBackAsWrittenWithControlCharactersInAnErrorMadeBlanks) {
  frame::RefusedRows rows;
  // The id is the largest unsigned 64-bit value, which a signed parse would lose. The newline, the
  // tab and the escape character each become one blank, as a raw newline or tab would break the
  // file's lines of tab-separated fields.
  rows.refused(18446744073709551615ull, "Table 'm.t' doesn't exist\nnear\t'\x1b[2J'", 2, 1765000000);
  rows.refused(3, "", 1, 1765000100);
  const auto file = frame::parse_refused_rows(frame::refused_rows_text("qztamsry_eu", 4242, rows));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->daemon, "qztamsry_eu");
  EXPECT_EQ(file->pid, 4242);
  ASSERT_EQ(file->rows.size(), 2u);
  EXPECT_EQ(file->rows[0].id, 18446744073709551615ull);
  EXPECT_EQ(file->rows[0].error, "Table 'm.t' doesn't exist near ' [2J'");
  EXPECT_EQ(file->rows[0].attempts, 2u);
  EXPECT_EQ(file->rows[1].error, "");
  EXPECT_EQ(file->rows[1].last, 1765000100);
}

// One malformed part voids the whole text: a missing or non-numeric process, a row of three fields
// instead of five, or a negative id.
TEST(RefusedRows, OtherTextIsNotTakenForTheFile) {
  const char* const texts[] = {
      "",
      "id\tattempts\n",
      "# velmoor refused rows of quenlow\n",
      "# velmoor refused rows of quenlow, process x\n",
      "# velmoor refused rows of quenlow, process 1\n1\t1\t1\n",
      "# velmoor refused rows of quenlow, process 1\n-1\t1\t1\t1\terror\n",
  };
  for (const char* text : texts) EXPECT_FALSE(frame::parse_refused_rows(text)) << text;
}

TEST(RefusedRows, TheTableHasAColumnPerFieldAndTheWholeError) {
  frame::RefusedRows rows;
  rows.refused(123456, "Duplicate entry '1' for key 'PRIMARY'", 1, 0);
  const std::string table = frame::refused_rows_table(rows.rows());
  EXPECT_THAT(table, testing::StartsWith("ID      ATTEMPTS  FIRST                LAST                 ERROR\n"));
  // The times are matched by shape, 19 characters each, because their text can depend on the time
  // zone.
  EXPECT_THAT(table, testing::MatchesRegex(".*\n123456  1         [0-9: -]{19}  [0-9: -]{19}  "
                                           "Duplicate entry '1' for key 'PRIMARY'\n"));
}

}  // namespace
