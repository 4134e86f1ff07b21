// What SHOW GRANTS lines hold: each level a privilege can be granted on, the forms
// that grant nothing here, and the near misses that must not count.

#include "frame/preflight/grants.h"

#include <gtest/gtest.h>

namespace {

using frame::preflight_checks::GrantTarget;
using frame::preflight_checks::grants_hold;

// Each case gives one SHOW GRANTS line, a privilege and a target, and asks grants_hold for a yes
// or no. The two targets share the database `licensing` and differ in kind: the last member is
// true for a procedure and false for a table, so the same database name is tested against both
// kinds of grant.
TEST(GrantsHold, ReadsEachLevelAndNoNearMiss) {
  const GrantTarget procedure{"licensing", "do_liscreq_0", true};
  const GrantTarget table{"licensing", "requests", false};
  struct Case {
    std::string line, privilege;
    GrantTarget on;
    bool holds;
  };
  // Several accepted lines have a near twin that must fail, so a loosened match shows up. `lic%`
  // covers licensing but plain `lic` does not. The C++ text `\\_` is one backslash and an
  // underscore, an escaped literal underscore: it matches licensin_ and not licensinx.
  // DO_LISCREQ_0 matches the procedure do_liscreq_0, while the table requests does not match
  // Requests. A doubled backtick inside a quoted name stands for one, so `odd``db` is the database
  // odd`db.
  const Case cases[] = {
      // The levels, as MariaDB writes them.
      {"GRANT ALTER ROUTINE ON PROCEDURE `licensing`.`do_liscreq_0` TO `tamsry`@`%`", "ALTER ROUTINE", procedure, true},
      {"GRANT EXECUTE, ALTER ROUTINE ON PROCEDURE `licensing`.`DO_LISCREQ_0` TO `tamsry`@`%`", "ALTER ROUTINE",
       procedure, true},  // a procedure's name is matched regardless of case
      {"GRANT SELECT, ALTER ROUTINE ON `licensing`.* TO `tamsry`@`%`", "ALTER ROUTINE", procedure, true},
      {"GRANT ALTER ROUTINE ON *.* TO `tamsry`@`%` IDENTIFIED BY PASSWORD '*AB'", "ALTER ROUTINE", procedure, true},
      {"GRANT ALL PRIVILEGES ON `licensing`.* TO `tamsry`@`%` WITH GRANT OPTION", "ALTER ROUTINE", procedure, true},
      {"GRANT INSERT, UPDATE ON `licensing`.`requests` TO `tamsry`@`%`", "INSERT", table, true},
      {"GRANT SELECT ON `lic%`.* TO `tamsry`@`%`", "SELECT", table, true},
      {"GRANT SELECT ON `licensin\\_`.* TO `tamsry`@`%`", "SELECT", {"licensin_", "requests", false}, true},
      {"GRANT SELECT ON `odd``db`.`requests` TO `tamsry`@`%`", "SELECT", {"odd`db", "requests", false}, true},
      {"GRANT UPDATE ON licensing.requests TO tamsry@localhost", "update", table, true},
      // Near misses.
      {"GRANT EXECUTE ON PROCEDURE `licensing`.`do_liscreq_0` TO `tamsry`@`%`", "ALTER ROUTINE", procedure, false},
      {"GRANT ALTER ROUTINE ON PROCEDURE `licensing`.`get_id_from_strtable_0` TO `tamsry`@`%`", "ALTER ROUTINE",
       procedure, false},
      {"GRANT ALTER ROUTINE ON FUNCTION `licensing`.`do_liscreq_0` TO `tamsry`@`%`", "ALTER ROUTINE", procedure,
       false},
      {"GRANT ALTER ROUTINE ON PROCEDURE `other`.`do_liscreq_0` TO `tamsry`@`%`", "ALTER ROUTINE", procedure, false},
      {"GRANT INSERT ON `licensing`.`requests` TO `tamsry`@`%`", "INSERT", {"licensing", "Requests", false}, false},
      {"GRANT INSERT ON `licensing`.`requests_old` TO `tamsry`@`%`", "INSERT", table, false},
      {"GRANT INSERT ON `licensing`.`requests` TO `tamsry`@`%`", "INSERT", procedure, false},
      {"GRANT SELECT (`id`, `liscid`), INSERT (`liscid`) ON `licensing`.`requests` TO `tamsry`@`%`", "INSERT", table,
       false},  // some columns only
      {"GRANT SELECT ON `licensin\\_`.* TO `tamsry`@`%`", "SELECT", {"licensinx", "requests", false}, false},
      {"GRANT SELECT ON `lic`.* TO `tamsry`@`%`", "SELECT", table, false},
      {"GRANT USAGE ON *.* TO `tamsry`@`%`", "SELECT", table, false},
      // Forms that grant nothing on an object.
      {"GRANT `ALTER ROUTINE ON *.*` TO `tamsry`@`%`", "ALTER ROUTINE", procedure, false},
      {"GRANT PROXY ON ''@'%' TO 'root'@'localhost' WITH GRANT OPTION", "PROXY", table, false},
      {"SET DEFAULT ROLE `writer` FOR `tamsry`@`%`", "SELECT", table, false},
      {"", "SELECT", table, false},
  };
  // The line goes in as a list of one, so a true result can come from nowhere else. The empty case
  // is therefore a list holding one empty string, not an empty list.
  for (const Case& c : cases) EXPECT_EQ(grants_hold({c.line}, c.privilege, c.on), c.holds) << c.line;
}

TEST(GrantsHold, AnyLineOfSeveralMayHoldIt) {
  // Only the last line names ALTER ROUTINE, so the search has to go on past four lines that do not
  // hold it. That line is granted to `writer` and still counts, so the account after TO does not
  // decide the answer.
  const std::vector<std::string> lines = {
      "GRANT `writer` TO `tamsry`@`%`",
      "GRANT USAGE ON *.* TO `tamsry`@`%`",
      "GRANT SELECT ON `licensing`.* TO `tamsry`@`%`",
      "GRANT USAGE ON *.* TO `writer`",
      "GRANT ALTER ROUTINE ON PROCEDURE `licensing`.`do_liscreq_0` TO `writer`",  // its current role's
  };
  EXPECT_TRUE(grants_hold(lines, "ALTER ROUTINE", {"licensing", "do_liscreq_0", true}));
  // The same lines with another procedure: the privilege and the object must match within one
  // line, and the database-wide SELECT lends nothing to ALTER ROUTINE.
  EXPECT_FALSE(grants_hold(lines, "ALTER ROUTINE", {"licensing", "get_id_from_strtable_0", true}));
}

}  // namespace
