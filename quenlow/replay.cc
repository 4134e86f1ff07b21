#include "quenlow/replay.h"

#include <unistd.h>

#include <cctype>
#include <climits>
#include <random>
#include <stdexcept>

#include "frame/queue/applied_rows.h"
#include "frame/carry/carry_over.h"
#include "frame/carry/queue_delete.h"
#include "frame/connections.h"
#include "frame/queue/id_list.h"
#include "frame/log.h"
#include "frame/stop.h"
#include "lib/text.h"
#include "quenlow/statements.h"

namespace Quenlow {
namespace {

constexpr std::size_t kShownQueryBytes = 2048;

// Replays one batch's rewritten texts on the master for the frame's carry-over, and
// reports the ones the master refuses.
class Replayer : public frame::RowSink {
 public:
  // `readings[i]` is how the server splits queries[i]: no statements where the text
  // may not share a transaction.
  Replayer(frame::Daemon& daemon, DB::Connection& master, const std::vector<unsigned long long>& ids,
           const std::vector<std::string>& queries, const std::vector<Reading>& readings)
      : daemon_(daemon), master_(master), ids_(ids), queries_(queries), readings_(readings) {}

  bool apply(std::size_t index) override { return master_.run(queries_[index]); }

  std::optional<frame::RowText> text(std::size_t index) override {
    const Reading& reading = readings_[index];
    if (reading.statements == 0) return std::nullopt;
    return frame::RowText{queries_[index], reading.statements, reading.trailing_comment, reading.ends};
  }

  int attempts_on_deadlock(std::size_t index) const override {
    return Text::contains_word(queries_[index], "license_ipdata", false) ? 3 : 1;
  }

  void failed(std::size_t index, const std::string& error, unsigned long long attempts) override {
    const std::string& query = queries_[index];
    const std::string extract =
        query.size() <= kShownQueryBytes ? query : query.substr(0, kShownQueryBytes) + "...";
    daemon_.known_failures.push_back(ids_[index]);
    frame::error(daemon_, "Sending query to master :: " + error, "; Retried: ", attempts, "; ID: ",
                 ids_[index], "; SQL: ", extract);
  }

 private:
  frame::Daemon& daemon_;
  DB::Connection& master_;
  const std::vector<unsigned long long>& ids_;
  const std::vector<std::string>& queries_;
  const std::vector<Reading>& readings_;
};

// Reads the batch: ids and texts in the order the server returns them. False when
// the slave failed (reported, connections dropped).
bool fetch_batch(frame::Daemon& daemon, DB::Connection& slave, std::vector<unsigned long long>& ids,
                 std::vector<std::string>& queries) {
  std::string where;
  if (!daemon.known_failures.empty()) where = "where queryid not in ( " + frame::id_list(daemon.known_failures) + " )";
  auto select = slave.prepare("select QUERYID, MYSQLQUERY from coldslave " + where + " LIMIT ?");
  if (!select) {
    frame::report_failure(daemon, slave, "Failed to do slave query");
    frame::db_disconnect(daemon);
    return false;
  }
  const unsigned long long batch_size = frame::config_number(daemon.config, "coldslavemaxreplication");
  if (!select->execute({static_cast<long long>(std::min<unsigned long long>(batch_size, LLONG_MAX))})) {
    frame::report_failure(daemon, slave, "Failed to do slave query :: " + slave.last_error());
    frame::db_disconnect(daemon);
    return false;
  }
  while (auto row = select->fetch()) {
    const DB::Value& id = row->at(0);
    if (!id || !Text::is_number(*id)) continue;  // not a row the database numbered
    ids.push_back(std::stoull(*id));
    queries.push_back(row->at(1).value_or(""));
  }
  return true;
}

}  // namespace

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
    while (end > 0 && (query[end - 1] == ';' || Text::is_space(query[end - 1]))) --end;
    const std::size_t first_semicolon = query.find(';', end);
    if (first_semicolon != std::string::npos) query.erase(first_semicolon);
    while (!query.empty() && Text::is_space(query.back())) query.pop_back();
    query += ';';
    if (query.find(tag) == std::string::npos) query += " /* " + tag + " */";
  }
  return true;
}

unsigned long long process_COLDSLAVE(frame::Daemon& daemon) {
  const std::optional<frame::Connections> connections = frame::dbconnect(daemon);
  if (!connections) return 0;
  DB::Connection& slave = *connections->queue;
  DB::Connection& master = *connections->receiver;
  if (!frame::ready_to_fetch(daemon, slave, master)) return 0;

  const DB::Value count = slave.select_value("select count(*) from coldslave");
  if (!slave.last_error().empty()) {
    frame::report_failure(daemon, slave, "Failure to query coldslave for row count: " + slave.last_error());
    frame::db_disconnect(daemon);
    return 0;
  }
  const unsigned long long total = count && Text::is_number(*count) ? std::stoull(*count) : 0;
  frame::debug(daemon, "count", total);
  daemon.metrics.counted(total);
  if (total == 0) return 0;

  std::vector<unsigned long long> ids;
  std::vector<std::string> queries;
  if (!fetch_batch(daemon, slave, ids, queries)) return 0;
  if (ids.empty()) {
    daemon.metrics.caught_up();  // only known failures are left
    return 0;
  }
  frame::debug(daemon, "Load ", ids.size(), " queries");
  std::vector<frame::FetchedRow> rows(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) rows[i] = {ids[i], queries[i]};
  comment_and_protect_queries(queries, "ls:" + shorthostname());
  std::vector<Reading> readings(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    readings[i] = read_statements(queries[i]);
    rows[i].groupable = readings[i].statements > 0;
  }

  Replayer replayer(daemon, master, ids, queries, readings);
  const frame::Carried carried = frame::carry_over(daemon, slave, master, rows, replayer);
  if (carried.applied == 0) return 0;
  frame::delete_carried(daemon, slave, master);
  if (carried.ended_early()) return 0;  // the next cycle reconnects first
  return frame::rows_left(daemon, total, carried);
}

}  // namespace Quenlow
