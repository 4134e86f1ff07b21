/*
 * Describes three bookkeeping tables, each with its CREATE text, columns and needed privileges,
 * and checks at start-up that a connection's user can work with one of them. Creation, probes and
 * error messages all draw on the same DB::KeptTable description. The check builds a Proof for one
 * table on one connection, reads or creates the table, then tries the writes, which need the table
 * to exist. A step that fails ends in cannot(), which does not return.
 */
#include "frame/recovery/kept_tables.h"

#include "frame/schema.h"

namespace frame::recovery {
namespace {

using DB::Privilege;

// The key includes the digest, so one queue id may stand beside two different digests, while the
// same id and digest twice is a duplicate-key error. The leading queue and queue_id columns also
// serve the lookups and trims by id. The binary collation keeps queue names that differ only in
// case apart.
std::string ledger_definition() {
  return "CREATE TABLE IF NOT EXISTS velmoor_applied (\n"
         "  queue varchar(191) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,\n"
         "  queue_id bigint unsigned NOT NULL,\n"
         "  digest binary(32) NOT NULL,\n"
         "  applied_at timestamp NOT NULL DEFAULT CURRENT_TIMESTAMP,\n"
         "  PRIMARY KEY (queue, queue_id, digest)\n"
         ") ENGINE=InnoDB";
}

std::string master_mark_definition() {
  return "CREATE TABLE IF NOT EXISTS velmoor_carried (\n"
         "  queue varchar(191) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,\n"
         "  queue_carried_to bigint unsigned NOT NULL DEFAULT 0,\n"
         "  carried_floor bigint unsigned NOT NULL DEFAULT 0,\n"
         "  kept_after bigint unsigned NOT NULL DEFAULT 0,\n"
         "  trimmed_rows bigint unsigned NOT NULL DEFAULT 0,\n"
         "  PRIMARY KEY (queue)\n"
         ") ENGINE=InnoDB";
}

// Here hold and answer may be NULL, which means none; the reader in marks.cc turns NULL into an
// empty string.
std::string queue_mark_definition() {
  return "CREATE TABLE IF NOT EXISTS velmoor_queue_state (\n"
         "  queue varchar(191) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,\n"
         "  carried_to bigint unsigned NOT NULL DEFAULT 0,\n"
         "  carried_rows bigint unsigned NOT NULL DEFAULT 0,\n"
         "  table_identity varchar(64) NOT NULL DEFAULT '',\n"
         "  hold varchar(255) NULL,\n"
         "  answer varchar(16) NULL,\n"
         "  PRIMARY KEY (queue)\n"
         ") ENGINE=InnoDB";
}

// What start-up's messages say of one table on one connection.
class Proof {
 public:
  Proof(Daemon& daemon, DB::Connection& connection, const DB::KeptTable& table, Named named)
      : daemon_(daemon), connection_(connection), table_(table), named_(named) {}

  void create_if_missing() {
    // Reading comes first, so a user without the CREATE privilege still passes when the table is
    // already there.
    if (connection_.select(table_.probe(Privilege::kSelect))) return;
    // Another error, such as a denied SELECT, does not show that the table is absent, so no CREATE
    // is tried after it.
    if (connection_.last_errno() != DB::kNoSuchTable) {
      cannot("read", "the SELECT privilege on it", table_.needs_listed());
    }
    if (!connection_.run(table_.definition())) {
      cannot("create", "the CREATE privilege, or an operator creates the table as the operator's guide shows",
             "CREATE");
    }
  }

  // Every probe that changes rows, in a transaction rolled back: they change none,
  // and meet what would stop the daemon's own writes.
  void prove_writable() {
    // If no transaction starts, no probe runs, since its changes could not be rolled back. The
    // first failing probe likewise stops the later ones, so the error reported is its own.
    bool written = connection_.run("START TRANSACTION");
    for (Privilege need : table_.needs) {
      if (written && need != Privilege::kSelect) written = connection_.run(table_.probe(need));
    }
    if (!written) {
      // The rollback comes before the message, yet cannot() reads last_error() afterwards, so this
      // call has to leave the failed statement's error readable.
      connection_.roll_back_after_failure();
      cannot("write", "the " + table_.changes_named() + " privileges on it", table_.needs_listed());
    }
    connection_.run("ROLLBACK");
  }

 private:
  // Ends start-up: "Cannot <what> <the table> on <connection>: <error> (the
  // <connection> user needs <needs>[: <grant>])".
  [[noreturn]] void cannot(const std::string& what, const std::string& needs, const std::string& privileges) {
    // Copied before grant() runs, because its own queries on this connection could replace the
    // last error.
    const std::string error = connection_.last_error();
    const std::string& on = connection_.name();
    std::string message = "Cannot " + what + " the " + (named_ == Named::kLedger ? "ledger table " : "table ") +
                          table_.name + " on " + on + ": " + error + " (the " + on + " user needs " + needs;
    if (named_ == Named::kWithGrant) message += ": " + grant(privileges);
    fail_schema_check(daemon_, message + ")");
  }

  std::string grant(const std::string& privileges) {
    const std::string database = connection_.select_value("select database()").value_or("");
    // When the grantee cannot be read, a placeholder such as <the master user> takes its place, so
    // the original failure is still reported.
    const std::string grantee = DB::grantee(connection_).value_or("<the " + connection_.name() + " user>");
    return DB::grant_text(privileges, DB::table_on(database, table_.name), grantee);
  }

  Daemon& daemon_;
  DB::Connection& connection_;
  const DB::KeptTable& table_;
  const Named named_;
};

}  // namespace

const DB::KeptTable& ledger_table() {
  // Built on the first call and kept until the program ends, so callers may hold the reference.
  // Entries are added and removed but not changed in place, hence no UPDATE privilege.
  static const DB::KeptTable table{"velmoor_applied", ledger_definition, {"queue", "queue_id", "digest"},
                                   {Privilege::kSelect, Privilege::kInsert, Privilege::kDelete}};
  return table;
}

const DB::KeptTable& master_mark_table() {
  // Marks are written with INSERT ... ON DUPLICATE KEY UPDATE, which needs both INSERT and UPDATE.
  static const DB::KeptTable table{
      "velmoor_carried", master_mark_definition,
      {"queue", "queue_carried_to", "carried_floor", "kept_after", "trimmed_rows"},
      {Privilege::kSelect, Privilege::kInsert, Privilege::kUpdate}};
  return table;
}

const DB::KeptTable& queue_mark_table() {
  static const DB::KeptTable table{
      "velmoor_queue_state", queue_mark_definition,
      {"queue", "carried_to", "carried_rows", "table_identity", "hold", "answer"},
      {Privilege::kSelect, Privilege::kInsert, Privilege::kUpdate}};
  return table;
}

void create_and_prove_or_die(Daemon& daemon, DB::Connection& connection, const DB::KeptTable& table,
                             Named named) {
  Proof proof(daemon, connection, table, named);
  proof.create_if_missing();
  proof.prove_writable();
}

}  // namespace frame::recovery
