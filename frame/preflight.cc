#include "frame/preflight.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "frame/carry/ledger.h"
#include "frame/carry/marks.h"
#include "frame/connections.h"
#include "frame/daemon.h"
#include "frame/queue/queue_lock.h"
#include "frame/receiver/commit_protection.h"
#include "frame/receiver/packet_limit.h"
#include "lib/db.h"
#include "lib/text.h"

namespace frame {
namespace {

enum class Verdict { kOk, kInfo, kWarn, kFail };

// The lines written so far, and how many failed.
class Lines {
 public:
  explicit Lines(std::ostream& out) : out_(out) {}
  void add(Verdict verdict, const std::string& connection, const std::string& text) {
    static constexpr const char* kWords[] = {"ok    ", "info  ", "warn  ", "FAIL  "};
    out_ << kWords[static_cast<int>(verdict)] << connection << ": " << text << "\n";
    if (verdict == Verdict::kFail) ++failures_;
  }
  int failures() const { return failures_; }

 private:
  std::ostream& out_;
  int failures_ = 0;
};

// One open connection and what the lines say of it.
struct Server {
  std::unique_ptr<DB::Connection> db;
  std::string name;      // the connection's name: "slave", "master", "oidc"
  std::string database;  // the configured database
  std::string grantee;   // 'user'@'host' as the server matched the user
};

// CURRENT_USER()'s "user@host" as GRANT writes it.
std::string grantee_of(const std::string& current_user) {
  const std::size_t at = current_user.rfind('@');
  // Appended piece by piece (see open_server).
  std::string grantee = "'";
  if (at == std::string::npos) return grantee.append(current_user).append("'");
  return grantee.append(current_user, 0, at).append("'@'").append(current_user, at + 1).append("'");
}

std::optional<Server> open_server(const Config& config, const ConnectionProfile& connection, Lines& lines) {
  DB::Settings settings = connection_settings(config, connection);
  if (settings.connect_timeout == 0) settings.connect_timeout = static_cast<unsigned>(kConnectTime.count());
  // Appended piece by piece: g++ 12 at -O3 misreads some chains of + on
  // temporaries as an overlapping copy (-Wrestrict).
  std::string where = settings.user + "@" + settings.host;
  if (settings.port != 0) where.append(":").append(std::to_string(settings.port));
  where.append("/").append(settings.database);
  if (settings.tls) where.append(" over TLS");
  DB::Connection::Opened opened =
      DB::Connection::open(settings, std::chrono::steady_clock::now() + kConnectTime);
  if (!opened.connection) {
    const std::string why = opened.outcome == DB::Outcome::kTimedOut
                                ? "no answer within " + std::to_string(kConnectTime.count()) + " seconds"
                                : opened.error;
    lines.add(Verdict::kFail, connection.name, "cannot connect as " + where + ": " + why);
    return std::nullopt;
  }
  Server server{std::move(opened.connection), connection.name, settings.database, ""};
  server.grantee = grantee_of(server.db->select_value("SELECT CURRENT_USER()").value_or(settings.user));
  const std::string version = server.db->select_value("SELECT VERSION()").value_or("version unknown");
  lines.add(Verdict::kOk, connection.name, "connected as " + where + " (" + version + ")");
  return server;
}

// The privilege the server's refusal names ("DELETE command denied to user ..."),
// or `asked` when it names none.
std::string refused_privilege(const std::string& error, const std::string& asked) {
  const std::size_t at = error.find(" command denied");
  if (at == std::string::npos) return asked;
  const std::size_t start = error.rfind(' ', at - 1);
  const std::size_t from = start == std::string::npos ? 0 : start + 1;
  return Text::upper(error.substr(from, at - from));
}

// Checks the needs of one connection and says each on its own line.
class NeedChecks {
 public:
  NeedChecks(Server& server, Lines& lines) : server_(server), lines_(lines) {}

  void check(const Need& need) {
    DB::Connection& db = *server_.db;
    const std::string what = need.privilege + " on " + need.object;
    const bool answered = need.kind == Need::Kind::kTable ? db.prepare(need.probe) != nullptr : refused_unrun(need.object);
    if (answered) return lines_.add(Verdict::kOk, server_.name, what);
    const std::string error = db.last_error();
    if (need.if_missing != Need::IfMissing::kFails && missing(need)) return check_missing(need);
    const std::string privilege = refused_privilege(error, need.privilege);
    lines_.add(need.optional ? Verdict::kWarn : Verdict::kFail, server_.name,
               what + ": " + error + (need.optional ? ", and the daemon runs without it" : "") + "  (" +
                   grant(privilege, need) + ")");
  }

 private:
  // Calls `procedure` with one argument more than it takes: the server refuses the
  // call before running it, for the privilege first (no EXECUTE), then for the
  // count. True when it was refused for the count only.
  bool refused_unrun(const std::string& procedure) {
    DB::Connection& db = *server_.db;
    const std::string taken = db.select_value(
                                    "SELECT COUNT(*) FROM information_schema.PARAMETERS WHERE SPECIFIC_SCHEMA = " +
                                    db.quote(server_.database) + " AND SPECIFIC_NAME = " + db.quote(procedure) +
                                    " AND ROUTINE_TYPE = 'PROCEDURE' AND ORDINAL_POSITION > 0")
                                  .value_or("0");
    std::string arguments = "NULL";
    for (unsigned long i = std::stoul(taken); i > 0; --i) arguments += ", NULL";
    const bool ran = db.run("CALL " + DB::quote_identifier(server_.database) + "." + DB::quote_identifier(procedure) +
                            "(" + arguments + ")");
    return ran || db.last_errno() == DB::kWrongArgumentCount;
  }

  // Whether the probe that just failed found `need.object` missing. Without
  // EXECUTE the server does not say whether a procedure exists; its definition does.
  bool missing(const Need& need) {
    DB::Connection& db = *server_.db;
    if (need.kind == Need::Kind::kTable) return db.last_errno() == DB::kNoSuchTable;
    if (db.last_errno() == DB::kNoSuchProcedure) return true;
    return !db.select("SHOW CREATE PROCEDURE " + DB::quote_identifier(server_.database) + "." +
                      DB::quote_identifier(need.object)) &&
           db.last_errno() == DB::kNoSuchProcedure;
  }

  // A missing object that start-up creates: the privilege to create it, said once,
  // then (for a table) the privilege itself as the privilege tables grant it.
  void check_missing(const Need& need) {
    const bool routine = need.kind == Need::Kind::kProcedure;
    auto known = creatable_.find(need.object);
    if (known == creatable_.end()) {
      const std::string create = routine ? "CREATE ROUTINE" : "CREATE";
      const bool creatable = holds(create, routine ? "" : need.object);
      known = creatable_.emplace(need.object, creatable).first;
      const std::string what = create + " for " + need.object + " (missing: start-up creates it)";
      if (creatable) {
        lines_.add(Verdict::kOk, server_.name, what);
      } else {
        Need to_create = need;
        to_create.kind = Need::Kind::kTable;
        const bool without = need.if_missing == Need::IfMissing::kCreatedOrDoneWithout;
        lines_.add(without ? Verdict::kWarn : Verdict::kFail, server_.name,
                   what + ": the user may not create it" + (without ? ", and the daemon runs without it" : "") +
                       "  (" +
                       grant(create, to_create) + ")");
      }
    }
    // A procedure's creator may run it; a table's needs its own privileges.
    if (!known->second || routine) return;
    const std::string what = need.privilege + " on " + need.object + " (once created)";
    if (holds(need.privilege, need.object)) return lines_.add(Verdict::kOk, server_.name, what);
    lines_.add(Verdict::kFail, server_.name,
               what + ": not granted to " + server_.grantee + "  (" + grant(need.privilege, need) + ")");
  }

  // Whether the privilege tables grant `privilege` to this user (or its role) on
  // the whole server, on the database, or (when given) on `table`.
  bool holds(const std::string& privilege, const std::string& table) {
    DB::Connection& db = *server_.db;
    const std::string who = "GRANTEE IN (" + db.quote(server_.grantee) + ", CONCAT('''', CURRENT_ROLE(), ''''))";
    const std::string what = who + " AND PRIVILEGE_TYPE = " + db.quote(privilege);
    const std::string schema = db.quote(server_.database);
    const std::string sql =
        "SELECT COUNT(*) FROM (SELECT 1 FROM information_schema.USER_PRIVILEGES WHERE " + what +
        " UNION ALL SELECT 1 FROM information_schema.SCHEMA_PRIVILEGES WHERE " + what + " AND " + schema +
        " LIKE TABLE_SCHEMA UNION ALL SELECT 1 FROM information_schema.TABLE_PRIVILEGES WHERE " + what +
        " AND TABLE_SCHEMA = " + schema + " AND TABLE_NAME = " + db.quote(table) + ") AS held";
    return db.select_value(sql).value_or("0") != "0";
  }

  // The GRANT that gives `privilege` on what `need` names.
  std::string grant(const std::string& privilege, const Need& need) const {
    const std::string database = DB::quote_identifier(server_.database);
    std::string on = database + "." + DB::quote_identifier(need.object);
    if (privilege == "CREATE ROUTINE") on = database + ".*";
    if (need.kind == Need::Kind::kProcedure) on = "PROCEDURE " + on;
    return "GRANT " + privilege + " ON " + on + " TO " + server_.grantee;
  }

  Server& server_;
  Lines& lines_;
  std::map<std::string, bool> creatable_;  // missing objects, and whether the user may create them
};

// A global variable's value, or status's with `status`; empty when unknown.
std::string server_value(DB::Connection& db, const std::string& name, bool status = false) {
  const auto rows = db.select(std::string(status ? "SHOW GLOBAL STATUS" : "SHOW GLOBAL VARIABLES") + " LIKE " + db.quote(name));
  if (!rows || rows->empty() || rows->front().size() < 2) return "";
  return rows->front()[1].value_or("");
}

// Says whether the server is a Galera node and, if so, whether it is ready (a node
// that is not holds the daemon's rows back). True for a Galera node.
bool describe_galera(Server& server, Lines& lines) {
  DB::Connection& db = *server.db;
  // A server that cannot be asked reads as no Galera node; the checks after this
  // one say what fails on it.
  if (!db.galera().value_or(false)) {
    lines.add(Verdict::kInfo, server.name, "not a Galera node");
    return false;
  }
  const std::string ready = server_value(db, "wsrep_ready", true);
  const std::string state = "Galera node, " + server_value(db, "wsrep_local_state_comment", true) + ", cluster " +
                            server_value(db, "wsrep_cluster_status", true) + ", wsrep_ready " + ready;
  if (ready == "ON") {
    lines.add(Verdict::kInfo, server.name, state);
  } else {
    lines.add(Verdict::kFail, server.name, state + ": it takes no work until it is ready");
  }
  return true;
}

// What the receiving database is: whether it takes writes, its protection of
// commits against a failover and its statement limit.
void describe_receiver(Server& server, Lines& lines) {
  DB::Connection& db = *server.db;
  const std::string read_only = server_value(db, "read_only");
  if (read_only == "OFF") {
    lines.add(Verdict::kOk, server.name, "writable (read_only OFF)");
  } else {
    lines.add(Verdict::kFail, server.name,
              "read-only (read_only " + (read_only.empty() ? std::string("unknown") : read_only) +
                  "): nothing is carried over until it is writable  (SET GLOBAL read_only = OFF)");
  }
  const CommitProtection protection = read_commit_protection(db);
  lines.add(Verdict::kInfo, server.name,
            std::string("commits ") + (protection.protects ? "protected" : "not protected") +
                " against a failover (" + protection.kind + "): " + protection.why);
  const std::string packet = db.select_value("SELECT @@max_allowed_packet").value_or("");
  if (!packet.empty()) {
    const unsigned long long bytes = std::stoull(packet);
    const unsigned long long room = bytes > PacketLimit::kOverhead ? bytes - PacketLimit::kOverhead : 0;
    lines.add(Verdict::kInfo, server.name,
              "max_allowed_packet " + packet + " bytes: a queued row over " + std::to_string(room) +
                  " bytes is refused for its size");
  }
}

// The named lock is only looked at: who holds it says whether this copy would drain
// or wait as a standby.
void describe_named_lock(const Profile& profile, const Config& config, Server& queue, Lines& lines) {
  DB::Connection& db = *queue.db;
  const std::string name = queue_lock::lock_name(queue_name(profile, config));
  const auto rows = db.select("SELECT IS_USED_LOCK(" + db.quote(name) + ")");
  if (!rows) return lines.add(Verdict::kFail, queue.name, "named lock " + name + ": " + db.last_error());
  const DB::Value holder = rows->empty() || rows->front().empty() ? DB::Value() : rows->front().front();
  if (!holder) return lines.add(Verdict::kOk, queue.name, "named lock " + name + " is free: this copy would drain");
  lines.add(Verdict::kInfo, queue.name,
            "named lock " + name + " is held by connection " + *holder +
                ": another copy drains, and this one would wait as its standby");
}

// Group mode tells a re-created queue table by its InnoDB table id, which only a
// user with PROCESS may read.
void check_table_identity(Server& queue, Lines& lines) {
  DB::Connection& db = *queue.db;
  // LIMIT 1: with LIMIT 0 the server answers without checking.
  if (db.select("SELECT table_id FROM information_schema.innodb_sys_tables LIMIT 1")) {
    return lines.add(Verdict::kOk, queue.name, "PROCESS: the queue table's identity can be read");
  }
  lines.add(Verdict::kFail, queue.name,
            "PROCESS: " + db.last_error() + " (to tell a re-created queue table: GRANT PROCESS ON *.* TO " +
                queue.grantee + ")");
}

// The queue's own needs: its rows are read and deleted.
std::vector<Need> queue_needs(const Profile& profile) {
  const std::string table = profile.queue.table(), sql = queue_table_sql(profile);
  return {table_need(Need::Side::kQueue, "SELECT", table, "SELECT * FROM " + sql),
          table_need(Need::Side::kQueue, "DELETE", table, "DELETE FROM " + sql + " WHERE FALSE")};
}

// A table start-up creates when missing: its privileges, read, written and (the
// ledger) deleted from, or (the lease) updated.
std::vector<Need> created_table_needs(Need::Side side, const std::string& table, const std::string& columns,
                                      const char* change, Need::IfMissing if_missing) {
  const std::string changed = std::string(change) == "DELETE" ? "DELETE FROM " + table + " WHERE FALSE"
                                                              : "UPDATE " + table + " SET queue = queue WHERE FALSE";
  std::vector<Need> needs = {
      table_need(side, "SELECT", table, "SELECT " + columns + " FROM " + table),
      table_need(side, "INSERT", table, "INSERT INTO " + table + " (" + columns + ") SELECT " + columns + " FROM " + table + " WHERE FALSE"),
      table_need(side, change, table, changed)};
  for (Need& need : needs) need.if_missing = if_missing;
  return needs;
}

}  // namespace

int preflight(const Profile& profile, const Config& config, std::ostream& out) {
  Lines lines(out);
  std::optional<Server> queue = open_server(config, profile.queue_connection(), lines);
  std::optional<Server> receiver = open_server(config, profile.receiver_connection(), lines);
  std::vector<Need> own;
  if (receiver && profile.operations.preflight_needs) {
    try {
      own = profile.operations.preflight_needs(config, *receiver->db);
    } catch (const std::exception& failure) {  // the package query behind a name, say
      lines.add(Verdict::kFail, receiver->name, std::string("cannot tell what the daemon needs: ") + failure.what());
    }
  }
  auto check_side = [&](Server& server, Need::Side side, std::vector<Need> needs) {
    for (const Need& need : own) {
      if (need.side == side) needs.push_back(need);
    }
    NeedChecks checks(server, lines);
    for (const Need& need : needs) checks.check(need);
  };
  if (queue) {
    std::vector<Need> needs = queue_needs(profile);
    if (describe_galera(*queue, lines)) {
      lines.add(Verdict::kInfo, queue->name, std::string("the queue's lock is a lease in ") + queue_lock::kLeaseTable);
      const std::vector<Need> lease = created_table_needs(
          Need::Side::kQueue, queue_lock::kLeaseTable,
          "queue, holder, holder_host, holder_connection, expires_at", "UPDATE",
          Need::IfMissing::kCreatedOrDoneWithout);
      needs.insert(needs.end(), lease.begin(), lease.end());
    } else {
      describe_named_lock(profile, config, *queue, lines);
      if (group_size(profile, config) != 0) check_table_identity(*queue, lines);
    }
    if (group_size(profile, config) != 0) {
      const std::vector<Need> mark = created_table_needs(Need::Side::kQueue, marks::kQueueTable, "queue, carried_to",
                                                         "UPDATE", Need::IfMissing::kCreated);
      needs.insert(needs.end(), mark.begin(), mark.end());
    }
    check_side(*queue, Need::Side::kQueue, needs);
  }
  if (receiver) {
    describe_galera(*receiver, lines);
    describe_receiver(*receiver, lines);
    std::vector<Need> needs;
    if (group_size(profile, config) != 0) {
      needs = created_table_needs(Need::Side::kReceiver, ledger::kTable, "queue, queue_id, digest", "DELETE",
                                  Need::IfMissing::kCreated);
      const std::vector<Need> mark = created_table_needs(Need::Side::kReceiver, marks::kMasterTable, "queue",
                                                         "UPDATE", Need::IfMissing::kCreated);
      needs.insert(needs.end(), mark.begin(), mark.end());
    }
    check_side(*receiver, Need::Side::kReceiver, needs);
  }
  if (lines.failures() == 0) {
    out << profile.name << " would run.\n";
    return 0;
  }
  out << profile.name << " would not run: " << lines.failures() << (lines.failures() == 1 ? " check" : " checks")
      << " failed.\n";
  return 1;
}

}  // namespace frame
