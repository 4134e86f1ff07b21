#include "frame/log.h"

#include <unistd.h>

#include "lib/fd.h"

namespace frame {

std::string join(const Parts& parts) {
  std::string line;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) line += ' ';
    line += parts[i];
  }
  return line;
}

void write_log(Priority priority, std::string_view text) {
  if (Systemd::is_journal_stream(STDERR_FILENO)) {
    write_all(STDERR_FILENO, Systemd::with_priority_prefix(priority, text));
  } else {
    write_all(STDERR_FILENO, text);
  }
}

void tlog_parts(const Parts& parts, Priority priority) { write_log(priority, join(parts) + "\n"); }

std::string failed_to(const std::string& what, const std::string& error) {
  return "Failed to " + what + " :: " + error;
}

void FileWrites::failed(const std::string& reason) {
  if (reason == failing_) return;
  tlog_at(Priority::kError, "Cannot write the " + what_ + ": " + reason);
  failing_ = reason;
}

void FileWrites::worked() {
  if (failing_.empty()) return;
  tlog("The " + what_ + " is written again.");
  failing_.clear();
}

}  // namespace frame
