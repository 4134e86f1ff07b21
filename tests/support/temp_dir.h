#ifndef QZ_TESTS_SUPPORT_TEMP_DIR_H_
#define QZ_TESTS_SUPPORT_TEMP_DIR_H_

#include <chrono>
#include <string>
#include <string_view>

namespace testing_support {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it when the
// object goes. Aborts the test binary if the directory cannot be made.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string file(std::string_view name) const;
  // Writes `content` to path() + "/" + name (replacing it) and returns that path.
  std::string write(std::string_view name, std::string_view content, int mode = 0644) const;

 private:
  std::string path_;
};

// The whole content of a file; empty when it cannot be read.
std::string read_file(const std::string& path);
bool file_exists(const std::string& path);

// Polls `path` until its content holds `text`. A daemon writes its log line before its
// status file, so a test that saw the line waits here for the file. Returns false when
// `timeout` passes first.
bool wait_for_file_text(const std::string& path, const std::string& text,
                        std::chrono::milliseconds timeout = std::chrono::seconds(15));

}  // namespace testing_support

#endif  // QZ_TESTS_SUPPORT_TEMP_DIR_H_
