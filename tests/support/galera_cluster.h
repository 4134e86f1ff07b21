#ifndef QZ_TESTS_SUPPORT_GALERA_CLUSTER_H_
#define QZ_TESTS_SUPPORT_GALERA_CLUSTER_H_

#include <sys/types.h>

#include <array>
#include <memory>
#include <string>

#include "lib/db.h"
#include "tests/support/temp_dir.h"

namespace testing_support {

// A throwaway three-node Galera cluster on loopback (Debian's galera-4 provider,
// rsync state transfer), each node with a data directory of its own under one
// temporary directory, a free MySQL port and free group, state-transfer and
// incremental-transfer ports, and the user "qz" / "qzpass" that may do anything.
//
// The constructor starts node 0 as a new cluster, then nodes 1 and 2, each joining
// by a full state transfer, and returns once all three are synced; the destructor
// stops them all. Aborts the test binary when the cluster does not come up: tests
// must not pass without their database.
//
// Nodes are numbered 0 to 2. A killed or stopped node rejoins with start(), by an
// incremental or a full state transfer as the cluster decides. The rsync daemon of
// a full transfer runs as `nobody`, so a node's data directory is handed to
// `nobody` before each start.
class GaleraCluster {
 public:
  static constexpr int kNodes = 3;

  GaleraCluster();
  ~GaleraCluster();
  GaleraCluster(const GaleraCluster&) = delete;
  GaleraCluster& operator=(const GaleraCluster&) = delete;

  // Kills `node` outright (SIGKILL), like a crashed host.
  void kill_node(int node);
  // Stops `node` gracefully (SIGTERM): it leaves the cluster cleanly.
  void stop_node(int node);
  // Starts `node` again, joining the running cluster, and waits until it is
  // synced. Aborts the test binary when it does not get there within two minutes.
  void start_node(int node);
  bool running(int node) const { return nodes_.at(node).pid > 0; }

  // Waits until `node` says it is synced with a primary component of
  // `cluster_size` nodes; false when two minutes pass first.
  bool wait_synced(int node, int cluster_size);

  std::string host() const { return "127.0.0.1"; }
  unsigned port(int node) const { return nodes_.at(node).port; }
  std::string socket(int node) const;
  std::string data_dir(int node) const;
  std::string error_log(int node) const;

  // Settings for user "qz" on `node`, database `database`, without TLS.
  DB::Settings settings(int node, const std::string& database = "") const;
  // An open connection as "qz" to `node`, several statements to a text allowed;
  // aborts the test binary when it cannot open.
  std::unique_ptr<DB::Connection> connect(int node, const std::string& database = "") const;
  // Runs `sql` on `node`; a failure fails the current test with the server's text.
  void exec(int node, const std::string& sql, const std::string& database = "") const;

 private:
  struct Node {
    unsigned port = 0;       // MySQL clients
    unsigned group_port = 0; // the group communication between nodes
    unsigned sst_port = 0;   // the rsync daemon of a full state transfer
    unsigned ist_port = 0;   // an incremental state transfer
    pid_t pid = -1;
  };

  void launch(int node, bool new_cluster);
  // launch() until `node` is synced in a cluster of `cluster_size`; see the .cc.
  bool launch_synced(int node, bool new_cluster, int cluster_size);
  std::string node_dir(int node) const;
  std::string cluster_address() const;
  void create_test_user();

  TempDir dir_;
  std::array<Node, kNodes> nodes_;
};

}  // namespace testing_support

#endif  // QZ_TESTS_SUPPORT_GALERA_CLUSTER_H_
