#ifndef QZ_FRAME_PROFILE_H_
#define QZ_FRAME_PROFILE_H_

// What makes one daemon different from the others, as data. The frame reads
// straight through and asks its profile wherever the daemons part ways; each
// daemon's profile (quenlow/profile.cc, ...) shows its whole character on one screen.

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace DB {
class Connection;
}

namespace frame {

struct Daemon;
struct Connections;

// One privilege a daemon needs on one of its servers, as the preflight
// (frame/preflight.h) checks it without running anything that changes data.
struct Need {
  enum class Side { kQueue, kReceiver };  // the connection it is needed on
  enum class Kind {
    kTable,      // `probe` is prepared (never executed): the server checks the privilege
    kProcedure,  // `object` is called with one argument more than it takes: refused unrun
    // `privilege` on procedure `object` as the account's grants hold it: for what no
    // statement proves unrun (ALTER ROUTINE, which replacing the procedure needs)
    kProcedureGrant,
  };
  Side side = Side::kQueue;
  Kind kind = Kind::kTable;
  std::string privilege;  // as GRANT names it: "SELECT", "DELETE", "EXECUTE", ...
  std::string object;     // the table or procedure, in the connection's database
  std::string probe;      // kTable: a statement that needs `privilege` on `object`
  enum class IfMissing {
    kFails,       // the daemon cannot run without it
    kCreated,     // start-up creates it: the privilege to create it (CREATE, or
                  // CREATE ROUTINE) stands in for the probe
    kCreatedOrDoneWithout,  // start-up creates it where it may, else runs without it (warned)
  };
  IfMissing if_missing = IfMissing::kFails;
  bool optional = false;  // the daemon runs without it: a refusal is a warning
  // Whose privilege: empty for the connection's user. Another account's (the
  // definer a procedure's body runs as) is read in that account's grants, as no
  // statement can be prepared with its rights.
  std::string account;
  std::string note;  // what needs it, in a few words the line adds in parentheses
};

// A table's need whose probe is `probe`.
inline Need table_need(Need::Side side, std::string privilege, std::string table, std::string probe) {
  return Need{.side = side, .privilege = std::move(privilege), .object = std::move(table), .probe = std::move(probe)};
}

// The daemon's own operations that the frame calls at fixed points. An empty one
// is skipped.
struct Operations {
  // At start-up, once the main health status exists (a second status file, say).
  std::function<void(Daemon&)> after_init;
  // Proves both databases at start-up; throws StartupError to end start-up.
  std::function<void(Daemon&)> validate_schema_or_die;
  // One batch: carries at most one batch of rows over, deletes what it carried and
  // returns the rows still to go. `connections` is null unless the loop connects
  // at the top of each cycle.
  std::function<unsigned long long(Daemon&, const Connections* connections)> batch;
  // Reports a delete of carried-over rows that the slave refused (`statement` is
  // the whole delete; the connection's last error says why); the rows stay carried
  // over and the delete is retried.
  std::function<void(Daemon&, const DB::Connection& slave, const std::string& statement)>
      report_delete_failure;
  // After each batch that left rows to go, after the progress line.
  std::function<void(Daemon&)> after_batch;
  // While the backlog is a flood, before the flood pause.
  std::function<void(Daemon&, unsigned long long rows_to_go)> report_flood;
  // Once the queue is drained, before the status file is written.
  std::function<void(Daemon&)> report_drained;
  // After a retry of the refused rows was asked for and the known failures were
  // forgotten, before the cycle that tries them again.
  std::function<void(Daemon&)> refused_forgotten;
  // What the daemon needs of its servers beyond the frame's own (the queue's SELECT
  // and DELETE, its lock, the ledger): its tables and procedures, for the preflight.
  // `receiver` is open, for quoting.
  std::function<std::vector<Need>(const std::map<std::string, std::string>& config, DB::Connection& receiver)>
      preflight_needs;
};

// One database connection. Its settings come from the keys <name>_dbserver,
// <name>_dbname, <name>_dbuser, <name>_dbpass and the optional <name>_dbport.
struct ConnectionProfile {
  std::string name;              // "slave", "master" or "oidc"
  unsigned connect_timeout = 0;  // seconds; 0: the client library's default
  bool multi_statements = false;
};

// The queue table a daemon drains, as its statements name it; the optimiser keeps it.
struct QueueProfile {
  std::string (*table)() = nullptr;    // its name ("coldslave", "tamsry_eu", ...)
  bool quoted = false;                 // written back-quoted in statements
  // Plain pointers to literals and functions: they keep the profiles' static
  // initialisation free of temporaries that g++ 12 at -O3 misreads as unset.
  const char* id_column = "";          // the row's id: what the delete lists
  const char* text_column = "";        // the queued bytes a row is recognised by
};

enum class ConnectStyle {
  // One guarded attempt over all connections; a failure is reported once with the
  // list of the missing ones, and the caller gets nothing for this cycle.
  kAllAtOnce,
  // Each connection under its own guard, one after the other; a failure is
  // reported by name, slept on and the whole round starts over until all answer.
  kEachUntilUp,
};

struct Profile {
  std::string name;         // the program's name, also APP and the systemd unit
  std::string config_path;  // "/etc/<name>.conf"
  std::string summary;      // what the daemon does, in one line of --help
  // --help's words for --refused and --retry-refused: what this daemon does with a
  // row the receiving database refused (lines after the first indented by 20).
  const char* refused_help =
      "list the queue rows the running daemon holds back as\n"
      "                    refused (no database needed)";
  const char* retry_refused_help =
      "ask the running daemon to try its refused rows again at\n"
      "                    its next cycle, without a restart";


  // Configuration checks, each list in the order its messages are written.
  std::vector<std::string> non_empty;
  std::vector<std::string> numbers;
  std::vector<std::string> present;  // must occur, may be empty (the passwords)
  std::map<std::string, std::string> defaults;
  // Keys read when present and not checked (besides the frame's own: metrics_file,
  // <connection>_dbport and, with group mode, coldslavegroupcommit).
  std::vector<std::string> optional_keys;
  bool empty_config_fails = false;   // a file without root-section keys ends start-up

  // Start-up order: whether an argument containing "bincheck" is answered only once
  // the configuration and the health status are set up.
  bool bincheck_argument_after_init = false;

  QueueProfile queue;
  // Whether coldslavegroupcommit may turn on group mode: rows applied in shared
  // master transactions, each recorded in the applied-rows ledger.
  bool group_commit = false;

  // Connections in the order they are opened; the first holds the queue ("slave"),
  // the second receives the work ("master", or "oidc" in orvendel). Reach them by
  // what they are for:
  std::vector<ConnectionProfile> connections;
  const ConnectionProfile& queue_connection() const { return connections.front(); }
  const ConnectionProfile& receiver_connection() const { return connections.back(); }
  ConnectStyle connect_style = ConnectStyle::kAllAtOnce;
  bool log_connect_errors = false;     // log the library's text of each failed open
  bool trim_unavailable_list = false;  // "oidc,slave" rather than "master,slave,"

  // Log forms.
  std::string debug_prefix;               // first part of every debug line, if any
  bool debug_from_command_line = false;   // an argument "-debug", "--debug", ... turns debug on
  std::string error_check_prefix;         // the "UNKNOWN" message before the error line
  bool error_reports_before_logging = false;
  bool error_needs_health = false;        // error before the status exists is itself an error
  bool sleep_logs_debug = false;          // coldslave_sleep writes a debug line first
  bool debug_delete_statement = false;    // "Dumping query list: <delete>" as a debug line

  // Start-up banner and main loop.
  std::string banner_server_key;        // "sending to <its value>" in the banner; "" for none
  bool optimize_at_startup = true;      // run the optimiser once before the loop
  bool connect_each_cycle = false;      // connect and optimise at the top of every cycle
  std::string progress_unit = "rows to process.";  // "Still <n> <unit>"
  unsigned flood_divisor = 1;           // a flood is more than coldslavemaxreplication / this
  bool processed_line = true;           // "Processed <n> total rows. ..." after a flood

  Operations operations;
};

}  // namespace frame

#endif  // QZ_FRAME_PROFILE_H_
