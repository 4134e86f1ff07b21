// The Galera cluster fixture itself: writes reach every node, and a node killed
// outright rejoins and catches up on what it missed.
#include "tests/support/galera_cluster.h"

#include <gtest/gtest.h>

namespace testing_support {
namespace {

// A value read on `node` once it has applied every write the cluster committed
// before the read (a causal read): a node applies other nodes' writes after their
// COMMIT has returned.
DB::Value causal_value(GaleraCluster& cluster, int node, const std::string& sql) {
  const auto connection = cluster.connect(node);
  if (!connection->run("SET SESSION wsrep_sync_wait = 1")) return std::nullopt;
  return connection->select_value(sql);
}

TEST(GaleraCluster, WritesReachEveryNodeAndAKilledNodeCatchesUp) {
  GaleraCluster cluster;
  cluster.exec(0, "CREATE DATABASE smoke; CREATE TABLE smoke.t (id INT PRIMARY KEY, v INT)");
  cluster.exec(0, "INSERT INTO smoke.t VALUES (1, 10)");
  EXPECT_EQ(causal_value(cluster, 2, "SELECT v FROM smoke.t WHERE id = 1"), "10");

  cluster.kill_node(1);
  ASSERT_TRUE(cluster.wait_synced(0, 2));
  cluster.exec(2, "INSERT INTO smoke.t VALUES (2, 20)");

  cluster.start_node(1);
  EXPECT_EQ(causal_value(cluster, 1, "SELECT SUM(v) FROM smoke.t"), "30");
  EXPECT_TRUE(cluster.wait_synced(0, 3));
}

}  // namespace
}  // namespace testing_support
