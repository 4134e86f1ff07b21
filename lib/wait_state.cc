/*
 * Times the outermost database call with an atomic start tick that other threads can read without
 * locking. The mutex covers the row text, the reported flag and the hook, and makes a call's end
 * wait for a running report. Each begin() needs its matching end().
 */
#include "lib/wait_state.h"

#include <utility>

#include "lib/db.h"

namespace DB {

WaitState::WaitState(std::string connection, std::string database)
    : connection_(std::move(connection)), database_(std::move(database)) {}

std::int64_t WaitState::ticks_now() {
  // Never 0, which means "no call in flight".
  const std::int64_t ticks = Clock::now().time_since_epoch().count();
  return ticks == 0 ? 1 : ticks;
}

WaitState::Clock::duration WaitState::waited() const {
  const std::int64_t since = since_.load();
  if (since == 0) return Clock::duration::zero();
  const std::int64_t now = ticks_now();
  return Clock::duration(now > since ? now - since : 0);
}

std::string WaitState::row() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return row_;
}

void WaitState::set_row(std::string row) {
  const std::lock_guard<std::mutex> lock(mutex_);
  row_ = std::move(row);
}

bool WaitState::report_while_waiting(
    const std::function<bool(Clock::duration waited, const std::string& row)>& report) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // Tested under the lock: end() clears the start under the same lock, so the call cannot finish
  // during the report.
  if (since_.load() == 0) return false;
  // The mutex is not recursive, so the callback must not call row(); waited() takes no lock.
  if (report(waited(), row_)) reported_ = true;
  return true;
}

void WaitState::on_reported_end(std::function<void(Clock::duration waited)> hook) {
  const std::lock_guard<std::mutex> lock(mutex_);
  on_reported_end_ = std::move(hook);
}

void WaitState::begin() {
  if (depth_++ == 0) since_.store(ticks_now());
}

void WaitState::end() {
  if (depth_ == 0 || --depth_ > 0) return;
  // Measured before the start is cleared, which would make it zero, and before the lock, so that
  // time spent waiting for a report is not counted.
  const Clock::duration took = waited();
  // Under the lock, so that a report in progress finishes before the call is
  // seen to end, and a report that follows finds nothing in flight.
  const std::lock_guard<std::mutex> lock(mutex_);
  since_.store(0);
  if (!reported_) return;
  // Reset so that the next call runs the hook only after a report of its own.
  reported_ = false;
  if (on_reported_end_) on_reported_end_(took);
}

WaitState::CallsFor::CallsFor(Connection& connection, std::string row)
    : state_(connection.wait_state()) {
  if (state_ != nullptr) state_->set_row(std::move(row));
}

WaitState::CallsFor::~CallsFor() {
  // Clears the name rather than restoring an earlier one.
  if (state_ != nullptr) state_->set_row("");
}

}  // namespace DB
