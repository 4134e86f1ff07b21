#ifndef QZ_TESTS_SUPPORT_QUENLOW_BED_H_
#define QZ_TESTS_SUPPORT_QUENLOW_BED_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "frame/config.h"
#include "frame/daemon.h"
#include "tests/support/daemon_config.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"

namespace testing_support {

// quenlow's two databases on `server`, made afresh: the queue `coldslave` in
// `slave_db`; `license_ipdata` (rows 1 to 20), `license_qzconf` and a scratch table
// `t` (one int column `v`) in `master_db`.
void make_quenlow_databases(const TestServer& server, const std::string& slave_db,
                            const std::string& master_db);
// Each half alone, for a queue and a master on servers of their own.
void make_quenlow_queue(const TestServer& server, const std::string& slave_db);
void make_quenlow_master(const TestServer& server, const std::string& master_db);

// The statements that make those master tables in the current database.
extern const char* const kQuenlowMasterTables;

// A complete quenlow configuration for those databases, with its status files in
// `dir` ("status.yml", "cron.yml").
frame::Config quenlow_config(const TestServer& server, const TempDir& dir,
                             const std::string& slave_db, const std::string& master_db);

// quenlow's batch in process, against its two databases (made afresh for each test)
// on the shared test server; pauses are recorded instead of slept.
class QuenlowBatchTest : public ::testing::Test {
 protected:
  QuenlowBatchTest(std::string slave_db, std::string master_db);
  void SetUp() override;
  void TearDown() override;
  static const TestServer& server() { return TestServer::shared(); }

  // Queues `statement` and returns its id.
  unsigned long long queue(const std::string& statement);
  // The ids still queued, "1,2,3" in order.
  std::string queued_ids();
  // The values of the master's table t, "1,2,3" in order.
  std::string master_values();
  // One batch, its log lines in `log`.
  unsigned long long batch(std::string* log = nullptr);

  const std::string slave_db, master_db;
  TempDir dir;
  frame::Daemon daemon;
  std::vector<unsigned long long> pauses;
  std::unique_ptr<DB::Connection> slave, master;
};

}  // namespace testing_support

#endif  // QZ_TESTS_SUPPORT_QUENLOW_BED_H_
