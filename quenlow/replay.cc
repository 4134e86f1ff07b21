#include "quenlow/replay.h"

#include <unistd.h>

#include <cctype>
#include <climits>
#include <random>
#include <stdexcept>

#include "frame/connections.h"
#include "frame/applied_rows.h"
#include "frame/id_list.h"
#include "frame/log.h"
#include "frame/stop.h"

namespace Quenlow {
namespace {

constexpr std::size_t kShownQueryBytes = 2048;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool is_word_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}


// 1 to 4 seconds, so that two writers that deadlocked do not meet again in step.
unsigned long long deadlock_pause() {
  static std::mt19937 random{std::random_device{}()};
  return 1 + std::uniform_int_distribution<unsigned>(0, 3)(random);
}

struct Replay {
  unsigned long long failed = 0;  // attempts that failed, 0 when the last one worked
  std::string error;
  bool connection_lost = false;   // the master connection failed, not the statement
};

Replay replay(frame::Daemon& daemon, DB::Connection& master, const std::string& query) {
  const int max_attempts = contains_word(query, "license_ipdata", false) ? 3 : 1;
  Replay result;
  for (int attempt = 1; attempt <= max_attempts; ++attempt) {
    if (master.run(query)) {
      result.failed = 0;
      break;
    }
    ++result.failed;
    result.error = master.last_error();
    result.connection_lost = master.connection_lost();
    if (result.connection_lost) break;
    if (attempt == max_attempts || !contains_word(result.error, "deadlock", true)) break;
    daemon.pause(deadlock_pause());
  }
  return result;
}

// Reads the batch: ids and texts in the order the server returns them. False when
// the slave failed (reported, connections dropped).
bool fetch_batch(frame::Daemon& daemon, DB::Connection& slave, std::vector<unsigned long long>& ids,
                 std::vector<std::string>& queries) {
  std::string where;
  if (!daemon.known_failures.empty()) where = "where queryid not in ( " + frame::id_list(daemon.known_failures) + " )";
  auto select = slave.prepare("select QUERYID, MYSQLQUERY from coldslave " + where + " LIMIT ?");
  if (!select) {
    if (!frame::report_if_lost(daemon, slave, "slave")) frame::error(daemon, "Failed to do slave query");
    frame::db_disconnect(daemon);
    return false;
  }
  const unsigned long long batch_size = frame::config_number(daemon.config, "coldslavemaxreplication");
  if (!select->execute({static_cast<long long>(std::min<unsigned long long>(batch_size, LLONG_MAX))})) {
    if (!frame::report_if_lost(daemon, slave, "slave")) {
      frame::error(daemon, "Failed to do slave query :: " + slave.last_error());
    }
    frame::db_disconnect(daemon);
    return false;
  }
  while (auto row = select->fetch()) {
    const DB::Value& id = row->at(0);
    if (!id || !frame::is_number(*id)) continue;  // not a row the database numbered
    ids.push_back(std::stoull(*id));
    queries.push_back(row->at(1).value_or(""));
  }
  return true;
}

void report_failure(frame::Daemon& daemon, unsigned long long id, const std::string& query,
                    const Replay& result) {
  const std::string extract =
      query.size() <= kShownQueryBytes ? query : query.substr(0, kShownQueryBytes) + "...";
  daemon.known_failures.push_back(id);
  frame::error(daemon, "Sending query to master :: " + result.error, "; Retried: ", result.failed,
               "; ID: ", id, "; SQL: ", extract);
}

}  // namespace

bool contains_word(std::string_view text, std::string_view word, bool any_case) {
  auto same = [any_case](char a, char b) {
    if (!any_case) return a == b;
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  };
  if (word.empty() || text.size() < word.size()) return false;
  for (std::size_t at = 0; at + word.size() <= text.size(); ++at) {
    if (at > 0 && is_word_char(text[at - 1])) continue;
    const std::size_t end = at + word.size();
    if (end < text.size() && is_word_char(text[end])) continue;
    if (std::equal(word.begin(), word.end(), text.begin() + static_cast<std::ptrdiff_t>(at), same)) return true;
  }
  return false;
}

const std::string& shorthostname() {
  static const std::string name = [] {
    char host[HOST_NAME_MAX + 1] = {};
    if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') {
      throw std::runtime_error("No hostname set");
    }
    const std::string full(host);
    return full.substr(0, full.find('.'));
  }();
  return name;
}

bool comment_and_protect_queries(std::vector<std::string>& queries, const std::string& tag) {
  for (std::string& query : queries) {
    // Only the end of the whole text is touched: the semicolons between the
    // statements of a multi-line text stay where the producer put them.
    std::size_t end = query.size();
    while (end > 0 && (query[end - 1] == ';' || is_space(query[end - 1]))) --end;
    const std::size_t first_semicolon = query.find(';', end);
    if (first_semicolon != std::string::npos) query.erase(first_semicolon);
    while (!query.empty() && is_space(query.back())) query.pop_back();
    query += ';';
    if (query.find(tag) == std::string::npos) query += " /* " + tag + " */";
  }
  return true;
}

unsigned long long process_COLDSLAVE(frame::Daemon& daemon) {
  const std::optional<frame::Connections> connections = frame::dbconnect(daemon);
  if (!connections) return 0;
  DB::Connection& slave = *connections->slave;
  DB::Connection& master = *connections->master;
  // Rows replayed earlier whose delete failed go first; until they are gone nothing
  // is read, so none of them can be replayed twice.
  if (!frame::delete_applied(daemon, slave)) return 0;

  const DB::Value count = slave.select_value("select count(*) from coldslave");
  if (!slave.last_error().empty()) {
    if (!frame::report_if_lost(daemon, slave, "slave")) {
      frame::error(daemon, "Failure to query coldslave for row count: " + slave.last_error());
    }
    frame::db_disconnect(daemon);
    return 0;
  }
  const unsigned long long total = count && frame::is_number(*count) ? std::stoull(*count) : 0;
  frame::debug(daemon, "count", total);
  if (total == 0) return 0;

  std::vector<unsigned long long> ids;
  std::vector<std::string> queries;
  if (!fetch_batch(daemon, slave, ids, queries) || ids.empty()) return 0;
  frame::debug(daemon, "Load ", ids.size(), " queries");
  comment_and_protect_queries(queries, "ls:" + shorthostname());

  std::size_t replayed = 0;
  bool lost = false;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const Replay result = replay(daemon, master, queries[i]);
    if (result.connection_lost) {
      // Not the statement's fault: this row and the rest stay queued for the next cycle.
      frame::report_if_lost(daemon, master, "master", std::to_string(ids[i]));
      lost = true;
      break;
    }
    if (result.failed > 0) {
      report_failure(daemon, ids[i], queries[i], result);
    } else {
      daemon.applied.add(ids[i]);
      ++replayed;
    }
    if (frame::stop::requested()) break;  // the rest stays queued for the next start
  }
  if (replayed == 0) return 0;
  frame::delete_applied(daemon, slave);
  if (lost) return 0;  // the next cycle reconnects first
  return total > replayed ? total - replayed : 0;
}

}  // namespace Quenlow
