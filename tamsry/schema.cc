#include "tamsry/schema.h"

#include <unistd.h>

#include "frame/connections.h"
#include "frame/queue/lock_reports.h"
#include "frame/schema.h"
#include "lib/package_version.h"
#include "lib/privileges.h"
#include "lib/text.h"
#include "tamsry/drain.h"
#include "tamsry/procedures.h"

namespace Tamsry {
namespace {

constexpr const char* kMasterTables[] = {
    "contacts",     "distros", "envtypes", "fingerprints",   "hostnames", "kernels",
    "majordistros", "mutex",   "requests", "server_configs", "uid3s"};

// The test row's INSERT into the queue `quoted` with the JSON literal `json`.
std::string test_row_insert(const std::string& quoted, const std::string& json) {
  // `json` goes into the statement as it stands, so it must already be SQL: a literal quoted by
  // the connection, or "?" in the preflight.
  return "insert into " + quoted + " (json, created_at) VALUES (" + json + ", NOW())";
}

std::string table_read(const std::string& table) { return "select 1 from " + table + " limit 1"; }

std::string server_label(const frame::Config& config, const std::string& name) {
  // The name is the prefix of the configuration keys: "slave" reads slave_dbuser, slave_dbserver
  // and slave_dbname, giving user@server/database.
  return frame::config_value(config, name + "_dbuser") + "@" + frame::config_value(config, name + "_dbserver") + "/" +
         frame::config_value(config, name + "_dbname");
}

void check_slave(frame::Daemon& daemon, DB::Connection& slave) {
  const std::string table = tamsry_table();
  const std::string quoted = DB::quote_identifier(table);
  const std::string on = " on " + server_label(daemon.config, "slave");
  auto fail = [&](const std::string& message) {
    // last_error() is read only when fail is called, so call it right after the failing statement,
    // before another one runs on this connection.
    throw frame::StartupError(bad_schema_die(daemon, message, slave.last_error()));
  };
  if (!slave.select("select count(*) from " + quoted))
    fail("Could not select from table " + table + on);
  if (!slave.select("select id, json, created_at from " + quoted + " LIMIT 1")) {
    fail("Could not select fields id, json, created_at from " + table + on);
  }
  // The test row is the queue's: only the copy that holds its lock writes it.
  if (!frame::queue_lock::hold(daemon, slave)) return;
  // A pid is all digits, so the JSON needs no escaping: pid 4321 gives {"id":"4321"}.
  const std::string test_row = "{\"id\":\"" + std::to_string(getpid()) + "\"}";
  if (!slave.run(test_row_insert(quoted, slave.quote(test_row)))) {
    fail("Could not insert into " + table + on);
  }
  // last_insert_id() belongs to the connection, so this must use the one that inserted; rows other
  // clients add meanwhile do not change it.
  const DB::Value id = slave.select_value("select last_insert_id()");
  // The id is pasted unquoted into the DELETE below, hence the check for a number as well as for
  // NULL.
  if (!id || !Text::is_number(*id)) fail("Could not select inserted value in " + table + on);
  if (!slave.run("delete from " + quoted + " where id = " + *id + " limit 1")) {
    fail("Could not delete from table " + table + on);
  }
}

void check_master(frame::Daemon& daemon, DB::Connection& master) {
  const std::string on = " on " + server_label(daemon.config, "master");
  for (const char* table : kMasterTables) {
    if (!master.select(table_read(table))) {
      // The returned message is dropped and the loop goes on, so one unreadable table does not
      // keep the rest from being tried.
      bad_schema_die(daemon, "Could not select from table " + std::string(table) + on,
                     master.last_error());
    }
  }
}

// `privilege` on procedure `name`, as the grants of `account` (empty: the master's
// user) hold it.
frame::Need procedure_grant(const char* privilege, std::string name, std::string account, std::string note) {
  return {.side = frame::Need::Side::kReceiver,
          .kind = frame::Need::Kind::kProcedureGrant,
          .privilege = privilege,
          .object = std::move(name),
          .account = std::move(account),
          .note = std::move(note)};
}

// The account the body of procedure `name` will run as, empty for the master's
// user `user`: start-up creates a missing one and replaces a differing one as that
// user, and leaves a matching one with its definer.
std::string body_account(DB::Connection& master, const std::string& maindb, const std::string& name,
                         Procedures::Found found, const std::string& user) {
  if (found != Procedures::Found::kMatches) return "";
  const std::string account = Procedures::runs_as(master, maindb, name).value_or(user);
  return account == user ? "" : account;
}

// What procedure `prefix` needs beyond EXECUTE, as start-up finds it: where it
// differs, the privileges to replace it; then what its body does to the
// request-history tables, with the rights of the account it will run as.
void add_procedure_needs(std::vector<frame::Need>& needs, DB::Connection& master, const std::string& maindb,
                         const std::string& suffix, std::string_view prefix) {
  const std::string name = std::string(prefix) + "_" + suffix;
  const Procedures::Found found = Procedures::found(master, maindb, suffix, prefix);
  if (found == Procedures::Found::kDiffers) {
    for (const char* privilege : {"CREATE ROUTINE", "ALTER ROUTINE"}) {
      needs.push_back(procedure_grant(privilege, name, "", "differs from this release's: start-up replaces it"));
    }
  }
  const std::string user = DB::grantee(master).value_or("the master's user");
  const std::string account = body_account(master, maindb, name, found, user);
  const std::string note = name + " runs as " + (account.empty() ? user : "its definer " + account);
  for (const Procedures::TableUse& use : Procedures::body_uses(prefix)) {
    frame::Need need = frame::table_need(frame::Need::Side::kReceiver, use.privilege, use.table, use.statement);
    need.account = account;
    need.note = note;
    needs.push_back(std::move(need));
  }
  // do_liscreq calls get_id_from_strtable with its definer's rights too; the
  // master's user's EXECUTE is checked on its own.
  if (prefix == Procedures::kDoLiscreq && !account.empty()) {
    needs.push_back(
        procedure_grant("EXECUTE", std::string(Procedures::kGetIdFromStrtable) + "_" + suffix, account, note));
  }
}

}  // namespace

std::vector<frame::Need> preflight_needs(const frame::Config& config, DB::Connection& master) {
  using Side = frame::Need::Side;
  std::vector<frame::Need> needs = {
      frame::table_need(Side::kQueue, "INSERT", tamsry_table(), test_row_insert(DB::quote_identifier(tamsry_table()), "?"))};
  for (const char* table : kMasterTables) {
    frame::Need need = frame::table_need(Side::kReceiver, "SELECT", table, table_read(table));
    need.optional = true;
    needs.push_back(need);
  }
  const std::string suffix = Procedures::suffix_for_version(Package::version());
  for (const std::string& procedure : Procedures::release_procedures(suffix)) {
    needs.push_back({.side = Side::kReceiver,
                     .kind = frame::Need::Kind::kProcedure,
                     .privilege = "EXECUTE",
                     .object = procedure,
                     .if_missing = frame::Need::IfMissing::kCreated});
  }
  const std::string maindb = frame::config_value(config, "master_dbname");
  for (const std::string_view prefix : {Procedures::kGetIdFromStrtable, Procedures::kDoLiscreq}) {
    add_procedure_needs(needs, master, maindb, suffix, prefix);
  }
  return needs;
}

std::string bad_schema_die(frame::Daemon& daemon, std::optional<std::string> message,
                           const std::string& database_error) {
  std::string text = message.value_or("");
  if (text.empty()) text = "Unknown Schema Error";
  // With no message and the error "denied" the text becomes "Unknown Schema Error: denied".
  if (!database_error.empty()) text += ": " + database_error;
  return frame::bad_schema_die(daemon, text);
}

bool validate_schema_or_die(frame::Daemon& daemon) {
  const frame::Connections connections = frame::schema_check_connections(daemon);
  check_slave(daemon, *connections.queue);
  check_master(daemon, *connections.receiver);
  bool installed = false;
  // The installer can fail by throwing or by returning false; both become a StartupError.
  try {
    installed =
        Procedures::init(connections.receiver.get(), frame::config_value(daemon.config, "master_dbname"));
  } catch (const std::exception& failure) {
    throw frame::StartupError(failure.what());
  }
  if (!installed) throw frame::StartupError("Failed to initialize MySQL stored procedures");
  return true;
}

}  // namespace Tamsry
