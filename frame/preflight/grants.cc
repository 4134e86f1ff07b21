#include "frame/preflight/grants.h"

#include <optional>
#include <string_view>

#include "lib/text.h"

namespace frame::preflight_checks {
namespace {

// One line of SHOW GRANTS that grants privileges on something.
struct Grant {
  std::vector<std::string> privileges;  // upper case; a grant on columns is left out
  std::string routine;                  // "PROCEDURE", "FUNCTION", ...; empty for a table level
  std::optional<std::string> database;  // nothing for *
  std::optional<std::string> object;    // nothing for *
};

// Where `word` (" ON ", ",") next stands outside back-quotes and parentheses in
// `text`, from `from`; npos when nowhere.
std::size_t find_outside(std::string_view text, std::string_view word, std::size_t from) {
  bool quoted = false;
  int depth = 0;
  for (std::size_t at = from; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '`') quoted = !quoted;  // a doubled `` inside toggles twice
    if (quoted) continue;
    if (c == '(') ++depth;
    if (c == ')') --depth;
    if (depth == 0 && text.compare(at, word.size(), word) == 0) return at;
  }
  return std::string_view::npos;
}

std::string trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return "";
  return std::string(text.substr(first, text.find_last_not_of(' ') - first + 1));
}

std::vector<std::string> privileges_of(std::string_view listed) {
  std::vector<std::string> privileges;
  for (std::size_t start = 0;;) {
    const std::size_t comma = find_outside(listed, ",", start);
    const std::string privilege = trimmed(listed.substr(start, comma - start));
    if (privilege.find('(') == std::string::npos) privileges.push_back(Text::upper(privilege));
    if (comma == std::string_view::npos) return privileges;
    start = comma + 1;
  }
}

// Reads one name of a level at the front of `text` ("*", `quoted` or plain) and
// drops it. Nothing for "*"; false in `ok` when there is none.
std::optional<std::string> take_name(std::string_view& text, bool& ok) {
  if (!text.empty() && text.front() == '*') {
    text.remove_prefix(1);
    return std::nullopt;
  }
  std::string name;
  if (!text.empty() && text.front() == '`') {
    std::size_t at = 1;
    for (; at < text.size(); ++at) {
      if (text[at] != '`') {
        name += text[at];
      } else if (at + 1 < text.size() && text[at + 1] == '`') {
        name += '`';
        ++at;
      } else {
        break;
      }
    }
    ok = ok && at < text.size();
    text.remove_prefix(std::min(at + 1, text.size()));
    return name;
  }
  const std::size_t end = std::min(text.find_first_of(". "), text.size());
  name = std::string(text.substr(0, end));
  ok = ok && !name.empty();
  text.remove_prefix(end);
  return name;
}

// The level between " ON " and " TO ": [routine] database.object.
bool read_level(std::string_view level, Grant& grant) {
  for (const std::string_view routine : {"PROCEDURE ", "FUNCTION ", "PACKAGE BODY ", "PACKAGE "}) {
    if (level.substr(0, routine.size()) == routine) {
      grant.routine = trimmed(routine);
      level.remove_prefix(routine.size());
      break;
    }
  }
  bool ok = true;
  grant.database = take_name(level, ok);
  if (!ok || level.empty() || level.front() != '.') return false;
  level.remove_prefix(1);
  grant.object = take_name(level, ok);
  return ok && level.empty();
}

std::optional<Grant> parse(std::string_view line) {
  constexpr std::string_view kGrant = "GRANT ";
  if (line.substr(0, kGrant.size()) != kGrant) return std::nullopt;
  const std::size_t on = find_outside(line, " ON ", kGrant.size());
  if (on == std::string_view::npos) return std::nullopt;  // a role granted
  const std::size_t to = find_outside(line, " TO ", on + 4);
  if (to == std::string_view::npos) return std::nullopt;
  Grant grant;
  grant.privileges = privileges_of(line.substr(kGrant.size(), on - kGrant.size()));
  if (!read_level(line.substr(on + 4, to - on - 4), grant)) return std::nullopt;  // PROXY, say
  return grant;
}

// SQL's LIKE as GRANT reads a database pattern: % any run, _ any one character, and
// a backslash takes the next character as it is.
bool like(std::string_view pattern, std::string_view text) {
  if (pattern.empty()) return text.empty();
  if (pattern.front() == '%') {
    for (std::size_t skip = 0; skip <= text.size(); ++skip) {
      if (like(pattern.substr(1), text.substr(skip))) return true;
    }
    return false;
  }
  if (text.empty()) return false;
  if (pattern.front() == '_') return like(pattern.substr(1), text.substr(1));
  if (pattern.front() == '\\' && pattern.size() > 1) pattern.remove_prefix(1);
  return pattern.front() == text.front() && like(pattern.substr(1), text.substr(1));
}

bool covers(const Grant& grant, const GrantTarget& on) {
  if (!grant.database) return grant.routine.empty() && !grant.object;  // *.*
  if (!grant.object) return grant.routine.empty() && like(*grant.database, on.database);
  if (*grant.database != on.database) return false;
  if (on.procedure) return grant.routine == "PROCEDURE" && Text::upper(*grant.object) == Text::upper(on.object);
  return grant.routine.empty() && *grant.object == on.object;
}

}  // namespace

bool grants_hold(const std::vector<std::string>& lines, const std::string& privilege, const GrantTarget& on) {
  const std::string wanted = Text::upper(privilege);
  for (const std::string& line : lines) {
    const std::optional<Grant> grant = parse(line);
    if (!grant || !covers(*grant, on)) continue;
    for (const std::string& held : grant->privileges) {
      if (held == wanted || held == "ALL PRIVILEGES" || held == "ALL") return true;
    }
  }
  return false;
}

}  // namespace frame::preflight_checks
