// The version of the package that owns a program: an RPM's when rpm knows the
// file, else a Debian package's, asked of stand-ins for rpm and dpkg-query.
#include "lib/package_version.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/temp_dir.h"

namespace {

class PackageDatabases : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_path_ = getenv("PATH");
    // rpm prints "rpm.out" and exits with "rpm.status". dpkg-query -S prints
    // "owners" (a missing file: exit 1); -W prints "version.<package>" (missing:
    // exit 1). Every call's arguments go to "calls", one line each.
    dir_.write("rpm",
               "#!/bin/sh\nd=${0%/*}\necho \"rpm $*\" >> \"$d/calls\"\n"
               "cat \"$d/rpm.out\" 2>/dev/null\nexit $(cat \"$d/rpm.status\")\n", 0755);
    dir_.write("dpkg-query",
               "#!/bin/sh\nd=${0%/*}\necho \"dpkg-query $*\" >> \"$d/calls\"\n"
               "if [ \"$1\" = -S ]; then f=\"$d/owners\"; else f=\"$d/version.$4\"; fi\n"
               "[ -f \"$f\" ] || exit 1\ncat \"$f\"\n", 0755);
    dir_.write("rpm.status", "1");
    ASSERT_EQ(setenv("PATH", (dir_.path() + ":" + saved_path_).c_str(), 1), 0);
    // dpkg knows files by their real path: the program is asked for through a link.
    program_ = dir_.write("program", "");
    std::filesystem::create_symlink(program_, dir_.file("link"));
  }
  void TearDown() override { setenv("PATH", saved_path_.c_str(), 1); }

  testing_support::TempDir dir_;
  std::string saved_path_;
  std::string program_;
};

TEST_F(PackageDatabases, ADebianPackageAnswersWhereNoRpmOwnsTheProgram) {
  struct Case {
    const char* what;
    std::string owners;  // dpkg-query -S's answer; "" for none (exit 1)
    std::optional<std::string> expected;
  };
  const std::string file = program_;
  const Case cases[] = {
      {"one owner", "velmoor-daemons: " + file + "\n", "31-1"},
      {"an architecture-qualified owner", "velmoor-daemons:amd64: " + file + "\n", "32-1"},
      {"a diversion beside the owner",
       "diversion by other from: " + file + "\ndiversion by other to: " + file + ".real\n"
       "velmoor-daemons: " + file + "\n", "31-1"},
      {"two owners", "velmoor-daemons, other: " + file + "\n", std::nullopt},
      {"no owner", "", std::nullopt},
      {"an owner without a version", "gone: " + file + "\n", std::nullopt},
  };
  dir_.write("version.velmoor-daemons", "31-1");
  dir_.write("version.velmoor-daemons:amd64", "32-1\n");
  for (const Case& c : cases) {
    std::filesystem::remove(dir_.file("owners"));
    if (!c.owners.empty()) dir_.write("owners", c.owners);
    EXPECT_EQ(Package::version(dir_.file("link")), c.expected) << c.what;
  }
  // The arguments reach dpkg-query as they are, the link resolved.
  const std::string calls = testing_support::read_file(dir_.file("calls"));
  EXPECT_NE(calls.find("dpkg-query -S " + file + "\n"), std::string::npos) << calls;
  EXPECT_NE(calls.find("dpkg-query -W -f ${Version} velmoor-daemons\n"), std::string::npos) << calls;
}

TEST_F(PackageDatabases, AnRpmThatOwnsTheProgramIsAskedAlone) {
  dir_.write("rpm.out", "31-2\n");
  dir_.write("rpm.status", "0");
  dir_.write("owners", "velmoor-daemons: " + program_ + "\n");
  dir_.write("version.velmoor-daemons", "31-1");
  EXPECT_EQ(Package::version(program_), "31-2");
  EXPECT_EQ(testing_support::read_file(dir_.file("calls")).find("dpkg-query"), std::string::npos);
}

TEST_F(PackageDatabases, WithoutEitherDatabaseThereIsNoVersion) {
  testing_support::TempDir empty;
  setenv("PATH", empty.path().c_str(), 1);
  EXPECT_EQ(Package::version(program_), std::nullopt);
}

}  // namespace
