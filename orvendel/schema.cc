/*
 * Checks the slave's queue table at start-up and works out which rights the provisioning
 * statements need. validate_schema_or_die runs two small selects and passes a failure to
 * frame::fail_schema_check. preflight_needs prepares nothing: it takes the texts from
 * statement_texts and reads privilege and table out of each, so a changed statement changes the
 * needs with it.
 */
#include "orvendel/schema.h"

#include "frame/connections.h"
#include "frame/schema.h"
#include "lib/text.h"
#include "orvendel/provisioning.h"

namespace Orvendel {
namespace {

// The table a statement works on: the word after INSERT INTO, UPDATE or FROM
// (for its first word `privilege`), back-quotes dropped.
std::string table_of(const std::string& statement, const std::string& privilege) {
  const std::string before = privilege == "INSERT" ? "INSERT INTO " : privilege == "UPDATE" ? "UPDATE " : " FROM ";
  // The match runs on an upper-cased copy, but the word is cut from the original, so the table
  // name keeps its case.
  const std::size_t at = Text::upper(statement).find(before);
  if (at == std::string::npos) return statement;
  const std::size_t start = at + before.size();
  // "INSERT INTO `SP_APP` (..." is cut at the space after the name and gives SP_APP. Without a
  // delimiter the word runs to the end.
  std::string word = statement.substr(start, statement.find_first_of(" \n(", start) - start);
  std::erase(word, '`');
  return word;
}

}  // namespace

void validate_schema_or_die(frame::Daemon& daemon) {
  DB::Connection& slave = *frame::schema_check_connections(daemon).queue;
  const std::string where = frame::config_value(daemon.config, "slave_dbuser") + "@" +
                            frame::config_value(daemon.config, "slave_dbserver") + "/" +
                            frame::config_value(daemon.config, "slave_dbname");
  const struct {
    const char* statement;
    const char* failure;
  } checks[] = {
      {"select count(*) from openidqueue", "Could not select from table openidqueue on "},
      {"select LISCID, CLIENT_SECRET, SSLHOSTNAME from openidqueue LIMIT 1",
       "Could not select fields LISCID, CLIENT_SECRET, SSLHOSTNAME from openidqueue on "},
  };
  for (const auto& check : checks) {
    if (!slave.select(check.statement)) {
      frame::fail_schema_check(daemon, check.failure + where + ": " + slave.last_error());
    }
  }
}

std::vector<frame::Need> preflight_needs(const frame::Config&, DB::Connection& oidc) {
  std::vector<frame::Need> needs;
  for (const auto& [name, text] : statement_texts(oidc)) {
    // The lookup begins with a lower-case "select", hence the upper-casing.
    const std::string privilege = Text::upper(text.substr(0, text.find(' ')));
    needs.push_back(frame::table_need(frame::Need::Side::kReceiver, privilege, table_of(text, privilege), text));
  }
  return needs;
}

}  // namespace Orvendel
