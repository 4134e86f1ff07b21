// The example configuration files that are installed as /etc/<daemon>.conf: each
// daemon accepts its own, they set every key the daemon reads (and nothing it
// would silently ignore), every key is explained, the status files lie where the
// unit lets the daemon write, and the operator's guide describes every key.

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "frame/config.h"
#include "frame/profile.h"
#include "orvendel/profile.h"
#include "quenlow/cron.h"
#include "quenlow/profile.h"
#include "tamsry/profile.h"
#include "tests/support/program_run.h"
#include "tests/support/temp_dir.h"

namespace {

using testing_support::read_file;
using testing_support::source_dir;

struct Daemon {
  std::string name;
  const frame::Profile& profile;
  std::vector<std::string> status_file_keys;
  std::vector<std::string> optional_keys;  // read, but neither checked nor defaulted
};

std::vector<Daemon> daemons() {
  std::vector<std::string> touch_files;
  for (const auto& [check, key] : Quenlow::map_crontype_to_key4touchfile())
    touch_files.push_back(key);
  return {
      {"quenlow", Quenlow::profile(), {"healthstatus_file", "cron_healthstatus_file"}, touch_files},
      {"orvendel", Orvendel::profile(), {"healthstatus_file"}, {}},
      {"tamsry", Tamsry::profile(), {"healthstatus_file"}, {}},
  };
}

std::string example_path(const Daemon& daemon) {
  return source_dir() + "/packaging/etc/" + daemon.name + ".conf";
}

// Every key the daemon reads from its file.
std::set<std::string> keys_read(const Daemon& daemon) {
  const frame::Profile& p = daemon.profile;
  std::set<std::string> keys(p.non_empty.begin(), p.non_empty.end());
  keys.insert(p.numbers.begin(), p.numbers.end());
  keys.insert(p.present.begin(), p.present.end());
  for (const auto& [key, value] : p.defaults) keys.insert(key);
  for (const auto& connection : p.connections) keys.insert(connection.name + "_dbport");
  if (p.group_commit) keys.insert("coldslavegroupcommit");
  keys.insert("metrics_file");  // every daemon's, optional
  keys.insert(daemon.optional_keys.begin(), daemon.optional_keys.end());
  return keys;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(ExampleConfiguration, IsAcceptedByItsDaemon) {
  for (const Daemon& daemon : daemons()) {
    try {
      const frame::Config config =
          frame::load_and_validate_config(daemon.profile, example_path(daemon));
      EXPECT_FALSE(config.empty()) << daemon.name;
    } catch (const frame::StartupError& failure) {
      ADD_FAILURE() << daemon.name << ": " << failure.what();
    }
  }
}

TEST(ExampleConfiguration, SetsEveryKeyItsDaemonReadsAndNoOther) {
  for (const Daemon& daemon : daemons()) {
    const frame::Config file = frame::read_config_file(example_path(daemon));
    std::set<std::string> in_file;
    for (const auto& [key, value] : file) in_file.insert(key);
    EXPECT_EQ(in_file, keys_read(daemon)) << daemon.name;
  }
}

// A key with its own explanation right above it, so an operator never has to
// guess what a line does.
TEST(ExampleConfiguration, ExplainsEveryKeyRightAboveIt) {
  for (const Daemon& daemon : daemons()) {
    const std::vector<std::string> lines = lines_of(read_file(example_path(daemon)));
    ASSERT_FALSE(lines.empty()) << daemon.name;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].empty() || lines[i][0] == '#') continue;
      EXPECT_TRUE(i > 0 && lines[i - 1].rfind("# ", 0) == 0)
          << daemon.name << " line " << i + 1 << ": " << lines[i];
    }
  }
}

// The unit makes everything read-only but its state directory /var/lib/<daemon>.
TEST(ExampleConfiguration, KeepsStatusFilesWhereTheUnitLetsTheDaemonWrite) {
  for (const Daemon& daemon : daemons()) {
    const std::string unit =
        read_file(source_dir() + "/packaging/systemd/" + daemon.name + ".service");
    ASSERT_NE(unit.find("\nStateDirectory=" + daemon.name + "\n"), std::string::npos)
        << daemon.name;
    const frame::Config file = frame::read_config_file(example_path(daemon));
    for (const std::string& key : daemon.status_file_keys) {
      const std::string& path = file.at(key);
      EXPECT_EQ(path.substr(0, path.rfind('/') + 1), "/var/lib/" + daemon.name + "/")
          << daemon.name << " " << key;
    }
  }
}

TEST(OperatorsGuide, DescribesEveryKeyOfEachDaemon) {
  const std::string guide = read_file(source_dir() + "/docs/operations.md");
  ASSERT_FALSE(guide.empty());
  for (const Daemon& daemon : daemons()) {
    const std::string section = "## " + daemon.name;
    const std::size_t start = guide.find(section);
    ASSERT_NE(start, std::string::npos) << section;
    const std::size_t end = guide.find("\n## ", start + section.size());
    const std::string text = guide.substr(start, end == std::string::npos ? end : end - start);
    for (const std::string& key : keys_read(daemon)) {
      EXPECT_NE(text.find("`" + key + "`"), std::string::npos)
          << daemon.name << "'s section does not describe " << key;
    }
  }
}

}  // namespace
