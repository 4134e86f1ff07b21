#ifndef QZ_FRAME_COMMAND_LINE_H_
#define QZ_FRAME_COMMAND_LINE_H_

// What the command line asks of a daemon. Without an option it runs; the options
// that only print something (--help, --version, --check-config) read no more than
// the configuration file and connect to nothing; --preflight also asks the servers
// (frame/preflight.h) and, like them, writes nothing.

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "frame/profile.h"

namespace frame {

enum class Request {
  kRun,            // the daemon itself
  kHelp,           // --help, -h
  kVersion,        // --version, -V
  kCheckConfig,    // --check-config
  kPreflight,      // --preflight
  kRefused,        // --refused
  kRetryRefused,   // --retry-refused
  kWentBack,       // --went-back=<answer>
  kNotUnderstood,  // an argument that begins as one of the long options but is not one
};

struct CommandLine {
  Request request = Request::kRun;
  // Arguments the daemon does not know; they are ignored, as they always were, and
  // named at start-up.
  std::vector<std::string> ignored;
  // The answer given with --went-back=.
  std::string went_back;
  // With kNotUnderstood: the first argument that was not understood.
  std::string not_understood;
};

// True for one or more "-" followed by "debug": tamsry's flag that turns debug on.
bool is_debug_flag(std::string_view arg);

// Reads argv[1..]. The first of --help, -h, --version, -V, --check-config,
// --preflight, --refused, --retry-refused and --went-back=<answer> decides; the
// self-check arguments (--bincheck, --basemem, any argument holding "bincheck") and,
// where the profile takes it, the debug flag are known and not listed as ignored.
// An argument that begins with one of the long options but is not it ("--went-back"
// without "=", "--preflightx", "--check-config=1") is kNotUnderstood, whatever else
// the line holds: it is an option mistyped, so the daemon must not start, nor read
// the rest of the line as another request. Any other argument is listed as ignored.
CommandLine read_command_line(const Profile& profile, int argc, char** argv);

// The usage: the options, the configuration file read and where the documentation is.
std::string usage(const Profile& profile);

// "<name> version <version>".
std::string version_line(const Profile& profile);

// Reads and checks the configuration at `path` as start-up does and writes to `out`
// the effective settings (passwords hidden, defaults marked), the keys the daemon
// does not know, and whether it would start. Returns 0 when it would start, 1 with
// the reasons otherwise.
int check_config(const Profile& profile, const std::string& path, std::ostream& out);

// The preflight: the configuration at `path` read and checked as check_config
// does (when it fails, its message and 1), then the servers asked (preflight).
// Returns 0 when the daemon would run, 1 otherwise.
int check_before_start(const Profile& profile, const std::string& path, std::ostream& out);

// Answers a request other than kRun on standard output and returns the exit status.
// kNotUnderstood is answered on standard error, one line naming the argument and
// then the usage, with exit status 2.
int answer(const Profile& profile, const CommandLine& line);

}  // namespace frame

#endif  // QZ_FRAME_COMMAND_LINE_H_
