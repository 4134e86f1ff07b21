#include "frame/queue/fetch_budget.h"

#include <algorithm>
#include <climits>

namespace frame {

unsigned long long batch_bytes(const Config& config) {
  const auto value = config.find(kBatchBytesKey);
  if (value == config.end() || value->second.empty()) return kDefaultBatchBytes;
  const unsigned long long bytes = config_number(config, kBatchBytesKey);
  return bytes == 0 ? kDefaultBatchBytes : bytes;
}

std::optional<DB::Row> BudgetedRows::fetch() {
  if (rows_ > 0 && budget_reached()) return std::nullopt;
  std::optional<DB::Row> row = select_.fetch();
  if (!row) return row;
  ++rows_;
  for (const DB::Value& value : *row) bytes_ += value ? value->size() : 0;
  return row;
}

std::vector<DB::Row> BudgetedRows::fetch_all() {
  std::vector<DB::Row> rows;
  while (auto row = fetch()) rows.push_back(std::move(*row));
  return rows;
}

unsigned long long FetchWindow::limit(unsigned long long configured) const {
  const unsigned long long most = std::max<unsigned long long>(configured, 1);
  return rows_ == 0 ? most : std::min(rows_, most);
}

void FetchWindow::learn(unsigned long long limit, std::size_t rows, unsigned long long bytes,
                        unsigned long long budget) {
  if (bytes >= budget) {
    rows_ = std::max<unsigned long long>(rows, 1);
    return;
  }
  // The queue ran out before the window did, or no window is in force: nothing learned.
  if (rows_ == 0 || rows < limit) return;
  // The window ended the fetch below the budget: it grows by the rows the bytes left
  // over would have taken at the size of these, by one at least.
  const double per_row = static_cast<double>(std::max<unsigned long long>(bytes, 1)) / static_cast<double>(rows);
  const double fitting = static_cast<double>(budget) / per_row;
  rows_ = fitting >= static_cast<double>(ULLONG_MAX / 2)
              ? 0
              : std::max<unsigned long long>(rows + 1, static_cast<unsigned long long>(fitting));
}

}  // namespace frame
