/*
 * Collects findings about the queue and receiver connections, then turns them into printed lines
 * and an exit status. check_all opens both connections, builds a list of needs for each side and
 * has NeedChecks probe them, all adding to one Findings in the order the checks run. Printing
 * starts only once the checks are done. The failure count in Findings alone decides the result, so
 * warnings do not change it.
 */
#include "frame/preflight/preflight.h"

#include <optional>
#include <string>
#include <vector>

#include "frame/daemon.h"
#include "frame/preflight/findings.h"
#include "frame/preflight/server_checks.h"
#include "frame/queue/queue_lock.h"
#include "frame/recovery/group_mode.h"
#include "frame/recovery/kept_tables.h"
#include "lib/privileges.h"

namespace frame {
namespace {

using namespace preflight_checks;

// The queue's own needs: its rows are read and deleted.
std::vector<Need> queue_needs(const Profile& profile) {
  const std::string table = profile.queue.table(), sql = queue_table_sql(profile);
  return {table_need(Need::Side::kQueue, "SELECT", table, "SELECT * FROM " + sql),
          table_need(Need::Side::kQueue, "DELETE", table, "DELETE FROM " + sql + " WHERE FALSE")};
}

// A table the daemon keeps and creates when missing: each privilege its use needs,
// proven by its own probe.
void add_kept_table(std::vector<Need>& needs, Need::Side side, const DB::KeptTable& table,
                    Need::IfMissing if_missing) {
  for (const DB::Privilege privilege : table.needs) {
    Need need = table_need(side, DB::privilege_name(privilege), table.name, table.probe(privilege));
    need.if_missing = if_missing;
    needs.push_back(std::move(need));
  }
}

// Each finding on a line of its own, opening with its verdict and the connection.
void write(const Findings& findings, std::ostream& out) {
  // Indexed by the numeric value of Verdict, so the order here must follow the enum's; the words
  // are padded to six characters to keep connection names aligned.
  static constexpr const char* kWords[] = {"ok    ", "info  ", "warn  ", "FAIL  "};
  for (const Finding& finding : findings.all()) {
    out << kWords[static_cast<int>(finding.verdict)] << finding.connection << ": " << finding.text << "\n";
  }
}

// Every check, in the order they are written.
Findings check_all(const Profile& profile, const Config& config) {
  Findings findings;
  // A connection that fails to open leaves its optional empty with the FAIL already recorded, and
  // the other side is still checked.
  std::optional<Server> queue = open_server(config, profile.queue_connection(), findings);
  std::optional<Server> receiver = open_server(config, profile.receiver_connection(), findings);
  // Holds needs of both sides but is asked through the receiver, so without that connection the
  // queue is checked for the frame's needs only. If the callback throws, this stays empty and the
  // remaining checks go on.
  std::vector<Need> own;
  if (receiver && profile.operations.preflight_needs) {
    try {
      own = profile.operations.preflight_needs(config, *receiver->db);
    } catch (const std::exception& failure) {  // the package query behind a name, say
      findings.add(Verdict::kFail, receiver->name, std::string("cannot tell what the daemon needs: ") + failure.what());
    }
  }
  auto check_side = [&](Server& server, Need::Side side, std::vector<Need> needs) {
    for (const Need& need : own) {
      if (need.side == side) needs.push_back(need);
    }
    // One instance serves the whole side because it remembers what it has said: SELECT and DELETE
    // on the same missing table give one CREATE line, not two.
    NeedChecks checks(server, findings);
    for (const Need& need : needs) checks.check(need);
  };
  const bool grouped = group_size(profile, config) != 0;
  if (queue) {
    std::vector<Need> needs = queue_needs(profile);
    if (describe_galera(*queue, findings)) {
      findings.add(Verdict::kInfo, queue->name,
                std::string("the queue's lock is a lease in ") + queue_lock::lease_table().name);
      // With this setting, a missing lease table that the user may not create is a warning, not a
      // failure.
      add_kept_table(needs, Need::Side::kQueue, queue_lock::lease_table(), Need::IfMissing::kCreatedOrDoneWithout);
    } else {
      describe_named_lock(profile, config, *queue, findings);
      if (grouped) check_table_identity(*queue, findings);
    }
    if (grouped) {
      add_kept_table(needs, Need::Side::kQueue, recovery::queue_mark_table(), Need::IfMissing::kCreated);
    }
    check_side(*queue, Need::Side::kQueue, needs);
  }
  if (receiver) {
    // The result is not needed here: the receiver's needs are the same on a Galera node.
    describe_galera(*receiver, findings);
    describe_receiver(*receiver, findings);
    std::vector<Need> needs;
    if (grouped) {
      add_kept_table(needs, Need::Side::kReceiver, recovery::ledger_table(), Need::IfMissing::kCreated);
      add_kept_table(needs, Need::Side::kReceiver, recovery::master_mark_table(), Need::IfMissing::kCreated);
    }
    check_side(*receiver, Need::Side::kReceiver, needs);
  }
  return findings;
}

}  // namespace

int preflight(const Profile& profile, const Config& config, std::ostream& out) {
  const Findings findings = check_all(profile, config);
  write(findings, out);
  if (findings.failures() == 0) {
    out << profile.name << " would run.\n";
    return 0;
  }
  out << profile.name << " would not run: " << findings.failures()
      << (findings.failures() == 1 ? " check" : " checks") << " failed.\n";
  return 1;
}

}  // namespace frame
