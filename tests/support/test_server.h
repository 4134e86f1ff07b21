#ifndef QZ_TESTS_SUPPORT_TEST_SERVER_H_
#define QZ_TESTS_SUPPORT_TEST_SERVER_H_

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/db.h"
#include "tests/support/temp_dir.h"

namespace testing_support {

// A loopback TCP port that was free a moment ago and that this process was not
// given before (the kernel may hand the same free port out twice in a row, and a
// cluster's nodes take several before any of them listens); aborts the binary
// when none is.
unsigned free_port();

// A throwaway MariaDB server for one test binary: a fresh data directory, a free
// loopback TCP port, TLS with certificates made for it (host 127.0.0.1 and
// localhost), and a user "qz" with password "qzpass" that may do anything.
// Started by the constructor, stopped by the destructor. Aborts the binary when
// the server does not come up: tests must not pass without a database.
class TestServer {
 public:
  struct Options {
    // 0 is fastest; 1 or 2 keep what a commit acknowledged when the server process
    // is killed (outage tests), 1 is what a production master runs (benchmarks).
    int flush_log_at_trx_commit = 0;
    // Further server options, after the fixture's own (so they win): a binary log
    // and a server id for replication, say.
    std::vector<std::string> extra_args = {};
  };

  explicit TestServer(Options options);
  TestServer() : TestServer(Options{}) {}
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // The server of this test binary, started on first use and kept to the end.
  static TestServer& shared();

  // Stops the server gracefully (SIGTERM), or kills it outright like a crash.
  void stop();
  void kill_hard();
  void start();
  // Halts the server process where it stands (SIGSTOP), like a hung host whose
  // network still answers, and lets it go on again (SIGCONT).
  void freeze() const;
  void thaw() const;
  bool running() const { return pid_ > 0; }

  const std::string host() const { return "127.0.0.1"; }
  unsigned port() const { return port_; }
  const std::string& dir() const { return dir_.path(); }
  std::string ca_file() const { return dir_.file("ca.pem"); }
  std::string client_key() const { return dir_.file("client.key"); }
  std::string client_cert() const { return dir_.file("client.pem"); }

  // Settings for user "qz" on `database` (made when missing), without TLS.
  DB::Settings settings(const std::string& database) const;
  // An open connection as "qz", named `name` as a daemon names its connections;
  // aborts the test binary when it cannot open.
  std::unique_ptr<DB::Connection> connect(const std::string& database = "", const std::string& name = "") const;
  // Runs `sql` as "qz"; a failure fails the current test with the server's text.
  void exec(const std::string& sql, const std::string& database = "") const;
  // Drops and creates `database`.
  void fresh_database(const std::string& database) const;

 private:
  void make_certificates();
  void install();
  void wait_until_ready();

  Options options_;
  TempDir dir_;
  unsigned port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace testing_support

#endif  // QZ_TESTS_SUPPORT_TEST_SERVER_H_
