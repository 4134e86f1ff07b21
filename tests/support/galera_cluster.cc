/*
 * Runs a three-node cluster of mariadbd processes that tests can kill, stop, restart and query.
 * Each start goes through launch_synced(), which spawns the server with launch() and then polls it
 * over SQL in wait_synced(). The pid in nodes_ is the state these methods share: it is positive
 * while a node counts as running and -1 once it was killed, stopped or seen to have ended. Setup
 * failures go to give_up(), while a failing statement in exec() only fails the current test.
 */
#include "tests/support/galera_cluster.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/test_server.h"

namespace testing_support {
namespace {

constexpr const char* kProvider = "/usr/lib/galera/libgalera_smm.so";
constexpr auto kJoinTimeout = std::chrono::minutes(2);

// The qualified call is needed: inside this namespace the plain name would find only this
// one-argument function.
[[noreturn]] void give_up(const std::string& why) {
  testing_support::give_up("galera cluster", why);
}

// Hands `path` and everything under it to `nobody`: the rsync daemon a joining
// node starts for a full state transfer writes there under that user.
void hand_to_nobody(const std::string& path) {
  const passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) give_up("no user nobody");
  // Takes the error if `path` cannot be opened; the iterator then equals the end and the loop does
  // nothing.
  std::error_code ignored;
  auto own = [&](const std::filesystem::path& p) {
    // lchown changes a symbolic link itself, not the file it points to.
    if (lchown(p.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) give_up("cannot chown " + p.string());
  };
  own(path);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path, ignored)) own(entry.path());
}

}  // namespace

GaleraCluster::GaleraCluster() {
  if (access(kProvider, R_OK) != 0) give_up(std::string("the Galera provider is missing: ") + kProvider);
  // `nobody` must reach the nodes' data directories below this one.
  chmod(dir_.path().c_str(), 0755);
  // All ports are chosen before any launch, because cluster_address() puts the group ports of all
  // nodes on each node's command line.
  for (auto& node : nodes_) {
    node.port = free_port();
    node.group_port = free_port();
    node.sst_port = free_port();
    node.ist_port = free_port();
  }
  for (int n = 0; n < kNodes; ++n) {
    std::filesystem::create_directories(data_dir(n));
    std::filesystem::create_directories(node_dir(n) + "/tmp");
  }
  const std::string first = node_dir(0);
  // Only node 0 gets an installed data directory. The others start with an empty one, which the
  // full state transfer fills.
  if (!run_to_end({"mariadb-install-db", "--no-defaults", "--datadir=" + data_dir(0),
                   "--tmpdir=" + first + "/tmp", "--auth-root-authentication-method=normal",
                   "--skip-test-db", "--user=root"},
                  first + "/install.log")) {
    give_up("mariadb-install-db failed, see " + first + "/install.log");
  }
  if (!launch_synced(0, true, 1)) give_up("node 0 did not bootstrap, see " + error_log(0));
  // Created while node 0 is alone, so the joining nodes receive the user with the transferred
  // data.
  create_test_user();
  // Nodes join one at a time, and each wait expects the size reached so far: node 1 waits for a
  // cluster of 2, node 2 for a cluster of 3.
  for (int n = 1; n < kNodes; ++n) {
    if (!launch_synced(n, false, n + 1)) {
      give_up("node " + std::to_string(n) + " did not join, see " + error_log(n));
    }
  }
}

// Galera's provider now and then fails to start its group thread ("Failed to read
// thread schedparams: ... No such process") and the server exits at once: such a
// start is tried again. A server that stays up but does not sync is not.
bool GaleraCluster::launch_synced(int node, bool new_cluster, int cluster_size) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    launch(node, new_cluster);
    if (wait_synced(node, cluster_size)) return true;
    // Tells the two failures apart: wait_synced() sets the pid to -1 when the server has ended,
    // which allows another attempt, but leaves it positive when time ran out.
    if (running(node)) return false;
  }
  return false;
}

GaleraCluster::~GaleraCluster() {
  // The last to stop writes a safe-to-bootstrap state; order does not matter here.
  for (int n = kNodes - 1; n >= 0; --n) stop_node(n);
}

std::string GaleraCluster::node_dir(int node) const { return dir_.file("node" + std::to_string(node)); }
std::string GaleraCluster::data_dir(int node) const { return node_dir(node) + "/data"; }
std::string GaleraCluster::socket(int node) const { return node_dir(node) + "/mysqld.sock"; }
std::string GaleraCluster::error_log(int node) const { return node_dir(node) + "/server.log"; }

std::string GaleraCluster::cluster_address() const {
  std::string address = "gcomm://";
  for (int n = 0; n < kNodes; ++n) {
    if (n > 0) address += ",";
    address += "127.0.0.1:" + std::to_string(nodes_[n].group_port);
  }
  return address;
}

void GaleraCluster::launch(int node, bool new_cluster) {
  const Node& n = nodes_.at(node);
  const std::string d = node_dir(node);
  // The server runs as root, so files it wrote in an earlier run belong to root; the hand-over has
  // to be repeated before each start.
  hand_to_nobody(data_dir(node));
  // Short failure detection: a killed node leaves the cluster within seconds.
  const std::string provider_options =
      "gmcast.listen_addr=tcp://127.0.0.1:" + std::to_string(n.group_port) +
      ";ist.recv_addr=127.0.0.1:" + std::to_string(n.ist_port) +
      ";gcache.size=64M;evs.keepalive_period=PT0.5S;evs.suspect_timeout=PT3S"
      ";evs.inactive_timeout=PT5S;evs.install_timeout=PT5S";
  // --no-defaults must stay the first option, or the server does not accept it. Galera needs row
  // format, InnoDB tables and autoinc lock mode 2 to replicate correctly.
  std::vector<std::string> argv = {
      "mariadbd", "--no-defaults", "--datadir=" + data_dir(node), "--socket=" + socket(node),
      "--port=" + std::to_string(n.port), "--bind-address=127.0.0.1", "--user=root",
      "--pid-file=" + d + "/mysqld.pid", "--log-error=" + error_log(node), "--tmpdir=" + d + "/tmp",
      "--innodb-flush-log-at-trx-commit=2", "--innodb-buffer-pool-size=32M", "--skip-log-bin",
      "--max-connections=200", "--binlog-format=ROW", "--default-storage-engine=InnoDB",
      "--innodb-autoinc-lock-mode=2", "--wsrep-on=ON", std::string("--wsrep-provider=") + kProvider,
      "--wsrep-cluster-name=qz", "--wsrep-cluster-address=" + cluster_address(),
      "--wsrep-node-name=node" + std::to_string(node), "--wsrep-node-address=127.0.0.1",
      "--wsrep-node-incoming-address=127.0.0.1:" + std::to_string(n.port),
      "--wsrep-sst-method=rsync", "--wsrep-sst-receive-address=127.0.0.1:" + std::to_string(n.sst_port),
      "--wsrep-provider-options=" + provider_options};
  // Makes the node form a cluster of its own instead of joining the listed addresses, so only the
  // first start of node 0 may pass it.
  if (new_cluster) argv.push_back("--wsrep-new-cluster");
  nodes_.at(node).pid = spawn(argv, d + "/console.log");
  if (nodes_.at(node).pid < 0) give_up("fork failed");
}

bool GaleraCluster::wait_synced(int node, int cluster_size) {
  DB::Settings root;
  root.host = host();
  root.port = port(node);
  root.user = "root";
  const auto give_up_at = std::chrono::steady_clock::now() + kJoinTimeout;
  while (std::chrono::steady_clock::now() < give_up_at) {
    int status = 0;
    // WNOHANG returns 0 while the server runs and its pid once it has ended. That call also reaps
    // the process, so the pid is forgotten at once: the system may give the number to another
    // process.
    if (waitpid(nodes_.at(node).pid, &status, WNOHANG) == nodes_.at(node).pid) {
      nodes_.at(node).pid = -1;
      return false;
    }
    auto opened = DB::Connection::open(root, std::chrono::steady_clock::now() + std::chrono::seconds(2));
    if (!opened.connection) {
      // root may be refused with a password once the qz user exists; try as qz.
      opened = DB::Connection::open(settings(node), std::chrono::steady_clock::now() + std::chrono::seconds(2));
    }
    if (opened.connection) {
      auto rows = opened.connection->select(
          "SELECT VARIABLE_NAME, VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME IN "
          "('WSREP_LOCAL_STATE_COMMENT', 'WSREP_CLUSTER_SIZE', 'WSREP_CLUSTER_STATUS', 'WSREP_READY')");
      int matched = 0;
      // A failed query counts as no rows, so nothing matches and the loop polls again.
      for (const auto& row : rows.value_or(std::vector<DB::Row>{})) {
        const std::string name = row[0].value_or(""), value = row[1].value_or("");
        if ((name == "WSREP_LOCAL_STATE_COMMENT" && value == "Synced") ||
            (name == "WSREP_CLUSTER_SIZE" && value == std::to_string(cluster_size)) ||
            (name == "WSREP_CLUSTER_STATUS" && value == "Primary") || (name == "WSREP_READY" && value == "ON")) {
          ++matched;
        }
      }
      // All four conditions must hold in the same reply. A node that is Synced, Primary and ready
      // in a cluster of 2 scores only 3 when 3 nodes are expected, and the wait goes on.
      if (matched == 4) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

void GaleraCluster::create_test_user() {
  DB::Settings root;
  root.host = host();
  root.port = port(0);
  // Works without a password because the data directory was installed with the "normal"
  // authentication method for root.
  root.user = "root";
  auto opened = DB::Connection::open(root, std::chrono::steady_clock::now() + std::chrono::seconds(10));
  if (!opened.connection) give_up("cannot connect to node 0 as root: " + opened.error);
  for (const char* sql : {"CREATE USER 'qz'@'%' IDENTIFIED BY 'qzpass'",
                          "GRANT ALL ON *.* TO 'qz'@'%' WITH GRANT OPTION"}) {
    if (!opened.connection->run(sql)) give_up("cannot create the test user: " + opened.connection->last_error());
  }
}

void GaleraCluster::kill_node(int node) {
  kill_process(nodes_.at(node).pid);
  // From here running() is false, so start_node() will launch the node again instead of returning
  // early.
  nodes_.at(node).pid = -1;
}

void GaleraCluster::stop_node(int node) {
  stop_process(nodes_.at(node).pid, 60000);
  nodes_.at(node).pid = -1;
}

void GaleraCluster::start_node(int node) {
  if (running(node)) return;
  // Counts the node itself plus the others that run: with one node down, restarting it expects 1 +
  // 2 = 3; with two down, the first to return expects 2.
  int size = 1;
  for (int n = 0; n < kNodes; ++n) size += (n != node && running(n)) ? 1 : 0;
  if (!launch_synced(node, false, size)) {
    give_up("node " + std::to_string(node) + " did not rejoin, see " + error_log(node));
  }
}

DB::Settings GaleraCluster::settings(int node, const std::string& database) const {
  DB::Settings s;
  s.host = host();
  s.port = port(node);
  s.user = "qz";
  s.password = "qzpass";
  s.database = database;
  return s;
}

std::unique_ptr<DB::Connection> GaleraCluster::connect(int node, const std::string& database) const {
  DB::Settings s = settings(node, database);
  // Set only here; connections opened straight from settings() keep the default.
  s.multi_statements = true;
  auto opened = DB::Connection::open(s, std::chrono::steady_clock::now() + std::chrono::seconds(10));
  if (!opened.connection) give_up("cannot connect to node " + std::to_string(node) + ": " + opened.error);
  // The move must be written out: `connection` is a member of a local object, which a return does
  // not move by itself, and a unique_ptr cannot be copied.
  return std::move(opened.connection);
}

void GaleraCluster::exec(int node, const std::string& sql, const std::string& database) const {
  // Each call opens its own connection, so session variables, temporary tables or an open
  // transaction do not carry over to the next call.
  auto connection = connect(node, database);
  EXPECT_TRUE(connection->run(sql)) << "node " << node << ": " << sql << ": " << connection->last_error();
}

}  // namespace testing_support
