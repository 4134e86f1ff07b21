#ifndef QZ_TESTS_SUPPORT_QUENLOW_BED_H_
#define QZ_TESTS_SUPPORT_QUENLOW_BED_H_

#include <string>

#include "frame/config.h"
#include "tests/support/daemon_config.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"

namespace testing_support {

// quenlow's two databases on `server`, made afresh: the queue `coldslave` in
// `slave_db`; `license_ipdata` (rows 1 to 20), `license_qzconf` and a scratch table
// `t` (one int column `v`) in `master_db`.
void make_quenlow_databases(const TestServer& server, const std::string& slave_db,
                            const std::string& master_db);

// A complete quenlow configuration for those databases, with its status files in
// `dir` ("status.yml", "cron.yml").
frame::Config quenlow_config(const TestServer& server, const TempDir& dir,
                             const std::string& slave_db, const std::string& master_db);


}  // namespace testing_support

#endif  // QZ_TESTS_SUPPORT_QUENLOW_BED_H_
