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
#include "frame/profile.h"

namespace frame {

struct Daemon;

struct RefusedRow {
  unsigned long long id = 0;
  std::string error;               // the receiving database's last refusal
  unsigned long long attempts = 0; // tries refused, all refusals together
  std::time_t first = 0;           // first refusal
  std::time_t last = 0;            // last refusal
};

// The rows refused since the start or the last retry, in the order first refused.
class RefusedRows {
 public:
  // Adds row `id`, or counts another refusal of it: `attempts` more tries, the
  // error and the time of this one.
  void refused(unsigned long long id, const std::string& error, unsigned long long attempts,
               std::time_t now);
  void clear() { rows_.clear(); }
  void forget(unsigned long long id);
  const std::vector<RefusedRow>& rows() const { return rows_; }

 private:
  std::vector<RefusedRow> rows_;
};

// The daemon's list and where it goes: `path` is empty until start-up set it
// (and stays so for a self-check run, which leaves the daemon's file alone).
struct RefusedRowsState {
  RefusedRows rows;
  std::string path;
  std::string logged_error;  // the write failure logged last; empty after a success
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

// --- The running daemon ------------------------------------------------------

// At start-up, once the configuration is read: the file path, the retry signal's
// handler, and the empty list written with this process's id.
void start_refused_rows(Daemon& daemon);

// Row `id` was refused (`attempts` tries, the last with `error`): counted in the
// metrics, recorded, and the file rewritten. A file that cannot be written is
// logged once, until a write succeeds; the daemon carries on.
void record_refusal(Daemon& daemon, unsigned long long id, const std::string& error,
                    unsigned long long attempts);

// At the top of a cycle: when a retry was asked for (SIGUSR1) since the last call,
// logs "Retrying <n> refused queue rows, as asked.", forgets the known failures
// and the refused rows, lets the profile report it (Operations::refused_forgotten)
// and rewrites the file. Returns whether it did.
bool retry_refused_if_asked(Daemon& daemon);

// What the signal handler does; for tests.
void request_retry();

// --- The command line ----------------------------------------------------------

// --refused (prints the file as a table) or, with `retry`, --retry-refused (signals
// the daemon that wrote it). Returns the exit status. Reads profile.config_path for
// the path.
int refused_rows_command(const Profile& profile, bool retry);

// Row `id`s, held back until now, are to be tried again (rows too big for a limit
// since raised, say): forgotten as known failures and refused rows, and the file
// rewritten.
void forget_refusals(Daemon& daemon, const std::vector<unsigned long long>& ids);

}  // namespace frame

#endif  // QZ_FRAME_QUEUE_REFUSED_ROWS_H_
