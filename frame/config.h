#ifndef QZ_FRAME_CONFIG_H_
#define QZ_FRAME_CONFIG_H_

// The daemon's configuration: one key/value file read once at start-up. Values
// stay the strings that were read; numbers are strings of decimal digits.

#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

#include "frame/profile.h"

namespace frame {

using Config = std::map<std::string, std::string>;

// The line on which each key of the root section was last set.
using KeyLines = std::map<std::string, std::size_t>;

// A configuration file's root section as read, before any check.
struct ConfigFile {
  Config values;
  KeyLines lines;
};

// Start-up cannot go on. what() is the text for standard error; the process then
// ends with a non-zero status.
class StartupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The keys of the root section of `text` (the keys before the first section
// line), read by the file format's rules. Throws StartupError with
// "Syntax error at line <n>: '<line>'" for a line that is neither blank, comment,
// section nor key=value, and for a NUL byte. `path` only names the file in messages.
// `lines`, when given, gets the line of each key.
Config parse_config_text(std::string_view text, const std::string& path, KeyLines* lines = nullptr);

// Reads `path` and returns its root section. Throws StartupError when the file
// cannot be read ("Failed to open file '<path>' for reading: <reason>") or when
// parse_config_text does.
Config read_config_file(const std::string& path, KeyLines* lines = nullptr);

// The root section of the configuration at `path`, unchecked, with the line of each
// key. Throws StartupError as load_and_validate_config does before its checks.
ConfigFile load_config_file(const Profile& profile, const std::string& path);

// Reads, completes and checks the configuration at `path` by the rules of
// `profile`. Throws StartupError with the text to show: "Missing config file
// <path>", the reader's texts, or validate_config's.
Config load_and_validate_config(const Profile& profile, const std::string& path);

// Fills in the profile's defaults (only for absent keys) and checks every key the
// daemon needs. Returns the completed map, or throws StartupError with all the
// problems of the first pass that found any, one line each.
Config validate_config(const Profile& profile, Config config);

// A new copy of the profile's defaults table.
std::map<std::string, std::string> noticeable_default_config_values(const Profile& profile);

// The value of `key`; empty when the key is absent.
std::string config_value(const Config& config, const std::string& key);

// A flag is on when the key is present with a value other than empty and "0".
bool flag_on(const Config& config, const std::string& key);

// The value of a digits-only key; 0 when the key is absent or not a number, and
// saturated at the largest unsigned long long for a longer run of digits.
unsigned long long config_number(const Config& config, const std::string& key);

}  // namespace frame

#endif  // QZ_FRAME_CONFIG_H_
