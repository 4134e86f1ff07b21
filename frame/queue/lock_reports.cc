/*
 * Turns the queue lock's findings into the daemon's metrics, health status and failure reports,
 * through an object that lives for one call.
 */
#include "frame/queue/lock_reports.h"

#include "frame/connections.h"

namespace frame::queue_lock {
namespace {

constexpr const char* kCheck = "Queue lock";

class DaemonLockReports : public LockReports {
 public:
  explicit DaemonLockReports(Daemon& daemon) : daemon_(daemon) {}

  void drains(bool standby, const std::string& text, bool write_now) override {
    daemon_.metrics.standby(standby);
    // The metric above is set even while no health status exists.
    if (!daemon_.health) return;
    daemon_.health->OK(kCheck, text);
    // True only as a copy turns standby, not at each later try.
    if (write_now) daemon_.health->update_nagios();
  }

  void failed_call(const DB::Connection& queue, const std::string& message) override {
    report_failure(daemon_, queue, message);
  }

 private:
  Daemon& daemon_;
};

}  // namespace

bool hold(Daemon& daemon, DB::Connection& queue) {
  DaemonLockReports reports(daemon);
  return daemon.queue_lock.hold(queue, queue_name(daemon), reports);
}

}  // namespace frame::queue_lock
