#ifndef QZ_FRAME_RECEIVER_MASTER_CONDITION_H_
#define QZ_FRAME_RECEIVER_MASTER_CONDITION_H_

// Answers of the receiving database that describe the server's state rather than
// the statement: read-only, a full disk or table, no memory, a Galera node that is
// not ready, a statement an operator killed. Such an answer is never a row's
// refusal: the work in hand is undone, the condition is reported under
// "MySQL Connection", and the same rows are tried again, without a restart, once
// it has ended. One list, in master_condition.cc, decides.

#include <string>
#include <string_view>
#include <vector>

#include "lib/db.h"

namespace frame {

struct Daemon;

namespace master_condition {

struct Condition {
  const char* name;  // for the metrics' label: "read_only", "disk_full", ...
  const char* what;  // for the reports, after the connection's name: "is read-only"
};

// Every condition, in the order the metrics list them.
const std::vector<Condition>& all();

// The condition that the server's answer `code` with `message` reports, or null
// when the answer is about the statement (it is the row's own refusal).
const Condition* of(unsigned code, std::string_view message);

// A condition holds rows back: logged at error priority when it starts or changes
// ("Database 'master' is read-only: <error>. Rows wait until it ends. [waiting]"),
// "MySQL Connection" := CRITICAL "Database 'master' is read-only: <error>" and
// written at once, the metric set. The caller has undone its work and ends its
// batch; the loop sleeps as for a server that is unavailable.
void report(Daemon& daemon, const DB::Connection& receiver, const Condition& condition, const std::string& error);

// A failure (`error_number`, `error`) that a condition of the receiving database
// explains (read-only, full, ...): reported as such, and true; the row is not the
// one at fault and stays queued. False, reporting nothing, for any other failure.
bool held_back(Daemon& daemon, const DB::Connection& receiver, unsigned error_number, const std::string& error);

// A row went through: a condition reported before has ended (logged once).
void ended(Daemon& daemon, const DB::Connection& receiver);

}  // namespace master_condition
}  // namespace frame

#endif  // QZ_FRAME_RECEIVER_MASTER_CONDITION_H_
