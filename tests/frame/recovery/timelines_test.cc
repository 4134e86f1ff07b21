// Group mode through an operator's timelines: seeded sequences of what happens to
// one queue (quenlow's coldslave, on a server of its own) and its master (another
// server, with a binary log): rows queued, drains of a few small batches, the
// daemon killed mid-drain, a second copy taking over, dumps and restores of the
// queue's database, consistent backups and restores of the master, both servers
// restored to one moment, and the answers a careful operator gives to each hold.
// The daemon runs in this process, and in child processes where it is killed.
//
// Beside the daemon the test keeps the truth of every row's text (each holds a
// marker of its own: `insert into t values (<marker>)`, and t has no unique key,
// so a row applied twice shows): how often it must end applied, what a restore of
// the queue took away before it was carried (not the daemon's to apply), what the
// master lost. After a final drain every marker must be applied exactly as often
// as the truth says, every hold must have named rows that were in doubt, and the
// queue must be empty.
//
// QZ_TIMELINES sets how many timelines (default 80), QZ_TIMELINE_SEED the first
// seed (default 1); a failing timeline names its seed and prints the smallest
// timeline that still fails (steps dropped and restores moved to newer backups,
// then fewer rows), with its end state.
// QZ_TIMELINE_STEPS=all, or a list of names (kSwitches below), also generates the
// steps under which group mode does not hold yet: off by default, each to be
// switched on for good once its fix lands. QZ_TIMELINE_SHOW=1 prints every
// timeline with its end state, QZ_TIMELINE_SHOW=2 also what each step left on the
// servers and in the truth; QZ_TIMELINE_KEEP_GOING=1 goes on after a failing
// timeline, shrinking and reporting each. A longer run, after a build in build-asan/:
//
//   QZ_TIMELINES=200 QZ_TIMELINE_SEED=1000 ctest --test-dir build-asan -R recovery/timelines --output-on-failure

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "frame/daemon.h"
#include "frame/queue/queue_lock.h"
#include "frame/recovery/answer_command.h"
#include "frame/recovery/group_mode.h"
#include "quenlow/profile.h"
#include "quenlow/replay.h"
#include "tests/support/daemon_config.h"
#include "tests/support/dumps.h"
#include "tests/support/quenlow_bed.h"

namespace {

using testing_support::TempDir;
using testing_support::TestServer;
using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;

constexpr const char* kQueueDb = "tlq";
constexpr const char* kMasterDb = "tlm";
constexpr const char* kQueue = "tlq.coldslave";

unsigned long long env_number(const char* name, unsigned long long fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::stoull(value) : fallback;
}

// ---------------------------------------------------------------------------
// The steps of a timeline.

enum class Kind {
  kQueueRows,     // new rows queued
  kDrain,         // the daemon drains a few batches
  kCrash,         // the daemon killed at a random point of a drain
  kTakeOver,      // a second copy waits as a standby; the first is killed mid-drain
  kAnswer,        // the operator answers the hold in force, if any
  kQueueDump,     // mariadb-dump --single-transaction of the queue's database
  kQueueRestore,  // the queue's database restored from one
  kMasterBackup,  // a consistent backup of the master
  kMasterRestore,  // the master restored from one
  kBothBackup,    // both at the same moment
  kBothRestore,   // both servers restored from backups of the same moment
  // Steps under which group mode does not hold yet, each behind its switch:
  kBeyondWindowRestore,    // the queue's database restored from further back than the window
  kTableDump,              // the queue table dumped alone
  kTableRestore,           // and restored alone
  kOptimize,               // the operator's OPTIMIZE TABLE of the queue
  kChownRestart,           // chown -R of the queue server's data directory, then a restart
  kReusedIds,              // the queue emptied, and texts of old rows queued again from id 1
  kMasterRestoreMidBatch,  // the master restored while a batch drains
};

// Steps that may make the daemon hold: the operator deals with one before the next.
bool goes_back(Kind kind) {
  switch (kind) {
    case Kind::kQueueRestore:
    case Kind::kMasterRestore:
    case Kind::kBothRestore:
    case Kind::kBeyondWindowRestore:
    case Kind::kTableRestore:
    case Kind::kOptimize:
    case Kind::kChownRestart:
    case Kind::kReusedIds:
    case Kind::kMasterRestoreMidBatch: return true;
    default: return false;
  }
}

// The operator's work under which group mode does not hold yet: each a name for
// QZ_TIMELINE_STEPS, off by default.
struct Switch {
  const char* name;
  const char* what;
  bool here;  // whether this bed can generate it
};
const Switch kSwitches[] = {
    {"beyond_window", "the queue's database restored from further back than the ledger's window", true},
    {"table_alone", "the queue table restored alone from a mariadb-dump of the table", true},
    {"optimize", "an operator's OPTIMIZE TABLE of the queue", true},
    {"chown_restart", "chown -R of the queue server's data directory and a restart", true},
    {"reused_ids", "new rows reusing old ids with the same texts", true},
    {"galera_truncate", "a TRUNCATE of the queue on a Galera queue server", false},
    {"master_mid_batch", "the master restored while a batch drains", true},
    {"answer_once", "a hold answered once: its answer followed for all the rows in doubt, not its first batch alone",
     true},
};

class Switches {
 public:
  // From QZ_TIMELINE_STEPS: "all", or names separated by commas; an unknown name
  // fails the test.
  static Switches from_environment() {
    Switches on;
    const char* value = std::getenv("QZ_TIMELINE_STEPS");
    std::stringstream names(value ? value : "");
    std::string name;
    while (std::getline(names, name, ',')) {
      if (name == "all") {
        for (const Switch& s : kSwitches) on.names_.insert(s.name);
      } else if (std::none_of(std::begin(kSwitches), std::end(kSwitches),
                              [&](const Switch& s) { return name == s.name; })) {
        ADD_FAILURE() << "QZ_TIMELINE_STEPS: no step is named \"" << name << "\"";
      } else {
        on.names_.insert(name);
      }
    }
    return on;
  }
  bool on(const char* name) const { return name == nullptr || names_.count(name) != 0; }
  void say() const {
    for (const Switch& s : kSwitches) {
      if (!on(s.name)) continue;
      std::printf("switched on: %s (%s)%s\n", s.name, s.what, s.here ? "" : ": needs a Galera queue server, not generated here");
    }
  }

 private:
  std::set<std::string> names_;
};

struct Step {
  Kind kind = Kind::kDrain;
  int rows = 0;                 // kQueueRows, kReusedIds
  int batches = 0;              // kDrain, kCrash: batches at most
  double at = 0;                // kCrash, kTakeOver, kMasterRestoreMidBatch: when the kill or the
                                // restore falls, as a share of the drain's expected time
  int back = 0;                 // restores: which backup, 0 the newest
  bool binlogs_kept = false;    // master restores: the master's binary logs are there to replay
  bool daemon_running = false;  // kMasterRestore, kOptimize, kChownRestart: the daemon is not stopped
  int batch_rows = 0;           // kCrash: a larger batch for this start (0: the timeline's)
};

struct Timeline {
  std::uint64_t seed = 0;
  int group = 2;                  // coldslavegroupcommit
  int batch = 3;                  // coldslavemaxreplication
  unsigned long long window = 0;  // coldslaveledgerkeep; 0: the default
  std::vector<Step> steps;
};

std::string percent(double share) { return std::to_string(static_cast<int>(share * 100)) + "%"; }

std::string backup_named(int back) {
  return back == 0 ? "the newest" : "the newest but " + std::to_string(back);
}

// One step in words; `marker` numbers the rows queued as the run does.
std::string described(const Step& s, long long& marker) {
  switch (s.kind) {
    case Kind::kQueueRows: {
      const long long first = marker;
      marker += s.rows;
      return s.rows == 1 ? "queue 1 row (marker " + std::to_string(first) + ")"
                         : "queue " + std::to_string(s.rows) + " rows (markers " + std::to_string(first) + " to " +
                               std::to_string(marker - 1) + ")";
    }
    case Kind::kDrain: return "drain " + std::to_string(s.batches) + (s.batches == 1 ? " batch" : " batches");
    case Kind::kCrash:
      return "the daemon killed " + percent(s.at) + " into a drain of " + std::to_string(s.batches) + " batches" +
             (s.batch_rows ? " of " + std::to_string(s.batch_rows) + " rows" : "");
    case Kind::kTakeOver: return "a second copy takes over: the first killed " + percent(s.at) + " into its drain";
    case Kind::kAnswer: return "the operator answers the hold in force, if any";
    case Kind::kQueueDump: return "dump the queue's database";
    case Kind::kQueueRestore: return "restore the queue's database from " + backup_named(s.back) + " dump";
    case Kind::kMasterBackup: return "back the master up";
    case Kind::kMasterRestore:
      return "restore the master from " + backup_named(s.back) + " backup, the daemon " +
             (s.daemon_running ? "running" : "stopped") + ", binary logs " + (s.binlogs_kept ? "kept" : "lost");
    case Kind::kBothBackup: return "back both servers up at one moment";
    case Kind::kBothRestore: return "restore both servers from " + backup_named(s.back) + " pair of backups";
    case Kind::kBeyondWindowRestore:
      return "restore the queue's database from " + backup_named(s.back) + " dump, from beyond the window";
    case Kind::kTableDump: return "dump the queue table alone";
    case Kind::kTableRestore: return "restore the queue table alone from " + backup_named(s.back) + " table dump";
    case Kind::kOptimize:
      return std::string("OPTIMIZE TABLE coldslave, the daemon ") + (s.daemon_running ? "running" : "stopped");
    case Kind::kChownRestart:
      return std::string("chown -R the queue server's data directory and restart it, the daemon ") +
             (s.daemon_running ? "running" : "stopped");
    case Kind::kReusedIds: return "TRUNCATE the queue, then queue the texts of ids 1 to " + std::to_string(s.rows) +
                                  " again";
    case Kind::kMasterRestoreMidBatch:
      return "restore the master from " + backup_named(s.back) + " backup " + percent(s.at) +
             " into a drain, binary logs " + (s.binlogs_kept ? "kept" : "lost");
  }
  return "?";
}

std::string described(const Timeline& t) {
  std::string out = "seed " + std::to_string(t.seed) + ": groups of " + std::to_string(t.group) + ", batches of " +
                    std::to_string(t.batch) + " rows, " +
                    (t.window ? "a window of " + std::to_string(t.window) + " ids" : "the default window") + "\n";
  long long marker = 1;
  for (std::size_t i = 0; i < t.steps.size(); ++i) {
    out += "  " + std::to_string(i + 1) + ". " + described(t.steps[i], marker) + "\n";
  }
  return out;
}

// What the operator has in hand at a point of a timeline: the backups taken, and
// whether what the last step that goes back did was dealt with (a drain, then an
// answer) before another goes back: a careful operator restores again only after
// the daemon had its say.
class Hand {
 public:
  int count(Kind restore) const {
    switch (restore) {
      case Kind::kQueueRestore:
      case Kind::kBeyondWindowRestore: return queue_dumps_;
      case Kind::kMasterRestore:
      case Kind::kMasterRestoreMidBatch: return master_backups_;
      case Kind::kBothRestore: return both_;
      case Kind::kTableRestore: return table_dumps_;
      default: return 1;
    }
  }
  // Whether `kind` can come in a timeline with `window`, the settling aside.
  bool possible(Kind kind, unsigned long long window) const {
    if (count(kind) == 0) return false;
    // Once a text is queued twice, counts per marker cannot tell a carried row that
    // a restore of the queue brings back from one it took away: the truth follows
    // a master's restore only.
    if (reused_ && queue_goes_back(kind)) return false;
    switch (kind) {
      // Every other restore stays within the window: a small window is for restores beyond it.
      case Kind::kQueueRestore:
      case Kind::kMasterRestore:
      case Kind::kMasterRestoreMidBatch:
      case Kind::kBothRestore: return window == 0;
      case Kind::kBeyondWindowRestore: return window != 0;
      default: return true;
    }
  }
  bool allows(const Step& step, unsigned long long window) const {
    return possible(step.kind, window) && step.back < count(step.kind) && !(goes_back(step.kind) && unsettled_);
  }
  bool unsettled() const { return unsettled_; }
  void take(const Step& step) {
    switch (step.kind) {
      case Kind::kQueueDump: ++queue_dumps_; break;
      case Kind::kMasterBackup: ++master_backups_; break;
      case Kind::kBothBackup: ++queue_dumps_, ++master_backups_, ++both_; break;
      case Kind::kTableDump: ++table_dumps_; break;
      case Kind::kDrain: ran_ = true; break;
      case Kind::kReusedIds: reused_ = true; break;
      case Kind::kAnswer: unsettled_ = unsettled_ && !ran_; break;
      default: break;
    }
    if (goes_back(step.kind)) unsettled_ = true, ran_ = false;
  }

 private:
  static bool queue_goes_back(Kind kind) {
    return kind == Kind::kQueueRestore || kind == Kind::kBothRestore || kind == Kind::kBeyondWindowRestore ||
           kind == Kind::kTableRestore;
  }

  int queue_dumps_ = 0, master_backups_ = 0, both_ = 0, table_dumps_ = 0;
  bool unsettled_ = false, ran_ = false, reused_ = false;
};

// A timeline the generator could have made: every restore has its backup, and
// the operator dealt with each step that goes back before the next.
bool valid(const Timeline& t) {
  Hand hand;
  for (const Step& step : t.steps) {
    if (!hand.allows(step, t.window)) return false;
    hand.take(step);
  }
  return true;
}

class TimelineMaker {
 public:
  TimelineMaker(std::uint64_t seed, const Switches& on) : random_(seed), on_(on) { timeline_.seed = seed; }

  Timeline make() {
    Timeline& t = timeline_;
    t.group = between(2, 3);
    t.batch = between(3, 5);
    t.window = on_.on("beyond_window") && between(0, 1) ? 3 : 0;
    const std::size_t length = static_cast<std::size_t>(between(10, 20));
    add(make_step(Kind::kQueueRows));
    while (t.steps.size() < length) {
      const Kind kind = pick_kind();
      if (goes_back(kind) && hand_.unsettled()) {
        add({.kind = Kind::kDrain, .batches = 1});
        add({.kind = Kind::kAnswer});
      }
      add(make_step(kind));
    }
    return t;
  }

 private:
  struct Weighed {
    Kind kind;
    int weight;
    const char* needs;  // the switch that turns it on; nullptr: always on
  };

  int between(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
  double share() { return std::uniform_real_distribution<double>(0, 1.2)(random_); }

  Kind pick_kind() {
    static const Weighed kWeights[] = {
        {Kind::kQueueRows, 16, nullptr},
        {Kind::kDrain, 16, nullptr},
        {Kind::kCrash, 9, nullptr},
        {Kind::kTakeOver, 5, nullptr},
        {Kind::kAnswer, 3, nullptr},
        {Kind::kQueueDump, 7, nullptr},
        {Kind::kQueueRestore, 10, nullptr},
        {Kind::kMasterBackup, 7, nullptr},
        {Kind::kMasterRestore, 10, nullptr},
        {Kind::kBothBackup, 6, nullptr},
        {Kind::kBothRestore, 12, nullptr},
        {Kind::kBeyondWindowRestore, 10, "beyond_window"},
        {Kind::kTableDump, 6, "table_alone"},
        {Kind::kTableRestore, 8, "table_alone"},
        {Kind::kOptimize, 5, "optimize"},
        {Kind::kChownRestart, 5, "chown_restart"},
        {Kind::kReusedIds, 5, "reused_ids"},
        {Kind::kMasterRestoreMidBatch, 6, "master_mid_batch"},
    };
    std::vector<Weighed> open;
    int total = 0;
    for (const Weighed& w : kWeights) {
      if (!on_.on(w.needs) || !hand_.possible(w.kind, timeline_.window)) continue;
      open.push_back(w);
      total += w.weight;
    }
    int roll = between(0, total - 1);
    for (const Weighed& w : open) {
      if ((roll -= w.weight) < 0) return w.kind;
    }
    return Kind::kDrain;
  }

  Step make_step(Kind kind) {
    Step s{.kind = kind};
    const int backups = std::min(hand_.count(kind), 3);
    switch (kind) {
      case Kind::kQueueRows: s.rows = between(1, 6); break;
      case Kind::kReusedIds: s.rows = between(1, 4); break;
      case Kind::kDrain: s.batches = between(1, 3); break;
      case Kind::kCrash:
        s.batches = between(1, 4);
        s.at = share();
        // More rows in flight than a later batch takes, so that an answer must hold for them all.
        if (on_.on("answer_once") && between(0, 2) == 0) s.batch_rows = 12;
        break;
      case Kind::kTakeOver: s.at = share(); break;
      case Kind::kBeyondWindowRestore: s.back = hand_.count(kind) - 1; break;  // the oldest
      case Kind::kQueueRestore:
      case Kind::kBothRestore:
      case Kind::kTableRestore: s.back = between(0, backups - 1); break;
      case Kind::kMasterRestore:
        s.back = between(0, backups - 1);
        s.binlogs_kept = between(0, 1);
        s.daemon_running = between(0, 1);
        break;
      case Kind::kMasterRestoreMidBatch:
        s.back = between(0, backups - 1);
        s.binlogs_kept = between(0, 1);
        s.at = share();
        break;
      case Kind::kOptimize:
      case Kind::kChownRestart: s.daemon_running = between(0, 1); break;
      default: break;
    }
    return s;
  }

  void add(const Step& step) {
    hand_.take(step);
    timeline_.steps.push_back(step);
  }

  std::mt19937_64 random_;
  const Switches& on_;
  Timeline timeline_;
  Hand hand_;
};

// ---------------------------------------------------------------------------
// The truth, kept beside the daemon from what the operator and the producers did.

std::string text_of(long long marker) { return "insert into t values (" + std::to_string(marker) + ")"; }

// The marker of a queued text; -1 for another text (the start-up's test row).
long long marker_of(const std::string& text) {
  const std::string head = "insert into t values (";
  if (text.rfind(head, 0) != 0 || text.back() != ')') return -1;
  return std::stoll(text.substr(head.size(), text.size() - head.size() - 1));
}

// What the servers hold now.
struct Seen {
  std::map<unsigned long long, long long> rows;  // the queue's rows: id and marker
  std::map<long long, int> queued;               // the queue's rows of each marker
  std::map<long long, int> applied;              // the master's rows of each marker
  int in_queue(long long m) const { return queued.count(m) ? queued.at(m) : 0; }
  int on_master(long long m) const { return applied.count(m) ? applied.at(m) : 0; }
};

// One text with a marker of its own.
struct Marker {
  int instances = 0;  // times it was queued as a row of its own (a re-queue of a lost one is none)
  int want = 0;       // times its effect must end on the master
  int lost = 0;       // effects the master lost that no queued row brings back: the operator's to give back
  // The queue side's mark records that it was carried (it left the queue applied),
  // so that a master that loses it shows behind that mark.
  bool marked = false;
  std::vector<unsigned long long> ids;      // the ids it was queued under, the latest last
  std::vector<unsigned long long> requeued;  // those the operator queued it under for a master's hold
  bool has_id_in(unsigned long long first, unsigned long long last) const {
    return std::any_of(ids.begin(), ids.end(), [&](unsigned long long id) { return id >= first && id <= last; });
  }
};

class Truth {
 public:
  // The marker the next new row takes.
  long long next() const { return next_; }
  long long queued(unsigned long long id) {
    const long long m = next_++;
    markers_[m] = {1, 1, 0, false, {id}, {}};
    return m;
  }
  // The producers queued the text of `m` again: one more application is wanted.
  void queued_again(long long m, unsigned long long id) {
    Marker& k = markers_[m];
    ++k.instances, ++k.want;
    k.ids.push_back(id);
  }
  // The operator re-queued `m`, whose effect the master lost.
  void requeued(long long m, unsigned long long id) {
    Marker& k = markers_[m];
    --k.lost;
    k.ids.push_back(id);
    k.requeued.push_back(id);
  }

  // After the daemon's work: a row that left the queue since `before` is in the
  // queue side's mark (the daemon deletes a row with its mark, once it holds the
  // row carried), whatever the master holds of it since.
  void carried(const Seen& before, const Seen& now) {
    for (auto& [m, k] : markers_) k.marked = k.marked || (before.in_queue(m) > 0 && now.in_queue(m) == 0);
  }
  // The markers the queue side's mark records now, for a dump of it.
  std::set<long long> marked() const {
    std::set<long long> out;
    for (const auto& [m, k] : markers_) {
      if (k.marked) out.insert(m);
    }
    return out;
  }

  // The queue alone went back to a dump whose mark recorded `marked` (a restore;
  // an emptying keeps the mark): a wanted row it no longer holds, neither applied
  // nor the master's loss, was taken away before it was carried and is not the
  // daemon's to apply; a row that came back is wanted again; a row carried after
  // the dump is no longer in the queue side's mark.
  void queue_went_back(const Seen& before, const Seen& now, const std::optional<std::set<long long>>& marked) {
    for (auto& [m, k] : markers_) {
      // A copy the operator queued for a master's loss, taken away: the loss is back.
      for (const unsigned long long id : k.requeued) {
        const auto was = before.rows.find(id), is = now.rows.find(id);
        k.lost += was != before.rows.end() && was->second == m && (is == now.rows.end() || is->second != m);
      }
      const int c = now.on_master(m), q = now.in_queue(m);
      k.want = std::min(k.instances, c + q + k.lost);
      k.lost = std::min(k.lost, std::max(0, k.want - c - q));
      if (marked) k.marked = marked->count(m) != 0;
      // A loss of the master's that the queue side's mark no longer records: both
      // servers are back before the row was carried, and nothing tells of it.
      if (!k.marked) k.want -= k.lost, k.lost = 0;
    }
  }
  // The master went back (or forward again, a replay): every wanted effect it
  // lacks that no queued row brings back is the operator's to give back where the
  // queue side's mark records it; where it does not (the queue's server went back
  // to before it too), nothing on the servers tells of it, and it went with both.
  void master_went_back(const Seen& now) {
    for (auto& [m, k] : markers_) {
      const int lacking = std::max(0, k.want - now.on_master(m) - now.in_queue(m));
      if (k.marked) {
        k.lost = lacking;
      } else {
        k.want -= lacking;
        k.lost = 0;
      }
    }
  }
  // Both servers went back to one moment, the queue's to a dump whose mark
  // recorded `marked`: what neither holds went with both, and nothing on the
  // servers tells of it; but a row that mark records as carried, and that the
  // master of that moment lacks, was lost before the pair was taken (a master
  // restored earlier, its hold not yet answered): the daemon holds for it again,
  // and it is the operator's to give back.
  void both_went_back(const Seen& now, const std::set<long long>& marked) {
    for (auto& [m, k] : markers_) {
      const int kept = now.on_master(m) + now.in_queue(m);
      k.marked = marked.count(m) != 0;
      k.lost = k.marked ? std::max(0, 1 - kept) : 0;
      k.want = std::min(k.instances, kept + k.lost);
    }
  }

  // What a daemon's work did that it must never do: a marker applied more often
  // than wanted, or gone from the queue without being applied.
  std::vector<std::string> faults(const Seen& now) const {
    std::vector<std::string> out;
    for (const auto& [m, k] : markers_) {
      const int c = now.on_master(m), q = now.in_queue(m);
      if (c > k.want) out.push_back(said(m) + " is applied " + std::to_string(c) + " times, wanted " + std::to_string(k.want));
      if (k.want - c - q - k.lost > 0) out.push_back(said(m) + " left the queue without being applied");
    }
    return out;
  }
  // A queued row of `m` is one queued anew (not yet applied), not one that came back.
  bool anew(long long m, const Seen& now) const {
    const Marker& k = markers_.at(m);
    return k.want - now.on_master(m) - k.lost >= now.in_queue(m);
  }

  std::string said(long long m) const {
    std::string ids;
    for (unsigned long long id : markers_.at(m).ids) ids += (ids.empty() ? "" : ", ") + std::to_string(id);
    return "marker " + std::to_string(m) + " (id" + (markers_.at(m).ids.size() > 1 ? "s " : " ") + ids + ")";
  }
  std::map<long long, Marker>& markers() { return markers_; }
  const std::map<long long, Marker>& markers() const { return markers_; }

 private:
  std::map<long long, Marker> markers_;
  long long next_ = 1;
};

// A hold as the daemon said it: which side, what it found, the ids and how many.
struct HoldSaid {
  bool master = false;
  std::string doubt;
  unsigned long long first = 0, last = 0, rows = 0;
  std::string key() const {
    return std::string(master ? "master " : "queue ") + std::to_string(first) + "-" + std::to_string(last);
  }
};

std::vector<HoldSaid> holds_said(const std::string& log) {
  static const std::regex count_and_ids("(\\d+) (queued )?rows, (ids (\\d+) to (\\d+)|id (\\d+))");
  std::vector<HoldSaid> holds;
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    std::smatch found;
    if (line.rfind("CRITICAL: ", 0) != 0 || !std::regex_search(line, found, count_and_ids)) continue;
    HoldSaid hold;
    hold.master = line.find("The master went back") != std::string::npos;
    hold.doubt = hold.master ? "the master went back"
                 : line.find("below what the ledger still keeps") != std::string::npos ? "beyond the window"
                 : line.find("has no mark") != std::string::npos                      ? "the mark lost"
                                                                                      : "re-created";
    hold.rows = std::stoull(found[1]);
    hold.first = std::stoull(found[4].matched ? found[4].str() : found[6].str());
    hold.last = std::stoull(found[5].matched ? found[5].str() : found[6].str());
    holds.push_back(hold);
  }
  return holds;
}

// ---------------------------------------------------------------------------
// Running a timeline.

// The two servers: the queue's, and a master with a binary log, the operator's way
// to bring a restored master up to the moment it was restored.
struct Servers {
  TestServer queue;
  TestServer master{TestServer::Options{.extra_args = {"--log-bin=master-bin", "--server-id=1"}}};
};

// A place in the master's binary log.
struct Position {
  std::string file;
  unsigned long long offset = 0;
};

struct Backup {
  std::string file;
  Position position;  // the master's: where its binary log stood
};

struct QueueDump {
  std::string file;
  std::set<long long> marked;  // the markers its mark records as carried
};

struct Outcome {
  std::vector<std::string> findings;
  std::string end_state;
  bool failed() const { return !findings.empty(); }
};

// What a run of many timelines did, for the closing line.
struct Totals {
  std::size_t timelines = 0, steps = 0, markers = 0, kills = 0, answers = 0, holds = 0;
};

// The daemon as its start-up makes it: the schema check (which takes the queue's
// lock) and group mode's start. Throws what start-up throws.
std::unique_ptr<frame::Daemon> start_daemon(const frame::Config& config, const std::string& status) {
  auto daemon = std::make_unique<frame::Daemon>(Quenlow::profile());
  daemon->config = config;
  daemon->health = std::make_unique<HealthStatus>(status);
  daemon->sleep = [](unsigned long long) {};
  Quenlow::profile().operations.validate_schema_or_die(*daemon);
  frame::start_group_mode(*daemon);
  return daemon;
}

std::string captured(const std::function<void()>& run) {
  testing::internal::CaptureStderr();
  run();
  return testing::internal::GetCapturedStderr();
}

class TimelineRun {
 public:
  TimelineRun(Servers& servers, const Timeline& timeline, const Switches& on, Totals& totals)
      : servers_(servers), timeline_(timeline), on_(on), totals_(totals), answering_(Quenlow::profile()) {
    config_ = testing_support::quenlow_config(servers.queue, dir_, kQueueDb, kMasterDb);
    config_["master_dbport"] = std::to_string(servers.master.port());
    config_["coldslavegroupcommit"] = std::to_string(timeline.group);
    config_["coldslavemaxreplication"] = std::to_string(timeline.batch);
    if (timeline.window) config_["coldslaveledgerkeep"] = std::to_string(timeline.window);
    // The operator's answer reads the daemon's configuration from its own file.
    answering_.config_path = dir_.write("quenlow.conf", testing_support::config_text(config_));
  }

  Outcome outcome() {
    first_start();
    long long marker = 1;
    for (std::size_t i = 0; i < timeline_.steps.size(); ++i) {
      step_ = "step " + std::to_string(i + 1);
      run(timeline_.steps[i]);
      trace(described(timeline_.steps[i], marker));
    }
    step_ = "the final drain";
    settle();
    const Outcome outcome = judged();
    stop_daemon();
    return outcome;
  }

 private:
  // Both databases made afresh, and the daemon started once on the empty queue, as
  // a first start leaves them: the tables group mode keeps exist before any backup.
  void first_start() {
    testing_support::make_quenlow_queue(servers_.queue, kQueueDb);
    testing_support::make_quenlow_master(servers_.master, kMasterDb);
    drain(0);
    stop_daemon();
  }

  void run(const Step& s) {
    ++totals_.steps;
    switch (s.kind) {
      case Kind::kQueueRows: return queue_rows(s.rows);
      case Kind::kDrain: return drain(s.batches);
      case Kind::kCrash: return crash(s);
      case Kind::kTakeOver: return take_over(s);
      case Kind::kAnswer: return answer();
      case Kind::kQueueDump: return queue_dump("--databases ", queue_dumps_);
      case Kind::kQueueRestore:
      case Kind::kBeyondWindowRestore: return queue_restore(pick(queue_dumps_, s.back), "");
      case Kind::kMasterBackup: return master_backup();
      case Kind::kMasterRestore: return master_restore(s);
      case Kind::kBothBackup: return both_backup();
      case Kind::kBothRestore: return both_restore(s);
      case Kind::kTableDump: return queue_dump("", table_dumps_);
      case Kind::kTableRestore: return queue_restore(pick(table_dumps_, s.back), kQueueDb);
      case Kind::kOptimize: return optimize(s);
      case Kind::kChownRestart: return chown_restart(s);
      case Kind::kReusedIds: return reuse_ids(s.rows);
      case Kind::kMasterRestoreMidBatch: return master_restore_mid_batch(s);
    }
  }

  template <typename T>
  static const T& pick(const std::vector<T>& taken, int back) {
    return taken.at(taken.size() - 1 - static_cast<std::size_t>(back));
  }

  void finding(const std::string& what) { findings_.push_back(step_ + ": " + what); }

  // With QZ_TIMELINE_SHOW=2, what each step left: the queue (id:marker), the
  // master's markers, the hold stored, and the truth where it differs from them.
  void trace(const std::string& what) const {
    if (env_number("QZ_TIMELINE_SHOW", 0) < 2) return;
    const Seen seen = observe();
    std::string queue, master, truth;
    for (const auto& [id, m] : seen.rows) queue += " " + std::to_string(id) + ":" + std::to_string(m);
    for (const auto& [m, n] : seen.applied) master += " " + std::to_string(m) + (n > 1 ? "x" + std::to_string(n) : "");
    for (const auto& [m, k] : truth_.markers()) {
      if (k.want != seen.on_master(m) || k.lost || !k.marked) {
        truth += " " + std::to_string(m) + "(want " + std::to_string(k.want) + (k.lost ? ", lost" : "") +
                 (k.marked ? "" : ", unmarked") + ")";
      }
    }
    std::printf("    %s: %s\n      queue:%s; master:%s; hold: %s; truth:%s\n", step_.c_str(), what.c_str(),
                queue.c_str(), master.c_str(), stored_hold().c_str(), truth.c_str());
    std::fflush(stdout);  // before a restart of a server forks it
  }

  // -- the servers ----------------------------------------------------------

  Seen observe() const {
    Seen seen;
    auto queue = servers_.queue.connect();
    for (const DB::Row& row : queue->select("select QUERYID, MYSQLQUERY from tlq.coldslave").value_or(std::vector<DB::Row>{})) {
      const long long m = marker_of(row.at(1).value_or(""));
      seen.rows[std::stoull(row.at(0).value_or("0"))] = m;
      if (m > 0) ++seen.queued[m];
    }
    auto master = servers_.master.connect();
    for (const DB::Row& row :
         master->select("select v, count(*) from tlm.t group by v").value_or(std::vector<DB::Row>{})) {
      seen.applied[std::stoll(row.at(0).value_or("0"))] = std::stoi(row.at(1).value_or("0"));
    }
    return seen;
  }

  unsigned long long insert(const std::string& text) {
    auto queue = servers_.queue.connect(kQueueDb);
    EXPECT_TRUE(queue->run("insert into coldslave (MYSQLQUERY) values (" + queue->quote(text) + ")"))
        << queue->last_error();
    return std::stoull(queue->select_value("select LAST_INSERT_ID()").value_or("0"));
  }

  std::string stored_hold() const {
    return servers_.queue.connect()
        ->select_value("select ifnull(hold, '') from tlq.velmoor_queue_state where queue = '" + std::string(kQueue) +
                       "'")
        .value_or("");
  }

  // Waits until neither server has a session of a killed copy left: a session
  // runs the statement in hand to its end, as a restart by the service manager
  // would find it.
  void wait_for_sessions_to_end() const {
    for (const auto& [server, db] : {std::pair{&servers_.queue, kQueueDb}, std::pair{&servers_.master, kMasterDb}}) {
      auto probe = server->connect();
      for (int wait = 0; wait < 2500; ++wait) {
        if (probe->select_value("select count(*) from information_schema.processlist where db = '" +
                                std::string(db) + "'") == "0") {
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
  }

  // -- the daemon -----------------------------------------------------------

  std::string status_file() const { return dir_.file("status.yml"); }

  // The daemon in this process, started when none runs; null when start-up failed.
  frame::Daemon* daemon() {
    if (running_) return running_.get();
    const auto started = Clock::now();
    try {
      running_ = start_daemon(config_, status_file());
    } catch (const std::exception& failure) {
      finding(std::string("the daemon's start-up failed: ") + failure.what());
    }
    startup_ = std::chrono::duration_cast<microseconds>(Clock::now() - started);
    return running_.get();
  }

  // A graceful stop: its connections close, and with them the queue's lock.
  void stop_daemon() { running_.reset(); }

  // `batches` batches of the daemon in this process.
  void drain(int batches) {
    const Seen before = observe();
    std::string log = captured([&] {
      frame::Daemon* d = daemon();
      const auto started = Clock::now();
      for (int b = 0; d && b < batches; ++b) Quenlow::process_COLDSLAVE(*d);
      if (batches > 0) batch_ = std::chrono::duration_cast<microseconds>(Clock::now() - started) / batches;
    });
    if (batches > 0) replayed_ = false;  // the daemon had its cycle after a replay
    after_daemon(log, before, observe());
  }

  // How long a start and `batches` batches take, as the drains in this process found.
  microseconds expected(int batches) const { return startup_ + batch_ * batches; }

  // A copy of the daemon in a child process, its log in `log`: start-up, then
  // `batches` batches, or with 0 until the queue is clear or held (a standby waits
  // for the queue's lock meanwhile).
  pid_t fork_daemon(const frame::Config& config, const std::string& log, int batches, const std::string& status) {
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child != 0) return child;
    if (!std::freopen(log.c_str(), "w", stderr)) _exit(3);
    try {
      auto d = start_daemon(config, status);
      const auto end = Clock::now() + std::chrono::seconds(30);
      for (int ran = 0; Clock::now() < end && (batches == 0 || ran < batches); ++ran) {
        const unsigned long long to_go = Quenlow::process_COLDSLAVE(*d);
        if (batches == 0 && to_go == 0 && !d->queue_lock.standby() && (!d->metrics.held().empty() || clear())) break;
      }
    } catch (const std::exception& failure) {
      std::fprintf(stderr, "start-up failed: %s\n", failure.what());
    }
    std::fflush(stderr);
    _exit(0);
  }

  bool clear() const {
    return servers_.queue.connect()->select_value("select count(*) from tlq.coldslave") == "0";
  }

  static void wait_for(pid_t child, std::chrono::seconds timeout) {
    const auto end = Clock::now() + timeout;
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
      if (Clock::now() > end) {
        ::kill(child, SIGKILL);
        waitpid(child, &status, 0);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  static void sleep_share(double share, microseconds of) {
    std::this_thread::sleep_for(microseconds(static_cast<long long>(share * static_cast<double>(of.count()))));
  }

  void crash(const Step& s) {
    stop_daemon();
    const Seen before = observe();
    frame::Config config = config_;
    if (s.batch_rows) config["coldslavemaxreplication"] = std::to_string(s.batch_rows);
    const std::string log = dir_.file("crash.log");
    const pid_t child = fork_daemon(config, log, s.batches, status_file());
    sleep_share(s.at, expected(s.batches));
    ::kill(child, SIGKILL);
    wait_for(child, std::chrono::seconds(10));
    ++totals_.kills;
    wait_for_sessions_to_end();
    after_daemon(testing_support::read_file(log), before, observe());
  }

  void take_over(const Step& s) {
    stop_daemon();
    const std::string first_log = dir_.file("first.log"), second_log = dir_.file("second.log");
    const Seen before = observe();
    const int batches = static_cast<int>(before.rows.size()) / timeline_.batch + 1;
    const pid_t first = fork_daemon(config_, first_log, 0, status_file());
    // The second starts once the first holds the queue's lock, and waits as a standby.
    auto probe = servers_.queue.connect();
    const std::string lock = "select is_used_lock('" + frame::queue_lock::lock_name(kQueue) + "') is not null";
    for (int wait = 0; wait < 1000 && probe->select_value(lock) != "1"; ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const pid_t second = fork_daemon(config_, second_log, 0, dir_.file("standby.yml"));
    sleep_share(s.at, expected(batches));
    ::kill(first, SIGKILL);
    wait_for(first, std::chrono::seconds(10));
    ++totals_.kills;
    wait_for(second, std::chrono::seconds(60));
    wait_for_sessions_to_end();
    after_daemon(testing_support::read_file(first_log) + testing_support::read_file(second_log), before, observe());
  }

  // What the daemon's work left: its faults, and whether each hold it said named
  // rows in doubt.
  void after_daemon(const std::string& log, const Seen& before, const Seen& seen) {
    for (const std::string& fault : truth_.faults(seen)) {
      if (faults_said_.insert(fault).second) finding(fault);
    }
    truth_.carried(before, seen);
    for (const HoldSaid& hold : holds_said(log)) judge_hold(hold, seen);
  }

  void judge_hold(const HoldSaid& hold, const Seen& seen) {
    const std::string said = "the hold of " + hold.key() + " (" + hold.doubt + ", " + std::to_string(hold.rows) + " rows)";
    if (holds_.insert(hold.key()).second) ++totals_.holds;
    if (on_.on("answer_once") && answered_in_ == went_back_) finding(said + " came after the answer to this restore's hold");
    if (hold.master) return judge_master_hold(hold, said);
    if (hold.doubt == "beyond the window") return;  // below the window the daemon cannot tell: asking is right
    for (const unsigned long long id : {hold.first, hold.last}) {
      const auto row = seen.rows.find(id);
      if (row == seen.rows.end() || row->second < 0 || seen.on_master(row->second) == 0) {
        finding(said + " names id " + std::to_string(id) + ", which is no queued row applied before");
      }
    }
  }

  void judge_master_hold(const HoldSaid& hold, const std::string& said) {
    int lost = 0;
    bool requeued = false;  // the master lacks a re-queued row's work, but has its text's from its first row
    for (const auto& [m, k] : truth_.markers()) {
      requeued = requeued || std::any_of(k.requeued.begin(), k.requeued.end(), [&](unsigned long long id) {
                   return id >= hold.first && id <= hold.last;
                 });
      if (k.lost == 0) continue;
      lost += k.lost;
      if (!k.has_id_in(hold.first, hold.last)) finding(said + " leaves out " + truth_.said(m) + ", which the master lost");
    }
    if (lost == 0 && !requeued) finding(said + " while the master lacks nothing");
    if (hold.rows < static_cast<unsigned long long>(lost)) {
      finding(said + " counts fewer rows than the " + std::to_string(lost) + " the master lost");
    }
  }

  // -- the operator -----------------------------------------------------------

  void queue_rows(int rows) {
    for (int i = 0; i < rows; ++i) truth_.queued(insert(text_of(truth_.next())));
  }

  // The answer a careful operator gives to the hold in force, from what they know:
  // rows that came back from a backup are "restored", rows queued anew "new"; the
  // master's lost commits are replayed from its binary logs where they were kept,
  // else the rows named are queued again and the answer is "resume".
  void answer() {
    const std::string key = stored_hold();
    unsigned long long first = 0, last = 0;
    char side[16] = "";
    if (key.empty() || std::sscanf(key.c_str(), "%15s %llu-%llu", side, &first, &last) != 3) return;
    if (std::string(side) == "master") return answer_master(first, last);
    const Seen seen = observe();
    bool came_back = false;
    for (const auto& [id, m] : seen.rows) {
      if (id >= first && id <= last && m > 0 && seen.on_master(m) > 0 && !truth_.anew(m, seen)) came_back = true;
    }
    went_back(came_back ? "restored" : "new", key);
  }

  void answer_master(unsigned long long first, unsigned long long last) {
    if (replay_) {
      replay(*replay_);
      replay_.reset();
      replayed_ = true;  // the hold ends by itself at the daemon's next cycle
      truth_.master_went_back(observe());
      answers_.push_back("master " + std::to_string(first) + "-" + std::to_string(last) +
                         ": the binary logs replayed");
      return;
    }
    // A replay that fell short leaves the daemon holding at its next cycle: then the
    // rows still named are queued again.
    if (replayed_) return;
    // The texts of the rows named that the master lacks, queued again.
    for (auto& [m, k] : truth_.markers()) {
      for (int again = k.has_id_in(first, last) ? k.lost : 0; again > 0; --again) truth_.requeued(m, insert(text_of(m)));
    }
    went_back("resume", "master " + std::to_string(first) + "-" + std::to_string(last));
  }

  void went_back(const std::string& word, const std::string& key) {
    std::ostringstream out;
    const int status = frame::recovery::went_back_command(answering_, word, out);
    if (status != 0) finding("the answer " + word + " to the hold of " + key + " was refused: " + out.str());
    answers_.push_back(key + ": " + word);
    ++totals_.answers;
    answered_in_ = went_back_;
  }

  void queue_dump(const std::string& databases, std::vector<QueueDump>& dumps) {
    const std::string file = dir_.file("queue-" + std::to_string(files_++) + ".sql");
    std::string error;
    const std::string what = databases.empty() ? std::string(kQueueDb) + " coldslave" : databases + kQueueDb;
    EXPECT_TRUE(testing_support::dump(servers_.queue, "--single-transaction " + what, file, error)) << error;
    dumps.push_back({file, truth_.marked()});
  }

  // The operator stops every copy first, as the guide says. A table restored alone
  // leaves the mark beside it as it was.
  void queue_restore(const QueueDump& dump, const std::string& into) {
    stop_daemon();
    const Seen before = observe();
    std::string error;
    EXPECT_TRUE(testing_support::restore(servers_.queue, into, dump.file, error)) << error;
    ++went_back_;
    truth_.queue_went_back(before, observe(), into.empty() ? std::optional{dump.marked} : std::nullopt);
  }

  Position master_position() const {
    const auto rows = servers_.master.connect()->select("SHOW MASTER STATUS");
    if (!rows || rows->empty()) return {};
    return {rows->front().at(0).value_or(""), std::stoull(rows->front().at(1).value_or("0"))};
  }

  void master_backup() {
    const std::string file = dir_.file("master-" + std::to_string(files_++) + ".sql");
    std::string error;
    EXPECT_TRUE(testing_support::dump(servers_.master,
                                      "--single-transaction --master-data=2 --gtid --routines --databases " +
                                          std::string(kMasterDb),
                                      file, error))
        << error;
    static const std::regex at("MASTER_LOG_FILE='([^']+)', MASTER_LOG_POS=(\\d+)");
    const std::string text = testing_support::read_file(file);
    std::smatch found;
    EXPECT_TRUE(std::regex_search(text, found, at)) << "no binary log position in the backup";
    master_backups_.push_back({file, found.empty() ? Position{} : Position{found[1], std::stoull(found[2])}});
  }

  // Restores the master from `backup`, noting where its binary log stood: with
  // the logs kept, the operator replays them from the backup's position to there.
  void restore_master(const Backup& backup, bool binlogs_kept) {
    const Position failure = master_position();
    std::string error;
    EXPECT_TRUE(testing_support::restore(servers_.master, "", backup.file, error)) << error;
    replay_.reset();
    if (binlogs_kept) replay_ = std::pair{backup.position, failure};
    replayed_ = false;
    ++went_back_;
  }

  void master_restore(const Step& s) {
    if (!s.daemon_running) stop_daemon();
    restore_master(pick(master_backups_, s.back), s.binlogs_kept);
    drop_redundant_copies();
    truth_.master_went_back(observe());
  }

  // Rows the operator queued again for an earlier hold whose work the restored
  // master has once more (from the rows they stood in for) are taken out of the
  // queue: nothing on the servers tells a copy from its first row.
  void drop_redundant_copies() {
    const Seen seen = observe();
    std::string ids;
    for (const auto& [id, m] : seen.rows) {
      if (m < 0) continue;
      const Marker& k = truth_.markers().at(m);
      const bool copy = std::find(k.requeued.begin(), k.requeued.end(), id) != k.requeued.end();
      if (copy && seen.on_master(m) >= k.want) ids += (ids.empty() ? "" : ",") + std::to_string(id);
    }
    if (!ids.empty()) servers_.queue.exec("DELETE FROM tlq.coldslave WHERE QUERYID IN (" + ids + ")");
  }

  void both_backup() {
    queue_dump("--databases ", queue_dumps_);
    master_backup();
    both_.push_back({queue_dumps_.back(), master_backups_.back()});
  }

  // Both servers back to one moment: nothing tells the daemon, and the master's
  // binary logs are not replayed (the queue has nothing after that moment either).
  void both_restore(const Step& s) {
    stop_daemon();
    const auto& [queue, master] = pick(both_, s.back);
    std::string error;
    EXPECT_TRUE(testing_support::restore(servers_.queue, "", queue.file, error)) << error;
    restore_master(master, false);
    truth_.both_went_back(observe(), queue.marked);
  }

  void replay(const std::pair<Position, Position>& range) {
    const auto logs = servers_.master.connect()->select("SHOW BINARY LOGS");
    std::string files;
    bool in = false;
    for (const DB::Row& row : logs.value_or(std::vector<DB::Row>{})) {
      const std::string name = row.at(0).value_or("");
      in = in || name == range.first.file;
      if (in) files += " " + servers_.master.dir() + "/data/" + name;
      if (name == range.second.file) break;
    }
    const std::string events = dir_.file("replay-" + std::to_string(files_++) + ".sql");
    const std::string command = "mariadb-binlog --skip-gtid-strict-mode --start-position=" +
                                std::to_string(range.first.offset) + " --stop-position=" +
                                std::to_string(range.second.offset) + files + " > " + events + " 2> " + events + ".err";
    EXPECT_EQ(std::system(command.c_str()), 0) << testing_support::read_file(events + ".err");
    std::string error;
    EXPECT_TRUE(testing_support::restore(servers_.master, "", events, error)) << error;
  }

  void optimize(const Step& s) {
    if (!s.daemon_running) stop_daemon();
    servers_.queue.exec("OPTIMIZE TABLE tlq.coldslave");
    ++went_back_;
  }

  void chown_restart(const Step& s) {
    if (!s.daemon_running) stop_daemon();
    servers_.queue.stop();
    // The table's creation time, which the server reads from its file's change
    // time, has whole seconds: a table made long before, as in production, sees
    // the chown as a change, and so does one made this second once it is over.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::string command = "chown -R mysql:mysql " + servers_.queue.dir() + "/data";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    servers_.queue.start();
    ++went_back_;
  }

  // The operator empties the queue, and the producers queue the texts the ids
  // from 1 had, again from id 1: rows queued anew that look like rows applied.
  void reuse_ids(int rows) {
    const Seen before = observe();
    servers_.queue.exec("TRUNCATE TABLE tlq.coldslave");
    truth_.queue_went_back(before, observe(), std::nullopt);
    ++went_back_;
    for (unsigned long long id = 1; id <= static_cast<unsigned long long>(rows); ++id) {
      long long reused = -1;
      for (const auto& [m, k] : truth_.markers()) {
        if (std::find(k.ids.begin(), k.ids.end(), id) != k.ids.end()) reused = m;
      }
      if (reused < 0) {
        queue_rows(1);
      } else {
        truth_.queued_again(reused, insert(text_of(reused)));
      }
    }
  }

  void master_restore_mid_batch(const Step& s) {
    stop_daemon();
    const std::string log = dir_.file("drain.log");
    const Seen before = observe();
    const int batches = static_cast<int>(before.rows.size()) / timeline_.batch + 1;
    const pid_t child = fork_daemon(config_, log, 0, status_file());
    sleep_share(s.at, expected(batches));
    restore_master(pick(master_backups_, s.back), s.binlogs_kept);
    wait_for(child, std::chrono::seconds(60));
    wait_for_sessions_to_end();
    const Seen seen = observe();
    truth_.carried(before, seen);
    truth_.master_went_back(seen);
    after_daemon(testing_support::read_file(log), before, seen);
  }

  // -- the end ----------------------------------------------------------------

  bool holding() const { return running_ && !running_->metrics.held().empty(); }

  // Drains to the end, answering each hold as it comes.
  void settle() {
    for (int round = 0; round < 8; ++round) {
      const Seen before = observe();
      std::string log = captured([&] {
        frame::Daemon* d = daemon();
        for (int b = 0; d && b < 200; ++b) {
          if (Quenlow::process_COLDSLAVE(*d) == 0 && (!d->metrics.held().empty() || clear())) break;
        }
      });
      replayed_ = false;
      after_daemon(log, before, observe());
      trace("a drain to the end");
      if (!holding()) return;
      answer();
    }
  }

  Outcome judged() {
    const Seen seen = observe();
    Outcome outcome{findings_, ""};
    int once = 0, away = 0;
    std::string wrong;
    for (const auto& [m, k] : truth_.markers()) {
      const int c = seen.on_master(m);
      if (c != k.want) {
        wrong += "  " + truth_.said(m) + ": applied " + std::to_string(c) + " times, wanted " + std::to_string(k.want) +
                 (seen.in_queue(m) ? ", still queued" : "") + "\n";
        outcome.findings.push_back(truth_.said(m) + (c < k.want ? " is lost" : " is applied more often than queued"));
      }
      once += c == 1 && k.want == 1;
      away += k.want == 0 && c == 0;
    }
    std::string left;
    for (const auto& [id, m] : seen.rows) left += (left.empty() ? "" : ",") + std::to_string(id);
    if (!left.empty()) outcome.findings.push_back("the queue still holds ids " + left);
    const std::string hold = stored_hold();
    if (holding()) {
      outcome.findings.push_back("the queue is still held: " + hold);
    } else if (!hold.empty()) {
      outcome.findings.push_back("the hold of " + hold + " ended, yet it is still stored on the queue's server, "
                                 "where --went-back answers it as a hold in force");
    }
    std::string answered;
    for (const std::string& a : answers_) answered += (answered.empty() ? "" : "; ") + a;
    outcome.end_state = std::to_string(truth_.markers().size()) + " marker(s): " + std::to_string(once) +
                        " applied once, " + std::to_string(away) + " taken away by a restore before they were carried; queue " +
                        (left.empty() ? "empty" : "ids " + left) + "; holds answered: " +
                        (answered.empty() ? "none" : answered) + "\n" + wrong;
    totals_.markers += truth_.markers().size();
    return outcome;
  }

  Servers& servers_;
  const Timeline& timeline_;
  const Switches& on_;
  Totals& totals_;
  TempDir dir_;
  frame::Config config_;
  frame::Profile answering_;
  std::unique_ptr<frame::Daemon> running_;
  microseconds startup_{30000}, batch_{8000};
  Truth truth_;
  std::vector<std::string> findings_;
  std::set<std::string> faults_said_, holds_;
  std::vector<std::string> answers_;
  std::string step_;
  int files_ = 0;
  std::vector<QueueDump> queue_dumps_, table_dumps_;
  std::vector<Backup> master_backups_;
  std::vector<std::pair<QueueDump, Backup>> both_;
  std::optional<std::pair<Position, Position>> replay_;  // the master's binary logs to replay, from and to
  bool replayed_ = false;  // the binary logs were replayed since the daemon's last cycle
  int went_back_ = 0;     // steps that went back so far
  int answered_in_ = -1;  // the value went_back_ had at the last answer
};

// ---------------------------------------------------------------------------

class Timelines : public testing::Test {
 protected:
  static void SetUpTestSuite() { servers_ = new Servers(); }
  static void TearDownTestSuite() {
    delete servers_;
    servers_ = nullptr;
  }

  Outcome run(const Timeline& timeline) { return TimelineRun(*servers_, timeline, on_, totals_).outcome(); }

  // Still fails in one of two runs: a kill falls where it falls.
  bool fails(const Timeline& timeline) { return run(timeline).failed() || run(timeline).failed(); }

  // The smallest timeline that still fails: steps dropped one at a time, restores
  // moved to newer backups (so that older ones can go), then fewer rows queued.
  Timeline smallest(Timeline t) {
    for (bool smaller = true; smaller;) {
      smaller = false;
      for (std::size_t i = 0; i < t.steps.size() && t.steps.size() > 1;) {
        Timeline fewer = t;
        fewer.steps.erase(fewer.steps.begin() + static_cast<std::ptrdiff_t>(i));
        if (valid(fewer) && fails(fewer)) {
          t = fewer;
        } else {
          ++i;
        }
      }
      for (std::size_t i = 0; i < t.steps.size(); ++i) {
        if (t.steps[i].back == 0) continue;
        Timeline newer = t;
        newer.steps[i].back = 0;
        if (valid(newer) && fails(newer)) t = newer, smaller = true;
      }
    }
    for (std::size_t i = 0; i < t.steps.size(); ++i) {
      while (t.steps[i].rows > 1) {
        Timeline fewer = t;
        --fewer.steps[i].rows;
        if (!fails(fewer)) break;
        t = fewer;
      }
    }
    return t;
  }

  static Servers* servers_;
  const Switches on_ = Switches::from_environment();
  Totals totals_;
};

Servers* Timelines::servers_ = nullptr;

std::string listed(const std::vector<std::string>& findings) {
  std::string out;
  for (const std::string& f : findings) out += "  - " + f + "\n";
  return out;
}

TEST_F(Timelines, EveryRowIsAppliedOnceThroughCrashesCopiesAndTheOperatorsRestores) {
  on_.say();
  const unsigned long long count = env_number("QZ_TIMELINES", 80);
  const unsigned long long first_seed = env_number("QZ_TIMELINE_SEED", 1);
  const bool show = env_number("QZ_TIMELINE_SHOW", 0) != 0;
  const bool keep_going = env_number("QZ_TIMELINE_KEEP_GOING", 0) != 0;
  for (unsigned long long seed = first_seed; seed < first_seed + count; ++seed) {
    const Timeline timeline = TimelineMaker(seed, on_).make();
    ++totals_.timelines;
    const Outcome outcome = run(timeline);
    if (show) std::printf("%send state: %s", described(timeline).c_str(), outcome.end_state.c_str());
    if (!outcome.failed()) continue;
    std::printf("seed %llu fails:\n%s%send state: %s", seed, described(timeline).c_str(), listed(outcome.findings).c_str(),
                outcome.end_state.c_str());
    const Timeline small = smallest(timeline);
    const Outcome again = run(small);
    ADD_FAILURE() << "seed " << seed << ": the smallest timeline that still fails:\n"
                  << described(small) << listed(again.findings) << "end state: " << again.end_state;
    if (!keep_going) return;
  }
  std::printf("%zu timelines, %zu steps, %zu markers, %zu kills, %zu holds, %zu answers\n", totals_.timelines,
              totals_.steps, totals_.markers, totals_.kills, totals_.holds, totals_.answers);
}

}  // namespace
