#include "tamsry/drain.h"

#include <algorithm>
#include <cerrno>  // program_invocation_name
#include <ctime>
#include <stdexcept>
#include <utility>
#include <vector>

#include "frame/batch.h"
#include "frame/carry/carry_over.h"
#include "frame/log.h"
#include "frame/queue/id_list.h"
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

// The queue's part of a batch: the rows read, and what became of them.
class RequestBatch : public frame::QueueBatch {
 public:
  explicit RequestBatch(std::string table) : table_(std::move(table)) {}

  std::string count_failure() const override { return "Failure to query " + table_ + " for row count: "; }

  void counted(frame::Daemon& daemon, DB::Connection&, unsigned long long rows) override {
    frame::debug(daemon, asctime_local(std::time(nullptr)) + " count(*) from " + table_ +
                             " table: " + std::to_string(rows) + " rows");
  }

  // The known failures are left out, except once a pass (see drain.h).
  frame::FetchQuery fetch_query(frame::Daemon& daemon) override {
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
    return {.sql = "select id, json, created_at from " + DB::quote_identifier(table_) + " " + where +
                   "order by id LIMIT ?",
            .limit = limit,
            .prepare_failure = "Failed to prepare " + table_ + " query",
            .execute_failure = "Failed to read rows from " + table_ + " "};
  }

  std::size_t read(frame::Daemon&, frame::BudgetedRows& rows) override {
    read_ = rows.fetch_all();
    return read_.size();
  }

  std::vector<std::string> fetched_ids() const override {
    std::vector<std::string> ids;
    for (const DB::Row& row : read_) {
      if (!row.empty() && row[0] && Text::is_number(*row[0])) ids.push_back(std::to_string(std::stoull(*row[0])));
    }
    return ids;
  }

  frame::CarryResult carry(frame::Daemon& daemon, DB::Connection& slave, DB::Connection& master) override {
    const std::unique_ptr<DB::Statement> call = prepare_procedure(master);
    if (!call && frame::report_if_lost(daemon, master)) return frame::CarryResult::not_started();
    if (!call) throw std::runtime_error(master.last_error());

    std::vector<frame::FetchedRow> rows;
    std::vector<const DB::Row*> requests;
    for (const DB::Row& row : read_) {
      const DB::Value& id = row.at(0);
      if (!id || !Text::is_number(*id)) continue;  // not a row the queue numbered
      rows.push_back({std::stoull(*id), row.size() > 1 && row[1] ? std::string_view(*row[1]) : std::string_view()});
      requests.push_back(&row);
    }
    Recorder recorder(daemon, master, *call, rows, requests);
    const frame::Carried carried = frame::carry_over(daemon, slave, master, rows, recorder);
    new_failures_ = recorder.new_failures();
    return frame::carry_result(carried);
  }

  // Rows that failed for the first time leave the next batch free to read past them.
  unsigned long long nothing_carried(frame::Daemon& daemon, unsigned long long counted) override {
    if (new_failures_ > 0) return counted;
    daemon.metrics.caught_up();  // every row read is a known failure still
    return 0;
  }

 private:
  const std::string table_;
  std::vector<DB::Row> read_;
  std::size_t new_failures_ = 0;
};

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
  RequestBatch batch(tamsry_table());
  return frame::process_batch(daemon, connections, batch);
}

void retry_known_failures() { g_retry_known_failures = true; }

}  // namespace Tamsry
