#ifndef QZ_LIB_FD_H_
#define QZ_LIB_FD_H_

#include <optional>
#include <string>
#include <string_view>

// An owned file descriptor, closed when the object goes (or at reset()).
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  void reset();

 private:
  int fd_;
};

// Writes all of `text` to `fd`, across partial writes and interrupted calls.
// Returns false when a write failed (the rest is then not written).
bool write_all(int fd, std::string_view text);

// The whole content of the file at `path`; nullopt when it cannot be opened or read
// (a directory, say), with the system's error number in *error when given.
std::optional<std::string> read_whole_file(const std::string& path, int* error = nullptr);

#endif  // QZ_LIB_FD_H_
