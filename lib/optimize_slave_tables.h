#ifndef QZ_LIB_OPTIMIZE_SLAVE_TABLES_H_
#define QZ_LIB_OPTIMIZE_SLAVE_TABLES_H_

#include <ctime>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/clock.h"
#include "lib/db.h"

namespace DB {

// Keeps the queue tables of the slave database compact: rows are inserted by other
// components and deleted as the daemon drains them, so the tables are optimised
// once per period. The daemon calls run() once at start-up and once per pass of its
// main loop; run() itself decides whether the period has passed.
//
// An optimisation needs the table to itself for a moment. While another session
// holds the table (any open transaction that has read it: a consistent backup, a
// long report), the server queues every new writer of the table behind the waiting
// optimisation. So each statement waits at most a few seconds for the table's lock;
// one that does not get it in time is given up, reported, and tried again at the
// first call after a retry delay, well before the next period.
class OptimizeSlaveTables {
 public:
  static constexpr unsigned long long kDefaultFrequency = 24;  // hours
  // How long one optimisation may wait for its table's lock (the session's
  // lock_wait_timeout while it runs), and so hold up the table's writers.
  static constexpr unsigned kLockWaitSeconds = 5;
  // How long after giving up a table its optimisation is tried again.
  static constexpr std::time_t kRetryDelay = 600;

  // Receives one line for each optimisation given up, saying which and why.
  using Report = std::function<void(const std::string& line)>;

  // `frequency`: hours between two optimisations; nullopt means kDefaultFrequency,
  // 0 disables the optimizer. A period too long to count in seconds is held at the
  // largest one. `tables`: the tables to optimise. `now`: the clock (empty: the
  // system's). `report`: where given-up optimisations are told (empty: nowhere).
  // `lock_wait_seconds`: the most a statement waits for its table's lock (at least
  // 1). Throws std::runtime_error("Missing tables to optimize") when `tables` is
  // empty.
  OptimizeSlaveTables(std::optional<unsigned long long> frequency, std::vector<std::string> tables,
                      TimeSource now = {}, Report report = {},
                      unsigned lock_wait_seconds = kLockWaitSeconds);

  // Optimises every table, in byte order of the names, when due and `connection`
  // (borrowed; nullptr when there is none) answers a ping; between two due times,
  // it tries again the tables given up for their lock once their retry is due.
  // Returns true when statements were sent, whatever their outcome (other failures
  // are not examined); false when nothing is due, when disabled, or without a live
  // connection, in which case the next call tries again. The next due time is set
  // from the start of a run, before its first statement; a due time or retry that
  // lies further ahead than its interval (the clock was stepped back) counts as due.
  // The session's lock wait limit is set for the statements and put back to the
  // server's default after them.
  bool run(Connection* connection);

  // The tables given up for their lock and not yet optimised since, and when they
  // are tried again (meaningless while there are none).
  const std::vector<std::string>& given_up() const { return given_up_; }
  std::time_t retry_at() const { return retry_at_; }

  // The earliest Unix time of the next optimisation; 0 until the first one.
  std::time_t next_run_at() const { return next_run_at_; }

  unsigned long long frequency() const { return frequency_; }
  const std::vector<std::string>& tables() const { return tables_; }

  // The statement that optimises `table`, its name quoted as an identifier.
  static std::string optimize_statement(const std::string& table);

 private:
  // Runs the statement for `table`; true unless it was given up for the lock.
  bool optimize(Connection& connection, const std::string& table);

  unsigned long long frequency_;
  std::time_t frequency_in_sec_;
  std::vector<std::string> tables_;  // sorted at construction
  TimeSource now_;
  Report report_;
  unsigned lock_wait_seconds_;
  std::time_t next_run_at_ = 0;
  std::vector<std::string> given_up_;
  std::time_t retry_at_ = 0;
};

}  // namespace DB

#endif  // QZ_LIB_OPTIMIZE_SLAVE_TABLES_H_
