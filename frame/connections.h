#ifndef QZ_FRAME_CONNECTIONS_H_
#define QZ_FRAME_CONNECTIONS_H_

// The daemon's database connections: kept open across polling cycles, checked with
// a ping before every use and reopened when missing or dead.

#include <memory>
#include <optional>

#include "frame/daemon.h"
#include "frame/log.h"
#include "lib/db.h"

namespace frame {

// The two connections of a daemon: `queue` holds the queue (named "slave"),
// `receiver` is the one the work is carried to (named "master", or "oidc" in
// orvendel).
struct Connections {
  std::shared_ptr<DB::Connection> queue;
  std::shared_ptr<DB::Connection> receiver;
};

// The open connection in the queue's slot, or the receiver's; null when the slot
// is empty.
std::shared_ptr<DB::Connection> queue_slot(Daemon& daemon);
std::shared_ptr<DB::Connection> receiver_slot(Daemon& daemon);

// The client settings of one connection from the configuration: host, database,
// user, password, optional <name>_dbport, the profile's time-out and multi-statement
// mode, and TLS with the configured key, certificate and CA when mysql_ssl is on.
DB::Settings connection_settings(const Config& config, const ConnectionProfile& connection);

// Opens or revives the connections and returns them when all answer a ping. A
// connection that answered a call within the last second, and that its server has
// not closed since, counts as answering without one.
//
// All at once (quenlow, orvendel): one attempt over every slot under the connect
// guard (60 seconds). When a slot stays empty or the guard passes, logs
// "Database '<names>' not available. [sleeping]", sets "MySQL Connection" to
// CRITICAL, writes the status, sleeps coldslaveinterval seconds and returns
// nothing; a connection that opened stays in its slot for the next call. On
// success "MySQL Connection" is OK "Connected!", written at once when anything was
// reopened.
//
// Each until up (tamsry): every connection under its own guard; an unusable one is
// reported by name, slept on, and the round starts over. Returns only with both.
//
// A passed guard is "MySQL Connection Timeout", which first goes through the
// internal-error report once that is installed. A stop asked for meanwhile cuts
// the wait short and gives nothing, without any report.
//
// After a success, in daemons that can run group mode, the receiving connection's
// commit protection is read, logged when it changes and put in the metrics
// (observe_commit_protection).
std::optional<Connections> dbconnect(Daemon& daemon);

// Reports `connection` found unusable in the middle of a batch (its last call
// failed with connection_lost()): the log line "Database '<name>' connection lost
// [while applying queue row <id>, which may have been applied]: <error>.
// [reconnecting]" and "MySQL Connection" := CRITICAL "Database '<name>' connection
// lost: <error>", written at once. The caller ends its batch there; the next
// dbconnect revives the connection. `row_in_flight` is empty when no row was being
// applied.
void report_lost_connection(Daemon& daemon, const DB::Connection& connection,
                            const std::string& row_in_flight = "");

// When the last call on `connection` failed because the connection was lost:
// reports it as above and returns true. Otherwise returns false and reports
// nothing; the caller reports its own failure.
bool report_if_lost(Daemon& daemon, const DB::Connection& connection, const std::string& row_in_flight = "");

// Reports the failed last call on `connection`: as a lost connection when it was
// one (report_if_lost), otherwise through error(daemon, parts...).
template <typename... Args>
void report_failure(Daemon& daemon, const DB::Connection& connection, const Args&... parts) {
  if (!report_if_lost(daemon, connection)) error(daemon, parts...);
}

// Reports the failed last call on `connection` (report_failure) as "Failed to
// <what> :: <its error>" (failed_to in frame/log.h).
void report_failed_call(Daemon& daemon, const DB::Connection& connection, const std::string& what);

// Closes and empties every slot; errors of the close are ignored.
void db_disconnect(Daemon& daemon);

// Empties the slot `connection` was opened for (nothing when there is none): the
// caller keeps the connection it holds; the next dbconnect opens a new one.
void drop_slot(Daemon& daemon, const DB::Connection& connection);

// Sleeps coldslaveinterval seconds (0 when the key is absent).
void coldslave_sleep(const Daemon& daemon);

}  // namespace frame

#endif  // QZ_FRAME_CONNECTIONS_H_
