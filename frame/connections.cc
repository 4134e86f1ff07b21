#include "frame/connections.h"

#include "frame/receiver/commit_protection.h"
#include "frame/log.h"
#include "frame/stop.h"

namespace frame {
namespace {

using Clock = std::chrono::steady_clock;

// How recent a connection's last answer must be for it to be used without a ping.
constexpr auto kAnsweredRecently = std::chrono::seconds(1);

// Gathers what revive did, over all connections in connect_all_at_once and afresh for each one in
// connect_each_until_up.
struct Attempt {
  bool reopened = false;
  Parts open_errors;  // name, library text and a line end for each failed open
};

// Leaves the slot of `connection` holding a connection that answers, or empty when
// a new one would not open. Returns false when the deadline passed first; the slot
// then stays as it was.
bool revive(Daemon& daemon, const ConnectionProfile& connection, DB::Deadline deadline,
            Attempt& attempt) {
  // A reference into the map, so that the assignment below fills the slot itself; the first call
  // for a name adds an empty entry.
  std::shared_ptr<DB::Connection>& slot = daemon.slots[connection.name];
  // A connection that has just answered, and that the server has not closed, is
  // taken as it is: batches that follow one another do not wait for a ping each,
  // which a far server would make a round trip.
  if (slot && slot->answered_within(kAnsweredRecently)) return true;
  if (slot) {
    const DB::Outcome answer = slot->ping(deadline);
    if (answer == DB::Outcome::kOk) return true;
    // Only a time-out ends here with the old connection kept. Any other failed ping falls through
    // to a reopen, which has what is left of the same deadline.
    if (answer == DB::Outcome::kTimedOut) return false;
  }
  DB::Settings settings = connection_settings(daemon.config, connection);
  // Looked up with find, since other threads read this map and it must not gain entries after
  // start-up.
  const auto wait = daemon.waits.find(connection.name);
  if (wait != daemon.waits.end()) settings.wait = wait->second;
  DB::Connection::Opened opened = DB::Connection::open(settings, deadline);
  if (opened.outcome == DB::Outcome::kTimedOut) return false;
  // A failed open yields null here, which empties the slot. The old connection lives on while a
  // batch still holds its shared pointer.
  slot = std::move(opened.connection);
  attempt.reopened = true;
  if (!slot) attempt.open_errors.insert(attempt.open_errors.end(), {connection.name, opened.error, "\n"});
  // True means finished in time, not connected: callers must still look at the slot.
  return true;
}

void report_timeout(Daemon& daemon) {
  if (daemon.internal_error_report) daemon.internal_error_report("MySQL Connection Timeout");
}

// Sleeps before it returns, so that a caller that retries at once does not hammer a database that
// is down.
void report_unavailable(Daemon& daemon, const std::string& names) {
  tlog_at(Priority::kError, "Database '" + names + "' not available. [sleeping]");
  if (daemon.health) {
    daemon.health->CRITICAL("MySQL Connection", "Database '" + names + "' not available.")
        .update_nagios();
  }
  coldslave_sleep(daemon);
}

void report_connected(Daemon& daemon, bool reopened) {
  if (!daemon.health) return;
  daemon.health->OK("MySQL Connection", "Connected!");
  if (reopened) daemon.health->update_nagios();
}

// Copies the pointers, so the batch keeps its connections even when a slot is emptied meanwhile.
Connections current(Daemon& daemon) { return {queue_slot(daemon), receiver_slot(daemon)}; }

std::shared_ptr<DB::Connection> slot_of(Daemon& daemon, const ConnectionProfile& connection) {
  const auto slot = daemon.slots.find(connection.name);
  return slot == daemon.slots.end() ? nullptr : slot->second;
}

std::optional<Connections> connect_all_at_once(Daemon& daemon) {
  const Profile& profile = daemon.profile;
  // One deadline for all connections: with a guard of 60 seconds, a first one that takes 50 leaves
  // 10 for the next.
  const DB::Deadline deadline = Clock::now() + daemon.connect_guard;
  Attempt attempt;
  bool completed = true;
  for (const ConnectionProfile& connection : profile.connections) {
    if (!revive(daemon, connection, deadline, attempt)) {
      completed = false;
      break;
    }
  }
  // Must come before the reports: a wait cut short by a stop can look like a passed guard and
  // would be reported as a time-out.
  if (stop::requested()) return std::nullopt;  // the wait was cut short on purpose
  if (!completed) report_timeout(daemon);
  if (profile.log_connect_errors && !attempt.open_errors.empty()) {
    Parts line{"Cannot connect to Databases:\n"};
    line.insert(line.end(), attempt.open_errors.begin(), attempt.open_errors.end());
    tlog_parts(line, Priority::kError);
  }

  // The missing ones are named with the receiving connection first.
  std::string missing;
  for (auto it = profile.connections.rbegin(); it != profile.connections.rend(); ++it) {
    // With both slots empty and "slave" listed before "master" in the profile, this gives
    // "master,slave,", which the trim below turns into "master,slave".
    if (!daemon.slots[it->name]) missing += it->name + ",";
  }
  if (!completed || !missing.empty()) {
    // The list can be empty although the guard passed, because a ping that timed out leaves its
    // slot filled; pop_back on an empty string is undefined.
    if (profile.trim_unavailable_list && !missing.empty()) missing.pop_back();
    report_unavailable(daemon, missing);
    return std::nullopt;
  }
  report_connected(daemon, attempt.reopened);
  return current(daemon);
}

// After a failure the round starts again at the first connection, so one that was up is checked
// again by revive before it is handed out.
std::optional<Connections> connect_each_until_up(Daemon& daemon) {
  while (!stop::requested()) {
    bool all_up = true, reopened = false;
    for (const ConnectionProfile& connection : daemon.profile.connections) {
      const DB::Deadline deadline = Clock::now() + daemon.connect_guard;
      Attempt attempt;
      const bool completed = revive(daemon, connection, deadline, attempt);
      if (stop::requested()) return std::nullopt;
      if (!completed) report_timeout(daemon);
      reopened = reopened || attempt.reopened;
      const auto& slot = daemon.slots[connection.name];
      // revive has already checked a connection it kept, but a newly opened one must also answer a
      // ping before the same deadline. `completed` is tested first because a timed-out slot may
      // still hold its old connection, and `slot` before the ping because a failed open leaves
      // null.
      const bool usable = completed && slot &&
                          (!attempt.reopened || slot->ping(deadline) == DB::Outcome::kOk);
      if (!usable) {
        report_unavailable(daemon, connection.name);
        all_up = false;
        break;
      }
    }
    if (all_up) {
      report_connected(daemon, reopened);
      return current(daemon);
    }
  }
  return std::nullopt;
}

}  // namespace

// The keys are built from the connection's name, so "slave" reads slave_dbserver, slave_dbname and
// so on, while the mysql_ssl keys are shared by all connections.
DB::Settings connection_settings(const Config& config, const ConnectionProfile& connection) {
  const std::string& name = connection.name;
  DB::Settings settings;
  settings.name = name;
  settings.host = config_value(config, name + "_dbserver");
  settings.port = static_cast<unsigned>(config_number(config, name + "_dbport"));
  settings.database = config_value(config, name + "_dbname");
  settings.user = config_value(config, name + "_dbuser");
  settings.password = config_value(config, name + "_dbpass");
  settings.connect_timeout = connection.connect_timeout;
  settings.multi_statements = connection.multi_statements;
  if (flag_on(config, "mysql_ssl")) {
    settings.tls = DB::Tls{config_value(config, "mysql_ssl_client_key"),
                           config_value(config, "mysql_ssl_client_cert"),
                           config_value(config, "mysql_ssl_ca_file")};
  }
  return settings;
}

std::optional<Connections> dbconnect(Daemon& daemon) {
  std::optional<Connections> connections = daemon.profile.connect_style == ConnectStyle::kEachUntilUp
                                               ? connect_each_until_up(daemon)
                                               : connect_all_at_once(daemon);
  // Dereferencing the receiver relies on both strategies returning a value only after they found
  // the profile's slots filled.
  if (connections) observe_commit_protection(daemon, *connections->receiver);
  return connections;
}

// The row's fate is unknown because the connection went before its answer was seen. For row "17"
// the log line says "connection lost while applying queue row 17, which may have been applied";
// the health text leaves the row out. The slot is not emptied here.
void report_lost_connection(Daemon& daemon, const DB::Connection& connection,
                            const std::string& row_in_flight) {
  const std::string& name = connection.name();
  const std::string& error = connection.last_error();
  const std::string where =
      row_in_flight.empty() ? ""
                            : " while applying queue row " + row_in_flight + ", which may have been applied";
  tlog_at(Priority::kError,
          "Database '" + name + "' connection lost" + where + ": " + error + ". [reconnecting]");
  if (daemon.health) {
    daemon.health->CRITICAL("MySQL Connection", "Database '" + name + "' connection lost: " + error)
        .update_nagios();
  }
}

bool report_if_lost(Daemon& daemon, const DB::Connection& connection, const std::string& row_in_flight) {
  if (!connection.connection_lost()) return false;
  report_lost_connection(daemon, connection, row_in_flight);
  return true;
}

void report_failed_call(Daemon& daemon, const DB::Connection& connection, const std::string& what) {
  report_failure(daemon, connection, failed_to(what, connection.last_error()));
}

// The entries stay in the map with null pointers; a connection that a caller still holds closes
// only when that last pointer goes.
void db_disconnect(Daemon& daemon) {
  for (auto& [name, slot] : daemon.slots) slot.reset();
}

std::shared_ptr<DB::Connection> queue_slot(Daemon& daemon) {
  return slot_of(daemon, daemon.profile.queue_connection());
}

std::shared_ptr<DB::Connection> receiver_slot(Daemon& daemon) {
  return slot_of(daemon, daemon.profile.receiver_connection());
}

void drop_slot(Daemon& daemon, const DB::Connection& connection) {
  const auto slot = daemon.slots.find(connection.name());
  if (slot != daemon.slots.end()) slot->second.reset();
}

void coldslave_sleep(const Daemon& daemon) {
  const unsigned long long seconds = config_number(daemon.config, "coldslaveinterval");
  // Returns before the pause, so an interval of 0 also sends no watchdog notice.
  if (seconds == 0) return;
  if (daemon.profile.sleep_logs_debug) debug(daemon, "coldslave_sleep:", seconds, "seconds");
  daemon.pause(seconds);
}

}  // namespace frame
