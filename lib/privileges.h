#ifndef QZ_LIB_PRIVILEGES_H_
#define QZ_LIB_PRIVILEGES_H_

// What a user may do on a server, said once for start-up's proofs and for the
// preflight: the tables the daemons keep on a server (KeptTable: name, definition,
// columns, the privileges its use needs), the statements that prove each privilege
// without changing a row, the account a GRANT names and the GRANT that mends a
// missing privilege.

#include <optional>
#include <string>
#include <vector>

#include "lib/db.h"

namespace DB {

enum class Privilege { kSelect, kInsert, kUpdate, kDelete };

// The privilege as GRANT names it: "SELECT", "INSERT", "UPDATE", "DELETE".
const char* privilege_name(Privilege privilege);

// A table a daemon keeps on a server and creates when it is missing.
struct KeptTable {
  const char* name;                // as statements write it, never needing quotes
  std::string (*definition)();     // CREATE TABLE IF NOT EXISTS ...
  std::vector<const char*> columns;  // read and written by name, never by position
  std::vector<Privilege> needs;    // what the daemon's use of it needs

  // A statement that needs `privilege` on the table and changes no row: prepared,
  // the server's answer proves the privilege; run, it also meets what would stop a
  // write (a read-only server). It names every column, so a table of another shape
  // fails it too.
  std::string probe(Privilege privilege) const;
  // The needs as a GRANT lists them: "SELECT, INSERT, UPDATE".
  std::string needs_listed() const;
  // The needs that change rows, as a sentence names them: "INSERT and UPDATE".
  std::string changes_named() const;
};

// CURRENT_USER()'s "user@host" as GRANT and information_schema write the account:
// 'user'@'host'.
std::string grantee_of(const std::string& current_user);

// The account the server matched `connection`'s user with ('user'@'host');
// nothing when the server could not be asked.
std::optional<std::string> grantee(Connection& connection);

// "GRANT <privileges> ON <on> TO <grantee>". `on` as GRANT takes it: table_on()
// for a table, "`db`.*" for a database, "*.*" for the server.
std::string grant_text(const std::string& privileges, const std::string& on, const std::string& grantee);
std::string table_on(const std::string& database, const std::string& table);

// Whether the server's privilege tables grant `privilege` (any privilege name) to
// `grantee`, or to the session's current role, on the whole server, on `database`,
// or, when given, on `table` of it. False when the server could not be asked.
bool granted(Connection& connection, const std::string& grantee, const std::string& privilege,
             const std::string& database, const std::string& table = "");

}  // namespace DB

#endif  // QZ_LIB_PRIVILEGES_H_
