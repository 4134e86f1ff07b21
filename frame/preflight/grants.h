#ifndef QZ_FRAME_PREFLIGHT_GRANTS_H_
#define QZ_FRAME_PREFLIGHT_GRANTS_H_

// What an account's grants, as SHOW GRANTS lists them, let it do. The preflight
// reads them where no statement proves a privilege unrun: a privilege on one
// procedure (which information_schema does not show) and the rights of another
// account (a procedure's definer). SHOW GRANTS is what a daemon's user may always
// ask of itself, its current role included.

#include <string>
#include <vector>

namespace frame::preflight_checks {

// What a privilege is wanted on: `object` of `database`, a procedure or a table.
struct GrantTarget {
  std::string database;
  std::string object;
  bool procedure = false;
};

// True when one of `lines` (rows of SHOW GRANTS: "GRANT <privileges> ON <level> TO
// <account> ...") grants `privilege` (as GRANT names it, "ALTER ROUTINE") on the
// whole server (*.*), on the database (`db`.*, a LIKE pattern as GRANT takes it),
// or on the object itself (`db`.`table`, or PROCEDURE `db`.`name`, whose name is
// matched regardless of case as the server matches it). ALL PRIVILEGES holds every
// privilege; a grant on some columns only does not hold the privilege on the table.
// Lines of another form (roles, PROXY, SET DEFAULT ROLE) grant nothing here.
bool grants_hold(const std::vector<std::string>& lines, const std::string& privilege, const GrantTarget& on);

}  // namespace frame::preflight_checks

#endif  // QZ_FRAME_PREFLIGHT_GRANTS_H_
