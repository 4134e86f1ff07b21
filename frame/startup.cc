#include "frame/startup.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <string_view>

#include "frame/config.h"
#include "lib/bin_check.h"
#include "lib/health_status.h"

namespace frame {
namespace {

constexpr int kStartupFailed = 1;

void say_error(std::string text) {
  if (text.empty() || text.back() != '\n') text += '\n';
  std::fputs(text.c_str(), stderr);
}

bool bincheck_answered(int argc, char** argv) {
  if (!has_bincheck_argument(argc, argv)) return false;
  std::fputs("Bincheck: ok\n", stdout);
  return true;
}

}  // namespace

bool has_bincheck_argument(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strstr(argv[i], "bincheck") != nullptr) return true;
  }
  return false;
}

bool has_debug_argument(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const std::size_t dashes = arg.find_first_not_of('-');
    if (dashes != 0 && dashes != std::string_view::npos && arg.substr(dashes) == "debug") return true;
  }
  return false;
}

void init_config_and_healthstatus(Daemon& daemon, int argc, char** argv) {
  const Profile& profile = daemon.profile;
  daemon.config = load_and_validate_config(profile, profile.config_path);
  daemon.debug_mode = flag_on(daemon.config, "debug") ||
                      (profile.debug_from_command_line && has_debug_argument(argc, argv));
  CustomValues custom =
      check_different_values(noticeable_default_config_values(profile), daemon.config);
  daemon.health = std::make_unique<HealthStatus>(daemon.config["healthstatus_file"], std::move(custom));
}

int run(const Profile& profile, int argc, char** argv) {
  Quillon::BinCheck::process(argc > 1 ? argv[1] : nullptr);
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  try {
    if (!profile.bincheck_argument_after_init && bincheck_answered(argc, argv)) return 0;
    Daemon daemon(profile);
    init_config_and_healthstatus(daemon, argc, argv);
    if (profile.bincheck_argument_after_init && bincheck_answered(argc, argv)) return 0;
    say_error(profile.name + ": configuration and health status are ready; the queue drain is not built yet");
    return kStartupFailed;
  } catch (const std::exception& failure) {
    say_error(failure.what());
    return kStartupFailed;
  }
}

}  // namespace frame
