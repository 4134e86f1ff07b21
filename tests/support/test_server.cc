/*
 * Builds a private MariaDB server in a temporary directory and drives its process through start,
 * stop, kill and pause. The constructor makes the certificates and the data directory and picks a
 * port before it starts the server, which needs all three, and then creates the test user as root.
 * The shared state is pid_: positive while a server process is held and -1 otherwise, and the
 * process controls do nothing or act according to it. Setup failures end in give_up, while a
 * failing statement in exec only fails the current test.
 */
#include "tests/support/test_server.h"

#include "tests/support/process.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace testing_support {
namespace {

[[noreturn]] void give_up(const std::string& why) { testing_support::give_up("test server", why); }

bool run(const std::vector<std::string>& argv, const std::string& log) {
  return run_to_end(argv, log);
}

}  // namespace

namespace {

unsigned any_free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves the port at 0, which makes bind pick a free one; getsockname then
  // reads back which port that was.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    give_up("no free loopback port");
  }
  close(fd);
  return ntohs(address.sin_port);
}

}  // namespace

unsigned free_port() {
  static std::mutex guard;
  // Ports are never taken out of this set. If the kernel offers 40001 twice, the second insert
  // reports a duplicate and the loop asks again, up to 100 times.
  static std::set<unsigned> given;
  const std::lock_guard<std::mutex> lock(guard);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const unsigned port = any_free_port();
    if (given.insert(port).second) return port;
  }
  give_up("no loopback port that was not given out before");
}

TestServer::TestServer(Options options) : options_(options) {
  make_certificates();
  install();
  port_ = free_port();
  start();
  DB::Settings root;
  root.host = host();
  root.port = port_;
  root.user = "root";
  auto opened = DB::Connection::open(root, std::chrono::steady_clock::now() + std::chrono::seconds(10));
  if (!opened.connection) give_up("cannot connect as root: " + opened.error);
  // Each statement gets its own call because this root connection, unlike those from connect(),
  // does not set multi_statements.
  for (const char* sql : {"CREATE USER 'qz'@'%' IDENTIFIED BY 'qzpass'",
                          "GRANT ALL ON *.* TO 'qz'@'%' WITH GRANT OPTION"}) {
    if (!opened.connection->run(sql)) {
      give_up("cannot create the test user: " + opened.connection->last_error());
    }
  }
}

TestServer::~TestServer() { stop(); }

TestServer& TestServer::shared() {
  // The object is never deleted, so its destructor does not run; the process is ended by the
  // environment's TearDown. The local struct can use this pointer because it is static.
  static TestServer* server = new TestServer();  // stopped by the environment below
  struct Stopper : ::testing::Environment {
    void TearDown() override { server->stop(); }
  };
  // The static initialiser registers the environment once however often shared() is called, and
  // the comma expression turns that call into a bool. GoogleTest takes ownership of the Stopper.
  static bool registered = (::testing::AddGlobalTestEnvironment(new Stopper), true);
  (void)registered;
  return *server;
}

void TestServer::make_certificates() {
  const std::string d = dir_.path();
  const std::string log = d + "/openssl.log";
  const std::string san = dir_.write("san.ext", "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
  auto key = [&](const std::string& name) {
    return run({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                "-out", d + "/" + name}, log);
  };
  // Makes a signing request from an existing key and has the CA sign it, so ca.key, ca.pem and the
  // named key must be there first. The && chain below keeps that order and stops at the first
  // failure.
  auto sign = [&](const std::string& name, const std::string& subject, bool with_san) {
    std::vector<std::string> request = {"openssl", "req", "-new", "-key", d + "/" + name + ".key",
                                        "-subj", subject, "-out", d + "/" + name + ".csr"};
    std::vector<std::string> x509 = {"openssl", "x509", "-req", "-in", d + "/" + name + ".csr",
                                     "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key",
                                     "-CAcreateserial", "-days", "3650",
                                     "-out", d + "/" + name + ".pem"};
    // Only the server certificate carries the names a client checks against the host it dialled.
    if (with_san) x509.insert(x509.end(), {"-extfile", san});
    return run(request, log) && run(x509, log);
  };
  const bool made =
      key("ca.key") &&
      run({"openssl", "req", "-x509", "-new", "-key", d + "/ca.key", "-subj", "/CN=qz test CA",
           "-days", "3650", "-out", d + "/ca.pem"}, log) &&
      key("server.key") && sign("server", "/CN=localhost", true) &&
      key("client.key") && sign("client", "/CN=qz client", false);
  if (!made) give_up("openssl failed, see " + log);
}

void TestServer::install() {
  const std::string d = dir_.path();
  // A private temporary directory: servers bootstrapping side by side must not
  // share their scratch files in /tmp.
  std::filesystem::create_directories(d + "/tmp");
  // The "normal" method gives root an empty password instead of socket authentication, which the
  // root logins over TCP in this class rely on.
  if (!run({"mariadb-install-db", "--no-defaults", "--datadir=" + d + "/data", "--tmpdir=" + d + "/tmp",
            "--auth-root-authentication-method=normal", "--skip-test-db", "--user=root"},
           d + "/install.log")) {
    give_up("mariadb-install-db failed, see " + d + "/install.log");
  }
}

void TestServer::freeze() const {
  // The guard matters: with pid_ at -1, kill would signal every process the caller may signal.
  if (pid_ > 0) kill(pid_, SIGSTOP);
}

void TestServer::thaw() const {
  if (pid_ > 0) kill(pid_, SIGCONT);
}

void TestServer::start() {
  // A start after stop() or kill_hard() reuses the same data directory and port, so databases and
  // settings handed out earlier still apply.
  if (running()) return;
  const std::string d = dir_.path();
  std::vector<std::string> argv = {
      "mariadbd", "--no-defaults", "--datadir=" + d + "/data", "--socket=" + d + "/mysqld.sock",
      "--port=" + std::to_string(port_), "--bind-address=127.0.0.1", "--user=root",
      "--pid-file=" + d + "/mysqld.pid", "--log-error=" + d + "/server.log",
      "--tmpdir=" + d + "/tmp", "--innodb-flush-log-at-trx-commit=" + std::to_string(options_.flush_log_at_trx_commit),
      "--innodb-buffer-pool-size=32M", "--skip-log-bin", "--max-connections=200",
      "--max-allowed-packet=64M",
      "--ssl-ca=" + d + "/ca.pem", "--ssl-cert=" + d + "/server.pem",
      "--ssl-key=" + d + "/server.key"};
  argv.insert(argv.end(), options_.extra_args.begin(), options_.extra_args.end());
  pid_ = spawn(argv, d + "/console.log");
  if (pid_ < 0) give_up("fork failed");
  wait_until_ready();
}

void TestServer::wait_until_ready() {
  DB::Settings root;
  root.host = host();
  root.port = port_;
  root.user = "root";
  // Root can log in before the test user exists, so readiness is probed as root. 300 pauses of 50
  // ms make 15 seconds when connections are refused at once; slow attempts add to that.
  for (int attempt = 0; attempt < 300; ++attempt) {
    auto opened = DB::Connection::open(root, std::chrono::steady_clock::now() + std::chrono::seconds(2));
    if (opened.connection) return;
    int status = 0;
    // With WNOHANG this yields 0 while the server still runs and its pid once it has ended, so a
    // failed start is noticed without waiting out the loop.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      give_up("mariadbd ended at start, see " + dir_.path() + "/server.log");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  give_up("mariadbd did not answer within 15 seconds");
}

void TestServer::stop() {
  if (!running()) return;
  stop_process(pid_);
  // Clearing the pid makes running() false, so a later stop(), the destructor's included, does
  // nothing and start() can launch again.
  pid_ = -1;
}

void TestServer::kill_hard() {
  if (!running()) return;
  kill_process(pid_);
  pid_ = -1;
}

DB::Settings TestServer::settings(const std::string& database) const {
  DB::Settings s;
  s.host = host();
  s.port = port_;
  s.user = "qz";
  s.password = "qzpass";
  s.database = database;
  return s;
}

std::unique_ptr<DB::Connection> TestServer::connect(const std::string& database, const std::string& name) const {
  DB::Settings s = settings(database);
  s.name = name;
  // Lets one string hold several statements, as fresh_database's DROP and CREATE do.
  s.multi_statements = true;
  auto opened = DB::Connection::open(s, std::chrono::steady_clock::now() + std::chrono::seconds(10));
  if (!opened.connection) give_up("cannot connect: " + opened.error);
  return std::move(opened.connection);
}

void TestServer::exec(const std::string& sql, const std::string& database) const {
  // Each call opens its own connection, so session variables and temporary tables do not carry
  // over to the next call; global settings do.
  auto connection = connect(database);
  EXPECT_TRUE(connection->run(sql)) << sql << ": " << connection->last_error();
}

void TestServer::fresh_database(const std::string& database) const {
  // Connects without a default database, since the one named here may not exist yet.
  exec("DROP DATABASE IF EXISTS `" + database + "`; CREATE DATABASE `" + database + "`");
}

}  // namespace testing_support
