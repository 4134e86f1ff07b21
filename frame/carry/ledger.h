#ifndef QZ_FRAME_CARRY_LEDGER_H_
#define QZ_FRAME_CARRY_LEDGER_H_

// The applied-rows ledger: a table on the master in which group mode records every
// queue row it applies, in the same transaction as the row's own work. After a
// crash or a lost connection the ledger, not a guess, says whether a row's
// transaction committed: a fetched row whose queue, id and digest are in it was
// applied, and is deleted from the queue instead of being applied again.

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lib/db.h"

namespace frame {

struct Daemon;

namespace ledger {

// The table's name on the master.
inline constexpr const char* kTable = "velmoor_applied";

// The table's definition, as start-up creates it when it is missing.
std::string definition();

// At start-up in group mode, on the connections the schema check opened: creates
// the table when missing, proves that the master user may read, write and delete
// in it, and removes the entries of this queue whose rows are no longer queued
// (left by a process that died between the queue's delete and the ledger's).
// Throws StartupError, after "Schema" := CRITICAL, with a message that names the
// table and the privilege that is missing.
void prepare_or_die(Daemon& daemon);

// The ledger went missing while the daemon runs (its last read found no table).
// Only when none of this daemon's rows is in flight (daemon.applied is empty: every
// row it applied is deleted from the queue) is the table created again: logged,
// and "Schema" := WARNING saying when, and why it must never be dropped. True when
// it exists again. Otherwise, or when it cannot be created, "Schema" := CRITICAL
// with the fix, written at once, and false: the caller ends its batch and waits.
bool restore(Daemon& daemon, DB::Connection& master);

// One applied row: its queue id and the SHA-256 (hex) of its queued bytes.
struct Entry {
  unsigned long long id = 0;
  std::string digest;
  bool operator<(const Entry& other) const {
    return std::tie(id, digest) < std::tie(other.id, other.digest);
  }
};

// The entries of this queue among `ids`. Nothing when the master failed (see
// master.last_error()).
std::optional<std::set<Entry>> lookup(const Daemon& daemon, DB::Connection& master,
                                      const std::vector<unsigned long long>& ids);

// The INSERT that records `entries` (not empty) for this queue.
std::string insert_statement(const Daemon& daemon, DB::Connection& master,
                             const std::vector<Entry>& entries);

// Deletes this queue's entries for daemon.groups.ledger_prune (ids whose queue rows are
// gone) and forgets them. False, reported (a lost connection as such, anything
// else through error), when the master failed; they are then tried again later.
bool prune(Daemon& daemon, DB::Connection& master);

}  // namespace ledger
}  // namespace frame

#endif  // QZ_FRAME_CARRY_LEDGER_H_
