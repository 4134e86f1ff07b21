#ifndef QZ_FRAME_QUEUE_REFUSED_ROWS_H_
#define QZ_FRAME_QUEUE_REFUSED_ROWS_H_

// The queue rows a daemon holds back because the receiving database refused them
// (orvendel: the requests it gave up after its attempts), kept so that an operator
// can act on them without reading the log:
//
// - the daemon keeps them, with the last error, the attempts and the first and
//   last refusal, in the file "<program>.refused" beside its health status file
//   (the state directory under the shipped units), rewritten atomically whenever
//   the list changes and once, empty, at start-up;
// - `<daemon> --refused` prints that file as a table: no database, no running
//   daemon needed;
// - `<daemon> --retry-refused` sends SIGUSR1 to the daemon that wrote the file;
//   at the top of its next cycle the daemon forgets its known failures and its
//   refused rows, as a restart does, so that it tries those rows again.

#include <csignal>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "frame/config.h"
#include "frame/log.h"
#include "frame/profile.h"

namespace frame {

struct RefusedRow {
  unsigned long long id = 0;
  std::string error;               // the receiving database's last refusal
  unsigned long long attempts = 0; // tries refused, all refusals together
  std::time_t first = 0;           // first refusal
  std::time_t last = 0;            // last refusal
};

// The rows refused since the start or the last retry, in the order first refused,
// and the file that lists them once keep_in() has named it (a self-check run
// names none and leaves the daemon's file alone). The file is rewritten
// atomically whenever the list changes; a file that cannot be written is logged
// once, until a write succeeds, and the daemon carries on.
class RefusedRows {
 public:
  // From now on the list is kept in `path`: written now, and after every change.
  void keep_in(std::string path);
  // Adds row `id`, or counts another refusal of it: `attempts` more tries, the
  // error and the time of this one.
  void refused(unsigned long long id, const std::string& error, unsigned long long attempts,
               std::time_t now);
  void clear();
  void forget(const std::vector<unsigned long long>& ids);
  const std::vector<RefusedRow>& rows() const { return rows_; }

 private:
  void write();

  std::vector<RefusedRow> rows_;
  std::string path_;
  FileWrites writes_{""};
};

// "<directory of healthstatus_file>/<program>.refused", `program` being the name
// the program runs under (a copy of tamsry installed under another name drains
// another queue, and keeps a file of its own).
std::string refused_rows_path(const std::string& program, const Config& config);

// The file's text: a header naming the daemon and the process that wrote it, then
// one line per row, its fields separated by tabs (control characters in an error,
// tabs and line ends among them, become blanks).
std::string refused_rows_text(const std::string& daemon_name, long pid, const RefusedRows& rows);

// What a refused-rows file holds. Nothing when `text` is not such a file.
struct RefusedRowsFile {
  std::string daemon;
  long pid = 0;
  std::vector<RefusedRow> rows;
};
std::optional<RefusedRowsFile> parse_refused_rows(const std::string& text);

// The rows as an aligned table with a header line, times as local time, control
// characters in an error as blanks.
std::string refused_rows_table(const std::vector<RefusedRow>& rows);

// What the signal handler does (--retry-refused): a retry is asked for; the
// daemon acts on it at the top of its next cycle (frame/queue/refusals.h).
void request_retry();

// Whether a retry was asked for since the last call; clears the request.
bool retry_requested();

// Installs the handler of the retry signal (SIGUSR1).
void install_retry_signal();

// --- The command line ----------------------------------------------------------

// --refused (prints the file as a table) or, with `retry`, --retry-refused (signals
// the daemon that wrote it). Returns the exit status. Reads profile.config_path for
// the path.
int refused_rows_command(const Profile& profile, bool retry);

}  // namespace frame

#endif  // QZ_FRAME_QUEUE_REFUSED_ROWS_H_
