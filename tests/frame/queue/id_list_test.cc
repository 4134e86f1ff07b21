/*
 * Checks that frame::id_list joins numeric or text ids with commas and drops text entries that are
 * not plain digits.
 */
#include "frame/queue/id_list.h"

#include <gtest/gtest.h>

namespace {

TEST(IdList, OnlyNumbersReachTheStatement) {
  EXPECT_EQ(frame::id_list(std::vector<unsigned long long>{3, 17, 42}), "3,17,42");
  EXPECT_EQ(frame::id_list(std::vector<unsigned long long>{}), "");
  EXPECT_EQ(frame::id_list(std::vector<std::string>{"7", "7", "0012"}), "7,7,0012")
      << "ids read as text keep their form and their duplicates";
  // Dropped entries leave no stray comma.
  EXPECT_EQ(frame::id_list(std::vector<std::string>{"1", "2) or (1=1", "", "-3", "4"}), "1,4");
}

}  // namespace
