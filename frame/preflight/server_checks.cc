#include "frame/preflight/server_checks.h"

#include <chrono>
#include <vector>

#include "frame/connections.h"
#include "frame/daemon.h"
#include "frame/preflight/grants.h"
#include "frame/queue/queue_lock.h"
#include "frame/receiver/commit_protection.h"
#include "frame/receiver/packet_limit.h"
#include "lib/privileges.h"
#include "lib/text.h"

namespace frame::preflight_checks {
namespace {

// The privilege the server's refusal names ("DELETE command denied to user ..."),
// or `asked` when it names none.
std::string refused_privilege(const std::string& error, const std::string& asked) {
  const std::size_t at = error.find(" command denied");
  if (at == std::string::npos) return asked;
  const std::size_t start = error.rfind(' ', at - 1);
  const std::size_t from = start == std::string::npos ? 0 : start + 1;
  return Text::upper(error.substr(from, at - from));
}

// What a need's line names: the privilege, its object and, where given, what
// needs it.
std::string described(const Need& need) {
  std::string what = need.privilege + " on " + need.object;
  if (!need.note.empty()) what.append(" (").append(need.note).append(")");
  return what;
}

// SHOW GRANTS FOR an account that does not exist (ER_NONEXISTING_GRANT).
constexpr unsigned kNoSuchGrant = 1141;

// A global variable's value, or status's with `status`; empty when unknown.
std::string server_value(DB::Connection& db, const std::string& name, bool status = false) {
  const auto rows = db.select(std::string(status ? "SHOW GLOBAL STATUS" : "SHOW GLOBAL VARIABLES") + " LIKE " + db.quote(name));
  if (!rows || rows->empty() || rows->front().size() < 2) return "";
  return rows->front()[1].value_or("");
}

}  // namespace

std::optional<Server> open_server(const Config& config, const ConnectionProfile& connection, Findings& findings) {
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
    findings.add(Verdict::kFail, connection.name, "cannot connect as " + where + ": " + why);
    return std::nullopt;
  }
  Server server{std::move(opened.connection), connection.name, settings.database, ""};
  server.grantee = DB::grantee(*server.db).value_or(DB::grantee_of(settings.user));
  const std::string version = server.db->select_value("SELECT VERSION()").value_or("version unknown");
  findings.add(Verdict::kOk, connection.name, "connected as " + where + " (" + version + ")");
  return server;
}

void NeedChecks::check(const Need& need) {
  if (need.kind == Need::Kind::kProcedureGrant || account_of(need) != server_.grantee) return check_granted(need);
  DB::Connection& db = *server_.db;
  const std::string what = described(need);
  const bool answered = need.kind == Need::Kind::kTable ? db.prepare(need.probe) != nullptr : refused_unrun(need.object);
  if (answered) return findings_.add(Verdict::kOk, server_.name, what);
  const std::string error = db.last_error();
  if (need.if_missing != Need::IfMissing::kFails && missing(need)) return check_missing(need);
  const std::string privilege = refused_privilege(error, need.privilege);
  findings_.add(need.optional ? Verdict::kWarn : Verdict::kFail, server_.name,
             what + ": " + error + (need.optional ? ", and the daemon runs without it" : "") + "  (" +
                 grant(privilege, need) + ")");
}

// Calls `procedure` with one argument more than it takes: the server refuses the
// call before running it, for the privilege first (no EXECUTE), then for the
// count. True when it was refused for the count only.
bool NeedChecks::refused_unrun(const std::string& procedure) {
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
bool NeedChecks::missing(const Need& need) {
  DB::Connection& db = *server_.db;
  if (need.kind == Need::Kind::kTable) return db.last_errno() == DB::kNoSuchTable;
  if (db.last_errno() == DB::kNoSuchProcedure) return true;
  return !db.select("SHOW CREATE PROCEDURE " + DB::quote_identifier(server_.database) + "." +
                    DB::quote_identifier(need.object)) &&
         db.last_errno() == DB::kNoSuchProcedure;
}

// A missing object that start-up creates: the privilege to create it, said once,
// then (for a table) the privilege itself as the privilege tables grant it.
void NeedChecks::check_missing(const Need& need) {
  const bool routine = need.kind == Need::Kind::kProcedure;
  auto known = creatable_.find(need.object);
  if (known == creatable_.end()) {
    const std::string create = routine ? "CREATE ROUTINE" : "CREATE";
    const bool creatable = holds(create, routine ? "" : need.object);
    known = creatable_.emplace(need.object, creatable).first;
    const std::string what = create + " for " + need.object + " (missing: start-up creates it)";
    if (creatable) {
      findings_.add(Verdict::kOk, server_.name, what);
    } else {
      Need to_create = need;
      to_create.kind = Need::Kind::kTable;
      const bool without = need.if_missing == Need::IfMissing::kCreatedOrDoneWithout;
      findings_.add(without ? Verdict::kWarn : Verdict::kFail, server_.name,
                 what + ": the user may not create it" + (without ? ", and the daemon runs without it" : "") +
                     "  (" +
                     grant(create, to_create) + ")");
    }
  }
  // A procedure's creator may run it; a table's needs its own privileges.
  if (!known->second || routine) return;
  const std::string what = need.privilege + " on " + need.object + " (once created)";
  if (holds(need.privilege, need.object)) return findings_.add(Verdict::kOk, server_.name, what);
  findings_.add(Verdict::kFail, server_.name,
             what + ": not granted to " + server_.grantee + "  (" + grant(need.privilege, need) + ")");
}

// A privilege read in the account's grants: one that no statement proves unrun,
// or another account's, whose rights no statement can be prepared with.
void NeedChecks::check_granted(const Need& need) {
  const std::string account = account_of(need);
  const std::vector<std::string>* lines = grants_of(account);
  if (lines == nullptr) return;  // said once, where they could not be read
  const std::string what = described(need);
  const GrantTarget on{server_.database, need.object, need.kind != Need::Kind::kTable};
  if (grants_hold(*lines, need.privilege, on)) return findings_.add(Verdict::kOk, server_.name, what);
  findings_.add(need.optional ? Verdict::kWarn : Verdict::kFail, server_.name,
                what + ": not granted to " + account + (need.optional ? ", and the daemon runs without it" : "") +
                    "  (" + grant(need.privilege, need) + ")");
}

// SHOW GRANTS of `account`: the connection's user asks it of itself (its current
// role's included); another account's needs the right to read the privilege
// tables. Where they cannot be read that is said once: a FAIL for an account that
// does not exist (what runs as it cannot run), a warning otherwise.
const std::vector<std::string>* NeedChecks::grants_of(const std::string& account) {
  auto known = grants_.find(account);
  if (known == grants_.end()) {
    DB::Connection& db = *server_.db;
    const auto rows = db.select(account == server_.grantee ? "SHOW GRANTS" : "SHOW GRANTS FOR " + account);
    std::optional<std::vector<std::string>> lines;
    if (rows) {
      lines.emplace();
      for (const DB::Row& row : *rows) {
        if (!row.empty() && row.front()) lines->push_back(*row.front());
      }
    } else if (db.last_errno() == kNoSuchGrant) {
      findings_.add(Verdict::kFail, server_.name, "grants of " + account + ": " + db.last_error());
    } else {
      findings_.add(Verdict::kWarn, server_.name,
                    "grants of " + account + ": " + db.last_error() + ", so what it needs is not checked");
    }
    known = grants_.emplace(account, std::move(lines)).first;
  }
  return known->second ? &*known->second : nullptr;
}

// Whether the privilege tables grant `privilege` to this user (or its role) on
// the whole server, on the database, or (when given) on `table`.
bool NeedChecks::holds(const std::string& privilege, const std::string& table) {
  return DB::granted(*server_.db, server_.grantee, privilege, server_.database, table);
}

// The account whose privilege `need` is.
std::string NeedChecks::account_of(const Need& need) const {
  return need.account.empty() ? server_.grantee : need.account;
}

// The GRANT that gives `privilege` on what `need` names, to the account it is
// needed by.
std::string NeedChecks::grant(const std::string& privilege, const Need& need) const {
  std::string on = DB::table_on(server_.database, need.object);
  if (privilege == "CREATE ROUTINE") {
    on = DB::quote_identifier(server_.database) + ".*";
  } else if (need.kind != Need::Kind::kTable) {
    on = "PROCEDURE " + on;
  }
  return DB::grant_text(privilege, on, account_of(need));
}

// Says whether the server is a Galera node and, if so, whether it is ready (a node
// that is not holds the daemon's rows back). True for a Galera node.
bool describe_galera(Server& server, Findings& findings) {
  DB::Connection& db = *server.db;
  // A server that cannot be asked reads as no Galera node; the checks after this
  // one say what fails on it.
  if (!db.galera().value_or(false)) {
    findings.add(Verdict::kInfo, server.name, "not a Galera node");
    return false;
  }
  const std::string ready = server_value(db, "wsrep_ready", true);
  const std::string state = "Galera node, " + server_value(db, "wsrep_local_state_comment", true) + ", cluster " +
                            server_value(db, "wsrep_cluster_status", true) + ", wsrep_ready " + ready;
  if (ready == "ON") {
    findings.add(Verdict::kInfo, server.name, state);
  } else {
    findings.add(Verdict::kFail, server.name, state + ": it takes no work until it is ready");
  }
  return true;
}

// What the receiving database is: whether it takes writes, its protection of
// commits against a failover and its statement limit.
void describe_receiver(Server& server, Findings& findings) {
  DB::Connection& db = *server.db;
  const std::string read_only = server_value(db, "read_only");
  if (read_only == "OFF") {
    findings.add(Verdict::kOk, server.name, "writable (read_only OFF)");
  } else {
    findings.add(Verdict::kFail, server.name,
              "read-only (read_only " + (read_only.empty() ? std::string("unknown") : read_only) +
                  "): nothing is carried over until it is writable  (SET GLOBAL read_only = OFF)");
  }
  const CommitProtection protection = read_commit_protection(db);
  findings.add(Verdict::kInfo, server.name,
            std::string("commits ") + (protection.protects ? "protected" : "not protected") +
                " against a failover (" + protection.kind + "): " + protection.why);
  const std::string packet = db.select_value("SELECT @@max_allowed_packet").value_or("");
  if (!packet.empty()) {
    const unsigned long long bytes = std::stoull(packet);
    const unsigned long long room = bytes > PacketLimit::kOverhead ? bytes - PacketLimit::kOverhead : 0;
    findings.add(Verdict::kInfo, server.name,
              "max_allowed_packet " + packet + " bytes: a queued row over " + std::to_string(room) +
                  " bytes is refused for its size");
  }
}

// The named lock is only looked at: who holds it says whether this copy would drain
// or wait as a standby.
void describe_named_lock(const Profile& profile, const Config& config, Server& queue, Findings& findings) {
  DB::Connection& db = *queue.db;
  const std::string name = queue_lock::lock_name(queue_name(profile, config));
  const auto rows = db.select("SELECT IS_USED_LOCK(" + db.quote(name) + ")");
  if (!rows) return findings.add(Verdict::kFail, queue.name, "named lock " + name + ": " + db.last_error());
  const DB::Value holder = rows->empty() || rows->front().empty() ? DB::Value() : rows->front().front();
  if (!holder) return findings.add(Verdict::kOk, queue.name, "named lock " + name + " is free: this copy would drain");
  findings.add(Verdict::kInfo, queue.name,
            "named lock " + name + " is held by connection " + *holder +
                ": another copy drains, and this one would wait as its standby");
}

// Group mode tells a re-created queue table by its InnoDB table id, which only a
// user with PROCESS may read.
void check_table_identity(Server& queue, Findings& findings) {
  DB::Connection& db = *queue.db;
  // LIMIT 1: with LIMIT 0 the server answers without checking.
  if (db.select("SELECT table_id FROM information_schema.innodb_sys_tables LIMIT 1")) {
    return findings.add(Verdict::kOk, queue.name, "PROCESS: the queue table's identity can be read");
  }
  findings.add(Verdict::kFail, queue.name,
            "PROCESS: " + db.last_error() + " (to tell a re-created queue table: " +
                DB::grant_text("PROCESS", "*.*", queue.grantee) + ")");
}

}  // namespace frame::preflight_checks
