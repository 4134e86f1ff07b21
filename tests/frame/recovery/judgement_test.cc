// What group mode makes of a batch's rows from how far each side says the queue
// was carried: the crash it recovers from by itself, the restores and emptied
// queues it tells apart, and where it holds and asks.

#include "frame/recovery/judgement.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using frame::recovery::marks::MasterSide;
using frame::recovery::marks::QueueSide;
using frame::recovery::Doubt;
using frame::recovery::RowFate;
using frame::recovery::SeenRow;

// Fates are matched to rows by position: for rows 101, 200 and 201, {C, C, A} says the first two
// were carried before and only the third is still to apply.
constexpr RowFate A = RowFate::kApply, C = RowFate::kCarriedBefore, S = RowFate::kStaleEntry;

// The queue side's mark at `carried_to`, and the table's identity ("<id counter>/
// <table id>") when the mark was last written and now; by default the same table,
// its counter far above every id of the cases.
QueueSide queue_at(unsigned long long carried_to, const std::string& identity_then = "1000000/7",
                   const std::string& identity_now = "1000000/7") {
  QueueSide side;
  side.present = true;
  side.carried_to = carried_to;
  // Differing identities stand for a table that changed since the mark was written: "201/7"
  // against "4/8" has both another table id and a counter that fell from 201 to 4.
  side.identity = identity_then;
  side.identity_now = identity_now;
  return side;
}

// The mark's own fields keep their defaults, but the identity is filled in, because the table
// exists even when no mark was ever written or the mark was lost.
QueueSide no_queue_mark() {
  QueueSide side;
  side.identity_now = "1000000/7";
  return side;
}

// The cases turn on how these numbers compare with the queue's mark. With the queue at 100, a
// ledger up to 200 that saw the queue at 100 is a crash before the delete. With the queue at 300,
// a ledger up to 200 means the master went back and lacks 201-300. Ids not above `kept_after` are
// no longer in the ledger, so a missing entry there proves nothing.
MasterSide master_at(unsigned long long ledger_to, unsigned long long queue_seen_to, unsigned long long kept_after = 0) {
  MasterSide side;
  side.present = true;
  side.ledger_to = ledger_to;
  side.queue_seen_to = queue_seen_to;
  side.kept_after = kept_after;
  return side;
}

// Takes the side by value, so several cases can start from one shared side and each give it
// another answer.
QueueSide answered(QueueSide side, const std::string& hold, const std::string& answer) {
  side.hold = hold;
  side.answer = answer;
  return side;
}

TEST(WentBack, EachSideGoingBackIsToldFromACrashAndHeldWhereTheRowsCannotBeToldApart) {
  const struct Case {
    const char* what;
    QueueSide queue;
    MasterSide master;
    // Each row is its queue id and whether the ledger has an entry for it.
    std::vector<SeenRow> rows;
    std::vector<RowFate> fates;  // empty: held
    Doubt doubt;
    // A queue hold runs from the first to the last id in doubt: rows 3 (in the ledger) and 4 (not)
    // give "queue 3-3", while 1 and 3 in the ledger give "queue 1-3" although 2 is not. A master
    // hold runs from the id after the ledger's end to the queue's mark.
    std::string key;  // of the hold
    // Defaults to false so that only cases where the queue's ids begin anew, with no row in doubt,
    // need to name it.
    bool new_life = false;
    bool went_back = false;
  } cases[] = {
      {"a first start", no_queue_mark(), MasterSide{}, {{1, false}, {2, false}}, {A, A}, Doubt::kNone, ""},
      {"an older release's ledger, rows in flight", no_queue_mark(), MasterSide{}, {{1, true}, {2, false}},
       {C, A}, Doubt::kNone, ""},
      {"a crash between COMMIT and the queue's delete", queue_at(100), master_at(200, 100),
       {{101, true}, {200, true}, {201, false}}, {C, C, A}, Doubt::kNone, ""},
      {"a copy that committed late, above the master's mark read", queue_at(100), master_at(150, 100),
       {{151, true}}, {C}, Doubt::kNone, ""},
      {"the master went back", queue_at(300), master_at(200, 300), {{301, false}}, {}, Doubt::kMasterBehind,
       "master 201-300"},
      {"the master went back, with no mark of its own", queue_at(300), MasterSide{}, {{301, false}}, {},
       Doubt::kMasterBehind, "master 1-300"},
      {"the queue's server restored with its mark", queue_at(0, "10/7", "1002/8"), master_at(1000, 1000),
       {{1, true}, {2, true}, {1001, false}}, {C, C, A}, Doubt::kNone, "", false, true},
      {"the queue re-created, a row the same as one in flight", queue_at(0, "201/7", "4/8"), master_at(200, 0),
       {{1, true}, {2, false}, {3, true}}, {}, Doubt::kRecreated, "queue 1-3"},
      {"the queue re-created, no row in the ledger", queue_at(1000, "1001/7", "3/8"), master_at(1000, 1000),
       {{1, false}, {2, false}}, {A, A}, Doubt::kNone, "", true},
      {"a Galera TRUNCATE: no table id, the counter started again", queue_at(1000, "1001/-", "3/-"),
       master_at(1000, 1000), {{1, false}}, {A}, Doubt::kNone, "", true},
      {"emptied and refilled past the old ids while rows were in flight", queue_at(0, "201/7", "601/8"),
       master_at(200, 0), {{1, true}, {400, false}}, {}, Doubt::kRecreated, "queue 1-1"},
      {"a rebuild with nothing in flight", queue_at(1000, "1001/7", "1001/9"), master_at(1000, 1000),
       {{1001, false}}, {A}, Doubt::kNone, ""},
      {"a restart or a state transfer: the same counter and table id", queue_at(1000, "1001/7", "1005/7"),
       master_at(1000, 1000), {{1001, false}, {1002, true}}, {A, C}, Doubt::kNone, ""},
      {"an older release's identity is read by its table id", queue_at(1000, "20270105013259/22", "1001/22"),
       master_at(1000, 1000), {{1001, false}}, {A}, Doubt::kNone, ""},
      {"the queue side's mark lost, a row in the ledger", no_queue_mark(), master_at(200, 100), {{150, true}}, {},
       Doubt::kMarkLost, "queue 150-150"},
      {"the queue side's mark lost, nothing in the ledger", no_queue_mark(), master_at(200, 100), {{1, false}}, {A},
       Doubt::kNone, "", true},
      {"ids started again on the same table", queue_at(500), master_at(500, 500), {{3, true}, {4, false}}, {},
       Doubt::kCameBack, "queue 3-3"},
      {"rows carried before came back into the same table", queue_at(500), master_at(500, 500),
       {{300, true}, {301, false}, {501, true}}, {}, Doubt::kCameBack, "queue 300-300"},
      {"the queue's server went back below the ledger's window", queue_at(100, "200/7", "102/8"),
       master_at(9000, 9000, 3000), {{101, false}, {3001, true}}, {}, Doubt::kBeyondWindow, "queue 101-101", false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const frame::recovery::Judgement judged = frame::recovery::judge(c.queue, c.master, c.rows);
    EXPECT_EQ(judged.hold.doubt, c.doubt);
    EXPECT_EQ(judged.hold.key(), c.key);
    // A hold covers the whole batch: the fates must be empty even when some rows, taken alone,
    // have no ledger entry.
    EXPECT_EQ(judged.rows, c.fates);
    EXPECT_EQ(judged.new_life, c.new_life);
    EXPECT_EQ(judged.queue_went_back, c.went_back);
  }
}

TEST(WentBack, AnAnswerActsOnlyOnTheHoldItAnswersAndOnlyWhereItFits) {
  // With `in_flight` and `rows` below, this gives the hold "queue 1-1": the table was re-created
  // and only id 1 is in the ledger. An answer that names "queue 1-7" therefore must change
  // nothing.
  const QueueSide recreated = queue_at(0, "201/7", "3/8");
  const MasterSide in_flight = master_at(200, 0);
  const std::vector<SeenRow> rows = {{1, true}, {2, false}};
  const struct Case {
    const char* what;
    QueueSide queue;
    MasterSide master;
    std::vector<RowFate> fates;  // empty: still held
    // No defaults here, so each case states all three effects. On the re-created table "new"
    // starts a new life, while on the same table it only marks row 1's entry stale, since the
    // other entries still count.
    bool new_life, adopt_identity, resume;
  } cases[] = {
      {"restored: the rows in the ledger came back", answered(recreated, "queue 1-1", "restored"), in_flight,
       {C, A}, false, true, false},
      {"new: they were queued anew", answered(recreated, "queue 1-1", "new"), in_flight, {A, A}, true, false, false},
      {"an answer to another hold", answered(recreated, "queue 1-7", "new"), in_flight, {}, false, false, false},
      {"resume does not answer the queue's hold", answered(recreated, "queue 1-1", "resume"), in_flight, {}, false,
       false, false},
      {"resume answers the master's", answered(queue_at(300), "master 201-300", "resume"), master_at(200, 300),
       {A, A}, false, false, true},
      {"new does not answer the master's", answered(queue_at(300), "master 201-300", "new"), master_at(200, 300),
       {}, false, false, false},
      {"restored: rows that came back into the same table", answered(queue_at(5), "queue 1-1", "restored"),
       master_at(5, 5), {C, A}, false, true, false},
      {"new: rows queued anew with old ids keep the table's other entries", answered(queue_at(5), "queue 1-1", "new"),
       master_at(5, 5), {S, A}, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<SeenRow> seen = rows;
    // The accepted "resume" needs ids above the queue's mark of 300 to get {A, A}. The refused
    // "new" on the same master hold keeps rows 1 and 2, and must be held whatever the rows are.
    if (c.resume) seen = {{301, false}, {302, false}};
    const frame::recovery::Judgement judged = frame::recovery::judge(c.queue, c.master, seen);
    EXPECT_EQ(judged.rows, c.fates);
    // Ties the two results together: a judgement has either fates or a doubt, so rows handed out
    // alongside a hold fail here, as does an empty result without one.
    EXPECT_EQ(judged.hold.doubt == Doubt::kNone, !c.fates.empty());
    EXPECT_EQ(judged.new_life, c.new_life);
    // Expected only for "restored", both on the re-created table and on the one whose identity
    // never changed.
    EXPECT_EQ(judged.adopt_identity, c.adopt_identity);
    EXPECT_EQ(judged.resume, c.resume);
  }
}

}  // namespace
