/*
 * Judges from the receiving server's replication settings whether a commit there would survive a
 * failover, and logs when that changes. observe_commit_protection() limits how often the server is
 * asked, read_commit_protection() collects the settings, and commit_protection_from() turns them
 * into a verdict without touching the connection. The verdict is stored in the daemon's metrics,
 * which serve as the memory for the next comparison and as the input of
 * one_statement_a_round_trip().
 */
#include "frame/receiver/commit_protection.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "frame/daemon.h"
#include "frame/log.h"

namespace frame {
namespace {

using Settings = std::map<std::string, std::string>;

// Goes through unsigned char because std::tolower is undefined for negative values.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The value of `name`, or of its MySQL 8 twin (source for master), "" when neither is set.
std::string semi_sync(const Settings& settings, const std::string& name) {
  // The first name present wins, even with an empty value, so "master" takes precedence where a
  // server lists both.
  for (const char* role : {"master", "source"}) {
    const auto found = settings.find("rpl_semi_sync_" + std::string(role) + "_" + name);
    if (found != settings.end()) return found->second;
  }
  return "";
}

std::string value(const Settings& settings, const std::string& name) {
  const auto found = settings.find(name);
  return found == settings.end() ? "" : found->second;
}

CommitProtection galera(const Settings& settings) {
  const std::string state = value(settings, "wsrep_local_state_comment");
  const std::string cluster = value(settings, "wsrep_cluster_status");
  const std::string size = value(settings, "wsrep_cluster_size");
  // All three must hold: a node in state "Donor/Desynced" is not counted as protecting, even in
  // the primary component. The kind stays "galera" in both results, and
  // one_statement_a_round_trip() relies on that.
  if (state == "Synced" && cluster == "Primary" && lower(value(settings, "wsrep_ready")) == "on") {
    return {"galera", true, "a Galera node, synced in the primary component of " + size + " nodes"};
  }
  return {"galera", false,
          "a Galera node that is not synced in a primary component (state " + state + ", component " + cluster + ")"};
}

CommitProtection semi_synchronous(const Settings& settings) {
  const std::string point = semi_sync(settings, "wait_point");
  const std::string clients = semi_sync(settings, "clients");
  // The status is tested apart from the enabled setting because the server switches it off by
  // itself after an acknowledgement timeout, while the setting stays on.
  if (lower(semi_sync(settings, "status")) != "on") {
    return {"none", false,
            "semi-synchronous replication is configured but has fallen back to asynchronous (no replica "
            "acknowledged in time)"};
  }
  if (clients.empty() || clients == "0") {
    return {"none", false, "semi-synchronous replication is on but no replica is connected"};
  }
  // With AFTER_SYNC the server waits for the replica before it commits in the storage engine. With
  // AFTER_COMMIT other sessions can already see a commit that a promoted replica may lack.
  if (point != "AFTER_SYNC") {
    return {"none", false, "semi-synchronous replication waits " + point + ", not AFTER_SYNC"};
  }
  return {"semi_sync", true, "semi-synchronous replication (AFTER_SYNC), " + clients + " replica(s) connected"};
}

void log_first(const std::string& name, const CommitProtection& now) {
  // Tested first, because an unknown verdict also has `protects` false and would otherwise be
  // logged as a server known to be unprotected.
  if (now.kind == "unknown") {
    warning("Cannot tell whether commits on " + name + " are protected against a failover: " + now.why);
  } else if (now.protects) {
    tlog("Commits on " + name + " are protected against a failover: " + now.why);
  } else {
    warning("Commits on " + name + " are not protected against a failover: " + now.why);
  }
}

}  // namespace

CommitProtection commit_protection_from(const std::vector<std::pair<std::string, std::string>>& rows) {
  Settings settings;
  // Names are stored in lower case since the server reports some as "Rpl_semi_sync_master_status",
  // while the lookups here use lower case.
  for (const auto& [name, setting] : rows) settings[lower(name)] = setting;
  // Galera is decided first, so semi-synchronous settings on such a node have no say.
  if (lower(value(settings, "wsrep_on")) == "on") return galera(settings);
  const std::string enabled = lower(semi_sync(settings, "enabled"));
  if (enabled == "on" || enabled == "1") return semi_synchronous(settings);
  return {"none", false, "neither semi-synchronous replication nor Galera: a replica promoted after a "
                         "failover may lack the last commits"};
}

CommitProtection read_commit_protection(DB::Connection& receiver) {
  // The connection asks it once a session: a round trip more only for a new one.
  const std::optional<bool> galera = receiver.galera();
  if (!galera) return {"unknown", false, receiver.last_error()};
  // Both in one round trip, for a master far away.
  const std::vector<DB::Connection::Answer> answers = receiver.select_together(
      {"SHOW GLOBAL VARIABLES WHERE Variable_name IN ('rpl_semi_sync_master_enabled', "
       "'rpl_semi_sync_source_enabled', 'rpl_semi_sync_master_wait_point', 'rpl_semi_sync_source_wait_point')",
       "SHOW GLOBAL STATUS WHERE Variable_name IN ('wsrep_ready', 'wsrep_cluster_status', "
       "'wsrep_local_state_comment', 'wsrep_cluster_size', 'Rpl_semi_sync_master_status', "
       "'Rpl_semi_sync_source_status', 'Rpl_semi_sync_master_clients', 'Rpl_semi_sync_source_clients')"});
  // Neither query asks for wsrep_on; the connection's own answer is added under that name so that
  // commit_protection_from() finds it among the rest.
  std::vector<std::pair<std::string, std::string>> settings = {{"wsrep_on", *galera ? "ON" : "OFF"}};
  for (const DB::Connection::Answer& answer : answers) {
    // One failed answer makes the verdict unknown. Judging from the other half alone could report
    // a protected server as unprotected.
    if (!answer.rows) return {"unknown", false, answer.error};
    for (const DB::Row& row : *answer.rows) {
      if (row.size() >= 2 && row[0]) settings.emplace_back(*row[0], row[1].value_or(""));
    }
  }
  return commit_protection_from(settings);
}

void observe_commit_protection(Daemon& daemon, DB::Connection& receiver) {
  // The guarantee at stake is the ledger's, in the daemons that can keep one.
  if (!daemon.profile.group_commit) return;
  const auto read_at = std::chrono::steady_clock::now();
  ProtectionRead& last = daemon.protection_read;
  // A new session is read at once, since it may have reached another server or changed settings.
  if (last.session == receiver.session_id() && read_at - last.at < kProtectionReadEvery) return;
  // Noted before the read, so a read that fails also waits out the interval instead of being
  // repeated at every call.
  last = {read_at, receiver.session_id()};
  const std::string& name = daemon.profile.receiver_connection().name;
  const CommitProtection now = read_commit_protection(receiver);
  // Must be taken before the next line overwrites it. From the second reading on, a line is logged
  // only when `protects` flips.
  const std::optional<Metrics::Protection> before = daemon.metrics.commit_protection();
  daemon.metrics.commit_protection({name, now.kind, now.protects});
  if (!before) {
    log_first(name, now);
  } else if (before->protects && !now.protects) {
    warning("Commits on " + name + " are no longer protected against a failover: " + now.why);
  } else if (!before->protects && now.protects) {
    tlog("Commits on " + name + " are protected against a failover again: " + now.why);
  }
}

// Decided by kind, not by `protects`: true before the first reading, for "unknown" and for
// "galera" even when not synced. Semi-synchronous replication that has fallen back is of kind
// "none", so it gives false.
bool one_statement_a_round_trip(const Daemon& daemon) {
  const std::optional<Metrics::Protection>& protection = daemon.metrics.commit_protection();
  return !protection || (protection->kind != "none" && protection->kind != "semi_sync");
}

}  // namespace frame
