#ifndef QZ_TAMSRY_PROCEDURES_H_
#define QZ_TAMSRY_PROCEDURES_H_

// The two stored procedures through which tamsry records every request on the
// master: get_id_from_strtable_<SUFFIX> and do_liscreq_<SUFFIX>. The suffix comes
// from the installed package version, so that each release brings its own
// procedures while the previous ones stay callable until they are cleaned up.
//
// Module state: the suffix (unset until init) and the cached name of do_liscreq,
// both for the whole process. Errors are thrown as std::runtime_error with the
// texts given below; SHOW statements that fail count as an empty answer.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/db.h"

namespace Tamsry::Procedures {

// Where the package version comes from: by default the package query of the
// running program (nullopt when it has none).
using VersionSource = std::function<std::optional<std::string>()>;

// Derives the suffix, drops procedures of old releases, then installs what is
// missing (see setup_procedures). Returns true. Throws "Missing dbh argument to
// init function " when `dbh` is null, "No main database argument to init" when
// `maindb` is empty, the package query's own error (a program owned by several
// packages), or setup_procedures' error. Called once per process, before the rest.
bool init(DB::Connection* dbh, const std::string& maindb, const VersionSource& version = {});

// The suffix; throws "suffix not initialized, need to call init first" before init.
const std::string& suffix();

// "do_liscreq_" + the suffix, computed at the first call and the same ever after.
const std::string& do_liscreq_name();

// The names of this release's procedures for `suffix` (get_id_from_strtable_<suffix>,
// do_liscreq_<suffix>), without init: what start-up would install.
std::vector<std::string> release_procedures(const std::string& suffix);

// True when the server lists a procedure `name` in database `maindb`; false when it
// lists none or the statement fails.
bool procedure_exists(DB::Connection& dbh, const std::string& maindb, const std::string& name);

// The prefixes of this release's procedures, in the order start-up installs them:
// do_liscreq calls get_id_from_strtable.
inline constexpr std::string_view kGetIdFromStrtable = "get_id_from_strtable";
inline constexpr std::string_view kDoLiscreq = "do_liscreq";

// How start-up finds this release's procedure `prefix`_`suffix` in `maindb`, and
// so what it does with it (setup_procedures decides by this same call): missing,
// it creates it; differing from its template, or with a definition this user may
// not read (SHOW CREATE PROCEDURE shows another account's as NULL), it replaces it
// (CREATE OR REPLACE, which needs ALTER ROUTINE on it and CREATE ROUTINE on the
// database); matching, it leaves it alone. Either of the first two leaves the
// procedure defined by this user.
enum class Found { kMissing, kDiffers, kMatches };
Found found(DB::Connection& dbh, const std::string& maindb, const std::string& suffix, std::string_view prefix);

// The account ('user'@'host') whose rights the body of procedure `name` in
// `maindb` runs with: its definer, as the templates leave SQL SECURITY at DEFINER.
// Nothing when it runs with its caller's (SQL SECURITY INVOKER) or the server
// does not say.
std::optional<std::string> runs_as(DB::Connection& dbh, const std::string& maindb, const std::string& name);

// One privilege that the body of a procedure uses on a request-history table, with
// a statement that needs it there as the body uses it, on the columns the body
// names (so that a table of another shape fails it too): for the preflight, which
// only prepares it.
struct TableUse {
  const char* privilege;  // "SELECT", "INSERT" or "UPDATE"
  std::string table;
  std::string statement;
};

// What the body of procedure `prefix` does to the request-history tables, table by
// table in the order it runs: get_id_from_strtable reads, inserts and (through its
// duplicate-key clause) updates the string tables; do_liscreq does the same to
// server_configs, fingerprints and requests. Empty for another prefix.
std::vector<TableUse> body_uses(std::string_view prefix);

// Creates the procedures of this release in `maindb`. Other instances on the same
// master may be calling them at any moment, so none is ever dropped: a missing one
// is created, one whose definition differs from its template (as read back with
// SHOW CREATE PROCEDURE) is replaced in one CREATE OR REPLACE statement, and one
// that matches is left alone. A failed statement is written to standard error and
// the run goes on. Returns true; throws "Fail to create procedure <maindb>.<name>"
// followed by each failed statement's error text, each after a line end, when a
// procedure is still missing afterwards.
bool setup_procedures(DB::Connection& dbh, const std::string& maindb);

// Drops procedures of old releases: per name prefix (get_id_from_strtable, then
// do_liscreq), of the procedures created more than 10 days ago, keeps the two of
// the highest release number (legacy_release_number) and drops the rest, unless
// there are at most two or the first to drop has no release number. Drop failures
// are ignored.
void cleanup_legacy_procedures(DB::Connection& dbh, const std::string& maindb);

// The two CREATE PROCEDURE templates, with the placeholders ~MAIN_DATABASE~ and
// ~SUFFIX~, exactly as they are sent apart from those.
std::string_view procedure_get_id_from_strtable();
std::string_view procedure_do_liscreq();

// The suffix for a package version ("0" when there is none): "." becomes "_", the
// first character that is not an ASCII digit becomes "_", "_" is trimmed at both
// ends, runs of "_" become one, the first "qz11" is removed, and whatever is then
// neither an ASCII letter, digit nor "_" becomes "_" so that the procedure names
// need no quoting (31-2 gives 31_2, 31-1.qz11 gives 31_1_, 1.0-31 gives 1_0_31).
std::string suffix_for_version(const std::optional<std::string>& version);

// The release number of a procedure name ending in _<a>_<b>_<c> (ASCII digits): a
// followed by b and c, each zero-padded to at least 4 digits, as decimal text
// without leading zeros (do_liscreq_11_86_0_12 gives 8600000012); "0" otherwise.
std::string legacy_release_number(std::string_view name);

// The names of `names` that the clean-up drops, in drop order.
std::vector<std::string> legacy_procedures_to_drop(std::vector<std::string> names);

// For tests: forgets the suffix and the cached name, as at process start.
void forget_for_tests();

}  // namespace Tamsry::Procedures

#endif  // QZ_TAMSRY_PROCEDURES_H_
