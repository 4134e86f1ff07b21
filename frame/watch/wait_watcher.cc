/*
 * A thread of its own wakes at a short interval and looks at each connection's wait state; a call
 * past the warning limit goes from look_at to report, which sets the health check, the log and
 * systemd's status line. The end of a reported call comes back through the callback the
 * constructor registers, and answered undoes the report. Both paths share the slot's Reported
 * entry, which tells a first report from a renewal. make_wait_states has to run before a watcher
 * is built, because callbacks are registered only for the states present then.
 */
#include "frame/watch/wait_watcher.h"

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <exception>

#include "frame/log.h"
#include "frame/watch/metrics_file.h"
#include "lib/sd_notify.h"

namespace frame {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// All connections share this one check, so only the message tells which database is meant.
constexpr const char* kCheck = "MySQL Connection";

// "Database '<connection>' (<database>)", as the wait's texts begin.
std::string database_named(const std::string& connection, const std::string& database) {
  return "Database '" + connection + "' (" + database + ")";
}

long long whole_seconds(std::chrono::steady_clock::duration waited) {
  // Fractions are cut off, not rounded: 75.9 seconds reads as 75.
  return std::chrono::duration_cast<seconds>(waited).count();
}

// Positive decimal digits, or nothing.
std::optional<long long> positive(const std::string& text) {
  // At most nine digits, so that stoll cannot overflow and throw; an empty text has to be refused
  // here for the same reason.
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const long long value = std::stoll(text);
  if (value <= 0) return std::nullopt;
  return value;
}

// A status file that cannot be written must not end the thread that reports (or
// the call whose end restores the check): the next report tries again.
void write_status(HealthStatus& health) {
  try {
    health.update_nagios();
  } catch (const std::exception& failure) {
    tlog_at(Priority::kError, "Could not write the status file while waiting on a database:", failure.what());
  }
}

// The watcher runs with every signal blocked, so that the stop signals reach the
// working thread, whose waits they are meant to end.
std::thread start_without_signals(std::function<void()> body) {
  sigset_t all, before;
  sigfillset(&all);
  // A new thread inherits its creator's mask, so blocking comes before the creation and the
  // creator's own mask returns after it.
  pthread_sigmask(SIG_SETMASK, &all, &before);
  std::thread thread(std::move(body));
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return thread;
}

}  // namespace

WaitLimits WaitLimits::from_environment() {
  WaitLimits limits;
  const char* value = std::getenv("QZ_TEST_DB_WAIT_SECONDS");
  if (value == nullptr) return limits;
  const std::string text = value;
  const std::size_t comma = text.find(',');
  if (comma == std::string::npos) return limits;
  const auto warning = positive(text.substr(0, comma));
  const auto critical = positive(text.substr(comma + 1));
  // "5,20" gives 5 and 20 seconds; "20,5", "5,5" and "5,20,30" (whose second part is "20,30")
  // leave both defaults in place.
  if (!warning || !critical || *warning >= *critical) return limits;
  limits.warning = seconds(*warning);
  limits.critical = seconds(*critical);
  return limits;
}

void make_wait_states(Daemon& daemon) {
  for (const ConnectionProfile& connection : daemon.profile.connections) {
    daemon.waits[connection.name] = std::make_shared<DB::WaitState>(
        connection.name, config_value(daemon.config, connection.name + "_dbname"));
  }
}

std::vector<ConnectionWait> connection_waits(const Daemon& daemon) {
  std::vector<ConnectionWait> waits;
  for (const auto& [name, state] : daemon.waits) waits.push_back({name, state->waited(), state->lost()});
  return waits;
}

std::string wait_message(const std::string& connection, const std::string& database,
                         std::chrono::steady_clock::duration waited, const std::string& row) {
  return database_named(connection, database) + " has not answered for " +
         std::to_string(whole_seconds(waited)) + " seconds" + (row.empty() ? "" : ", working on " + row);
}

// With the default 60 seconds, reports renew every 15 seconds and looks come every second; a
// warning limit of 1 second makes both 250 ms.
WaitWatcher::WaitWatcher(Daemon& daemon, WaitLimits limits)
    : daemon_(daemon),
      limits_(limits),
      renew_(std::min<Clock::duration>(limits.warning / 4, seconds(15))),
      tick_(std::clamp<Clock::duration>(limits.warning / 4, milliseconds(50), seconds(1))) {
  for (const auto& [name, state] : daemon_.waits) {
    // References into a std::map stay valid as further entries are added, so the callback may keep
    // this one.
    Reported& reported = reported_[name];
    DB::WaitState& watched = *state;
    watched.on_reported_end(
        [this, &watched, &reported](Clock::duration waited) { answered(watched, reported, waited); });
  }
  // Started last: the thread reads reported_ without a lock, which holds only because no entry is
  // added from here on.
  thread_ = start_without_signals([this] { watch(); });
}

WaitWatcher::~WaitWatcher() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
  // The wait states can outlive the watcher, and their callbacks hold its address.
  for (const auto& [name, state] : daemon_.waits) state->on_reported_end(nullptr);
}

void WaitWatcher::watch() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!wake_.wait_for(lock, tick_, [this] { return stopping_; })) {
    // The mutex guards only stopping_; releasing it lets the destructor set the flag during a
    // round, though join still waits for that round to end.
    lock.unlock();
    for (const auto& [name, state] : daemon_.waits) look_at(*state, reported_.at(name));
    refresh_metrics_while_waiting(daemon_);
    lock.lock();
  }
}

void WaitWatcher::look_at(DB::WaitState& state, Reported& reported) {
  if (state.waited() < limits_.warning) return;
  state.report_while_waiting([&](Clock::duration waited, const std::string& row) {
    // The call in flight may have changed since the look above.
    if (waited < limits_.warning) return false;
    const Level level = waited >= limits_.critical ? "CRITICAL" : "WARNING";
    // A change of level is reported at once, even if the last report is only 5 seconds old; at the
    // same level renew_ must pass first.
    if (reported.level == level && Clock::now() - reported.at < renew_) return true;
    report(state, reported, waited, row, level);
    return true;
  });
}

void WaitWatcher::report(DB::WaitState& state, Reported& reported, Clock::duration waited,
                         const std::string& row, const Level& level) {
  const std::string message = wait_message(state.connection(), state.database(), waited, row);
  HealthStatus* health = daemon_.health.get();
  // Saved at the call's first report only; a renewal would otherwise save the watcher's own
  // WARNING as the state to restore.
  if (!reported.level && health) reported.before = health->check(kCheck);
  // Logged once per level, so renewals don't fill the log; the comparison must precede the
  // assignment below.
  if (reported.level != level) warning(message + ". [waiting]");
  reported.level = level;
  reported.at = Clock::now();
  if (health) {
    health->set_status(level, kCheck, message);
    write_status(*health);
  }
  Systemd::notify("WATCHDOG=1\n" + Systemd::status_line(message));
}

void WaitWatcher::answered(DB::WaitState& state, Reported& reported, Clock::duration waited) {
  const std::string text = database_named(state.connection(), state.database()) + " answered after " +
                           std::to_string(whole_seconds(waited)) + " seconds";
  tlog(text + ".");
  if (HealthStatus* health = daemon_.health.get()) {
    // With no earlier state saved, the check becomes OK.
    const auto before = reported.before.value_or(std::make_pair(Level("OK"), HealthStatus::Message("Connected!")));
    health->set_status(before.first, kCheck, before.second);
    write_status(*health);
  }
  Systemd::notify("WATCHDOG=1\n" + Systemd::status_line(text));
  // Clears level and saved state together, so the slot's next slow call counts as a first report.
  reported = Reported{};
}

}  // namespace frame
