/*
 * Switches group mode on or off for the daemon and readies both servers for it. Configuration
 * alone decides whether daemon.group_mode exists; start-up goes on to the servers only if it does.
 * The kept tables are proved before the marks are read, since the marks live in them, and a
 * failure on the way ends in fail_schema_check.
 */
#include "frame/recovery/group_mode.h"

#include "frame/connections.h"
#include "frame/daemon.h"
#include "frame/recovery/kept_tables.h"
#include "frame/recovery/ledger.h"
#include "frame/recovery/marks.h"
#include "frame/schema.h"
#include "lib/privileges.h"

namespace frame {
namespace {

using recovery::Bookkeeping;

// Where neither side has a mark of this queue yet (a first start, or an older
// release's ledger), both marks start at the table's identity now, so that a
// backup taken from here on holds them. Only the copy that holds the queue's lock
// touches the queue.
void start_marks_or_die(Daemon& daemon, Bookkeeping& books, DB::Connection& queue, DB::Connection& master) {
  namespace marks = recovery::marks;
  const std::optional<marks::QueueSide> queue_side = marks::read_queue_side(books, queue);
  if (!queue_side) {
    // Copied before DB::grantee uses the same connection, so that the message keeps the error of
    // the failed read.
    const std::string error = queue.last_error();
    const std::string grantee = DB::grantee(queue).value_or("<the " + queue.name() + " user>");
    fail_schema_check(daemon, "Cannot read the identity of the queue table " + books.queue() + " on " +
                                  queue.name() + ": " + error + " (the " + queue.name() +
                                  " user needs the PROCESS privilege, to tell a re-created queue table: " +
                                  DB::grant_text("PROCESS", "*.*", grantee) + ")");
  }
  const std::optional<marks::MasterSide> master_side = marks::read_master_side(books, master);
  if (!master_side) {
    fail_schema_check(daemon, std::string("Cannot read the table ") + recovery::master_mark_table().name + " on " +
                                  master.name() + ": " + master.last_error());
  }
  // A mark on one side only is left as it is: judge() takes a missing queue mark beside a present
  // master mark for a lost one, and fresh zeros here would hide that.
  if (!daemon.queue_lock.held() || queue_side->present || master_side->present) return;
  // With both sides at 0, counter_went_back() cannot fire, as it needs an id above 0 carried. The
  // identity stored now is what a later table id is compared with. If the master's write fails,
  // the queue's is not tried.
  if (!marks::update_master_side(books, master, {0, 0, 0, 0}) ||
      !marks::set_queue_side(books, queue, 0, 0, queue_side->identity_now, false)) {
    fail_schema_check(daemon, "Cannot start the marks of queue " + books.queue() + ": " +
                                  (master.last_error().empty() ? queue.last_error() : master.last_error()));
  }
}

}  // namespace

unsigned long long group_size(const Profile& profile, const Config& config) {
  if (!profile.group_commit) return 0;
  const unsigned long long size = config_number(config, "coldslavegroupcommit");
  // 1 gives 0 just as 0 does, and 2 gives 2, so callers need to test only for 0.
  return size >= 2 ? size : 0;
}

// Each call in group mode builds a new GroupMode, so the pace, the last group number, the marks
// held in memory and the hold last reported all start empty again.
void configure_group_mode(Daemon& daemon) {
  const unsigned long long size = group_size(daemon.profile, daemon.config);
  if (size == 0) {
    daemon.group_mode.reset();
    return;
  }
  const Profile& profile = daemon.profile;
  Bookkeeping::Queue queue{queue_name(daemon), profile.queue.table(), queue_table_sql(profile), profile.queue.id_column};
  daemon.group_mode =
      std::make_unique<GroupMode>(size, Bookkeeping(std::move(queue), recovery::ledger::ledger_keep(daemon.config)));
}

void start_group_mode(Daemon& daemon) {
  configure_group_mode(daemon);
  if (!daemon.group_mode) return;
  const Connections connections = schema_check_connections(daemon);
  DB::Connection& queue = *connections.queue;
  DB::Connection& master = *connections.receiver;
  using recovery::Named;
  // The ledger and the master's mark go to the receiving server, the queue's mark to the queue's
  // own, where it can commit in one transaction with the delete of carried rows.
  recovery::create_and_prove_or_die(daemon, master, recovery::ledger_table(), Named::kLedger);
  recovery::create_and_prove_or_die(daemon, master, recovery::master_mark_table(), Named::kWithGrant);
  recovery::create_and_prove_or_die(daemon, queue, recovery::queue_mark_table(), Named::kWithGrant);
  start_marks_or_die(daemon, daemon.group_mode->books, queue, master);
}

}  // namespace frame
