#ifndef QZ_TESTS_SUPPORT_TAMSRY_BED_H_
#define QZ_TESTS_SUPPORT_TAMSRY_BED_H_

#include <string>

#include "frame/config.h"
#include "tests/support/daemon_config.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"

namespace testing_support {

// tamsry's two databases on `server`, made afresh (both utf8mb4): the queue
// `queue_table` (id, json as bytes, created_at) in `slave_db`; the request-history tables
// (string tables with a unique `str`, server_configs, fingerprints, requests) and
// `mutex` in `master_db`.
void make_tamsry_databases(const TestServer& server, const std::string& slave_db,
                           const std::string& master_db, const std::string& queue_table = "tamsry");

// A complete tamsry configuration for those databases, its status file
// "status.yml" in `dir`.
frame::Config tamsry_config(const TestServer& server, const TempDir& dir,
                            const std::string& slave_db, const std::string& master_db);

}  // namespace testing_support

#endif  // QZ_TESTS_SUPPORT_TAMSRY_BED_H_
