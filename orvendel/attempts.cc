#include "orvendel/attempts.h"


#include "frame/carry/conflict_retry.h"
#include "frame/log.h"
#include "frame/queue/refusals.h"
#include "orvendel/report.h"

namespace Orvendel {
namespace {

constexpr unsigned long long kDeadlockPause = 1;  // seconds
constexpr unsigned long long kNoTransactionPause = 2;

// The application id as reports show it: empty when none was known.
std::string shown_id(unsigned long long id) { return id == 0 ? std::string() : std::to_string(id); }

void report_rollback_failure(frame::Daemon& daemon, DB::Connection& oidc, unsigned long long id) {
  report_and_drop(
      daemon, oidc,
      "Failed to ROLLBACK transaction for app_id " + shown_id(id) + ": " + oidc.last_error());
}

// After a classified failure, outside any transaction: has another writer stored a
// newer request for the application meanwhile? Then this one is not tried again.
bool overtaken(Statements& statements, const QueueRow& row, const Request& request) {
  const Application app = find_application(statements, request.app_name);
  if (app.id == 0 || !newer_than(app.last_update, request.insert_timestamp)) return false;
  frame::tlog("DeadLock Resolution: Request too old for LISCID " + row.liscid + " - aborting (" +
              app.last_update + " > " + request.insert_timestamp + ")");
  return true;
}

}  // namespace

FailureClass classify(const std::string& message) {
  if (frame::mentions_deadlock(message)) return FailureClass::kDeadlock;
  if (message.find("Failed to insert a new app: Duplicate entry") != std::string::npos) {
    return FailureClass::kDuplicate;
  }
  if (message.find("Lock wait timeout exceeded") != std::string::npos)
    return FailureClass::kTimeout;
  return FailureClass::kUnclassified;
}

std::string row_clear_line(DB::Connection& db, const QueueRow& row) {
  // The secret stays out of the log: the operator fills it in before running the line.
  const std::string host = row.sslhostname ? db.quote(*row.sslhostname) : "NULL";
  return "ERROR from openidqueue: row clear -- INSERT INTO openidqueue (LISCID, CLIENT_SECRET, "
         "SSLHOSTNAME) VALUES (" +
         row.liscid + ", '<CLIENT_SECRET>', " + host + ")";
}

bool provision_row(frame::Daemon& daemon, DB::Connection& oidc, Statements& statements,
                   const QueueRow& row) {
  const Request request = derive_request(row);
  for (int attempt = 1; attempt <= MAX_ATTEMPT; ++attempt) {
    if (!oidc.run("START TRANSACTION")) {
      if (oidc.connection_lost()) return false;
      report_and_drop(daemon, oidc, "Cannot start a transaction - sleep and retry");
      daemon.pause(kNoTransactionPause);
      continue;
    }
    const AttemptResult result = provision_once(statements, oidc, row, request);
    if (result.outcome == Outcome::kFailed && oidc.connection_lost()) return false;
    if (result.outcome == Outcome::kTooOld) {
      // Nothing was written; ending the transaction now frees the lookup's lock (a
      // lost connection has ended it already).
      if (!oidc.run("ROLLBACK") && !oidc.connection_lost()) {
        report_rollback_failure(daemon, oidc, result.app_id);
      }
      return true;
    }
    if (result.outcome == Outcome::kApplied) {
      if (oidc.run("COMMIT")) {
        daemon.metrics.carried(1);
        return true;
      }
      if (oidc.connection_lost()) return false;
      report_and_drop(daemon, oidc,
                   "Failed to COMMIT transaction for app_id " + shown_id(result.app_id) + ": " +
                       oidc.last_error());
      return true;
    }
    if (!oidc.run("ROLLBACK")) {
      if (oidc.connection_lost()) return false;
      report_rollback_failure(daemon, oidc, result.app_id);
      return true;
    }
    const std::string message = result.failure.value_or("Unknown");
    if (attempt == MAX_ATTEMPT) {
      // The fetch reads only digits as LISCID.
      frame::record_refusal(daemon, std::stoull(row.liscid), message, MAX_ATTEMPT);
      report_and_drop(daemon, oidc, message);
      frame::tlog_at(frame::Priority::kError, row_clear_line(oidc, row));
      return true;
    }
    const FailureClass kind = classify(message);
    if (kind == FailureClass::kUnclassified) continue;
    frame::tlog_at(frame::Priority::kError, "ERROR: (attempt " + std::to_string(attempt) + "/" +
                                                std::to_string(MAX_ATTEMPT) + ") " + message);
    if (overtaken(statements, row, request)) return true;
    if (kind != FailureClass::kDuplicate) daemon.metrics.deadlock_retry();
    if (kind == FailureClass::kDeadlock) daemon.pause(kDeadlockPause);
  }
  return true;
}

}  // namespace Orvendel
