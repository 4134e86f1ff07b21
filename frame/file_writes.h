#ifndef QZ_FRAME_FILE_WRITES_H_
#define QZ_FRAME_FILE_WRITES_H_

#include <string>
#include <utility>

namespace frame {

// A file the daemon keeps written beside its work (the health status, metrics and
// refused-rows files; `what` names it with its path, "metrics file /var/lib/..."):
// a write that fails is said once at priority error, "Cannot write the <what>:
// <reason>" (again when the reason changes), and once more when a write works
// again, "The <what> is written again."; the daemon carries on either way.
class FileWrites {
 public:
  explicit FileWrites(std::string what) : what_(std::move(what)) {}
  void failed(const std::string& reason);
  void worked();
  // failed(result), or worked() when `result` is empty.
  void after(const std::string& result) { result.empty() ? worked() : failed(result); }

 private:
  std::string what_;
  std::string failing_;  // the failure said last; empty after a write that worked
};

}  // namespace frame

#endif  // QZ_FRAME_FILE_WRITES_H_
