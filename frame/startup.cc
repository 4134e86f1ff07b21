/*
 * Takes a daemon from its command line to its exit status. run() first answers requests that need
 * no daemon, then installs the stop handlers, builds the one Daemon and fills it step by step:
 * configuration, health status, metrics, wait watcher, the profile's hooks, group mode. Later
 * steps read what earlier ones stored there, so their order counts. Exceptions are caught in two
 * stages: up to the banner they end as a logged start-up failure, and from the main loop's stage
 * on as a reported internal error.
 */
#include "frame/startup.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string_view>

#include "frame/batch.h"
#include "frame/command_line.h"
#include "frame/config.h"
#include "frame/config_keys.h"
#include "frame/connections.h"
#include "frame/log.h"
#include "frame/main_loop.h"
#include "frame/queue/refusals.h"
#include "frame/recovery/group_mode.h"
#include "frame/stop.h"
#include "frame/version.h"
#include "frame/watch/metrics_file.h"
#include "frame/watch/wait_watcher.h"
#include "lib/bin_check.h"
#include "lib/colored_text.h"
#include "lib/health_status.h"
#include "lib/sd_notify.h"
#include "lib/systemd.h"

namespace frame {
namespace {

constexpr int kStopped = 0;        // a graceful stop, or a self-check answer
constexpr int kStartupFailed = 1;
constexpr int kFailed = 1;         // an error escaped the main loop

// A newline is added only when the text lacks one. The empty() test comes first because back() on
// an empty string is undefined; an empty text becomes a bare newline.
void say_error(std::string text) {
  if (text.empty() || text.back() != '\n') text += '\n';
  write_log(Priority::kError, text);
}

// run() calls this at one of two places, chosen by bincheck_argument_after_init: before the
// configuration is read, or after all the start-up steps have succeeded.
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
    if (is_debug_flag(argv[i])) return true;
  }
  return false;
}

void say_failed_writes(HealthStatus& status) {
  // The callback owns the FileWrites, so what it remembers of earlier results lasts from one write
  // to the next; mutable lets after() change it.
  status.on_write_result(
      [writes = FileWrites("health status file " + status.file_name())](const std::string& failure) mutable {
        writes.after(failure);
      });
}

void init_config_and_healthstatus(Daemon& daemon, int argc, char** argv) {
  const Profile& profile = daemon.profile;
  ConfigFile file = load_config_file(profile, profile.config_path);
  for (const UnknownKey& unknown : unknown_keys(profile, file)) {
    warning(describe(unknown, profile, profile.config_path));
  }
  // Moves the values out of `file`, so the unknown keys must be collected before this.
  daemon.config = validate_config(profile, std::move(file.values));
  daemon.debug_mode = flag_on(daemon.config, "debug") ||
                      (profile.debug_from_command_line && has_debug_argument(argc, argv));
  CustomValues custom =
      check_different_values(noticeable_default_config_values(profile), daemon.config);
  daemon.health = std::make_unique<HealthStatus>(daemon.config["healthstatus_file"], std::move(custom));
  say_failed_writes(*daemon.health);
  // Comes after validation because each wait state is given the database its connection opens.
  make_wait_states(daemon);
}

void startup_diags(Daemon& daemon) {
  debug(daemon, "DEBUG MODE IS SET");
  const std::string& app = daemon.profile.name;
  std::string banner = ColoredText::green(app) + " version " + kVersion + ": starting up\n";
  if (!daemon.profile.banner_server_key.empty()) {
    banner += "sending to " + config_value(daemon.config, daemon.profile.banner_server_key) + "\n";
  }
  banner += Systemd::warning_use_systemd(app);
  std::fputs(Systemd::for_standard_output(banner).c_str(), stdout);
}

int run(const Profile& profile, int argc, char** argv) {
  Quillon::BinCheck::process(argc > 1 ? argv[1] : nullptr);
  // Unbuffered, so that output shows at once even when standard output is a pipe or a file.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  const CommandLine command_line = read_command_line(profile, argc, argv);
  if (command_line.request != Request::kRun) return answer(profile, command_line);
  // Installed before the first step that may wait, so that a signal during start-up ends that
  // wait.
  stop::install();
  const Operations& operations = profile.operations;
  Daemon daemon(profile);
  daemon.metrics.batch_ends_known(batch_end_reasons());
  std::unique_ptr<WaitWatcher> watcher;  // goes before the daemon it watches
  try {
    if (!profile.bincheck_argument_after_init && bincheck_answered(argc, argv)) return 0;
    for (const std::string& argument : command_line.ignored) {
      warning("Ignoring the command-line argument '" + argument + "': " + profile.name +
              " takes no such option (see " + profile.name + " --help)");
    }
    init_config_and_healthstatus(daemon, argc, argv);
    // A self-check run leaves the running daemon's metrics file alone.
    if (!has_bincheck_argument(argc, argv)) {
      start_metrics_file(daemon);
      start_refused_rows(daemon);
    }
    // Needs daemon.waits and daemon.health, which init_config_and_healthstatus has just made.
    watcher = std::make_unique<WaitWatcher>(daemon);
    if (operations.after_init) operations.after_init(daemon);
    if (operations.validate_schema_or_die) operations.validate_schema_or_die(daemon);
    start_group_mode(daemon);
    // Set after the file's keys were checked and compared with the defaults, so these two entries
    // count neither as unknown keys nor as changed values.
    daemon.config["VERSION"] = kVersion;
    daemon.config["APP"] = profile.name;
    startup_diags(daemon);
  } catch (const std::exception& failure) {
    if (stop::requested()) return kStopped;  // the stop cut a start-up wait short
    say_error(failure.what());
    return kStartupFailed;
  }

  // From here on every error is reported as an internal error before it ends us.
  daemon.internal_error_report = [&daemon](const std::string& text) {
    report_internal_error(daemon, text, "while connecting to the databases");
  };
  try {
    if (profile.bincheck_argument_after_init && bincheck_answered(argc, argv)) return 0;
    DB::OptimizeSlaveTables optimizer(config_number(daemon.config, "optimize_table_frequency"),
                                      {profile.queue.table()}, {},
                                      [](const std::string& line) { warning(line); });
    // A standby leaves the table alone, since another copy holds the queue's lock.
    if (profile.optimize_at_startup && !daemon.queue_lock.standby()) {
      optimize_queue(daemon, optimizer, queue_slot(daemon).get());
    }
    // Under Type=notify systemd takes the unit as started only now, after any optimizing.
    Systemd::notify("READY=1");
    main_loop(daemon, optimizer);
    return kStopped;
  } catch (const std::exception& failure) {
    report_internal_error(daemon, failure.what(), "in the main loop of " + profile.name);
    return kFailed;
  }
}

}  // namespace frame
