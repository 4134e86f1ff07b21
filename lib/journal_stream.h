#ifndef QZ_LIB_JOURNAL_STREAM_H_
#define QZ_LIB_JOURNAL_STREAM_H_

#include <string>
#include <string_view>

// Where a service's output goes when systemd connects it to the journal. journald
// reads a "<n>" at the start of each line as that line's syslog priority, and
// stores a line with terminal escape codes as binary data; a daemon that knows it
// writes to the journal can mark its errors and leave its colours out.
namespace Systemd {

// True when `fd` is the stream systemd connected to the journal: $JOURNAL_STREAM
// holds "<device>:<inode>" (decimal) of the file `fd` refers to, as systemd sets it
// for a service whose standard output or error goes to the journal. False when the
// variable is unset or malformed, when it names another file (output redirected
// since, or inherited by a program started by hand) and when `fd` is not open.
bool is_journal_stream(int fd);

// The syslog priorities the daemons log at.
enum class Priority { kCritical = 2, kError = 3, kWarning = 4, kInfo = 6, kDebug = 7 };

// `text` with the prefix "<n>" of `priority` at the start of each of its lines. A
// line end that ends `text` starts no further line; an empty `text` is one empty
// line ("<n>").
std::string with_priority_prefix(Priority priority, std::string_view text);

// `text` as it should go to standard output: without its colour sequences when
// standard output is the journal, unchanged everywhere else.
std::string for_standard_output(std::string text);

}  // namespace Systemd

#endif  // QZ_LIB_JOURNAL_STREAM_H_
