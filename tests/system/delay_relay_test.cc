// The benchmark's delaying relay: it must add its delay in each direction (no less,
// and not twice), and carry every byte unchanged, the end of a stream included.

#include "tools/delay_relay.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib/fd.h"
#include "tests/support/program_run.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using relay::loopback;
using relay::send_all;
using std::chrono::milliseconds;

// A socket connected to 127.0.0.1:`port`, for the caller to own.
int connect_to(unsigned port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in address = loopback(port);
  EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

// Exactly `size` bytes from `fd`, or fewer when the stream ended first.
std::string receive(int fd, std::size_t size) {
  std::string bytes;
  char buffer[65536];
  while (bytes.size() < size) {
    const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, size - bytes.size()));
    if (n <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

// A server on a loopback port that sends back whatever its one client sends, and
// closes its side when the client has closed its own. It notes when each piece
// arrived, so a test can time one direction on its own.
class EchoServer {
 public:
  EchoServer() : listener_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address = loopback(0);
    socklen_t size = sizeof address;
    ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), size);
    ::listen(listener_.get(), 4);
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~EchoServer() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

  unsigned port() const { return port_; }
  // When the last piece arrived and when its echo left.
  Clock::time_point arrived() const { return Clock::time_point(Clock::duration(arrived_.load())); }

 private:
  void serve() {
    const UniqueFd client(::accept(listener_.get(), nullptr, nullptr));
    if (client.get() < 0) return;
    const int on = 1;
    setsockopt(client.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(client.get(), buffer, sizeof buffer);
      if (n <= 0) return;  // the client's end: closing ours passes it back
      arrived_ = Clock::now().time_since_epoch().count();
      if (!send_all(client.get(), std::string(buffer, static_cast<std::size_t>(n)))) return;
    }
  }

  UniqueFd listener_;
  unsigned port_ = 0;
  std::atomic<Clock::rep> arrived_{0};
  std::thread thread_;
};

std::string random_bytes(std::size_t size) {
  std::mt19937 random(20261213);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0xff);
  return bytes;
}

TEST(DelayRelay, CarriesEveryByteUnchangedBothWaysAndPassesOnTheEndOfTheStream) {
  for (const auto each_way : {std::chrono::microseconds(0), std::chrono::microseconds(2000)}) {
    SCOPED_TRACE(std::to_string(each_way.count()) + " us each way");
    EchoServer echo;
    const DelayRelay relay(echo.port(), each_way);
    const UniqueFd client(connect_to(relay.port()));
    // More than the relay holds at once, so its reading pauses and resumes, with
    // every byte value; written while the echo is read, or both sides would block.
    const std::string sent = random_bytes(12u << 20);
    std::thread writer([&] {
      EXPECT_TRUE(send_all(client.get(), sent));
      ::shutdown(client.get(), SHUT_WR);
    });
    const std::string back = receive(client.get(), sent.size() + 1);
    writer.join();
    EXPECT_EQ(back.size(), sent.size());
    EXPECT_TRUE(back == sent) << "the bytes came back changed";
    EXPECT_EQ(relay.connections(), 1u);
  }
}

TEST(DelayRelay, HoldsEachDirectionForItsDelayAndNoLonger) {
  for (const auto each_way : {milliseconds(0), milliseconds(5), milliseconds(25)}) {
    SCOPED_TRACE(std::to_string(each_way.count()) + " ms each way");
    EchoServer echo;
    const DelayRelay relay(echo.port(), each_way);
    const UniqueFd client(connect_to(relay.port()));
    // The least of a few exchanges: a busy machine only ever adds time.
    Clock::duration there = Clock::duration::max(), back = there;
    for (int i = 0; i < 5; ++i) {
      const auto sent_at = Clock::now();
      ASSERT_TRUE(send_all(client.get(), "ping " + std::to_string(i)));
      ASSERT_EQ(receive(client.get(), 6), "ping " + std::to_string(i));
      const auto back_at = Clock::now();
      there = std::min(there, echo.arrived() - sent_at);
      back = std::min(back, back_at - echo.arrived());
    }
    EXPECT_GE(there, each_way);
    EXPECT_GE(back, each_way);
    // Held once in each direction, not once more on the way back.
    EXPECT_LT(there + back, 2 * each_way + milliseconds(20));
  }
}

TEST(DelayRelay, PutsAMariaDbServerTheRoundTripAwayWithItsDataIntact) {
  testing_support::TestServer& server = testing_support::TestServer::shared();
  server.fresh_database("relay_test");
  const DelayRelay relay(server.port(), milliseconds(5));
  DB::Settings settings = server.settings("relay_test");
  settings.port = relay.port();
  auto far = DB::Connection::open(settings, Clock::now() + std::chrono::seconds(10));
  ASSERT_TRUE(far.connection) << "no connection through the relay: " << far.error;
  DB::Connection& db = *far.connection;

  ASSERT_TRUE(db.run("CREATE OR REPLACE TABLE blobs (b longblob)")) << db.last_error();
  const std::string value = random_bytes(3u << 20);
  auto insert = db.prepare("INSERT INTO blobs VALUES (?)");
  ASSERT_TRUE(insert && insert->execute({value})) << db.last_error();
  const DB::Value read_back = db.select_value("SELECT b FROM blobs");
  ASSERT_TRUE(read_back.has_value()) << db.last_error();
  EXPECT_TRUE(*read_back == value) << "the value came back changed";
  EXPECT_EQ(server.connect("relay_test")->select_value("SELECT length(b) FROM blobs"), "3145728");

  Clock::duration least = Clock::duration::max();
  for (int i = 0; i < 5; ++i) {
    const auto start = Clock::now();
    ASSERT_EQ(db.select_value("SELECT 1"), "1");
    least = std::min(least, Clock::now() - start);
  }
  EXPECT_GE(least, milliseconds(10));
}

// The relay as a program of its own: its first line is its port, it relays with
// the round trip asked for, and it ends by itself when its time is up.
TEST(VelmoorDelayRelay, RelaysForItsLifetimeAndThenEnds) {
  EchoServer echo;
  testing_support::TempDir dir;
  const std::string out = dir.file("out"), err = dir.file("err");
  const auto started = Clock::now();
  const pid_t pid = testing_support::start_program(
      {testing_support::build_dir() + "/tools/velmoor_delay_relay", "--to", std::to_string(echo.port()),
       "--round-trip-ms", "20", "--for", "2"},
      "/dev/null", out, err);
  ASSERT_GT(pid, 0);
  std::string printed;
  while (printed.find('\n') == std::string::npos && Clock::now() - started < std::chrono::seconds(10)) {
    std::this_thread::sleep_for(milliseconds(10));
    printed = read_whole_file(out).value_or("");
  }
  const unsigned port = static_cast<unsigned>(std::stoul(printed.substr(0, printed.find('\n'))));
  {
    const UniqueFd client(connect_to(port));
    const auto sent_at = Clock::now();
    ASSERT_TRUE(send_all(client.get(), "hello"));
    EXPECT_EQ(receive(client.get(), 5), "hello");
    EXPECT_GE(Clock::now() - sent_at, milliseconds(20));
  }
  int status = -1;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_whole_file(err).value_or("");
  EXPECT_GE(Clock::now() - started, std::chrono::seconds(2));
}

TEST(VelmoorDelayRelay, RefusesToStartWithoutATarget) {
  testing_support::TempDir dir;
  const pid_t pid = testing_support::start_program(
      {testing_support::build_dir() + "/tools/velmoor_delay_relay", "--round-trip-ms", "1"}, "/dev/null",
      dir.file("out"), dir.file("err"));
  int status = -1;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2);
  EXPECT_NE(read_whole_file(dir.file("err")).value_or("").find("--to is needed"), std::string::npos);
}

}  // namespace
