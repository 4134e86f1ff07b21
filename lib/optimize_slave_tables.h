#ifndef QZ_LIB_OPTIMIZE_SLAVE_TABLES_H_
#define QZ_LIB_OPTIMIZE_SLAVE_TABLES_H_

#include <ctime>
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
class OptimizeSlaveTables {
 public:
  static constexpr unsigned long long kDefaultFrequency = 24;  // hours

  // `frequency`: hours between two optimisations; nullopt means kDefaultFrequency,
  // 0 disables the optimizer. A period too long to count in seconds is held at the
  // largest one. `tables`: the tables to optimise. `now`: the clock (empty: the
  // system's). Throws std::runtime_error("Missing tables to optimize") when
  // `tables` is empty.
  OptimizeSlaveTables(std::optional<unsigned long long> frequency, std::vector<std::string> tables,
                      TimeSource now = {});

  // Optimises every table, in byte order of the names, when due and `connection`
  // (borrowed; nullptr when there is none) answers a ping. Returns true when the
  // statements were sent, whatever their outcome (failures show only in the
  // connection's last_error()); false when not due, disabled, or without a live
  // connection, in which case the next call tries again. The next due time is set
  // from the start of a run, before its first statement; one that lies further
  // ahead than a period (the clock was stepped back) counts as due.
  bool run(Connection* connection);

  // The earliest Unix time of the next optimisation; 0 until the first one.
  std::time_t next_run_at() const { return next_run_at_; }

  unsigned long long frequency() const { return frequency_; }
  const std::vector<std::string>& tables() const { return tables_; }

  // The statement that optimises `table`, its name quoted as an identifier.
  static std::string optimize_statement(const std::string& table);

 private:
  unsigned long long frequency_;
  std::time_t frequency_in_sec_;
  std::vector<std::string> tables_;  // sorted at construction
  TimeSource now_;
  std::time_t next_run_at_ = 0;
};

}  // namespace DB

#endif  // QZ_LIB_OPTIMIZE_SLAVE_TABLES_H_
