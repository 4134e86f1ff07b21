#include "tests/support/dumps.h"

#include <cstdlib>

#include "tests/support/temp_dir.h"

namespace testing_support {
namespace {

// Runs `command` through the shell with its error output in `file`.err.
bool run_shell(const std::string& command, const std::string& file, std::string& error) {
  const std::string errors = file + ".err";
  const bool ran = std::system((command + " 2> " + errors).c_str()) == 0;
  error = ran ? "" : read_file(errors);
  return ran;
}

}  // namespace

std::string client_login(const TestServer& server) {
  return "-h " + server.host() + " -P " + std::to_string(server.port()) + " -u qz -pqzpass";
}

bool dump(const TestServer& server, const std::string& arguments, const std::string& file, std::string& error) {
  return run_shell("mariadb-dump " + client_login(server) + " " + arguments + " > " + file, file, error);
}

bool restore(const TestServer& server, const std::string& arguments, const std::string& file, std::string& error) {
  return run_shell("mariadb " + client_login(server) + " " + arguments + " < " + file, file, error);
}

}  // namespace testing_support
