#ifndef QZ_LIB_HEALTH_STATUS_H_
#define QZ_LIB_HEALTH_STATUS_H_

#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "lib/clock.h"

// Values shown in the OK summary of the status file; always holds "version".
using CustomValues = std::map<std::string, std::string>;

// The status a daemon reports to the monitoring system: named checks, each with a
// level ("OK", "WARNING" or "CRITICAL") and a message, folded by update_nagios into
// one overall level and message and written as a small YAML file.
//
// Writes replace the file atomically (a ".tmp" beside it, then a rename), so two
// objects must not share one file name. A write happens when a check changed since
// the last one, or when more than 60 seconds have passed since it; the object has no
// timer of its own, only update_nagios writes. Checks are never removed.
class HealthStatus {
 public:
  using Level = std::string;
  using Message = std::optional<std::string>;
  using ReportValue = std::variant<std::string, std::vector<std::string>>;
  using Report = std::map<std::string, ReportValue>;

  // Throws std::runtime_error("Healthstatus needs a yaml file to write to") when
  // `file_name` is empty. Deletes a file that exists at `file_name`; the first
  // update_nagios writes it anew. Sets custom_values["version"] to the version of the
  // package that owns this program, or "0" when that is unknown or empty; the error
  // raised when the program stays owned by several packages passes through.
  explicit HealthStatus(std::string file_name, CustomValues custom_values = {},
                        TimeSource now = {});

  // Set a check to the named level; return *this so that a caller can chain
  // update_nagios(). An absent message is written as empty text.
  HealthStatus& OK(const std::string& check, Message message);
  HealthStatus& WARNING(const std::string& check, Message message);
  HealthStatus& CRITICAL(const std::string& check, Message message);

  // Records (level, message) for `check` and marks the object as changed, unless the
  // check already holds that level and message (an absent message equals ""). Throws
  // std::runtime_error("Unknown status " + level) and stores nothing when `level` is
  // not exactly "OK", "WARNING" or "CRITICAL".
  HealthStatus& set_status(const std::string& level, const std::string& check, Message message);

  // With a state, sets the changed flag to it. Returns the flag; true after construction.
  bool needs_update(std::optional<bool> state = std::nullopt);

  // Writes the file if something changed or more than 60 seconds passed since the
  // last write (or the last write lies more than 60 seconds ahead: the clock was
  // stepped back); returns true when it wrote (a failed rename still counts as a write),
  // false when the file was left untouched. The "Fails to write to" error of
  // write_to_file passes out, leaving the changed flag and last write time as they were.
  bool update_nagios();

  // Formats `report` as YAML (keys in byte order; a list as "key:" then one
  // `  - "entry"` line per entry; any other value as `key: "value"`; line feeds in
  // values become blanks, double quotes are dropped) and hands it to write_to_file.
  // So that any YAML reader takes each value back whole and on one line, a
  // backslash is written `\\`, a carriage return `\r`, the other control
  // characters but the tab, DEL and the few Unicode characters YAML will not take
  // as they are (C1 controls, line and paragraph separators, U+FEFF, U+FFFE,
  // U+FFFF) as `\xHH` or `\uHHHH`, and a byte that is not UTF-8 as U+FFFD; values
  // without such characters are written as they are. Returns true, whatever the
  // rename did.
  bool send_the_report(const Report& report);

  // Writes `text` to file_name() + ".tmp" and renames that over file_name(). Returns
  // true on success. When the rename fails it deletes file_name(), leaves the .tmp in
  // place and returns false; when the text cannot be written whole (a full disk) it
  // deletes both and returns false (see on_write_result). Throws std::runtime_error("Fails to write to <tmp>: " +
  // strerror(errno)) when the temporary file cannot be created (its directory is
  // missing or not writable, say).
  bool write_to_file(const std::string& text);

  const std::string& file_name() const { return file_name_; }
  const CustomValues& custom_values() const { return custom_values_; }
  // Unix time of the last write; 0 before the first.
  std::time_t last_update() const { return last_update_; }
  // The level and message of `name`; nullopt when that check was never set.
  std::optional<std::pair<Level, Message>> check(const std::string& name) const;
  // Every check set so far, by name.
  const std::map<std::string, std::pair<Level, Message>>& checks() const { return status_; }

  // `written` is called after each write of the file by update_nagios (a failed
  // rename included), for a file that must follow this one. It must not throw.
  void on_write(std::function<void()> written) { written_ = std::move(written); }

  // `result` hears of every write_to_file that got as far as writing: "" when the
  // file was written, else why not (the system's error text). It must not throw.
  void on_write_result(std::function<void(const std::string& failure)> result) { result_ = std::move(result); }

 private:
  std::time_t now() const;
  // The OK summary: "Service is OK: k=v, ..." plus the connection count, if any.
  std::string _status_is_ok() const;

  std::string file_name_;
  CustomValues custom_values_;
  TimeSource now_;
  std::map<std::string, std::pair<Level, Message>> status_;
  bool needs_update_ = true;
  std::time_t last_update_ = 0;
  std::function<void()> written_;
  std::function<void(const std::string&)> result_;
  bool tell(const std::string& failure) const;
};

// The configuration values that differ from their defaults: for every key of
// `defaults` whose value in `config` is missing or different, key -> the config
// value, or "undef" when `config` lacks the key. Keys only in `config` are ignored.
CustomValues check_different_values(const std::map<std::string, std::string>& defaults,
                                    const std::map<std::string, std::string>& config);

#endif  // QZ_LIB_HEALTH_STATUS_H_
