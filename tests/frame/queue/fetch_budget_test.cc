// A batch's byte budget: the rows of a fetch are streamed and handed out until the
// bytes taken reach the budget, the next fetch's LIMIT follows what fitted, and a
// batch that stops at the budget loses, doubles and reorders nothing.

#include "frame/queue/fetch_budget.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame/recovery/kept_tables.h"
#include "frame/connections.h"
#include "tests/support/quenlow_bed.h"
#include "tests/support/test_server.h"

namespace {

using testing_support::TestServer;

TEST(FetchWindow, FollowsWhatFittedTheBudgetAndGrowsBackWhileRowsFit) {
  constexpr unsigned long long kBudget = 1000;
  struct Fetch {
    unsigned long long rows;
    unsigned long long bytes;
    // The limit expected after this fetch has been learned from; it is also the limit the next
    // fetch of the same case starts with.
    unsigned long long next_limit;  // with 8192 configured
  };
  struct Case {
    const char* what;
    std::vector<Fetch> fetches;
  };
  // Growth scales the limit by the bytes the rows took. After 4 rows of 100 bytes in all, a row
  // averages 25, so 1000 bytes would fit 40 rows; 40 rows of 400 bytes then give 100. In the last
  // step 1000 rows of 100 bytes would give 10000, which is held to the configured 8192. For 4 rows
  // of 999 bytes the division gives 4 again, hence the least step of one, to 5.
  const std::vector<Case> cases = {
      {"no budget reached: the configured count", {{8192, 900, 8192}, {10, 10, 8192}}},
      {"the budget reached after 4 rows", {{4, 1200, 4}}},
      {"one row over the budget alone", {{1, 5000, 1}, {1, 5000, 1}}},
      {"rows that fit again: the window grows by what the bytes left would fit",
       {{4, 1200, 4}, {4, 100, 40}, {40, 400, 100}, {100, 100, 1000}, {1000, 100, 8192}}},
      {"a window that never reaches the budget by a little grows by one at least",
       {{4, 1000, 4}, {4, 999, 5}}},
      {"the queue running out before the window teaches nothing", {{4, 1200, 4}, {2, 20, 4}}},
      {"an empty fetch teaches nothing", {{0, 0, 8192}}},
  };
  for (const Case& c : cases) {
    // One window serves all fetches of a case, since each step builds on what the earlier ones
    // taught it; a new case starts afresh.
    frame::FetchWindow window;
    for (std::size_t k = 0; k < c.fetches.size(); ++k) {
      const Fetch& fetch = c.fetches[k];
      // The first argument is the limit the fetch ran with. Comparing it with the row count is
      // what tells a full window from a queue that ran out: 2 rows under a limit of 4 leave the
      // limit at 4.
      window.learn(window.limit(8192), fetch.rows, fetch.bytes, kBudget);
      EXPECT_EQ(window.limit(8192), fetch.next_limit) << c.what << ", fetch " << k + 1;
    }
  }
  frame::FetchWindow window;
  EXPECT_EQ(window.limit(0), 1u) << "a LIMIT of 0 would fetch nothing for ever";
}

TEST(BatchBytes, TheKeyOrTheDefault) {
  EXPECT_EQ(frame::batch_bytes({}), frame::kDefaultBatchBytes);
  // A configured 0 counts as unset and does not mean a budget of nothing.
  EXPECT_EQ(frame::batch_bytes({{"coldslavemaxbatchbytes", "0"}}), frame::kDefaultBatchBytes);
  EXPECT_EQ(frame::batch_bytes({{"coldslavemaxbatchbytes", "4096"}}), 4096u);
}

// Rows streamed from a real server: the bytes of every value count, NULL none.
TEST(BudgetedRows, HandsOutRowsUntilTheirBytesReachTheBudget) {
  const auto db = TestServer::shared().connect("");
  ASSERT_TRUE(db->run("CREATE DATABASE IF NOT EXISTS budget; USE budget; DROP TABLE IF EXISTS q; "
                      "CREATE TABLE q (id int primary key, text longtext)"));
  struct Case {
    const char* what;
    std::vector<int> sizes;  // -1: NULL
    unsigned long long budget;
    std::size_t rows;
    bool reached;
  };
  // The budget is reached at equality, not only beyond it: 500 and 500 make 1000 and the third row
  // stays behind. With rows of 400 the sums run 400, 800, 1200, so the third row is still handed
  // out although it passes the budget, and the fourth is not.
  const std::vector<Case> cases = {
      {"every row within the budget", {100, 100, 100}, 1000, 3, false},
      {"the row that reaches the budget is the last", {400, 400, 400, 400}, 1000, 3, true},
      {"a row larger than the budget goes alone", {300000, 10}, 1000, 1, true},
      {"NULL counts nothing", {-1, -1, 999}, 1000, 3, false},
      {"exactly the budget", {500, 500, 1}, 1000, 2, true},
  };
  for (const Case& c : cases) {
    // Emptying the table lets every case number its rows from 1, so that ORDER BY id returns them
    // in the order of sizes.
    ASSERT_TRUE(db->run("DELETE FROM q"));
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      const std::string value = c.sizes[i] < 0 ? "NULL" : "repeat('x', " + std::to_string(c.sizes[i]) + ")";
      ASSERT_TRUE(db->run("INSERT INTO q VALUES (" + std::to_string(i + 1) + ", " + value + ")"));
    }
    const auto select = db->prepare("SELECT text FROM q ORDER BY id LIMIT ?");
    // The bound LIMIT of 100 is above the row count of every case, so only the budget or the end
    // of the rows can stop the fetch. The statement and its reader live inside the loop body and
    // are gone before the next case's DELETE uses the same connection, where a streamed result may
    // have been left partly unread.
    ASSERT_TRUE(select && select->execute({100LL}, DB::Statement::Rows::kStreamed)) << db->last_error();
    frame::BudgetedRows rows(*select, c.budget);
    const std::vector<DB::Row> taken = rows.fetch_all();
    EXPECT_EQ(taken.size(), c.rows) << c.what;
    EXPECT_EQ(rows.budget_reached(), c.reached) << c.what;
    for (std::size_t i = 0; i < taken.size(); ++i) {
      // A NULL value is turned into -1, the mark sizes uses for it, so one comparison checks both
      // the lengths and the order of the rows taken.
      EXPECT_EQ(taken[i][0] ? static_cast<int>(taken[i][0]->size()) : -1, c.sizes[i]) << c.what << ", row " << i;
    }
  }
  ASSERT_TRUE(db->run("DROP DATABASE budget"));
}

// quenlow's batch, one row at a time and in group mode, with a budget of a few rows.
class BudgetedBatchTest : public testing_support::QuenlowBatchTest,
                          public testing::WithParamInterface<const char*> {
 protected:
  BudgetedBatchTest() : QuenlowBatchTest("bslave", "bmaster") {}
  void SetUp() override {
    QuenlowBatchTest::SetUp();
    daemon.config["coldslavemaxbatchbytes"] = "1000";
    daemon.debug_mode = true;
    // The parameter "0" leaves the group key unset and runs the one-row mode. Any other value is
    // the group size, and the daemon has to be connected before group mode is started.
    if (std::string(GetParam()) != "0") {
      daemon.config["coldslavegroupcommit"] = GetParam();
      ASSERT_TRUE(frame::dbconnect(daemon));
      frame::start_group_mode(daemon);
    }
  }

  // An INSERT of `v` padded with a comment to `bytes` bytes.
  static std::string insert(int v, std::size_t bytes) {
    std::string text = "insert into t values (" + std::to_string(v) + ") /* ";
    text.append(bytes > text.size() + 3 ? bytes - text.size() - 3 : 0, 'p');
    return text + " */";
  }
};

TEST_P(BudgetedBatchTest, StopsAtTheBudgetAndCarriesEveryRowOnceInOrder) {
  for (int v = 1; v <= 6; ++v) queue(insert(v, 300));
  queue(insert(7, 5000));  // larger than the budget: a batch of its own
  for (int v = 8; v <= 10; ++v) queue(insert(v, 300));

  std::string log;
  // batch() returns the number of rows still queued. Three rows make 900 bytes, short of 1000, so
  // the fourth is taken too, and 10 - 4 leaves 6.
  EXPECT_EQ(batch(&log), 6u) << "4 rows of 300 bytes reach a budget of 1000; 6 wait";
  EXPECT_THAT(log, testing::HasSubstr("Fetched 4 rows of"));
  EXPECT_EQ(master_values(), "1,2,3,4");
  std::vector<unsigned long long> to_go;
  // Rows 5 and 6 make only 600 bytes, so the long row 7 is taken with them and ends that batch
  // with 3 rows left; the last three make 900 and empty the queue. The cap of 10 cycles ends the
  // loop if the queue never drains, and the checks below then fail instead of the test hanging.
  for (int cycle = 0; cycle < 10 && !queued_ids().empty(); ++cycle) to_go.push_back(batch());
  EXPECT_EQ(master_values(), "1,2,3,4,5,6,7,8,9,10");
  EXPECT_EQ(queued_ids(), "");
  EXPECT_EQ(to_go, (std::vector<unsigned long long>{3, 0}))
      << "5, 6 and the long row 7 reach the budget together; 8 to 10 follow";
}

INSTANTIATE_TEST_SUITE_P(Modes, BudgetedBatchTest, testing::Values("0", "64"),
                         [](const testing::TestParamInfo<const char*>& mode) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, and the names tell the modes apart in the test output.
                           return std::string(mode.param) == "0" ? std::string("OneRow") : std::string("Groups");
                         });

}  // namespace
