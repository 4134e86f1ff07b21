/*
 * Keeps a daemon's running totals and current states in memory and tells a listener when they
 * change. Updates store their value first and then go through touch(), which runs the changed
 * callback if one is set. The map of first-seen times is shared: fetched() rebuilds it,
 * left_queue() thins it out, and catching up or becoming a standby empties it, so
 * oldest_row_first_seen() speaks only of rows still waiting.
 */
#include "frame/metrics.h"

#include <algorithm>

namespace frame {
namespace {

// From a batch of a few rows on a near server to one that waited on a lock or
// carried a full batch of slow statements.
const std::vector<double> kBatchBounds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                          1,     2.5,  5,     10,   30,  60,   300};

}  // namespace

Metrics::Metrics() : started_(std::time(nullptr)), batch_durations_(kBatchBounds) {}

// The callback runs inside the updating call, so callers touch last and it reads the finished
// state.
void Metrics::touch() const {
  if (changed) changed();
}

void Metrics::counted(unsigned long long rows) {
  backlog_ = rows;
  if (rows == 0) {
    last_empty_ = std::time(nullptr);
    first_seen_.clear();
    // The main loop compares this count before and after a drain to tell whether the queue was
    // cleared.
    ++caught_up_;
  }
  touch();
}

void Metrics::caught_up() {
  last_empty_ = std::time(nullptr);
  first_seen_.clear();
  ++caught_up_;
  touch();
}

void Metrics::fetched(const std::vector<std::string>& ids) {
  const std::time_t now = std::time(nullptr);
  // Built apart because the old map is still needed for the lookups. With 7 and 8 first seen at
  // 100, fetching 8 and 9 at 160 leaves 8 at 100 and 9 at 160, and drops 7.
  std::unordered_map<std::string, std::time_t> window;
  for (const std::string& id : ids) {
    const auto known = first_seen_.find(id);
    window.emplace(id, known == first_seen_.end() ? now : known->second);
  }
  first_seen_ = std::move(window);
  touch();
}

void Metrics::left_queue(const std::vector<std::string>& ids) {
  for (const std::string& id : ids) first_seen_.erase(id);
  touch();
}

std::time_t Metrics::oldest_row_first_seen() const {
  // On an empty map min_element returns end(), which must not be dereferenced.
  if (first_seen_.empty()) return 0;
  return std::min_element(first_seen_.begin(), first_seen_.end(),
                          [](const auto& a, const auto& b) { return a.second < b.second; })
      ->second;
}

void Metrics::unfetchable(unsigned long long rows) {
  unfetchable_ = rows;
  touch();
}

void Metrics::add(unsigned long long& counter, unsigned long long n) {
  counter += n;
  touch();
}

void Metrics::carried(unsigned long long rows) { add(carried_, rows); }
void Metrics::refused() { add(refused_, 1); }
void Metrics::found_in_ledger(unsigned long long rows) { add(found_in_ledger_, rows); }
void Metrics::committed() { add(committed_, 1); }
void Metrics::deadlock_retry() { add(deadlock_retries_, 1); }

void Metrics::condition(const std::string& name) {
  // Repeating the same condition is no change and does not run the callback.
  if (condition_ == name) return;
  condition_ = name;
  touch();
}

void Metrics::held(const std::string& side) {
  if (held_ == side) return;
  held_ = side;
  touch();
}

void Metrics::standby(bool waiting) {
  if (standby_ == waiting) return;
  standby_ = waiting;
  // A standby drains nothing: the rows it fetched before are another copy's now.
  if (waiting) first_seen_.clear();
  touch();
}

void Metrics::commit_protection(Protection protection) {
  protection_ = std::move(protection);
  touch();
}

void Metrics::batch_took(double seconds) {
  batch_durations_.observe(seconds);
  touch();
}

void Metrics::batch_ends_known(const std::vector<std::string>& reasons) {
  for (const std::string& reason : reasons) {
    if (batch_ends(reason) == 0) batch_ends_.emplace_back(reason, 0);
  }
}

void Metrics::batch_ended(const std::string& reason) {
  // Bound by reference so that add() raises the stored count, not a copy.
  for (auto& [known, count] : batch_ends_) {
    if (known == reason) return add(count, 1);
  }
  batch_ends_.emplace_back(reason, 1);
}

unsigned long long Metrics::batch_ends(const std::string& reason) const {
  for (const auto& [known, count] : batch_ends_) {
    if (known == reason) return count;
  }
  return 0;
}

}  // namespace frame
