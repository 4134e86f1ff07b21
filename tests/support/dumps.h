#ifndef QZ_TESTS_SUPPORT_DUMPS_H_
#define QZ_TESTS_SUPPORT_DUMPS_H_

// Backups taken and restored with the server's own tools, as an operator takes and
// restores them: mariadb-dump into a file, and the file through the mariadb client.

#include <string>

#include "tests/support/test_server.h"

namespace testing_support {

// The client tools' options that log in to `server` as user qz.
std::string client_login(const TestServer& server);

// Runs `mariadb-dump <login> <arguments>` (its options, databases or tables) into
// `file`. False when the tool failed, with its error output in `error`.
bool dump(const TestServer& server, const std::string& arguments, const std::string& file, std::string& error);

// Feeds `file` to `mariadb <login> <arguments>` (a database to restore into, say).
// False when the client failed, with its error output in `error`.
bool restore(const TestServer& server, const std::string& arguments, const std::string& file, std::string& error);

}  // namespace testing_support

#endif  // QZ_TESTS_SUPPORT_DUMPS_H_
