#include "quenlow/replay.h"

#include <unistd.h>

#include <cctype>
#include <climits>
#include <random>
#include <stdexcept>

#include "frame/batch.h"
#include "frame/carry/carry_over.h"
#include "frame/log.h"
#include "frame/queue/id_list.h"
#include "lib/text.h"
#include "quenlow/statements.h"

namespace Quenlow {
namespace {

constexpr std::size_t kShownQueryBytes = 2048;

// Replays one batch's texts on the master for the frame's carry-over, each rewritten
// as it is sent (the queued text is held once), and reports the ones the master
// refuses.
class Replayer : public frame::RowSink {
 public:
  Replayer(frame::Daemon& daemon, DB::Connection& master, const std::vector<unsigned long long>& ids,
           const std::vector<std::string>& queries)
      : daemon_(daemon),
        master_(master),
        ids_(ids),
        queries_(queries),
        tag_("ls:" + shorthostname()),
        readings_(queries.size()) {}

  // Text `index` as it is sent.
  std::string sent(std::size_t index) const { return comment_and_protect(queries_[index], tag_); }

  // Reads text `index` as the server splits it, for text(). True when it may share
  // a transaction.
  bool read(std::size_t index) {
    readings_[index] = read_statements(sent(index));
    return readings_[index].statements > 0;
  }

  bool apply(std::size_t index) override { return master_.run(sent(index)); }

  // Text `index` as read(): nothing where it may not share a transaction.
  std::optional<frame::RowText> text(std::size_t index) override {
    const Reading& reading = readings_[index];
    if (reading.statements == 0) return std::nullopt;
    return frame::RowText{sent(index), reading.statements, reading.trailing_comment, reading.ends};
  }

  int attempts_on_deadlock(std::size_t index) const override {
    return Text::contains_word(sent(index), "license_ipdata", false) ? 3 : 1;
  }

  void failed(std::size_t index, const std::string& error, unsigned long long attempts) override {
    const std::string query = sent(index);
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
  const std::string tag_;
  std::vector<Reading> readings_;  // by read(); no statements until then
};

// The queue's part of a batch: the rows fetched by id and text, and replayed.
class ReplayBatch : public frame::QueueBatch {
 public:
  std::string count_failure() const override { return "Failure to query coldslave for row count: "; }

  void counted(frame::Daemon& daemon, DB::Connection&, unsigned long long rows) override {
    frame::debug(daemon, "count", rows);
  }

  // Rows that failed since start are left out.
  frame::FetchQuery fetch_query(frame::Daemon& daemon) override {
    std::string where;
    if (!daemon.known_failures.empty()) where = "where queryid not in ( " + frame::id_list(daemon.known_failures) + " )";
    return {.sql = "select QUERYID, MYSQLQUERY from coldslave " + where + " LIMIT ?",
            .limit = frame::config_number(daemon.config, "coldslavemaxreplication"),
            .prepare_failure = "Failed to do slave query",
            .execute_failure = "Failed to do slave query :: "};
  }

  // Ids and texts in the order the server returns them.
  std::size_t read(frame::Daemon&, frame::BudgetedRows& rows) override {
    while (auto row = rows.fetch()) {
      DB::Value& id = row->at(0);
      if (!id || !Text::is_number(*id)) continue;  // not a row the database numbered
      ids_.push_back(std::stoull(*id));
      queries_.push_back(std::move(row->at(1)).value_or(""));
    }
    return ids_.size();
  }

  std::vector<std::string> fetched_ids() const override {
    std::vector<std::string> ids;
    for (const unsigned long long id : ids_) ids.push_back(std::to_string(id));
    return ids;
  }

  frame::CarryResult carry(frame::Daemon& daemon, DB::Connection& slave, DB::Connection& master) override {
    frame::debug(daemon, "Load ", ids_.size(), " queries");
    Replayer replayer(daemon, master, ids_, queries_);
    // In group mode a text that may not share a transaction goes alone.
    const bool in_groups = daemon.group_mode != nullptr;
    std::vector<frame::FetchedRow> rows(ids_.size());
    for (std::size_t i = 0; i < ids_.size(); ++i) rows[i] = {ids_[i], queries_[i], !in_groups || replayer.read(i)};
    return frame::carry_result(frame::carry_over(daemon, slave, master, rows, replayer));
  }

 private:
  std::vector<unsigned long long> ids_;
  std::vector<std::string> queries_;
};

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

std::string comment_and_protect(std::string_view query, const std::string& tag) {
  // Only the end of the whole text is touched: the semicolons between the
  // statements of a multi-line text stay where the producer put them.
  std::size_t end = query.size();
  while (end > 0 && (query[end - 1] == ';' || Text::is_space(query[end - 1]))) --end;
  const std::size_t first_semicolon = query.find(';', end);
  if (first_semicolon != std::string_view::npos) query = query.substr(0, first_semicolon);
  while (!query.empty() && Text::is_space(query.back())) query.remove_suffix(1);
  std::string out;
  out.reserve(query.size() + tag.size() + 8);
  out.append(query);
  out += ';';
  if (out.find(tag) == std::string::npos) out += " /* " + tag + " */";
  return out;
}

bool comment_and_protect_queries(std::vector<std::string>& queries, const std::string& tag) {
  for (std::string& query : queries) query = comment_and_protect(query, tag);
  return true;
}

unsigned long long process_COLDSLAVE(frame::Daemon& daemon) {
  ReplayBatch batch;
  return frame::process_batch(daemon, batch);
}

}  // namespace Quenlow
