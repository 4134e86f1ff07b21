#include "frame/metrics.h"

namespace frame {
namespace {

// From a batch of a few rows on a near server to one that waited on a lock or
// carried a full batch of slow statements.
const std::vector<double> kBatchBounds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                          1,     2.5,  5,     10,   30,  60,   300};

}  // namespace

Metrics::Metrics() : started_(std::time(nullptr)), batch_durations_(kBatchBounds) {}

void Metrics::touch() const {
  if (changed) changed();
}

void Metrics::counted(unsigned long long rows) {
  backlog_ = rows;
  if (rows == 0) {
    last_empty_ = std::time(nullptr);
    ++caught_up_;
  }
  touch();
}

void Metrics::caught_up() {
  last_empty_ = std::time(nullptr);
  ++caught_up_;
  touch();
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
  if (condition_ == name) return;
  condition_ = name;
  touch();
}

void Metrics::standby(bool waiting) {
  if (standby_ == waiting) return;
  standby_ = waiting;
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

}  // namespace frame
