// The configuration's keys: each daemon knows its own and the frame's, a key it does
// not know is named with its line, and a misspelled one is matched to the key meant.

#include "frame/config_keys.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "frame/config.h"
#include "frame/profile.h"
#include "orvendel/profile.h"
#include "quenlow/profile.h"
#include "tamsry/profile.h"

namespace {

TEST(ConfigKeys, AMisspelledKeyIsMatchedToTheKeyMeantAndAStrangeOneToNone) {
  struct Case {
    const char* key;
    const char* suggestion;
  };
  const Case cases[] = {
      {"coldslavegroupcomit", "coldslavegroupcommit"},  // a letter left out
      {"metrics_fle", "metrics_file"},
      {"debgu", "debug"},                                // two letters swapped
      {"slave_dbpas", "slave_dbpass"},
      {"Debug", "debug"},
      {"coldslave_interval", "coldslaveinterval"},       // a letter added
      {"frobnicate", ""},
      {"mastr_dbservr", "master_dbserver"},             // two edits in a long key
      {"dbg", ""},                                        // too short to guess from two edits
  };
  const std::set<std::string> known = frame::known_keys(Quenlow::profile());
  for (const Case& c : cases) EXPECT_EQ(frame::closest_key(c.key, known), c.suggestion) << c.key;
}

TEST(ConfigKeys, EachDaemonKnowsItsOwnKeysAndTheFramesAndNamesTheRestByLine) {
  frame::ConfigFile file;
  file.values = {{"coldslavegroupcommit", "256"}, {"metrics_file", "/m"}, {"slave_dbport", "3306"},
                 {"oidc_dbport", "3306"}, {"master_dbport", "3306"}, {"daily_cron_touchfile", "/t"},
                 {"zeta", "1"}, {"alpha", "1"}};
  file.lines = {{"coldslavegroupcommit", 1}, {"metrics_file", 2}, {"slave_dbport", 3}, {"oidc_dbport", 4},
                {"master_dbport", 5}, {"daily_cron_touchfile", 6}, {"zeta", 7}, {"alpha", 8}};
  auto names = [&](const frame::Profile& profile) {
    std::vector<std::string> out;
    for (const auto& unknown : frame::unknown_keys(profile, file)) {
      out.push_back(unknown.key + ":" + std::to_string(unknown.line));
    }
    return out;
  };
  EXPECT_THAT(names(Quenlow::profile()), testing::ElementsAre("oidc_dbport:4", "zeta:7", "alpha:8"));
  // orvendel has no group mode, no master and no cron checks.
  EXPECT_THAT(names(Orvendel::profile()),
              testing::ElementsAre("coldslavegroupcommit:1", "master_dbport:5", "daily_cron_touchfile:6",
                                   "zeta:7", "alpha:8"));
  EXPECT_THAT(names(Tamsry::profile()),
              testing::ElementsAre("oidc_dbport:4", "daily_cron_touchfile:6", "zeta:7", "alpha:8"));
}

}  // namespace
