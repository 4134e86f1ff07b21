// The package version query against a real rpm database: the RPM that
// `./build.sh package` built (named by QZ_RPM_PACKAGE) is installed into a throwaway
// root with an rpm database of its own (tests/system/throwaway_root.sh: an overlay of /
// whose writes go to a tmpfs, in a private mount namespace), /etc/quenlow.conf is
// filled in there as an operator would, and quenlow is started inside it. Without
// QZ_RPM_PACKAGE the test is skipped.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

#include "tests/support/daemon_config.h"
#include "tests/support/program_run.h"
#include "tests/support/quenlow_bed.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"

namespace {

using testing::HasSubstr;
using testing_support::read_file;
using testing_support::RunningDaemon;
using testing_support::TempDir;
using testing_support::TestServer;

// Runs inside the root as `sh inside.sh <rpm> <share dir> <program path>`: installs
// the package, notes what rpm says of it, fills in the configuration and becomes
// the daemon, started from <program path> (a copy no package owns, unless it is
// the installed path).
constexpr const char* kInside = R"(set -e
rpm -i --nodeps "$1"
rpm -q --queryformat '%{VERSION}\n%{VERSION}-%{RELEASE}\n' velmoor-daemons > "$2/rpm-says"
cp "$2/quenlow.conf" /etc/quenlow.conf
if [ "$3" != /usr/sbin/quenlow ]; then
  mkdir -p "${3%/*}"
  cp /usr/sbin/quenlow "$3"
fi
exec "$3"
)";

// The `version` custom value in a status file's summary line.
std::string status_version(const std::string& status) {
  std::smatch match;
  if (!std::regex_search(status, match, std::regex("[:,] version=([^,\"]*)"))) return "(none)";
  return match[1];
}

TEST(InstalledRpm, AnInstalledDaemonReportsItsPackagesVersion) {
  const char* rpm = std::getenv("QZ_RPM_PACKAGE");
  if (rpm == nullptr || *rpm == '\0') GTEST_SKIP() << "QZ_RPM_PACKAGE names no built RPM (./build.sh package)";
  const TestServer& server = TestServer::shared();
  testing_support::make_quenlow_databases(server, "rpmslave", "rpmmaster");

  struct Case {
    std::string program;
    bool owned;  // by the installed package
  };
  const Case cases[] = {{"/usr/sbin/quenlow", true}, {"/usr/local/sbin/quenlow", false}};
  for (const Case& c : cases) {
    TempDir share;
    share.write("quenlow.conf",
                testing_support::config_text(testing_support::quenlow_config(server, share, "rpmslave", "rpmmaster")),
                0600);
    share.write("inside.sh", kInside);
    // The root has a /tmp of its own, and the build tree may lie under the machine's:
    // the package goes in through the share.
    std::filesystem::copy_file(rpm, share.file("package.rpm"));
    RunningDaemon quenlow({"bash", testing_support::source_dir() + "/tests/system/throwaway_root.sh", share.path(), "sh",
                           share.file("inside.sh"), share.file("package.rpm"), share.path(), c.program});
    ASSERT_TRUE(quenlow.wait_for_out("starting up")) << c.program << quenlow.err();
    ASSERT_TRUE(testing_support::wait_for_file_text(share.file("status.yml"), "version="))
        << c.program << quenlow.err();
    quenlow.signal(SIGTERM);
    const auto result = quenlow.wait();
    EXPECT_EQ(result.exit_status, 0) << c.program << result.err;

    // rpm's own words: "<VERSION>\n<VERSION>-<RELEASE>\n".
    const std::string says = read_file(share.file("rpm-says"));
    const std::string version = says.substr(0, says.find('\n'));
    const std::string version_release = says.substr(version.size() + 1, says.size() - version.size() - 2);
    ASSERT_THAT(version_release, testing::MatchesRegex("[0-9.]+-[0-9]+")) << says;
    EXPECT_THAT(result.out, HasSubstr("quenlow\x1b[0;39m version " + version + ": starting up\n")) << c.program;
    EXPECT_EQ(status_version(read_file(share.file("status.yml"))), c.owned ? version_release : "0")
        << c.program;
  }
}

}  // namespace
