#ifndef QZ_FRAME_LOG_H_
#define QZ_FRAME_LOG_H_

// The daemons' log operations (those that report through the daemon's status are
// in frame/daemon.h). A line is its parts joined by single blanks plus a
// line end, written to standard error in one write: no time stamp, no level word.
// When standard error is the journal, each line written starts with the journal's
// priority prefix: "<3>" errors, "<4>" warnings, "<6>" ordinary lines, "<7>" debug
// lines. Anywhere else the bytes are the line and nothing more.

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/journal_stream.h"

namespace frame {

using Parts = std::vector<std::string>;

inline std::string part(std::string_view text) { return std::string(text); }
template <typename Optional>
  requires std::same_as<Optional, std::optional<std::string>>
std::string part(const Optional& text) {
  return text.value_or("");
}
template <std::integral Number>
std::string part(Number number) {
  return std::to_string(number);
}

template <typename... Args>
Parts parts(const Args&... args) {
  return Parts{part(args)...};
}

std::string join(const Parts& parts);

using Systemd::Priority;

// Writes `text` (one or more lines, each ended by a line end) to standard error in
// one write, each line at `priority` when standard error is the journal.
void write_log(Priority priority, std::string_view text);

// Writes the joined parts and a line end to standard error, at `priority`.
void tlog_parts(const Parts& parts, Priority priority = Priority::kInfo);
template <typename... Args>
void tlog(const Args&... args) {
  tlog_parts(parts(args...));
}
template <typename... Args>
void tlog_at(Priority priority, const Args&... args) {
  tlog_parts(parts(args...), priority);
}
// A line an operator should look at though nothing failed (yet).
template <typename... Args>
void warning(const Args&... args) {
  tlog_parts(parts(args...), Priority::kWarning);
}

// "Failed to <what> :: <error>": how a failed call is reported, whatever it was.
std::string failed_to(const std::string& what, const std::string& error);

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

#endif  // QZ_FRAME_LOG_H_
