#ifndef QZ_FRAME_WATCH_WAIT_WATCHER_H_
#define QZ_FRAME_WATCH_WAIT_WATCHER_H_

// A database that stops answering is reported while the daemon waits for it.
//
// The daemon's one working thread blocks inside the client library for as long as
// a server takes to answer: a slow statement must finish, so no call is cut off.
// A watcher thread looks at each connection's wait state (lib/wait_state.h) meanwhile.
// Once a call has waited longer than the warning limit, it sets "MySQL Connection"
// to WARNING (CRITICAL past the critical limit) with the database, the time waited
// and the queue row the call is for, writes the status file, says the same on
// systemd's STATUS= line and feeds the watchdog: a daemon that is telling about a
// wait is not hung. The report is renewed while the wait lasts, every 15 seconds
// (a quarter of the warning limit when that is shorter). When the answer comes, the check goes back to what it was at once.
//
// The watcher touches the health status only while the working thread is inside a
// database call, and the call cannot end before the report is written (the wait
// state's lock), so the two threads never use it at the same time.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "frame/daemon.h"
#include "lib/wait_state.h"

namespace frame {

// How long a call may wait before it is reported.
struct WaitLimits {
  std::chrono::milliseconds warning = std::chrono::seconds(60);
  std::chrono::milliseconds critical = std::chrono::minutes(10);

  // The limits above, or shorter ones for tests from the environment variable
  // QZ_TEST_DB_WAIT_SECONDS="<warning>,<critical>" (positive whole seconds,
  // warning below critical); a value of any other form is ignored.
  static WaitLimits from_environment();
};

// Makes one wait state per connection of the profile in daemon.waits, with the
// database each opens. Called once, when the configuration is loaded.
void make_wait_states(Daemon& daemon);

// What a connection slot is waiting for, for monitoring; safe from any thread.
struct ConnectionWait {
  std::string name;                             // "slave", "master" or "oidc"
  std::chrono::steady_clock::duration waited;   // of the call in flight; zero when none waits
  std::uint64_t lost = 0;                       // connections lost since start
};

// One entry per connection slot, in name order; empty before make_wait_states.
std::vector<ConnectionWait> connection_waits(const Daemon& daemon);

// The text reported for a call on `connection` (opening `database`) that has
// waited `waited` for queue row(s) `row` ("" for none), e.g. "Database 'master'
// (shop) has not answered for 75 seconds, working on queue row 12".
std::string wait_message(const std::string& connection, const std::string& database,
                         std::chrono::steady_clock::duration waited, const std::string& row);

// Watches daemon.waits from a thread of its own while it lives; the thread is
// stopped and joined by the destructor. Create it on the working thread once
// daemon.waits and daemon.health exist, and keep `daemon` alive longer.
class WaitWatcher {
 public:
  explicit WaitWatcher(Daemon& daemon, WaitLimits limits = WaitLimits::from_environment());
  ~WaitWatcher();
  WaitWatcher(const WaitWatcher&) = delete;
  WaitWatcher& operator=(const WaitWatcher&) = delete;

 private:
  using Clock = std::chrono::steady_clock;
  using Level = HealthStatus::Level;

  // What was reported of one slot's call in flight; used under its state's lock.
  struct Reported {
    std::optional<Level> level;  // none: this call was not reported yet
    Clock::time_point at;
    std::optional<std::pair<Level, HealthStatus::Message>> before;  // the check's state before
  };

  void watch();
  void look_at(DB::WaitState& state, Reported& reported);
  void report(DB::WaitState& state, Reported& reported, Clock::duration waited,
              const std::string& row, const Level& level);
  void answered(DB::WaitState& state, Reported& reported, Clock::duration waited);

  Daemon& daemon_;
  const WaitLimits limits_;
  const Clock::duration renew_;  // how often a lasting wait is reported again
  const Clock::duration tick_;   // how often the watcher looks
  std::map<std::string, Reported> reported_;  // by connection name, fixed at construction
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace frame

#endif  // QZ_FRAME_WATCH_WAIT_WATCHER_H_
