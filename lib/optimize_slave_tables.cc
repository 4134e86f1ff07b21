#include "lib/optimize_slave_tables.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

namespace DB {
namespace {

constexpr std::time_t kSecondsPerHour = 3600;

// What the server said against the statement: the texts of the "error" rows of
// its result, or the statement's own error.
std::string failure_text(const Connection& connection,
                         const std::optional<std::vector<Row>>& rows) {
  if (!rows) return connection.last_error();
  std::string text;
  for (const Row& row : *rows) {
    // Table, Op, Msg_type, Msg_text
    if (row.size() < 4 || row[2].value_or("") != "error") continue;
    if (!text.empty()) text += "; ";
    text += row[3].value_or("");
  }
  return text;
}

// Hours as seconds, held at the largest time_t rather than wrapping, and clamped so
// that adding it to any current time cannot overflow either.
std::time_t period_in_seconds(unsigned long long hours) {
  constexpr auto kMax = std::numeric_limits<std::time_t>::max() / 2;
  if (hours > static_cast<unsigned long long>(kMax / kSecondsPerHour)) return kMax;
  return static_cast<std::time_t>(hours) * kSecondsPerHour;
}

}  // namespace

OptimizeSlaveTables::OptimizeSlaveTables(std::optional<unsigned long long> frequency,
                                         std::vector<std::string> tables, TimeSource now,
                                         Report report, unsigned lock_wait_seconds)
    : frequency_(frequency.value_or(kDefaultFrequency)),
      frequency_in_sec_(period_in_seconds(frequency_)),
      tables_(std::move(tables)),
      now_(std::move(now)),
      report_(std::move(report)),
      lock_wait_seconds_(std::max(lock_wait_seconds, 1u)) {
  if (tables_.empty()) throw std::runtime_error("Missing tables to optimize");
  std::sort(tables_.begin(), tables_.end());
}

std::string OptimizeSlaveTables::optimize_statement(const std::string& table) {
  // Quoted as an identifier, so that no name can end it early and append text of
  // its own to the statement.
  return "OPTIMIZE table " + quote_identifier(table);
}

bool OptimizeSlaveTables::optimize(Connection& connection, const std::string& table) {
  const std::string statement = optimize_statement(table);
  const std::optional<std::vector<Row>> rows = connection.select(statement);
  const std::string failure = failure_text(connection, rows);
  const bool lock_wait_ran_out =
      rows ? !failure.empty() && std::ranges::count(connection.warning_codes(), DB::kLockWaitTimeout) > 0
           : connection.last_errno() == DB::kLockWaitTimeout;
  if (!lock_wait_ran_out) return true;
  if (report_) {
    report_(statement + " given up: " + failure + " (another session held " +
            "the table for more than " + std::to_string(lock_wait_seconds_) +
            " seconds, an open transaction that read it, say; its writers are not kept " +
            "waiting longer). Trying again in " + std::to_string(kRetryDelay / 60) + " minutes.");
  }
  return false;
}

bool OptimizeSlaveTables::run(Connection* connection) {
  const std::time_t now = now_from(now_);
  if (frequency_in_sec_ == 0) return false;
  // A time further ahead than its interval means the clock was stepped back: due
  // now rather than once the clock has caught up.
  const bool due = next_run_at_ <= now || next_run_at_ - now > frequency_in_sec_;
  const bool retry_due = retry_at_ <= now || retry_at_ - now > kRetryDelay;
  if (!due && (given_up_.empty() || !retry_due)) return false;
  if (connection == nullptr || !connection->ping()) return false;
  std::vector<std::string> tables = due ? tables_ : given_up_;
  given_up_.clear();
  // The period counts from the start of this run, whatever the statements do.
  if (due) next_run_at_ = now + frequency_in_sec_;

  connection->run("SET SESSION lock_wait_timeout = " + std::to_string(lock_wait_seconds_));
  for (const auto& table : tables) {
    if (!optimize(*connection, table)) given_up_.push_back(table);
  }
  // The rest of the daemon's work waits as the server's settings say.
  connection->run("SET SESSION lock_wait_timeout = DEFAULT");
  retry_at_ = now_from(now_) + kRetryDelay;
  return true;
}

}  // namespace DB
