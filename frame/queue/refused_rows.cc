/*
 * Keeps the list of refused rows, saves it as tab-separated text, and serves the two command-line
 * calls that read that text back. In the daemon, a change to the list ends in write(), which
 * renders it with refused_rows_text(); nothing reaches the disk until keep_in() has set a path. A
 * command-line run works out the same path and parses the file, then prints a table or signals the
 * process id found in the header. The signal just sets a flag, which the daemon collects through
 * retry_requested().
 */
#include "frame/queue/refused_rows.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "frame/log.h"
#include "lib/prometheus_text.h"
#include "lib/text.h"

namespace frame {
namespace {

// Also the mark by which parse_refused_rows() recognises the file, so a changed text makes files
// written earlier unreadable.
constexpr const char* kHeader = "# velmoor refused rows of ";
constexpr const char* kColumns = "# id\tattempts\tfirst\tlast\terror";

// volatile sig_atomic_t is a type that a signal handler may portably write. The handler does no
// more than set it, since logging or allocating there could deadlock.
volatile sig_atomic_t g_retry_requested = 0;

void on_retry_signal(int) { g_retry_requested = 1; }


// The error on one line and safe to print on a terminal: a server's error may
// quote bytes of the queued row, control characters (an escape sequence) included.
std::string one_line(std::string text) {
  // The cast keeps UTF-8 text whole: where char is signed, a byte such as 0xC3 would be negative
  // and count as below 0x20. Blanking tabs and line ends also keeps a row on one line of the file.
  std::replace_if(
      text.begin(), text.end(),
      [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }, ' ');
  return text;
}

std::string local_time(std::time_t when) {
  std::tm parts{};
  localtime_r(&when, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
  return text;
}

// Cuts at no more than `fields` - 1 tabs, so further tabs stay in the last piece. A line with too
// few tabs gives fewer pieces: asked for 5, a line with one tab gives 2, which
// parse_refused_rows() rejects.
std::vector<std::string> split_tabs(const std::string& line, std::size_t fields) {
  std::vector<std::string> out;
  std::size_t from = 0;
  while (out.size() + 1 < fields) {
    const std::size_t tab = line.find('\t', from);
    if (tab == std::string::npos) break;
    out.push_back(line.substr(from, tab - from));
    from = tab + 1;
  }
  out.push_back(line.substr(from));  // the error: the rest of the line
  return out;
}

// Decimal digits only, within an unsigned long long.
std::optional<unsigned long long> number(const std::string& text) {
  unsigned long long value = 0;
  const char* end = text.data() + text.size();
  if (text.empty() || !Text::is_digit(text[0])) return std::nullopt;
  const auto [stop, failure] = std::from_chars(text.data(), end, value);
  // Refuses a value that overflows as well as trailing text: in "12x" the parse stops at the x,
  // short of the end.
  if (failure != std::errc() || stop != end) return std::nullopt;
  return value;
}

std::optional<RefusedRowsFile> read_refused_rows(const std::string& path, std::string& problem) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    problem = "Cannot read " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  std::ostringstream text;
  text << in.rdbuf();
  auto file = parse_refused_rows(text.str());
  if (!file) problem = path + " is not a refused rows file";
  return file;
}

// The process that wrote the file, if it still runs as the program `name`.
bool runs_as(long pid, const std::string& name) {
  // A process id may be reused once the daemon has ended, so the name must match too; SIGUSR1
  // would by default end an unrelated program.
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string comm;
  if (!std::getline(in, comm)) return false;
  return comm == name.substr(0, 15);  // the kernel keeps 15 bytes of the name
}

int print_refused(const std::string& path) {
  std::error_code ignored;
  // A definite absence alone counts as nothing refused. When the check itself fails, say for lack
  // of permission on the directory, the read below gets to report the reason.
  if (!std::filesystem::exists(path, ignored) && !ignored) {
    // A daemon that never started has refused nothing.
    std::printf("%s: no refused queue rows (%s is not there yet: %s writes it once it has started)\n",
                program_invocation_short_name, path.c_str(), program_invocation_short_name);
    return 0;
  }
  std::string problem;
  const auto file = read_refused_rows(path, problem);
  if (!file) {
    std::fprintf(stderr, "%s (%s writes it once it has started)\n", problem.c_str(), program_invocation_short_name);
    return 1;
  }
  std::printf("%s: %zu refused queue rows (%s, written by process %ld)\n", program_invocation_short_name,
              file->rows.size(), path.c_str(), file->pid);
  if (!file->rows.empty()) std::fputs(refused_rows_table(file->rows).c_str(), stdout);
  return 0;
}

int ask_for_retry(const std::string& path) {
  std::string problem;
  const auto file = read_refused_rows(path, problem);
  if (!file) {
    std::fprintf(stderr, "%s\n", problem.c_str());
    return 1;
  }
  // An id of 0 or less must not reach kill(), which would take it for a process group or a
  // broadcast.
  if (file->pid <= 0 || !runs_as(file->pid, program_invocation_short_name)) {
    std::fprintf(stderr, "%s is not running (process %ld, which wrote %s, is gone); a start tries every row\n",
                 program_invocation_short_name, file->pid, path.c_str());
    return 1;
  }
  if (::kill(static_cast<pid_t>(file->pid), SIGUSR1) != 0) {
    std::fprintf(stderr, "Cannot signal %s (process %ld): %s\n", program_invocation_short_name, file->pid,
                 std::strerror(errno));
    return 1;
  }
  // The count comes from the file, and the retry itself is still to come: the daemon acts on the
  // flag later.
  std::printf("Asked %s (process %ld) to retry its %zu refused queue rows in its next cycle.\n",
              program_invocation_short_name, file->pid, file->rows.size());
  return 0;
}

}  // namespace

// SIGUSR1 asks for a retry. SA_RESTART: the signal must not cut a call short (the
// database calls go on after an interruption in any case).
void install_retry_signal() {
  struct sigaction action {};
  action.sa_handler = on_retry_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGUSR1, &action, nullptr);
}

void request_retry() { g_retry_requested = 1; }

// Reads and clears the flag in one call, so several signals between two calls make one retry. It
// is cleared before the caller acts, so a signal that arrives during the retry is kept for the
// next call.
bool retry_requested() {
  if (!g_retry_requested) return false;
  g_retry_requested = 0;
  return true;
}

void RefusedRows::keep_in(std::string path) {
  path_ = std::move(path);
  writes_ = FileWrites("refused rows file " + path_);
  // Written even though nothing may have been refused yet, so that the header carries this
  // process's id in place of an earlier one's.
  write();
}

void RefusedRows::write() {
  if (path_.empty()) return;
  std::string error;
  // A failed write leaves the list in memory as it was, and the next change writes the whole list
  // again.
  Prometheus::write_atomically(path_, refused_rows_text(program_invocation_short_name, getpid(), *this), error);
  writes_.after(error);
}

void RefusedRows::clear() {
  rows_.clear();
  write();
}

// Ids that are not in the list are passed over. The file is rewritten once, after the last id, not
// once per id.
void RefusedRows::forget(const std::vector<unsigned long long>& ids) {
  for (const unsigned long long id : ids) {
    rows_.erase(std::remove_if(rows_.begin(), rows_.end(), [id](const RefusedRow& row) { return row.id == id; }),
                rows_.end());
  }
  write();
}

void RefusedRows::refused(unsigned long long id, const std::string& error, unsigned long long attempts,
                          std::time_t now) {
  // A row refused again keeps its place and its first time, while its attempts add up: 5 tries and
  // later 3 more are listed as 8, with the newer error and time.
  auto row = std::find_if(rows_.begin(), rows_.end(), [id](const RefusedRow& r) { return r.id == id; });
  if (row == rows_.end()) {
    rows_.push_back({id, error, attempts, now, now});
  } else {
    row->error = error;
    row->attempts += attempts;
    row->last = now;
  }
  write();
}

// The daemon and the command line both get the path here, so they meet at the same file only when
// run under the same program name. For a status file "/run/x/health" and the program "abc" it is
// "/run/x/abc.refused".
std::string refused_rows_path(const std::string& program, const Config& config) {
  const std::filesystem::path status = config_value(config, "healthstatus_file");
  return (status.parent_path() / (program + ".refused")).string();
}

std::string refused_rows_text(const std::string& daemon_name, long pid, const RefusedRows& rows) {
  std::string text = kHeader + daemon_name + ", process " + std::to_string(pid) + "\n" + kColumns + "\n";
  // The error comes last, after four plain numbers; the times are written as raw time_t values, so
  // the file does not depend on a time zone.
  for (const RefusedRow& row : rows.rows()) {
    text += std::to_string(row.id) + "\t" + std::to_string(row.attempts) + "\t" + std::to_string(row.first) +
            "\t" + std::to_string(row.last) + "\t" + one_line(row.error) + "\n";
  }
  return text;
}

std::optional<RefusedRowsFile> parse_refused_rows(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line.rfind(kHeader, 0) != 0) return std::nullopt;
  RefusedRowsFile file;
  const std::string rest = line.substr(std::strlen(kHeader));
  // Searched from the end, so a daemon name that itself contains ", process " is still split at
  // the right place.
  const std::size_t comma = rest.rfind(", process ");
  if (comma == std::string::npos) return std::nullopt;
  file.daemon = rest.substr(0, comma);
  const auto pid = number(rest.substr(comma + std::strlen(", process ")));
  if (!pid) return std::nullopt;
  file.pid = static_cast<long>(*pid);
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const std::vector<std::string> fields = split_tabs(line, 5);
    // One malformed row rejects the whole file, rather than showing an operator a partial list as
    // if it were complete. A row with an empty error still has five fields, the last one empty.
    if (fields.size() != 5) return std::nullopt;
    const auto id = number(fields[0]), attempts = number(fields[1]);
    const auto first = number(fields[2]), last = number(fields[3]);
    if (!id || !attempts || !first || !last) return std::nullopt;
    file.rows.push_back({*id, fields[4], *attempts, static_cast<std::time_t>(*first),
                         static_cast<std::time_t>(*last)});
  }
  return file;
}

std::string refused_rows_table(const std::vector<RefusedRow>& rows) {
  // The starting widths are the lengths of the headings "ID" and "ATTEMPTS"; the 19 used below is
  // the length of a time from local_time().
  std::size_t id_width = 2, attempts_width = 8;
  for (const RefusedRow& row : rows) {
    id_width = std::max(id_width, std::to_string(row.id).size());
    attempts_width = std::max(attempts_width, std::to_string(row.attempts).size());
  }
  const auto cell = [](std::string text, std::size_t width) {
    // Widens but does not cut: a text longer than its column keeps its full length.
    text.resize(std::max(width, text.size()), ' ');
    return text + "  ";
  };
  std::string table = cell("ID", id_width) + cell("ATTEMPTS", attempts_width) + cell("FIRST", 19) +
                      cell("LAST", 19) + "ERROR\n";
  for (const RefusedRow& row : rows) {
    table += cell(std::to_string(row.id), id_width) + cell(std::to_string(row.attempts), attempts_width) +
             cell(local_time(row.first), 19) + cell(local_time(row.last), 19) + one_line(row.error) + "\n";
  }
  return table;
}

// The configuration is loaded just to find the file's directory, so a configuration that fails to
// load ends the command with status 1 before the file is looked at.
int refused_rows_command(const Profile& profile, bool retry) {
  std::string path;
  try {
    path = refused_rows_path(program_invocation_short_name,
                             load_and_validate_config(profile, profile.config_path));
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "%s\n", failure.what());
    return 1;
  }
  return retry ? ask_for_retry(path) : print_refused(path);
}

}  // namespace frame
