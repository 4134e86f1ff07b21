#ifndef QZ_TESTS_SUPPORT_ORVENDEL_BED_H_
#define QZ_TESTS_SUPPORT_ORVENDEL_BED_H_

#include <string>

#include "frame/config.h"
#include "tests/support/daemon_config.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"

namespace testing_support {

// orvendel's two databases on `server`, made afresh: the queue `openidqueue` (an
// auto-increment `id`, `LISCID`, `CLIENT_SECRET`, `SSLHOSTNAME`, `inserted_at`,
// `status` default 1) in `slave_db`; the identity server's `SP_APP` (auto-increment
// `ID`, unique `APP_NAME`), `IDN_OAUTH_CONSUMER_APPS` (unique `CONSUMER_KEY`),
// `SP_INBOUND_AUTH` (`APP_ID` a foreign key to `SP_APP`) and `UM_HYBRID_ROLE`
// (unique role name per tenant) in `oidc_db`.
void make_orvendel_databases(const TestServer& server, const std::string& slave_db,
                             const std::string& oidc_db);

// A complete orvendel configuration for those databases, with its status file
// "status.yml" in `dir`.
frame::Config orvendel_config(const TestServer& server, const TempDir& dir,
                              const std::string& slave_db, const std::string& oidc_db);

}  // namespace testing_support

#endif  // QZ_TESTS_SUPPORT_ORVENDEL_BED_H_
