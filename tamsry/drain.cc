#include "tamsry/drain.h"

#include <algorithm>
#include <cerrno>  // program_invocation_name
#include <climits>
#include <ctime>
#include <stdexcept>
#include <vector>

#include "frame/queue/applied_rows.h"
#include "frame/carry/carry_over.h"
#include "frame/carry/queue_delete.h"
#include "frame/queue/id_list.h"
#include "frame/log.h"
#include "frame/stop.h"
#include "lib/clock.h"
#include "lib/text.h"
#include "tamsry/procedures.h"
#include "tamsry/requests.h"

namespace Tamsry {
namespace {

constexpr std::string_view kCallArguments = R"( (

        -- for str tables
        ?, ?, ?, ?, ?, ?, ?,

        -- for server config
        ?, ?, ?, ?, ?, ?, ?, ?, ?,

        -- fingerprint tables
        -- -- uid2 values
        ?, ?, ?,

        -- request table
        ?, ?, ?, ?

        ))";

// Whether the next batch reads the known failures again; one per pass.
bool g_retry_known_failures = true;

void remember_failure(frame::Daemon& daemon, unsigned long long id) {
  auto& known = daemon.known_failures;
  if (std::find(known.begin(), known.end(), id) == known.end()) known.push_back(id);
}

// Records one batch's requests through the CALL for the frame's carry-over; a
// request that cannot be recorded joins the known failures.
class Recorder : public frame::RowSink {
 public:
  Recorder(frame::Daemon& daemon, DB::Connection& master, DB::Statement& call,
           const std::vector<frame::FetchedRow>& rows, const std::vector<const DB::Row*>& requests)
      : daemon_(daemon), master_(master), call_(call), rows_(rows), requests_(requests) {}

  bool apply(std::size_t index) override { return submit_request_to_master(call_, *requests_[index]); }

  // The same CALL as a text, with the arguments the prepared CALL would bind
  // quoted for the connection; nothing for a row that is not a request. The
  // procedure returns no result set (its SELECTs read INTO variables), so the CALL
  // answers with one result, and nothing follows it.
  std::optional<frame::RowText> text(std::size_t index) override {
    const DB::Row& row = *requests_[index];
    if (row.size() < 3) return std::nullopt;
    const std::optional<nlohmann::json> request = parse_request(row[1]);
    if (!request) return std::nullopt;
    const RequestArguments arguments = request_arguments(*request, row[2]);
    std::string sql = "CALL " + Procedures::do_liscreq_name() + "(";
    for (std::size_t i = 0; i < arguments.size(); ++i) {
      if (i > 0) sql += ", ";
      sql += master_.quote(arguments[i]);
    }
    return frame::RowText{sql + ");", 1, false};
  }

  int attempts_on_deadlock(std::size_t) const override { return 1; }

  void failed(std::size_t index, const std::string&, unsigned long long) override {
    const std::size_t known = daemon_.known_failures.size();
    remember_failure(daemon_, rows_[index].id);
    new_failures_ += daemon_.known_failures.size() - known;
  }

  // Rows that joined the known failures in this batch.
  std::size_t new_failures() const { return new_failures_; }

 private:
  frame::Daemon& daemon_;
  DB::Connection& master_;
  DB::Statement& call_;
  const std::vector<frame::FetchedRow>& rows_;
  const std::vector<const DB::Row*>& requests_;
  std::size_t new_failures_ = 0;
};

struct Batch {
  std::vector<DB::Row> rows;
  bool read = false;  // false: the read failed, reported and disconnected
};

Batch read_batch(frame::Daemon& daemon, DB::Connection& slave, const std::string& table) {
  const bool retry = g_retry_known_failures;
  g_retry_known_failures = false;
  const auto& known = daemon.known_failures;
  unsigned long long limit = frame::config_number(daemon.config, "coldslavemaxreplication");
  std::string where;
  if (retry) {
    limit += known.size();
  } else if (!known.empty()) {
    where = "where id not in (" + frame::id_list(known) + ") ";
  }
  Batch batch;
  auto select = slave.prepare("select id, json, created_at from " + DB::quote_identifier(table) +
                              " " + where + "order by id LIMIT ?");
  if (!select) {
    frame::report_failure(daemon, slave, "Failed to prepare " + table + " query");
    frame::db_disconnect(daemon);
    return batch;
  }
  if (!select->execute({static_cast<long long>(std::min<unsigned long long>(limit, LLONG_MAX))})) {
    frame::report_failure(daemon, slave, "Failed to read rows from " + table + " " + slave.last_error());
    frame::db_disconnect(daemon);
    return batch;
  }
  batch.rows = select->fetch_all();
  batch.read = true;
  return batch;
}

}  // namespace

std::string queue_table_for(std::string_view program_path) {
  constexpr std::string_view kMark = "qztamsry_";
  for (std::size_t at = program_path.find(kMark); at != std::string_view::npos;
       at = program_path.find(kMark, at + 1)) {
    const std::string_view rest = program_path.substr(at + kMark.size());
    if (!rest.empty() && rest.find('\n') == std::string_view::npos) {
      return std::string(program_path.substr(at + 2));
    }
  }
  return "tamsry";
}

std::string tamsry_table() { return queue_table_for(program_invocation_name); }

std::unique_ptr<DB::Statement> prepare_procedure(DB::Connection& master) {
  return master.prepare("CALL " + Procedures::do_liscreq_name() + std::string(kCallArguments));
}

bool submit_request_to_master(DB::Statement& call, const DB::Row& row) {
  if (row.size() < 3) return false;
  const std::optional<nlohmann::json> request = parse_request(row[1]);
  if (!request) return false;
  const RequestArguments arguments = request_arguments(*request, row[2]);
  std::vector<DB::Param> params(arguments.begin(), arguments.end());
  return call.execute(params);
}

unsigned long long process_RawRequests(frame::Daemon& daemon,
                                       const frame::Connections* connections) {
  if (connections == nullptr || !connections->queue || !connections->receiver) return 0;
  DB::Connection& slave = *connections->queue;
  DB::Connection& master = *connections->receiver;
  const std::string table = tamsry_table();
  if (!frame::ready_to_fetch(daemon, slave, master)) return 0;

  const DB::Value count = slave.select_value("select count(*) from " + DB::quote_identifier(table));
  if (!slave.last_error().empty()) {
    frame::report_failure(daemon, slave, "Failure to query " + table + " for row count: " + slave.last_error());
    frame::db_disconnect(daemon);
    return 0;
  }
  const unsigned long long total = count && Text::is_number(*count) ? std::stoull(*count) : 0;
  frame::debug(daemon, asctime_local(std::time(nullptr)) + " count(*) from " + table +
                           " table: " + std::to_string(total) + " rows");
  daemon.metrics.counted(total);
  if (total == 0) return 0;

  const Batch batch = read_batch(daemon, slave, table);
  if (!batch.read) return 0;
  if (batch.rows.empty()) {
    daemon.metrics.caught_up();
    return 0;
  }
  const std::unique_ptr<DB::Statement> call = prepare_procedure(master);
  if (!call && frame::report_if_lost(daemon, master)) return 0;
  if (!call) throw std::runtime_error(master.last_error());

  std::vector<frame::FetchedRow> rows;
  std::vector<const DB::Row*> requests;
  for (const DB::Row& row : batch.rows) {
    const DB::Value& id = row.at(0);
    if (!id || !Text::is_number(*id)) continue;  // not a row the queue numbered
    rows.push_back({std::stoull(*id), row.size() > 1 ? row[1].value_or("") : ""});
    requests.push_back(&row);
  }
  Recorder recorder(daemon, master, *call, rows, requests);
  const frame::Carried carried = frame::carry_over(daemon, slave, master, rows, recorder);
  if (carried.applied > 0) frame::delete_carried(daemon, slave, master);
  if (carried.ended_early()) return 0;  // the next cycle reconnects first
  // Rows that failed for the first time leave the next batch free to read past them.
  if (carried.applied == 0) {
    if (recorder.new_failures() > 0) return total;
    daemon.metrics.caught_up();  // every row read is a known failure still
    return 0;
  }
  return frame::rows_left(daemon, total, carried);
}

void retry_known_failures() { g_retry_known_failures = true; }

}  // namespace Tamsry
