/*
 * Turns the program's arguments into one request and answers the requests that finish without
 * running the daemon. read_command_line matches the arguments against kOptions and fills a
 * CommandLine, which answer then dispatches on, returning the exit status. The configuration check
 * prints its findings to a stream it is given, so the preflight path can run it first and show its
 * text only on failure. A plain run is not acted on here: answer returns 0 for it, so a caller has
 * to tell kRun apart itself.
 */
#include "frame/command_line.h"

#include <algorithm>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string_view>

#include "frame/config.h"
#include "frame/recovery/answer_command.h"
#include "frame/config_keys.h"
#include "frame/queue/fetch_budget.h"
#include "frame/preflight/preflight.h"
#include "frame/queue/refused_rows.h"
#include "frame/version.h"

namespace frame {
namespace {

struct Option {
  std::string_view text;
  Request request;
  bool takes_answer = false;  // given as "<text>=<answer>"
};

// Short and long spellings are separate entries with the same request. A new long option added
// here is also covered by the mistyping test in begins_as_an_option.
constexpr Option kOptions[] = {
    {"--help", Request::kHelp},
    {"-h", Request::kHelp},
    {"--version", Request::kVersion},
    {"-V", Request::kVersion},
    {"--check-config", Request::kCheckConfig},
    {"--preflight", Request::kPreflight},
    {"--refused", Request::kRefused},
    {"--retry-refused", Request::kRetryRefused},
    {"--went-back", Request::kWentBack, true},
};

// For an option with an answer, "--went-back=new" matches and so does "--went-back=" with an empty
// answer, but a bare "--went-back" does not.
bool given_as(std::string_view arg, const Option& option) {
  if (!option.takes_answer) return arg == option.text;
  return arg.starts_with(option.text) && arg.substr(option.text.size()).starts_with('=');
}

// True for an argument that is not an option but begins with a long one's name:
// "--went-back" with its answer after a space, "--preflightx", "--check-config=1".
// Such an argument is an option mistyped, never one of the arguments ignored.
bool begins_as_an_option(std::string_view arg) {
  for (const Option& option : kOptions) {
    // Short options are left out of this test, so "-hx" counts as an ignored argument, not as a
    // mistyped option.
    if (option.text.starts_with("--") && arg.starts_with(option.text) && !given_as(arg, option)) return true;
  }
  return false;
}

// Self-check arguments are passed over by read_command_line without setting a request or being
// listed as ignored. "bincheck" may stand anywhere in the argument, while "--basemem" must match
// whole.
bool is_self_check(std::string_view arg) {
  return arg == "--basemem" || arg.find("bincheck") != std::string_view::npos;
}

bool is_secret(const std::string& key) {
  const std::string_view suffix = "_dbpass";
  // The length is compared first because the subtraction would wrap for a key shorter than the
  // suffix. For "a_dbpass", 8 characters against 7, the comparison starts at position 1.
  return key.size() >= suffix.size() && key.compare(key.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string shown_value(const std::string& key, const std::string& value) {
  if (!is_secret(key)) return value;
  // An empty password is told apart from a set one, so the operator can notice it without any
  // password being printed.
  return value.empty() ? "(empty)" : "(hidden)";
}

void write_unknown_keys(const Profile& profile, const std::string& path, const ConfigFile& file,
                        std::ostream& out) {
  const std::vector<UnknownKey> unknown = unknown_keys(profile, file);
  if (unknown.empty()) return;
  out << "Keys that " << profile.name << " does not know (they have no effect):\n";
  for (const UnknownKey& key : unknown) out << "  " << describe(key, profile, path) << "\n";
}

void write_settings(const Profile& profile, const ConfigFile& file, const Config& effective,
                    std::ostream& out) {
  const std::set<std::string> known = known_keys(profile);
  out << "Settings in effect:\n";
  Config shown = effective;
  // emplace leaves an existing entry alone, so a configured value is shown as it was given and the
  // computed one fills in just when the key is absent.
  shown.emplace(kBatchBytesKey, std::to_string(batch_bytes(effective)));  // a default of the frame's own
  for (const auto& [key, value] : shown) {
    if (!known.count(key)) continue;
    out << "  " << key << " = " << shown_value(key, value);
    // Decided by whether the file has the key, not by its value: a key set in the file to its
    // default value is not marked.
    if (!file.values.count(key)) out << "    (default)";
    out << "\n";
  }
}

}  // namespace

bool is_debug_flag(std::string_view arg) {
  const std::size_t dashes = arg.find_first_not_of('-');
  // Zero means no leading dash, and npos means the argument is empty or all dashes; npos must be
  // ruled out before substr, which would throw on it. "-debug" and "--debug" pass, "debug" and
  // "--" do not.
  return dashes != 0 && dashes != std::string_view::npos && arg.substr(dashes) == "debug";
}

// Tests an argument in a fixed order: a known option, then a self-check or debug flag, then a
// mistyped option, and whatever is left is ignored. Where the profile does not take the debug flag
// from the command line, "-debug" ends among the ignored.
CommandLine read_command_line(const Profile& profile, int argc, char** argv) {
  CommandLine line;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const auto option = std::find_if(std::begin(kOptions), std::end(kOptions),
                                     [arg](const Option& known) { return given_as(arg, known); });
    if (option != std::end(kOptions)) {
      // The first option given wins: "--version --help" asks for the version, and the later option
      // is dropped without a word.
      if (line.request == Request::kRun) {
        line.request = option->request;
        // Skips the option's text and its "=": "--went-back" has 11 characters, so the answer of
        // "--went-back=new" starts at position 12.
        if (option->takes_answer) line.went_back = arg.substr(option->text.size() + 1);
      }
      continue;
    }
    if (is_self_check(arg) || (profile.debug_from_command_line && is_debug_flag(arg))) continue;
    if (begins_as_an_option(arg)) {
      // Keeps the first mistyped argument, the one the error message names.
      if (line.not_understood.empty()) line.not_understood = arg;
      continue;
    }
    line.ignored.emplace_back(arg);
  }
  // A mistyped option outranks every request: the operator meant something else.
  if (!line.not_understood.empty()) {
    line.request = Request::kNotUnderstood;
    // An answer read from an earlier argument must not stay beside a request that was not
    // understood, as with "--went-back=new --preflightx".
    line.went_back.clear();
  }
  return line;
}

std::string usage(const Profile& profile) {
  const std::string& name = profile.name;
  std::string text = "Usage: " + name + " [--help | --version | --check-config | --preflight | --refused | --retry-refused |\n"
                     "        --went-back=restored|new|resume]\n\n" + profile.summary +
                     "\nIt runs as the systemd service " + name + ".service and reads its settings from " +
                     profile.config_path + ".\n\n"
                     "Options:\n"
                     "  -h, --help        show this help and exit\n"
                     "  -V, --version     show the program's name and version and exit\n"
                     "  --check-config    read and check " + profile.config_path + " as start-up does,\n"
                     "                    show the settings in effect (passwords hidden) and keys\n"
                     "                    that have no effect, and exit: 0 when the daemon would\n"
                     "                    start, 1 otherwise; connects to nothing\n"
                     "  --preflight       before a start or a restart (a new master, say): read\n"
                     "                    the configuration as start-up does, connect to both\n"
                     "                    servers and check every privilege the daemon needs\n"
                     "                    there and what the receiving server is, one line a\n"
                     "                    check, changing nothing; exit 0 when the daemon would\n"
                     "                    run, 1 otherwise\n"
                     "  --refused         " + profile.refused_help + "\n"
                     "  --retry-refused   " + profile.retry_refused_help + "\n"
                     "  --went-back=ANSWER\n"
                     "                    group mode: answer the hold of a queue one of whose\n"
                     "                    sides went back in time (restored, new or resume, as\n"
                     "                    the hold's message says); the running daemon acts on\n"
                     "                    it at its next cycle\n"
                     "  --bincheck        self-check: answer \"BinCheck ok\" and exit\n"
                     "  --basemem         self-check: show the resident memory and exit\n";
  // Shown under the same condition that lets read_command_line accept the flag, so the help does
  // not offer it where it would be ignored.
  if (profile.debug_from_command_line) text += "  -debug            write debug lines, as debug = 1 does\n";
  text += "\nDocumentation: man 8 " + name + ", man 5 " + name +
          ".conf and the operator's guide, /usr/share/doc/velmoor-daemons/operations.md\n";
  return text;
}

std::string version_line(const Profile& profile) { return profile.name + " version " + kVersion; }

int check_config(const Profile& profile, const std::string& path, std::ostream& out) {
  ConfigFile file;
  Config effective;
  try {
    file = load_config_file(profile, path);
  } catch (const StartupError& failure) {
    out << profile.name << " would not start:\n" << failure.what() << "\n";
    return 1;
  }
  out << "Configuration file " << path << "\n";
  // Written before validation, so a misspelt key is listed even when the settings then fail, which
  // it may well be the cause of.
  write_unknown_keys(profile, path, file, out);
  try {
    effective = validate_config(profile, file.values);
  } catch (const StartupError& failure) {
    const std::string_view reasons = failure.what();
    out << profile.name << " would not start:\n" << reasons;
    // The reasons may or may not end in a newline; one is added where it is lacking, so the output
    // ends on a whole line.
    if (reasons.empty() || reasons.back() != '\n') out << "\n";
    return 1;
  }
  write_settings(profile, file, effective, out);
  out << profile.name << " would start with these settings.\n";
  return 0;
}

int check_before_start(const Profile& profile, const std::string& path, std::ostream& out) {
  // The configuration check writes into a buffer that is shown when it fails and dropped when it
  // passes, leaving the preflight's own lines as the output.
  std::ostringstream judged;
  if (check_config(profile, path, judged) != 0) {
    out << judged.str();
    return 1;
  }
  // The file is read a second time here because check_config returns a status and not the settings
  // it validated.
  return preflight(profile, load_and_validate_config(profile, path), out);
}

int answer(const Profile& profile, const CommandLine& line) {
  const Request request = line.request;
  switch (request) {
    case Request::kHelp:
      std::cout << usage(profile);
      return 0;
    case Request::kVersion:
      std::cout << version_line(profile) << "\n";
      return 0;
    case Request::kCheckConfig:
      return check_config(profile, profile.config_path, std::cout);
    case Request::kPreflight:
      return check_before_start(profile, profile.config_path, std::cout);
    case Request::kRefused:
    // Both requests go to one command; the flag tells it whether to retry the refused rows.
    case Request::kRetryRefused:
      return refused_rows_command(profile, request == Request::kRetryRefused);
    case Request::kWentBack:
      return recovery::went_back_command(profile, line.went_back, std::cout);
    case Request::kNotUnderstood:
      std::cerr << profile.name << ": the argument \"" << line.not_understood << "\" is not understood\n"
                << usage(profile);
      // A status of 2 sets a mistyped command line apart from a failed configuration check, which
      // gives 1. The message and usage go to standard error, while the help asked for goes to
      // standard output.
      return 2;
    case Request::kRun:
      break;
  }
  return 0;
}

}  // namespace frame
