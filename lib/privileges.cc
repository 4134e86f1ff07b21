/*
 * Builds the SQL that tests which privileges an account holds on a table, and the texts that name
 * those privileges and the GRANT that gives them. A KeptTable yields a probe statement per
 * privilege and lists its needs for messages. The account comes from grantee() in the quoted form
 * that both grant_text and granted work with. Only grantee() and granted() query the server; the
 * rest assemble strings.
 */
#include "lib/privileges.h"

namespace DB {
namespace {

std::string columns_listed(const KeptTable& table) {
  std::string listed;
  for (const char* column : table.columns) {
    if (!listed.empty()) listed += ", ";
    listed += column;
  }
  return listed;
}

}  // namespace

const char* privilege_name(Privilege privilege) {
  switch (privilege) {
    case Privilege::kSelect: return "SELECT";
    case Privilege::kInsert: return "INSERT";
    case Privilege::kUpdate: return "UPDATE";
    case Privilege::kDelete: return "DELETE";
  }
  return "";
}

// The server checks privileges before it looks at rows, so LIMIT 0 and WHERE FALSE still bring out
// a refusal while no row is changed. The INSERT and UPDATE forms also read columns of the table,
// so they need SELECT as well.
std::string KeptTable::probe(Privilege privilege) const {
  const std::string table = name, listed = columns_listed(*this);
  switch (privilege) {
    case Privilege::kSelect: return "SELECT " + listed + " FROM " + table + " LIMIT 0";
    case Privilege::kInsert:
      return "INSERT INTO " + table + " (" + listed + ") SELECT " + listed + " FROM " + table + " WHERE FALSE";
    case Privilege::kUpdate: {
      const std::string first = columns.empty() ? "" : std::string(columns.front());
      return "UPDATE " + table + " SET " + first + " = " + first + " WHERE FALSE";
    }
    case Privilege::kDelete: return "DELETE FROM " + table + " WHERE FALSE";
  }
  return "";
}

std::string KeptTable::needs_listed() const {
  std::string listed;
  for (Privilege need : needs) {
    if (!listed.empty()) listed += ", ";
    listed += privilege_name(need);
  }
  return listed;
}

std::string KeptTable::changes_named() const {
  std::vector<const char*> changes;
  for (Privilege need : needs) {
    if (need != Privilege::kSelect) changes.push_back(privilege_name(need));
  }
  std::string named;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    // Three changes read "INSERT, UPDATE and DELETE", two are joined by "and" alone.
    if (i > 0) named += i + 1 == changes.size() ? " and " : ", ";
    named += changes[i];
  }
  return named;
}

std::string grantee_of(const std::string& current_user) {
  // Split at the last @, since a user name may hold one itself: a@b@localhost becomes
  // 'a@b'@'localhost'.
  const std::size_t at = current_user.rfind('@');
  // Appended piece by piece: g++ 12 at -O3 misreads some chains of + on
  // temporaries as an overlapping copy (-Wrestrict).
  std::string grantee = "'";
  if (at == std::string::npos) return grantee.append(current_user).append("'");
  return grantee.append(current_user, 0, at).append("'@'").append(current_user, at + 1).append("'");
}

std::optional<std::string> grantee(Connection& connection) {
  const Value user = connection.select_value("SELECT CURRENT_USER()");
  if (!user) return std::nullopt;
  return grantee_of(*user);
}

std::string grant_text(const std::string& privileges, const std::string& on, const std::string& grantee) {
  return "GRANT " + privileges + " ON " + on + " TO " + grantee;
}

std::string table_on(const std::string& database, const std::string& table) {
  return quote_identifier(database) + "." + quote_identifier(table);
}

bool granted(Connection& connection, const std::string& grantee, const std::string& privilege,
             const std::string& database, const std::string& table) {
  // Without an active role CURRENT_ROLE() is NULL, so the CONCAT is NULL too and matches no row.
  const std::string who = "GRANTEE IN (" + connection.quote(grantee) + ", CONCAT('''', CURRENT_ROLE(), ''''))";
  const std::string what = who + " AND PRIVILEGE_TYPE = " + connection.quote(privilege);
  const std::string schema = connection.quote(database);
  const std::string sql =
      "SELECT COUNT(*) FROM (SELECT 1 FROM information_schema.USER_PRIVILEGES WHERE " + what +
      " UNION ALL SELECT 1 FROM information_schema.SCHEMA_PRIVILEGES WHERE " + what + " AND " + schema +
      " LIKE TABLE_SCHEMA UNION ALL SELECT 1 FROM information_schema.TABLE_PRIVILEGES WHERE " + what +
      " AND TABLE_SCHEMA = " + schema + " AND TABLE_NAME = " + connection.quote(table) + ") AS held";
  // A query that yields no value counts as not granted.
  return connection.select_value(sql).value_or("0") != "0";
}

}  // namespace DB
