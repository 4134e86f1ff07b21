#ifndef QZ_TESTS_SUPPORT_DAEMON_CONFIG_H_
#define QZ_TESTS_SUPPORT_DAEMON_CONFIG_H_

#include <string>
#include <utility>
#include <vector>

#include "frame/config.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"

namespace testing_support {

// The keys the three daemons' configurations share: each of `connections`
// (connection name, database) on `server` as user qz, TLS off (its files named),
// debug off, the usual intervals, `batch_size` rows a batch and the status file
// "status.yml" in `dir`.
frame::Config daemon_config(const TestServer& server, const TempDir& dir,
                            const std::vector<std::pair<std::string, std::string>>& connections,
                            const std::string& batch_size);

// The line a daemon logs once at its first connection to a receiving database
// named `connection` on a test server, which has no replication to protect its
// commits against a failover.
std::string unprotected_commits_line(const std::string& connection = "master");

// `config` as the text of a configuration file.
std::string config_text(const frame::Config& config);

}  // namespace testing_support

#endif  // QZ_TESTS_SUPPORT_DAEMON_CONFIG_H_
