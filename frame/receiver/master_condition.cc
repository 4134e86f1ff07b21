#include "frame/receiver/master_condition.h"

#include <algorithm>
#include <cctype>

#include "frame/daemon.h"
#include "frame/log.h"

namespace frame::master_condition {
namespace {

const Condition kReadOnly{"read_only", "is read-only"};
const Condition kDiskFull{"disk_full", "has a full disk or table"};
const Condition kOutOfMemory{"out_of_memory", "is out of memory"};
const Condition kNodeNotReady{"node_not_ready",
                              "is a Galera node that is not ready (outside the primary component, or not synced)"};
const Condition kStatementKilled{"statement_killed", "had the statement killed by an operator"};

bool mentions_read_only(std::string_view message) {
  std::string lower(message);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find("read-only") != std::string::npos || lower.find("read_only") != std::string::npos;
}

// The server's answers that describe its state. Where a number also has other
// meanings, `only_if` tells them apart by the message. Left out on purpose, as the
// row's own refusal: a privilege the master user lacks (1142, 1044: a table only
// that row names may be out of the user's reach), a statement over
// max_statement_time (1969: it would be again), deadlocks and lock wait time-outs
// (a conflict with another writer, retried as such). A lost connection and a server
// shutting down (1053) are not here either: they end the connection, which is
// reported and revived as such.
struct Answer {
  unsigned code;
  const Condition* condition;
  bool (*only_if)(std::string_view message);
};

const Answer kAnswers[] = {
    {DB::kOptionPreventsStatement, &kReadOnly, mentions_read_only},
    {DB::kReadOnlyMode, &kReadOnly, nullptr},
    {DB::kOpenAsReadOnly, &kReadOnly, nullptr},
    {DB::kRecordFileFull, &kDiskFull, nullptr},
    {DB::kDiskFull, &kDiskFull, nullptr},
    {DB::kTempFileWriteFailure, &kDiskFull, nullptr},
    {DB::kOutOfMemory, &kOutOfMemory, nullptr},
    {DB::kOutOfSortMemory, &kOutOfMemory, nullptr},
    {DB::kOutOfResources, &kOutOfMemory, nullptr},
    {DB::kNodeNotReady, &kNodeNotReady, nullptr},  // WSREP has not yet prepared node for application use
    {DB::kQueryInterrupted, &kStatementKilled, nullptr},
};

}  // namespace

const std::vector<Condition>& all() {
  static const std::vector<Condition> conditions = {kReadOnly, kDiskFull, kOutOfMemory, kNodeNotReady,
                                                    kStatementKilled};
  return conditions;
}

const Condition* of(unsigned code, std::string_view message) {
  for (const Answer& answer : kAnswers) {
    if (answer.code == code && (!answer.only_if || answer.only_if(message))) return answer.condition;
  }
  return nullptr;
}

void report(Daemon& daemon, const DB::Connection& receiver, const Condition& condition, const std::string& error) {
  const std::string text = "Database '" + receiver.name() + "' " + condition.what + ": " + error;
  if (daemon.metrics.condition() != condition.name) {
    tlog_at(Priority::kError, text + ". Rows wait until it ends. [waiting]");
  }
  daemon.metrics.condition(condition.name);
  if (daemon.health) daemon.health->CRITICAL("MySQL Connection", text).update_nagios();
}

bool held_back(Daemon& daemon, const DB::Connection& receiver, unsigned error_number, const std::string& error) {
  const Condition* condition = of(error_number, error);
  if (condition) report(daemon, receiver, *condition, error);
  return condition != nullptr;
}

void ended(Daemon& daemon, const DB::Connection& receiver) {
  if (daemon.metrics.condition().empty()) return;
  tlog_at(Priority::kWarning, "Database '" + receiver.name() +
                                  "' takes rows again: the condition that held them back has ended");
  daemon.metrics.condition("");
  if (daemon.health) daemon.health->OK("MySQL Connection", "Connected!").update_nagios();
}

}  // namespace frame::master_condition
