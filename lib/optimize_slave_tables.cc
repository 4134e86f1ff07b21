#include "lib/optimize_slave_tables.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace DB {
namespace {

constexpr std::time_t kSecondsPerHour = 3600;

// Hours as seconds, held at the largest time_t rather than wrapping, and clamped so
// that adding it to any current time cannot overflow either.
std::time_t period_in_seconds(unsigned long long hours) {
  constexpr auto kMax = std::numeric_limits<std::time_t>::max() / 2;
  if (hours > static_cast<unsigned long long>(kMax / kSecondsPerHour)) return kMax;
  return static_cast<std::time_t>(hours) * kSecondsPerHour;
}

}  // namespace

OptimizeSlaveTables::OptimizeSlaveTables(std::optional<unsigned long long> frequency,
                                         std::vector<std::string> tables, TimeSource now)
    : frequency_(frequency.value_or(kDefaultFrequency)),
      frequency_in_sec_(period_in_seconds(frequency_)),
      tables_(std::move(tables)),
      now_(std::move(now)) {
  if (tables_.empty()) throw std::runtime_error("Missing tables to optimize");
  std::sort(tables_.begin(), tables_.end());
}

std::string OptimizeSlaveTables::optimize_statement(const std::string& table) {
  // Quoted as an identifier, so that no name can end it early and append text of
  // its own to the statement.
  return "OPTIMIZE table " + quote_identifier(table);
}

bool OptimizeSlaveTables::run(Connection* connection) {
  const std::time_t now = now_from(now_);
  if (frequency_in_sec_ == 0) return false;
  // A next run further ahead than one period means the clock was stepped back:
  // due now rather than once the clock has caught up.
  if (next_run_at_ > now && next_run_at_ - now <= frequency_in_sec_) return false;
  if (connection == nullptr || !connection->ping()) return false;
  // The period counts from the start of this run, whatever the statements do.
  next_run_at_ = now + frequency_in_sec_;
  for (const auto& table : tables_) connection->run(optimize_statement(table));
  return true;
}

}  // namespace DB
