#include "tamsry/procedures.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "frame/log.h"
#include "lib/package_version.h"
#include "lib/privileges.h"
#include "lib/text.h"
#include "tamsry/sql/do_liscreq.h"
#include "tamsry/sql/get_id_from_strtable.h"

namespace Tamsry::Procedures {
namespace {

constexpr int kKeepNewest = 2;
constexpr int kOlderThanDays = 10;
constexpr std::string_view kPrefixes[] = {kGetIdFromStrtable, kDoLiscreq};

std::optional<std::string> g_suffix;
std::optional<std::string> g_do_liscreq_name;

using Text::is_digit;

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// The database name as it goes between the back-quotes of the templates.
std::string inside_backquotes(const std::string& name) {
  const std::string quoted = DB::quote_identifier(name);
  return quoted.substr(1, quoted.size() - 2);
}

std::string filled(std::string_view statement, const std::string& maindb, const std::string& suffix) {
  std::string text(statement);
  replace_all(text, "~MAIN_DATABASE~", inside_backquotes(maindb));
  replace_all(text, "~SUFFIX~", suffix);
  return text;
}

// The template of the procedure `prefix`; empty for another prefix.
std::string_view template_of(std::string_view prefix) {
  if (prefix == kGetIdFromStrtable) return procedure_get_id_from_strtable();
  if (prefix == kDoLiscreq) return procedure_do_liscreq();
  return {};
}

std::string release_name(std::string_view prefix, const std::string& suffix) {
  return std::string(prefix) + "_" + suffix;
}

// Names of the procedures in `maindb` that the query's condition selects; empty
// when the statement fails.
std::vector<std::string> procedure_names(DB::Connection& dbh, const std::string& condition) {
  std::vector<std::string> names;
  const auto rows = dbh.select("SHOW PROCEDURE STATUS WHERE " + condition);
  if (!rows) return names;
  for (const DB::Row& row : *rows) {
    if (row.size() > 1 && row[1]) names.push_back(*row[1]);  // Db, Name, ...
  }
  return names;
}

// Compares two release numbers given as decimal text without leading zeros.
bool higher_release(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() > b.size();
  return a > b;
}

std::string padded(std::string_view digits) {
  const std::size_t first = digits.find_first_not_of('0');
  std::string number = first == std::string_view::npos ? "0" : std::string(digits.substr(first));
  if (number.size() < 4) number.insert(0, 4 - number.size(), '0');
  return number;
}

// Splits off the run of ASCII digits that ends `text`, preceded by "_". False when
// there is none.
bool take_group(std::string_view& text, std::string_view& group) {
  std::size_t start = text.size();
  while (start > 0 && is_digit(text[start - 1])) --start;
  if (start == text.size() || start == 0 || text[start - 1] != '_') return false;
  group = text.substr(start);
  text = text.substr(0, start - 1);
  return true;
}

// A request-history table as a procedure's body uses it: a row looked up by
// `lookup`, reading `read`; a missing one inserted with `inserted`; `updated` set on
// a row met again (the duplicate-key clause sets id; requests bumps its counter).
struct HistoryTable {
  const char* name;
  std::vector<const char*> lookup, read, inserted, updated;
};

// The string tables, in the order do_liscreq resolves its strings through
// get_id_from_strtable: each is looked up by str and inserted with it.
constexpr const char* kStringTables[] = {"uid3s",    "envtypes", "distros",  "majordistros",
                                         "contacts", "kernels",  "hostnames"};

const std::vector<const char*> kServerConfigColumns = {
    "hostname_id",  "contact_id",  "distro_id",       "kernel_id",      "ipaddr",
    "currentusers", "total_users", "suspended_users", "reserved_users", "domainless_users",
    "currentdomains", "version_major", "version_minor"};
const std::vector<const char*> kFingerprintColumns = {"majordistro_id", "envtype_id",  "uid3_id",
                                                      "uid2_ipaddr",    "uid2_inodea", "uid2_inodeb"};

// What do_liscreq itself writes, in its order. The update of requests reads the
// counter it increases and the id it is bumped by.
const HistoryTable kRequestTables[] = {
    {"server_configs", kServerConfigColumns, {"id"}, kServerConfigColumns, {"id"}},
    {"fingerprints", kFingerprintColumns, {"id"}, kFingerprintColumns, {"id"}},
    {"requests",
     {"liscid"},
     {"id", "fingerprint_id", "serverconfig_id", "hostnamehits", "request_counter"},
     {"liscid", "fingerprint_id", "serverconfig_id", "uid4", "hostnamehits", "first_seen", "last_seen",
      "request_counter"},
     {"last_seen", "request_counter"}},
};

// `columns` joined by `between`, each followed by `after`.
std::string joined(const std::vector<const char*>& columns, std::string_view after, std::string_view between) {
  std::string text;
  for (const char* column : columns) {
    if (!text.empty()) text += between;
    text.append(column).append(after);
  }
  return text;
}

// The three uses of `table`, each by a statement that needs no other privilege.
void add_uses(std::vector<TableUse>& uses, const HistoryTable& table) {
  const std::string name = table.name;
  std::string values = "?";
  for (std::size_t i = 1; i < table.inserted.size(); ++i) values += ", ?";
  uses.push_back({"SELECT", name,
                  "SELECT " + joined(table.read, "", ", ") + " FROM " + name + " WHERE " +
                      joined(table.lookup, " = ?", " AND ") + " LIMIT 1"});
  uses.push_back(
      {"INSERT", name, "INSERT INTO " + name + " (" + joined(table.inserted, "", ", ") + ") VALUES (" + values + ")"});
  uses.push_back(
      {"UPDATE", name, "UPDATE " + name + " SET " + joined(table.updated, " = ?", ", ") + " WHERE FALSE"});
}

}  // namespace

std::string suffix_for_version(const std::optional<std::string>& version) {
  std::string text = version && !version->empty() ? *version : "0";
  std::replace(text.begin(), text.end(), '.', '_');
  const auto first_other =
      std::find_if(text.begin(), text.end(), [](char c) { return !is_digit(c); });
  if (first_other != text.end()) *first_other = '_';
  text.erase(0, text.find_first_not_of('_') == std::string::npos ? text.size()
                                                                 : text.find_first_not_of('_'));
  while (!text.empty() && text.back() == '_') text.pop_back();
  text.erase(
      std::unique(text.begin(), text.end(), [](char a, char b) { return a == '_' && b == '_'; }),
      text.end());
  if (const std::size_t tag = text.find("qz11"); tag != std::string::npos) text.erase(tag, 4);
  // The names go unquoted into the procedures' bodies: anything but a letter, a
  // digit or "_" would break them.
  for (char& c : text) {
    if (!Text::is_word_char(c)) c = '_';
  }
  return text;
}

std::string legacy_release_number(std::string_view name) {
  std::string_view a, b, c;
  if (!take_group(name, c) || !take_group(name, b)) return "0";
  // a is the whole run of digits before b, preceded by "_".
  std::string_view rest = name;
  if (!take_group(rest, a)) return "0";
  std::string number = std::string(a) + padded(b) + padded(c);
  const std::size_t first = number.find_first_not_of('0');
  return first == std::string::npos ? "0" : number.substr(first);
}

std::vector<std::string> legacy_procedures_to_drop(std::vector<std::string> names) {
  if (names.size() <= static_cast<std::size_t>(kKeepNewest)) return {};
  std::vector<std::pair<std::string, std::string>> numbered;  // (release, name)
  for (std::string& name : names)
    numbered.emplace_back(legacy_release_number(name), std::move(name));
  std::sort(numbered.begin(), numbered.end(), [](const auto& x, const auto& y) {
    if (x.first != y.first) return higher_release(x.first, y.first);
    return x.second < y.second;
  });
  numbered.erase(numbered.begin(), numbered.begin() + kKeepNewest);
  if (numbered.front().first == "0") return {};
  std::vector<std::string> drop;
  for (auto& entry : numbered) drop.push_back(std::move(entry.second));
  return drop;
}

const std::string& suffix() {
  if (!g_suffix) throw std::runtime_error("suffix not initialized, need to call init first");
  return *g_suffix;
}

std::vector<std::string> release_procedures(const std::string& suffix) {
  std::vector<std::string> names;
  for (const std::string_view prefix : kPrefixes) names.push_back(release_name(prefix, suffix));
  return names;
}

std::vector<TableUse> body_uses(std::string_view prefix) {
  std::vector<TableUse> uses;
  if (prefix == kGetIdFromStrtable) {
    for (const char* table : kStringTables) add_uses(uses, {table, {"str"}, {"id"}, {"str"}, {"id"}});
  } else if (prefix == kDoLiscreq) {
    for (const HistoryTable& table : kRequestTables) add_uses(uses, table);
  }
  return uses;
}

const std::string& do_liscreq_name() {
  if (!g_do_liscreq_name) g_do_liscreq_name = "do_liscreq_" + suffix();
  return *g_do_liscreq_name;
}

std::string_view procedure_get_id_from_strtable() { return Tamsry::sql::k_get_id_from_strtable; }
std::string_view procedure_do_liscreq() { return Tamsry::sql::k_do_liscreq; }

bool procedure_exists(DB::Connection& dbh, const std::string& maindb, const std::string& name) {
  return !procedure_names(dbh, "db = " + dbh.quote(maindb) + " and name = " + dbh.quote(name))
              .empty();
}

namespace {

// What follows the procedure's name in its definition: the parameter list and the
// body. The server answers SHOW CREATE PROCEDURE with its own heading (definer,
// unqualified name) but keeps these as they were sent.
std::string_view after_name(std::string_view definition, const std::string& name) {
  const std::string quoted = "`" + name + "`";
  const std::size_t at = definition.find(quoted);
  if (at == std::string_view::npos) return {};
  std::string_view rest = definition.substr(at + quoted.size());
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\n')) rest.remove_prefix(1);
  return rest;
}

// True when procedure `name` of `maindb` was created from `create` (the filled
// template); false when it differs or its definition cannot be read.
bool defined_as(DB::Connection& dbh, const std::string& maindb, const std::string& name,
                const std::string& create) {
  const auto rows = dbh.select("SHOW CREATE PROCEDURE " + DB::quote_identifier(maindb) + "." +
                               DB::quote_identifier(name));
  if (!rows || rows->empty() || rows->front().size() < 3 || !rows->front()[2]) return false;
  const std::string_view installed = after_name(*rows->front()[2], name);
  return !installed.empty() && installed == after_name(create, name);
}

// The template as a statement that replaces an existing procedure in one step, so
// that a caller never finds it missing.
std::string replacing(std::string create) {
  const std::string_view plain = "CREATE PROCEDURE";
  if (create.compare(0, plain.size(), plain) == 0) create.replace(0, plain.size(), "CREATE OR REPLACE PROCEDURE");
  return create;
}

// Makes procedure `prefix`_`suffix` of `maindb` the one its template defines.
// Other instances on this master may be calling it right now: one that matches is
// left alone, one that differs is replaced in a single statement, and none is ever
// dropped first. The server's error text when that failed, empty otherwise.
std::string install(DB::Connection& dbh, const std::string& maindb, const std::string& suffix,
                    std::string_view prefix) {
  const std::string create = filled(template_of(prefix), maindb, suffix);
  switch (found(dbh, maindb, suffix, prefix)) {
    case Found::kMatches: return "";
    case Found::kDiffers: return dbh.run(replacing(create)) ? "" : dbh.last_error();
    case Found::kMissing: break;
  }
  if (dbh.run(create)) return "";
  const std::string error = dbh.last_error();
  // Another instance starting at the same moment may have created it first.
  return procedure_exists(dbh, maindb, release_name(prefix, suffix)) ? "" : error;
}

}  // namespace

Found found(DB::Connection& dbh, const std::string& maindb, const std::string& suffix, std::string_view prefix) {
  const std::string name = release_name(prefix, suffix);
  if (!procedure_exists(dbh, maindb, name)) return Found::kMissing;
  return defined_as(dbh, maindb, name, filled(template_of(prefix), maindb, suffix)) ? Found::kMatches
                                                                                     : Found::kDiffers;
}

std::optional<std::string> runs_as(DB::Connection& dbh, const std::string& maindb, const std::string& name) {
  const auto rows = dbh.select(
      "SELECT DEFINER, SECURITY_TYPE FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = " + dbh.quote(maindb) +
      " AND ROUTINE_NAME = " + dbh.quote(name) + " AND ROUTINE_TYPE = 'PROCEDURE'");
  if (!rows || rows->empty() || rows->front().size() < 2) return std::nullopt;
  const DB::Row& row = rows->front();
  if (!row[0] || row[1].value_or("") != "DEFINER") return std::nullopt;
  return DB::grantee_of(*row[0]);
}

bool setup_procedures(DB::Connection& dbh, const std::string& maindb) {
  const std::string& current = suffix();
  std::string errors;
  for (const std::string_view prefix : kPrefixes) {
    const std::string error = install(dbh, maindb, current, prefix);
    if (error.empty()) continue;
    frame::tlog_at(frame::Priority::kError, error);
    errors += "\n" + error;
  }
  for (const std::string_view prefix : kPrefixes) {
    const std::string procedure = release_name(prefix, current);
    if (!procedure_exists(dbh, maindb, procedure)) {
      throw std::runtime_error("Fail to create procedure " + maindb + "." + procedure + errors);
    }
  }
  return true;
}

void cleanup_legacy_procedures(DB::Connection& dbh, const std::string& maindb) {
  for (const std::string_view prefix : kPrefixes) {
    const std::vector<std::string> old = procedure_names(
        dbh, "db = " + dbh.quote(maindb) + " and name like " +
                 dbh.quote(std::string(prefix) + "%") + " and created < DATE_SUB(NOW(), INTERVAL " +
                 std::to_string(kOlderThanDays) + " day)");
    for (const std::string& name : legacy_procedures_to_drop(old)) {
      dbh.run("DROP PROCEDURE IF EXISTS " + DB::quote_identifier(maindb) + "." +
              DB::quote_identifier(name));
    }
  }
}

bool init(DB::Connection* dbh, const std::string& maindb, const VersionSource& version) {
  if (dbh == nullptr) throw std::runtime_error("Missing dbh argument to init function ");
  if (maindb.empty()) throw std::runtime_error("No main database argument to init");
  g_suffix = suffix_for_version(version ? version() : Package::version());
  cleanup_legacy_procedures(*dbh, maindb);
  return setup_procedures(*dbh, maindb);
}

void forget_for_tests() {
  g_suffix.reset();
  g_do_liscreq_name.reset();
}

}  // namespace Tamsry::Procedures
