#ifndef QZ_TOOLS_DELAY_RELAY_H_
#define QZ_TOOLS_DELAY_RELAY_H_

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <string>
#include <thread>

#include "lib/fd.h"

// A TCP relay on the loopback interface that holds every byte it carries for a fixed
// time in each direction before passing it on, unchanged and in order: a server put
// 2 x `each_way` of round trip away from its clients, so that a program can be
// measured against a distant database on one machine.
//
// Each accepted connection gets its own connection to the target and two threads,
// one per direction. A direction reads what arrives, stamps it with the time it is
// due (arrival + `each_way`) and writes it out when that time comes; the end of a
// stream travels the same way (the other side sees it `each_way` later, as a
// half-close). While a direction holds more than a few MiB not yet due it stops
// reading, so a fast sender is slowed by TCP's own flow control instead of the
// relay's memory growing.
//
// Loopback only: it listens on 127.0.0.1 and connects to 127.0.0.1.
class DelayRelay {
 public:
  // Listens on 127.0.0.1 at a port the kernel picks and relays each connection to
  // 127.0.0.1:`target_port`. A connection whose target refuses it is closed at once.
  // Throws std::runtime_error when it cannot listen.
  DelayRelay(unsigned target_port, std::chrono::microseconds each_way);
  // Stops accepting, cuts every relayed connection (what is still held is dropped)
  // and waits for its threads, within about a tenth of a second.
  ~DelayRelay();
  DelayRelay(const DelayRelay&) = delete;
  DelayRelay& operator=(const DelayRelay&) = delete;

  // The port clients connect to.
  unsigned port() const { return port_; }
  std::chrono::microseconds each_way() const { return each_way_; }
  // Connections accepted and relayed to the target so far.
  unsigned long long connections() const { return connections_; }

 private:
  struct Link;
  void accept_loop();
  void relay(int client);
  void reap_finished();

  const unsigned target_port_;
  const std::chrono::microseconds each_way_;
  UniqueFd listener_;
  unsigned port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<unsigned long long> connections_{0};
  std::list<std::unique_ptr<Link>> links_;  // touched by the accepting thread only
  std::thread acceptor_;
};

namespace relay {

// The address 127.0.0.1:`port`.
sockaddr_in loopback(unsigned port);

// Writes all of `bytes` to the socket `fd`; false when the peer has gone. Never
// raises SIGPIPE: a peer that went is an ordinary end of a relayed connection.
bool send_all(int fd, const std::string& bytes);

}  // namespace relay

#endif  // QZ_TOOLS_DELAY_RELAY_H_
