// What a Galera node answers when a replicated write aborts a transaction in the
// middle of one round trip, for each form a round trip can carry several
// statements in: a text of several statements, an anonymous compound statement
// (BEGIN NOT ATOMIC ... END), a CALL of a stored procedure, and a compound
// statement that opens and commits the transaction itself.
//
// A writer on node 1 changes a row that node 0's transaction changed first, at a
// random moment while node 0 runs the round trip, so that node 0's transaction is
// aborted now inside a statement, now between two. A form is safe when what the
// transaction did is either all committed or all gone, as its answers say: no
// statement after the abort may run outside the transaction and stay.
//
// And what a compound statement answers when a statement inside it fails for a
// reason of its own, and what the statements before it leave in the transaction.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "tests/support/galera_cluster.h"

namespace {

using testing_support::GaleraCluster;
using Clock = std::chrono::steady_clock;

// Statements of a round trip after its first UPDATE (QZ_ABORT_INSERTS to try others).
int inserts() {
  static const int count = std::getenv("QZ_ABORT_INSERTS") ? std::atoi(std::getenv("QZ_ABORT_INSERTS")) : 600;
  return count;
}

long long number(DB::Connection& connection, const std::string& sql) {
  return std::stoll(connection.select_value(sql).value_or("-1"));
}

// The statements of trial `k`: the UPDATE of the row the writer changes too, then
// inserts() rows of its own.
std::string trial_statements(int k) {
  std::string sql = "UPDATE hot SET n = n + 1 WHERE id = 1;\n";
  for (int i = 0; i < inserts(); ++i) {
    sql += "INSERT INTO t VALUES (" + std::to_string(k * 1000 + i) + ");\n";
  }
  return sql;
}

enum class Form { kText, kCompound, kCall, kCompoundWithCommit };

struct FormCase {
  Form form;
  const char* name;
  bool safe;  // whether every abort leaves all or nothing
};

// The round trip of trial `k` in `form`; the transaction is opened before it but
// for kCompoundWithCommit, which opens and commits it itself.
std::string round_trip(Form form, int k) {
  switch (form) {
    case Form::kText:
      return trial_statements(k);
    case Form::kCompound:
      return "BEGIN NOT ATOMIC\n" + trial_statements(k) + "END";
    case Form::kCall:
      return "CALL trial(" + std::to_string(k) + ")";
    case Form::kCompoundWithCommit:
      return "BEGIN NOT ATOMIC\nSTART TRANSACTION;\n" + trial_statements(k) + "COMMIT;\nEND";
  }
  return "";
}

// The procedure of the CALL form: the same statements, its rows numbered from its
// argument.
std::string trial_procedure() {
  std::string sql = "CREATE PROCEDURE trial(k INT) BEGIN\nUPDATE hot SET n = n + 1 WHERE id = 1;\n";
  for (int i = 0; i < inserts(); ++i) sql += "INSERT INTO t VALUES (k * 1000 + " + std::to_string(i) + ");\n";
  return sql + "END";
}

// What one trial came to.
struct Trial {
  bool trip_ok = false;
  unsigned trip_errno = 0;
  bool commit_ok = false;
  unsigned commit_errno = 0;
  long long kept = 0;     // of the trial's inserts() rows
  long long counted = 0;  // the UPDATE of hot, by its counter
  bool safe() const {
    const bool all = kept == inserts() && counted == 1;
    const bool none = kept == 0 && counted == 0;
    return (trip_ok && commit_ok) ? all : none;
  }
  std::string outcome() const {
    std::string text = trip_ok ? "round trip OK" : "round trip error " + std::to_string(trip_errno);
    if (trip_ok) text += commit_ok ? ", COMMIT OK" : ", COMMIT error " + std::to_string(commit_errno);
    if (kept == inserts() && counted == 1) return text + ", all kept";
    if (kept == 0 && counted == 0) return text + ", nothing kept";
    return text + ", kept " + std::to_string(kept) + " of " + std::to_string(inserts()) + " rows and " +
           std::to_string(counted) + " of 1 update";
  }
};

class GaleraAbortForms : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    cluster_ = new GaleraCluster;
    cluster_->exec(0, "CREATE DATABASE forms");
    cluster_->exec(0,
                   "CREATE TABLE hot (id INT PRIMARY KEY, n INT NOT NULL, w INT NOT NULL); "
                   "INSERT INTO hot VALUES (1, 0, 0); "
                   "CREATE TABLE t (v BIGINT PRIMARY KEY)",
                   "forms");
    cluster_->exec(0, trial_procedure(), "forms");
  }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }
  static GaleraCluster* cluster_;
};

GaleraCluster* GaleraAbortForms::cluster_ = nullptr;

// Waits until node 0's session `session` runs the round trip's INSERTs (it then
// holds the row the writer changes too), or `ended` is set. True when it does. The
// process list shows the statement a session runs, inside a compound statement or
// a procedure too.
bool wait_for_inserts(DB::Connection& probe, std::uint64_t session, const std::atomic<bool>& ended) {
  const std::string sql = "SELECT count(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE 'INSERT%' AND ID = " +
                          std::to_string(session);
  while (!ended) {
    if (number(probe, sql) > 0) return true;
  }
  return false;
}

// The round trip of trial `k` on `node0` in its transaction, the COMMIT or the
// ROLLBACK after it, and what it all left, read on `reader`. `during` runs beside
// the round trip and its COMMIT, and is told when they have ended.
Trial run_trial(DB::Connection& node0, DB::Connection& reader, Form form, int k,
                const std::function<void(const std::atomic<bool>&)>& during) {
  Trial trial;
  const long long n_before = number(reader, "SELECT n FROM hot WHERE id = 1");
  if (form != Form::kCompoundWithCommit) {
    EXPECT_TRUE(node0.run("START TRANSACTION")) << node0.last_error();
  }
  std::atomic<bool> ended{false};
  std::thread beside([&] { during(ended); });
  std::size_t answered = 0;
  trial.trip_ok = node0.run(round_trip(form, k), answered);
  trial.trip_errno = node0.last_errno();
  if (form == Form::kCompoundWithCommit) {
    trial.commit_ok = trial.trip_ok;
    trial.commit_errno = trial.trip_errno;
    if (!trial.trip_ok) node0.run("ROLLBACK");
  } else if (trial.trip_ok) {
    trial.commit_ok = node0.run("COMMIT");
    trial.commit_errno = node0.last_errno();
  } else {
    node0.run("ROLLBACK");
  }
  ended = true;
  beside.join();
  EXPECT_TRUE(reader.run("SET SESSION wsrep_sync_wait = 1"));
  trial.kept = number(reader, "SELECT count(*) FROM t WHERE v BETWEEN " + std::to_string(k * 1000) + " AND " +
                                  std::to_string(k * 1000 + 999));
  trial.counted = number(reader, "SELECT n FROM hot WHERE id = 1") - n_before;
  return trial;
}

class GaleraAbortFormsByForm : public GaleraAbortForms, public testing::WithParamInterface<FormCase> {};

TEST_P(GaleraAbortFormsByForm, AnAbortMidRoundTripLeavesAllOrNothing) {
  const FormCase& form = GetParam();
  const int trials = std::getenv("QZ_ABORT_TRIALS") ? std::atoi(std::getenv("QZ_ABORT_TRIALS")) : 300;
  auto node0 = cluster_->connect(0, "forms");
  auto reader = cluster_->connect(0, "forms");
  auto probe = cluster_->connect(0, "forms");
  auto writer = cluster_->connect(1, "forms");
  int k = 100000 * (1 + static_cast<int>(form.form));
  // How long the round trip runs on after its INSERTs have begun: the writer's
  // moment is drawn within that.
  Clock::duration holding{};
  constexpr int kTimed = 5;
  for (int timed = 0; timed < kTimed; ++timed) {
    const Trial trial = run_trial(*node0, *reader, form.form, k++, [&](const std::atomic<bool>& ended) {
      if (!wait_for_inserts(*probe, node0->session_id(), ended)) return;
      const auto seen = Clock::now();
      while (!ended) std::this_thread::yield();
      holding += Clock::now() - seen;
    });
    ASSERT_TRUE(trial.trip_ok && trial.commit_ok && trial.safe()) << trial.outcome();
  }
  const auto window = std::chrono::duration_cast<std::chrono::microseconds>(holding) / kTimed;
  std::mt19937 random(33);
  std::uniform_int_distribution<long long> delay(0, window.count());
  std::map<std::string, int> outcomes;
  int unsafe = 0, aborted_in_trip = 0, run = 0;
  // A safe form is tried until the writer has aborted a few round trips in their
  // middle, a form that is not safe until it shows it; five times as long at most.
  constexpr int kAbortsInTrip = 5;
  const auto more = [&] { return form.safe ? run < trials || aborted_in_trip < kAbortsInTrip : unsafe == 0; };
  for (; run < 5 * trials && more(); ++run) {
    const auto wait = std::chrono::microseconds(delay(random));
    const Trial trial = run_trial(*node0, *reader, form.form, k++, [&](const std::atomic<bool>& ended) {
      if (wait_for_inserts(*probe, node0->session_id(), ended)) std::this_thread::sleep_for(wait);
      writer->run("UPDATE hot SET w = w + 1 WHERE id = 1");
    });
    ++outcomes[trial.outcome()];
    unsafe += trial.safe() ? 0 : 1;
    aborted_in_trip += trial.trip_ok ? 0 : 1;
  }
  std::cout << "galera abort, " << form.name << ": " << run << " trials, " << inserts()
            << " INSERTs a round trip, the writer within " << window.count() << " us of the INSERTs' start\n";
  for (const auto& [outcome, count] : outcomes) std::cout << "  " << count << " x " << outcome << "\n";
  if (form.safe) {
    EXPECT_EQ(unsafe, 0) << form.name;
    EXPECT_GE(aborted_in_trip, kAbortsInTrip)
        << form.name << ": the writer seldom aborted a round trip: the trials show little";
  } else {
    EXPECT_GT(unsafe, 0) << form.name << ": no abort left part of the round trip committed in " << run
                         << " trials; this form may be safe on this server now";
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, GaleraAbortFormsByForm,
                         testing::Values(FormCase{Form::kText, "text", false},
                                         FormCase{Form::kCompound, "compound", true},
                                         FormCase{Form::kCall, "call", true},
                                         FormCase{Form::kCompoundWithCommit, "compound_with_commit", true}),
                         [](const testing::TestParamInfo<FormCase>& param) { return std::string(param.param.name); });

// A statement that fails inside a compound statement for a reason of its own ends
// it with that statement's error; what the statements before it did stays in the
// transaction, which stays open, and nothing after it runs. A text the server
// cannot parse runs nothing.
TEST_F(GaleraAbortForms, AFailingStatementEndsACompoundStatementWithItsOwnError) {
  struct Case {
    const char* name;
    const char* statement;
    unsigned error_number;
    long long kept;  // rows of the compound statement in the transaction after it failed
  };
  const Case cases[] = {
      {"duplicate key", "INSERT INTO t VALUES (-1);", DB::kDuplicateEntry, 2},
      {"table missing at run time", "INSERT INTO no_such_table VALUES (1);", DB::kNoSuchTable, 2},
      {"value out of range", "INSERT INTO t VALUES (99999999999999999999);", 1264, 2},
      {"syntax", "INSERT INTO t VALUES (;", 1064, 0},
  };
  cluster_->exec(0, "INSERT INTO t VALUES (-1)", "forms");
  auto node0 = cluster_->connect(0, "forms");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sql = std::string("BEGIN NOT ATOMIC\nSTART TRANSACTION;\nINSERT INTO t VALUES (-2);\n") +
                            "INSERT INTO t VALUES (-3);\n" + c.statement + "\nINSERT INTO t VALUES (-4);\nEND";
    std::size_t answered = 0;
    EXPECT_FALSE(node0->run(sql, answered));
    EXPECT_EQ(node0->last_errno(), c.error_number) << node0->last_error();
    EXPECT_EQ(answered, 0u);
    EXPECT_EQ(node0->in_transaction(), c.kept > 0);
    EXPECT_EQ(number(*node0, "SELECT count(*) FROM t WHERE v IN (-2, -3, -4)"), c.kept);
    ASSERT_TRUE(node0->run("ROLLBACK"));
    EXPECT_EQ(number(*node0, "SELECT count(*) FROM t WHERE v IN (-2, -3, -4)"), 0);
  }
}

}  // namespace
