/*
 * Reads the key/value file into a map of strings and decides whether a daemon can start with it.
 * load_config_file checks that the path exists, read_config_file fetches the text and
 * parse_config_text keeps the keys before the first section; validate_config then adds defaults
 * and checks in passes, and load_and_validate_config chains the two halves. Failures travel as
 * StartupError holding the operator's text. The lookups (config_value, flag_on, config_number) do
 * not throw for a missing key: they give empty, off or 0.
 */
#include "frame/config.h"

#include <sys/stat.h>

#include <climits>
#include <cstring>
#include <vector>

#include "lib/fd.h"
#include "lib/text.h"

namespace frame {
namespace {

constexpr std::size_t kShownLineBytes = 200;

using Text::is_number;
using Text::is_space;
using Text::trim;

// Lines end at CR LF, CR CR LF, a lone CR or a lone LF.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into the caller's text, which has to outlive them.
  std::vector<std::string_view> lines;
  std::size_t start = 0, i = 0;
  while (i < text.size()) {
    std::size_t end_length = 0;
    if (text[i] == '\n') {
      end_length = 1;
    } else if (text[i] == '\r') {
      if (text.substr(i, 2) == "\r\n") {
        // At CR CR LF the first two bytes are not CR LF, so the three-byte test below gets its
        // turn. Taken as a lone CR, it would yield an extra empty line and shift the line numbers
        // in messages.
        end_length = 2;
      } else if (text.substr(i, 3) == "\r\r\n") {
        end_length = 3;
      } else {
        end_length = 1;
      }
    }
    if (end_length == 0) {
      ++i;
      continue;
    }
    lines.push_back(text.substr(start, i - start));
    i += end_length;
    start = i;
  }
  // A last line without a line end still counts, while a text that finishes with one gives no
  // empty line after it.
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// An inline comment is a blank, ";", a blank and at least one more character,
// running to the end of the line.
std::string_view strip_inline_comment(std::string_view line) {
  // The bound ensures a character after the second blank. "a = 1 ; x" is cut to "a = 1", but "a =
  // 1 ; " and "a=1;x" stay whole, and the semicolon becomes part of the value.
  for (std::size_t i = 0; i + 3 < line.size(); ++i) {
    if (is_space(line[i]) && line[i + 1] == ';' && is_space(line[i + 2])) return line.substr(0, i);
  }
  return line;
}

// "#" starts a comment only as the first non-blank character of a line: in "a = 1 # x" the value
// is "1 # x".
bool is_comment_or_blank(std::string_view line) {
  const std::string_view body = trim(line);
  return body.empty() || body.front() == '#' || body.front() == ';';
}

// A line is shown in a message as it stands, unless it is long or holds control
// bytes: a binary file must not flood or garble the operator's terminal.
std::string shown(std::string_view line) {
  std::string text(line.substr(0, kShownLineBytes));
  for (char& c : text) {
    // Where char is signed, bytes from 0x80 up are negative; without the cast they would compare
    // below 0x20 and UTF-8 text would turn into question marks.
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) c = '?';
  }
  if (line.size() > kShownLineBytes) text += "...";
  return text;
}

// True for a directory as well, and false whenever stat fails, also when a directory on the way
// may not be searched.
bool path_exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// A port is 1 to 65535, written as decimal digits (leading zeros allowed).
bool is_port(const std::string& text) {
  if (!is_number(text)) return false;
  const std::size_t first = text.find_first_not_of('0');
  // No digit other than 0 means port 0, which is refused. Leading zeros are not counted ("00080"
  // is 80), and with at most five digits left stoul cannot overflow.
  if (first == std::string::npos || text.size() - first > 5) return false;
  return std::stoul(text.substr(first)) <= 65535;
}

}  // namespace

unsigned long long config_number(const Config& config, const std::string& key) {
  const auto it = config.find(key);
  if (it == config.end() || !is_number(it->second)) return 0;
  unsigned long long value = 0;
  for (char c : it->second) {
    const unsigned digit = static_cast<unsigned>(c - '0');
    // Tested before multiplying, as the product itself would wrap. With 64 bits,
    // 1844674407370955161 followed by 5 still fits exactly; followed by 6 it exceeds the limit and
    // saturates.
    if (value > (ULLONG_MAX - digit) / 10) return ULLONG_MAX;
    value = value * 10 + digit;
  }
  return value;
}

std::string config_value(const Config& config, const std::string& key) {
  const auto it = config.find(key);
  return it == config.end() ? std::string() : it->second;
}

bool flag_on(const Config& config, const std::string& key) {
  const auto it = config.find(key);
  // The text is compared, not a number: "00", "no" and "off" all count as on.
  return it != config.end() && !it->second.empty() && it->second != "0";
}

Config parse_config_text(std::string_view text, const std::string& path, KeyLines* key_lines) {
  Config root;
  bool in_root = true;
  const std::vector<std::string_view> lines = split_lines(text);
  for (std::size_t index = 0; index < lines.size(); ++index) {
    const std::string number = std::to_string(index + 1);
    const std::string_view raw = lines[index];
    // Comes before the comment test, so a NUL inside a comment also rejects the file.
    if (raw.find('\0') != std::string_view::npos) {
      throw StartupError("Config file " + path + " holds a NUL byte at line " + number);
    }
    if (is_comment_or_blank(raw)) continue;
    const std::string_view line = strip_inline_comment(raw);
    const std::string_view body = trim(line);
    // Brackets need something other than blanks between them, so "[]" is a syntax error. This test
    // precedes the search for "=", which makes "[a=b]" a section.
    if (body.size() >= 2 && body.front() == '[' && body.back() == ']' &&
        !trim(body.substr(1, body.size() - 2)).empty()) {
      in_root = false;
      continue;
    }
    const std::size_t equals = line.find('=');
    if (equals != std::string_view::npos && !trim(line.substr(0, equals)).empty()) {
      // in_root never turns true again. Lines in later sections must still have valid syntax, but
      // their keys are not stored.
      if (in_root) {
        const std::string key(trim(line.substr(0, equals)));
        // The split is at the first "=", so "a = b=c" gives "b=c". A repeated key takes its last
        // value and that line's number; a key with nothing after "=" is present with an empty
        // value.
        root[key] = std::string(trim(line.substr(equals + 1)));
        if (key_lines) (*key_lines)[key] = index + 1;
      }
      continue;
    }
    throw StartupError("Syntax error at line " + number + ": '" + shown(raw) + "'");
  }
  return root;
}

Config read_config_file(const std::string& path, KeyLines* lines) {
  int error = 0;
  const std::optional<std::string> text = read_whole_file(path, &error);
  if (!text) {
    throw StartupError("Failed to open file '" + path + "' for reading: " + std::strerror(error));
  }
  return parse_config_text(*text, path, lines);
}

ConfigFile load_config_file(const Profile& profile, const std::string& path) {
  if (path.empty()) throw StartupError("load_and_validate_config: needs a filename");
  if (!path_exists(path)) throw StartupError("Missing config file " + path);
  ConfigFile file;
  file.values = read_config_file(path, &file.lines);
  // A file of comments alone, or with keys only inside sections, also arrives here empty. Where
  // the profile allows that, validate_config decides whether the defaults are enough.
  if (file.values.empty() && profile.empty_config_fails) {
    throw StartupError("Config file " + path + " holds no values");
  }
  return file;
}

Config load_and_validate_config(const Profile& profile, const std::string& path) {
  return validate_config(profile, load_config_file(profile, path).values);
}

Config validate_config(const Profile& profile, Config config) {
  // emplace fills in absent keys only. A key written with an empty value keeps it, and so fails
  // below if it must have one.
  for (const auto& [key, value] : profile.defaults) config.emplace(key, value);

  std::string problems;
  for (const auto* group : {&profile.non_empty, &profile.numbers, &profile.present}) {
    for (const std::string& key : *group) {
      if (!config.count(key)) problems += "Missing config value " + key + " from the config file.\n";
    }
  }
  // Stopping here ensures that the passes below, which use config[key], meet only existing keys;
  // operator[] would otherwise insert empty ones. Keys listed just in `present` may stay empty.
  if (!problems.empty()) throw StartupError(problems);

  for (const auto* group : {&profile.non_empty, &profile.numbers}) {
    for (const std::string& key : *group) {
      if (config[key].empty()) problems += "Config value " + key + " has no value\n";
    }
  }
  for (const std::string& key : profile.numbers) {
    if (!is_number(config[key])) {
      problems += "Config value " + key + " is not a number (" + config[key] + ")\n";
    }
  }
  if (!problems.empty()) throw StartupError(problems);

  // config_number gives 0 for an absent or non-numeric value, so this one test refuses those as
  // well as 0 and 1.
  if (config_number(config, "coldslaveinterval") < 2) {
    throw StartupError("coldslaveinterval (" + config["coldslaveinterval"] +
                       ") must be numeric and greater than 1");
  }
  for (const char* key : {"coldslavegroupcommit", "coldslaveledgerkeep", "coldslavemaxbatchbytes"}) {
    const auto value = config.find(key);
    // The two group keys are checked only where the profile has group commit, the batch size in
    // every profile. strcmp is needed because comparing the pointers would not compare the text.
    const bool read = profile.group_commit || std::strcmp(key, "coldslavemaxbatchbytes") == 0;
    if (read && value != config.end() && !is_number(value->second)) {
      throw StartupError(std::string("Config value ") + key + " is not a number (" + value->second + ")");
    }
  }
  for (const ConnectionProfile& connection : profile.connections) {
    const std::string key = connection.name + "_dbport";
    const auto port = config.find(key);
    // A connection without a port key is accepted.
    if (port != config.end() && !is_port(port->second)) {
      throw StartupError("Config value " + key + " is not a valid port (" + port->second + ")");
    }
  }
  return config;
}

std::map<std::string, std::string> noticeable_default_config_values(const Profile& profile) {
  return profile.defaults;
}

}  // namespace frame
