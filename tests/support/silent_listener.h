#ifndef QZ_TESTS_SUPPORT_SILENT_LISTENER_H_
#define QZ_TESTS_SUPPORT_SILENT_LISTENER_H_

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace testing_support {

// A loopback port whose connections are accepted by the kernel and then never
// answered: a database server that hangs.
class SilentListener {
 public:
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    bind(fd_, reinterpret_cast<sockaddr*>(&address), size);
    listen(fd_, 8);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() { close(fd_); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  unsigned port() const { return port_; }

 private:
  int fd_;
  unsigned port_;
};

}  // namespace testing_support

#endif  // QZ_TESTS_SUPPORT_SILENT_LISTENER_H_
