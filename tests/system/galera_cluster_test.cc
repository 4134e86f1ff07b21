// The Galera cluster fixture itself: writes reach every node, and a node killed
// outright rejoins and catches up on what it missed.
#include "tests/support/galera_cluster.h"

#include <gtest/gtest.h>

namespace testing_support {
namespace {

TEST(GaleraCluster, WritesReachEveryNodeAndAKilledNodeCatchesUp) {
  GaleraCluster cluster;
  cluster.exec(0, "CREATE DATABASE smoke; CREATE TABLE smoke.t (id INT PRIMARY KEY, v INT)");
  cluster.exec(0, "INSERT INTO smoke.t VALUES (1, 10)");
  EXPECT_EQ(cluster.connect(2)->select_value("SELECT v FROM smoke.t WHERE id = 1"), "10");

  cluster.kill_node(1);
  ASSERT_TRUE(cluster.wait_synced(0, 2));
  cluster.exec(2, "INSERT INTO smoke.t VALUES (2, 20)");

  cluster.start_node(1);
  EXPECT_EQ(cluster.connect(1)->select_value("SELECT SUM(v) FROM smoke.t"), "30");
  EXPECT_TRUE(cluster.wait_synced(0, 3));
}

}  // namespace
}  // namespace testing_support
