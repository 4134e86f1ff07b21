#ifndef QZ_FRAME_CONFIG_KEYS_H_
#define QZ_FRAME_CONFIG_KEYS_H_

// The keys a daemon reads, so that a key it does not know (a misspelled one, say)
// is named at start-up instead of being silently without effect.

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "frame/config.h"
#include "frame/profile.h"

namespace frame {

// Every key the daemon of `profile` reads from its file: the checked ones, those
// with a default, its optional keys and the frame's own (metrics_file,
// <connection>_dbport, and coldslavegroupcommit where group mode exists).
std::set<std::string> known_keys(const Profile& profile);

// The known key nearest to `key` in spelling (a letter left out, added, changed or
// two swapped count one each), when it is near enough to be what was meant: at most
// one such edit for a key of up to 7 characters, two for a longer one. Empty when
// none is; of two equally near, the first in byte order.
std::string closest_key(std::string_view key, const std::set<std::string>& known);

struct UnknownKey {
  std::string key;
  std::size_t line = 0;
  std::string suggestion;  // the closest known key, or empty
};

// The keys of `file` that the daemon does not read, in the order of their lines.
std::vector<UnknownKey> unknown_keys(const Profile& profile, const ConfigFile& file);

// "<key> at line <n> of <path> is not a setting of <daemon>: it has no effect (did
// you mean <suggestion>?)", the bracket only with a suggestion.
std::string describe(const UnknownKey& unknown, const Profile& profile, const std::string& path);

}  // namespace frame

#endif  // QZ_FRAME_CONFIG_KEYS_H_
