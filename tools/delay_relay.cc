#include "tools/delay_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <string>

namespace relay {

sockaddr_in loopback(unsigned port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return address;
}

bool send_all(int fd, const std::string& bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace relay

namespace {

using relay::loopback;
using relay::send_all;
using Clock = std::chrono::steady_clock;

// How often a waiting thread looks whether the relay is being stopped.
constexpr auto kStopCheck = std::chrono::milliseconds(100);
// What one direction may hold not yet due before it stops reading.
constexpr std::size_t kMaxHeld = 8u << 20;

// Small writes leave at once: the relay adds its own delay and no other.
void send_at_once(int fd) {
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

timespec until(Clock::duration wait) {
  wait = std::clamp<Clock::duration>(wait, Clock::duration::zero(), kStopCheck);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
  return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

// What arrived at one moment, due on the other side at `due`; no bytes stands for
// the end of the stream.
struct Chunk {
  Clock::time_point due;
  std::string bytes;
};

// Carries `from` to `to`, each chunk `each_way` after it arrived, until the end of
// the stream has been passed on, a side fails or `stopping` is set. A side that
// fails cuts the whole connection, so that the other direction ends too.
void pump(int from, int to, std::chrono::microseconds each_way, const std::atomic<bool>& stopping) {
  std::deque<Chunk> pending;
  std::size_t held = 0;
  bool reading = true;
  char buffer[65536];
  while (!stopping) {
    while (!pending.empty() && pending.front().due <= Clock::now()) {
      const Chunk& chunk = pending.front();
      if (chunk.bytes.empty()) {
        ::shutdown(to, SHUT_WR);
        return;
      }
      if (!send_all(to, chunk.bytes)) {
        ::shutdown(from, SHUT_RDWR);
        ::shutdown(to, SHUT_RDWR);
        return;
      }
      held -= chunk.bytes.size();
      pending.pop_front();
    }
    const bool listen = reading && held < kMaxHeld;
    pollfd watch{from, static_cast<short>(listen ? POLLIN : 0), 0};
    const timespec wait = until(pending.empty() ? Clock::duration(kStopCheck) : pending.front().due - Clock::now());
    if (::ppoll(&watch, 1, &wait, nullptr) <= 0 || !listen) continue;
    const ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    const auto due = Clock::now() + each_way;
    if (n > 0) {
      pending.push_back({due, std::string(buffer, static_cast<std::size_t>(n))});
      held += static_cast<std::size_t>(n);
    } else {  // the end of the stream, or a reset that ends it just the same
      pending.push_back({due, {}});
      reading = false;
    }
  }
}

}  // namespace

// One relayed connection: the client's socket, the target's, and a thread per
// direction. Destroying it waits for both threads, then closes both sockets.
struct DelayRelay::Link {
  Link(int client_fd, int target_fd) : client(client_fd), target(target_fd) {}
  ~Link() {
    for (std::thread* t : {&upstream, &downstream}) {
      if (t->joinable()) t->join();
    }
  }
  UniqueFd client;
  UniqueFd target;
  std::atomic<int> ended{0};
  std::thread upstream;
  std::thread downstream;
};

DelayRelay::DelayRelay(unsigned target_port, std::chrono::microseconds each_way)
    : target_port_(target_port), each_way_(each_way), listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in address = loopback(0);
  socklen_t size = sizeof address;
  if (listener_.get() < 0 || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(listener_.get(), 64) != 0 ||
      ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::runtime_error(std::string("cannot listen on the loopback interface: ") + std::strerror(errno));
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

DelayRelay::~DelayRelay() {
  stopping_ = true;
  acceptor_.join();
  for (const auto& link : links_) {
    ::shutdown(link->client.get(), SHUT_RDWR);
    ::shutdown(link->target.get(), SHUT_RDWR);
  }
  links_.clear();
}

void DelayRelay::accept_loop() {
  while (!stopping_) {
    pollfd watch{listener_.get(), POLLIN, 0};
    const timespec wait = until(kStopCheck);
    reap_finished();
    if (::ppoll(&watch, 1, &wait, nullptr) <= 0) continue;
    const int client = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (client >= 0) relay(client);
  }
}

void DelayRelay::relay(int client) {
  // The link owns both sockets from here on: a target that refuses closes them.
  auto link = std::make_unique<Link>(client, ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  Link& l = *link;
  const sockaddr_in address = loopback(target_port_);
  if (l.target.get() < 0 ||
      ::connect(l.target.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return;
  }
  send_at_once(l.client.get());
  send_at_once(l.target.get());
  l.upstream = std::thread([this, &l] {
    pump(l.client.get(), l.target.get(), each_way_, stopping_);
    ++l.ended;
  });
  l.downstream = std::thread([this, &l] {
    pump(l.target.get(), l.client.get(), each_way_, stopping_);
    ++l.ended;
  });
  links_.push_back(std::move(link));
  ++connections_;
}

void DelayRelay::reap_finished() {
  links_.remove_if([](const std::unique_ptr<Link>& link) { return link->ended == 2; });
}
