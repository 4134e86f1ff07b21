#ifndef QZ_LIB_WAIT_STATE_H_
#define QZ_LIB_WAIT_STATE_H_

// What one database connection slot is waiting for, readable from any thread.
//
// The daemon makes its database calls on one thread, which blocks inside the client
// library until the server answers. A WaitState records when the call in flight
// began, so that another thread (the wait watcher, the metrics) can tell how long it
// has waited without touching the connection. One WaitState per connection slot
// ("slave", "master", "oidc"): it outlives the connections that come and go in its
// slot and so also counts how often the slot's connection was lost.
//
// Threads: begin(), end() and CallsFor belong to the thread that makes the calls;
// waited(), lost(), row() and report_while_waiting() may be called from any thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace DB {

class Connection;

class WaitState {
 public:
  using Clock = std::chrono::steady_clock;

  // `connection`: the slot's name; `database`: the database it opens.
  WaitState(std::string connection, std::string database);
  WaitState(const WaitState&) = delete;
  WaitState& operator=(const WaitState&) = delete;

  const std::string& connection() const { return connection_; }
  const std::string& database() const { return database_; }

  // How long the call in flight has waited for the server; zero when none waits.
  // Calls bounded by a deadline of their own (opening a connection, the ping that
  // checks it before a batch) are not counted: their deadline reports them.
  Clock::duration waited() const;

  // How many times a connection of this slot that worked was found lost: a call
  // failed for the connection (see DB::is_connection_error), counted once however
  // many calls fail until one succeeds again.
  std::uint64_t lost() const { return lost_.load(); }
  void count_lost() { lost_.fetch_add(1); }

  // The queue row(s) the calls are made for, as CallsFor named them ("" for none).
  std::string row() const;

  // Calls `report(waited, row)` while holding the state's lock, but only while a
  // call is in flight; returns whether it did. The call's end waits for the lock,
  // so `report` may safely touch what the calling thread would otherwise touch.
  // Once `report` returned true for a call (it reported), that call's end runs the
  // hook given to on_reported_end(), under the same lock, on the calling thread.
  bool report_while_waiting(
      const std::function<bool(Clock::duration waited, const std::string& row)>& report);

  // The hook for the end of a call that report_while_waiting() reported on; it is
  // given how long the call waited. Set and cleared on the thread that makes the
  // calls, while none is in flight.
  void on_reported_end(std::function<void(Clock::duration waited)> hook);

  // The call in flight starts or ends. Nested calls (a read on the side inside a
  // statement's error handling) count as the outermost one.
  void begin();
  void end();

  // Names the queue row(s) that the calls on a connection are for while it lives.
  class CallsFor {
   public:
    CallsFor(Connection& connection, std::string row);
    ~CallsFor();
    CallsFor(const CallsFor&) = delete;
    CallsFor& operator=(const CallsFor&) = delete;

   private:
    WaitState* state_;
  };

 private:
  void set_row(std::string row);
  static std::int64_t ticks_now();

  const std::string connection_;
  const std::string database_;
  // Clock ticks at which the call in flight began; 0 when none is in flight.
  std::atomic<std::int64_t> since_{0};
  std::atomic<std::uint64_t> lost_{0};
  int depth_ = 0;  // the calling thread's own

  mutable std::mutex mutex_;
  std::string row_;
  bool reported_ = false;
  std::function<void(Clock::duration)> on_reported_end_;
};

}  // namespace DB

#endif  // QZ_LIB_WAIT_STATE_H_
