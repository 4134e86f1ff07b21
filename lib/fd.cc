/*
 * Closes owned descriptors once and moves whole texts through POSIX read and write, retrying calls
 * that a signal interrupted.
 */
#include "lib/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  // The destructor calls reset() again; -1 keeps it from closing a number reused since.
  fd_ = -1;
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes fails too, or the loop might never end.
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<std::string> read_whole_file(const std::string& path, int* error) {
  auto failed = [error] {
    if (error != nullptr) *error = errno;
    return std::nullopt;
  };
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return failed();
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // failed() copies errno before fd's destructor runs close(), which may change it.
    if (n < 0) return failed();
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}
