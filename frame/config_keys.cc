/*
 * Finds the keys of a configuration file that a profile does not use and words the message about
 * them. known_keys gathers the accepted names, unknown_keys holds the file's root section against
 * them, closest_key looks for a likely misspelling and describe builds the text. The known set has
 * to keep step with the settings the daemon reads: a key left out of it is reported as having no
 * effect.
 */
#include "frame/config_keys.h"

#include <algorithm>

namespace frame {
namespace {

// Edits between `a` and `b`: letters inserted, deleted, changed, and two neighbours
// swapped, each counting one (the optimal string alignment distance).
std::size_t edit_distance(std::string_view a, std::string_view b) {
  // d[i][j] is the distance between the first i letters of `a` and the first j of `b`; row and
  // column 0 stand for an empty prefix.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t changed = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + changed});
      // A swap costs one edit instead of two: "prot" is at distance 1 from "port".
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

std::set<std::string> known_keys(const Profile& profile) {
  std::set<std::string> keys;
  for (const auto* group :
       {&profile.non_empty, &profile.numbers, &profile.present, &profile.optional_keys}) {
    keys.insert(group->begin(), group->end());
  }
  for (const auto& [key, value] : profile.defaults) keys.insert(key);
  for (const ConnectionProfile& connection : profile.connections) keys.insert(connection.name + "_dbport");
  keys.insert("metrics_file");
  keys.insert("coldslavemaxbatchbytes");
  // The same condition under which validate_config checks these two keys; elsewhere they are
  // reported as unknown unless the profile lists them.
  if (profile.group_commit) {
    keys.insert("coldslavegroupcommit");
    keys.insert("coldslaveledgerkeep");
  }
  return keys;
}

std::string closest_key(std::string_view key, const std::set<std::string>& known) {
  // Short keys may differ by one edit, longer ones by two, since two edits turn a short word into
  // an unrelated one. "metric_file" has 11 letters and is one edit from "metrics_file".
  const std::size_t allowed = key.size() <= 7 ? 1 : 2;
  std::string best;
  std::size_t best_distance = allowed + 1;
  for (const std::string& candidate : known) {
    const std::size_t distance = edit_distance(key, candidate);
    // best_distance starts one above the limit, so a candidate too far off never gets in and the
    // result stays empty. On a tie the alphabetically first key wins.
    if (distance < best_distance) {
      best = candidate;
      best_distance = distance;
    }
  }
  return best;
}

std::vector<UnknownKey> unknown_keys(const Profile& profile, const ConfigFile& file) {
  const std::set<std::string> known = known_keys(profile);
  std::vector<UnknownKey> unknown;
  for (const auto& [key, value] : file.values) {
    if (known.count(key)) continue;
    const auto line = file.lines.find(key);
    unknown.push_back({key, line == file.lines.end() ? 0 : line->second, closest_key(key, known)});
  }
  // The map yields keys in alphabetical order; the operator gets them in file order. A line sets
  // at most one key, so recorded line numbers do not tie.
  std::sort(unknown.begin(), unknown.end(),
            [](const UnknownKey& a, const UnknownKey& b) { return a.line < b.line; });
  return unknown;
}

std::string describe(const UnknownKey& unknown, const Profile& profile, const std::string& path) {
  std::string text = unknown.key + " at line " + std::to_string(unknown.line) + " of " + path +
                     " is not a setting of " + profile.name + ": it has no effect";
  if (!unknown.suggestion.empty()) text += " (did you mean " + unknown.suggestion + "?)";
  return text;
}

}  // namespace frame
