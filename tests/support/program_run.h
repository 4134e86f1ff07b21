#ifndef QZ_TESTS_SUPPORT_PROGRAM_RUN_H_
#define QZ_TESTS_SUPPORT_PROGRAM_RUN_H_

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/temp_dir.h"

namespace testing_support {

// What a daemon finds at its fixed configuration path /etc/<name>.conf.
struct EtcConfig {
  enum class Kind { kFile, kMissing, kDirectory } kind = Kind::kFile;
  std::string content;  // for kFile
  int mode = 0644;

  static EtcConfig file(std::string text) { return {Kind::kFile, std::move(text), 0644}; }
  static EtcConfig missing() { return {Kind::kMissing, {}, 0}; }
  static EtcConfig directory() { return {Kind::kDirectory, {}, 0755}; }
};

struct ProgramResult {
  int exit_status = -1;  // the exit code, or 128 + the signal that ended it
  std::string out;
  std::string err;
};

// Starts `argv` (looked up on PATH) in a child process whose standard input, output
// and error are the files `in`, `out` and `err` (the last two created or emptied);
// `in_child` runs in the child just before the program. Returns the child's pid, or
// -1 when it could not be started; the caller reaps it. The child exits 125 when it
// cannot open its files and 127 when the program cannot run.
int start_program(const std::vector<std::string>& argv, const std::string& in, const std::string& out,
                  const std::string& err, const std::function<void()>& in_child = {});

// The path of a built program of this project, e.g. program_path("quenlow").
std::string program_path(const std::string& name);

// A daemon started in a private mount namespace in which /etc/<name>.conf is what
// `config` says (an overlay over the real /etc, so the host is never touched).
// `env` entries are set for the program only. Killed, if still running, when the
// object goes.
class RunningDaemon {
 public:
  RunningDaemon(const std::string& name, const std::vector<std::string>& args,
                const EtcConfig& config, const std::map<std::string, std::string>& env = {});
  // Starts `argv` as it is (a launcher that sets up the daemon's world, say).
  explicit RunningDaemon(const std::vector<std::string>& argv);
  ~RunningDaemon();
  RunningDaemon(const RunningDaemon&) = delete;
  RunningDaemon& operator=(const RunningDaemon&) = delete;

  // Waits until standard error holds `text` `times` times; false when the program
  // ended or `timeout` passed first.
  bool wait_for_err(const std::string& text, int times = 1,
                    std::chrono::seconds timeout = std::chrono::seconds(60));
  // The same for standard output.
  bool wait_for_out(const std::string& text, std::chrono::seconds timeout = std::chrono::seconds(60));
  void signal(int signal_number);
  // Waits for the end (killing the program after `timeout`) and returns its result.
  ProgramResult wait(std::chrono::seconds timeout = std::chrono::seconds(60));
  std::string err() const;
  std::string out() const;
  bool running();

 private:
  bool wait_for(const std::string& file, const std::string& text, int times, std::chrono::seconds timeout);
  void start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env);

  TempDir dir_;
  int pid_ = -1;
  int status_ = 0;
};

// Runs the daemon `name` with `args` in a private mount namespace in which
// /etc/<name>.conf is what `config` says (an overlay over the real /etc, so the
// host is never touched). `env` entries are set for the program only. A program
// still running after `timeout` is killed.
ProgramResult run_daemon(const std::string& name, const std::vector<std::string>& args,
                         const EtcConfig& config,
                         const std::map<std::string, std::string>& env = {},
                         std::chrono::seconds timeout = std::chrono::seconds(60));

// How many times `part` occurs in `text` (a log, say), overlapping ones included.
std::size_t occurrences(std::string_view text, std::string_view part);

// The root of the source tree and of the build tree (set by CTest).
std::string source_dir();
std::string build_dir();

}  // namespace testing_support

#endif  // QZ_TESTS_SUPPORT_PROGRAM_RUN_H_
