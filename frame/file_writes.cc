/*
 * Remembers the last failure's reason, so that equal failures in a row log one line and the next
 * success another.
 */
#include "frame/file_writes.h"

#include "frame/log.h"

namespace frame {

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
