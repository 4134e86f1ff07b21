#ifndef QZ_FRAME_RECOVERY_LEDGER_H_
#define QZ_FRAME_RECOVERY_LEDGER_H_

// The applied-rows ledger (ledger_table() in kept_tables.h): a table on the master
// in which group mode records every queue row it applies, in the same transaction
// as the row's own work. After a crash or a lost connection the ledger, not a
// guess, says whether a row's transaction committed: a fetched row whose queue, id
// and digest are in it was applied, and is deleted from the queue instead of being
// applied again (within what judgement.h decides). Entries stay for a window of
// queue ids behind the newest (kKeepKey), so that a row that comes back from a
// restored queue is recognised; the window is trimmed a chunk a batch
// (Bookkeeping::trim).

#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "frame/config.h"
#include "frame/recovery/bookkeeping.h"
#include "frame/recovery/marks.h"
#include "lib/db.h"

namespace frame {

struct Daemon;

namespace recovery::ledger {

// The configuration key of the window: how many queue ids behind the newest carried
// the ledger keeps; absent or 0: kDefaultKeep.
inline constexpr const char* kKeepKey = "coldslaveledgerkeep";
inline constexpr unsigned long long kDefaultKeep = 1000000;
unsigned long long ledger_keep(const Config& config);

// The most entries one trim removes.
inline constexpr unsigned long long kTrimChunk = 5000;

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
std::optional<std::set<Entry>> lookup(const Bookkeeping& books, DB::Connection& master,
                                      const std::vector<unsigned long long>& ids);

// A batch's first round trip to the master: this queue's entries among `ids`
// (as lookup()) and the master's mark (as marks::read_master_side()), the second
// read right after the first. Nothing for a read that failed; the connection's
// last error is that of the first that failed.
struct BatchReads {
  std::optional<std::set<Entry>> known;
  std::optional<marks::MasterSide> master;
};
BatchReads lookup_with_marks(const Bookkeeping& books, DB::Connection& master,
                             const std::vector<unsigned long long>& ids);

// The INSERT that records `entries` (not empty) for this queue.
std::string insert_statement(const Bookkeeping& books, DB::Connection& master, const std::vector<Entry>& entries);

// Removes this queue's entries of `ids`; true when there are none. False on
// failure (the connection's last error).
bool forget_ids(const Bookkeeping& books, DB::Connection& master, const std::vector<unsigned long long>& ids);

// Removes every entry of this queue, a chunk at a time. False on failure.
bool forget_queue(const Bookkeeping& books, DB::Connection& master);

// For a trim: SQL that yields the id of the `chunk`-th of this queue's entries at
// or below `below`, lowest first, or `below` when fewer are left; and the DELETE of
// every entry of this queue at or below `up_to` (an SQL expression).
std::string trim_end_sql(const Bookkeeping& books, DB::Connection& master, unsigned long long below,
                         unsigned long long chunk);
std::string forget_up_to_statement(const Bookkeeping& books, DB::Connection& master, const std::string& up_to);

// The ledger went missing while the daemon runs (its last read found no table).
// Only when none of this daemon's rows is in flight (daemon.applied is empty: every
// row it applied is deleted from the queue) is the table created again: logged,
// and "Schema" := WARNING saying when, and why it must never be dropped. True when
// it exists again. Otherwise, or when it cannot be created, "Schema" := CRITICAL
// with the fix, written at once, and false: the caller ends its batch and waits.
bool restore(Daemon& daemon, DB::Connection& master);

}  // namespace recovery::ledger
}  // namespace frame

#endif  // QZ_FRAME_RECOVERY_LEDGER_H_
