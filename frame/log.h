#ifndef QZ_FRAME_LOG_H_
#define QZ_FRAME_LOG_H_

// The daemons' log operations. A line is its parts joined by single blanks plus a
// line end, written to standard error in one write: no time stamp, no level word.
// When standard error is the journal, each line written starts with the journal's
// priority prefix: "<3>" errors, "<4>" warnings, "<6>" ordinary lines, "<7>" debug
// lines. Anywhere else the bytes are the line and nothing more.

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/daemon.h"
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

// Writes like tlog, at priority debug, when debug mode is on (with the profile's
// debug prefix as the first part, if it has one); otherwise nothing.
void debug_parts(const Daemon& daemon, const Parts& parts);
template <typename... Args>
void debug(const Daemon& daemon, const Args&... args) {
  debug_parts(daemon, parts(args...));
}

// Reports a failure: the line "ERROR: <parts>" on standard error (at priority
// error), and, where the main health status exists, "UNKNOWN" := CRITICAL <profile prefix> + that line,
// written at once. Profiles decide the order of the two and whether a missing
// health status is itself an error (std::runtime_error "HealthStatus not
// initialized"). It only reports: a caller that drops a connection says so
// (drop_slot in frame/connections.h).
void error_parts(Daemon& daemon, const Parts& parts);
template <typename... Args>
void error(Daemon& daemon, const Args&... args) {
  error_parts(daemon, parts(args...));
}

// Drops the absent parts, reports the rest through error, then throws them joined
// by blanks as a std::runtime_error.
[[noreturn]] void error_and_die(Daemon& daemon, const std::vector<std::optional<std::string>>& parts);

}  // namespace frame

#endif  // QZ_FRAME_LOG_H_
