// One drain per queue: a copy that cannot take its queue's lock on the queue's own
// server touches nothing and waits as a standby, and takes over when the holder's
// session ends (a named lock) or its lease expires (Galera's lease, exercised here
// on an ordinary server, whose row locks serialise the takers as certification does).

#include "frame/queue/lock_reports.h"
#include "frame/queue/queue_lock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "frame/connections.h"
#include "frame/daemon.h"
#include "quenlow/profile.h"
#include "quenlow/replay.h"
#include "tests/support/program_run.h"
#include "tests/support/quenlow_bed.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"

namespace {

using frame::queue_lock::hold;
using testing::HasSubstr;
using testing_support::TempDir;
using testing_support::TestServer;

// A copy of quenlow in this process, with its own status file and connections.
struct Copy {
  Copy(const TestServer& server, const std::string& slave_db, const std::string& master_db)
      : daemon(Quenlow::profile()) {
    daemon.config = testing_support::quenlow_config(server, dir, slave_db, master_db);
    daemon.health = std::make_unique<HealthStatus>(dir.file("status.yml"));
    daemon.sleep = [](unsigned long long) {};
    queue = server.connect(slave_db);
  }
  void write_status() {
    daemon.health->needs_update(true);
    daemon.health->update_nagios();
  }
  TempDir dir;
  frame::Daemon daemon;
  std::unique_ptr<DB::Connection> queue;
};

class QueueLockTest : public testing::Test {
 protected:
  void SetUp() override { testing_support::make_quenlow_databases(server(), "lslave", "lmaster"); }
  static const TestServer& server() { return TestServer::shared(); }
  std::string queue_name() const { return "lslave.coldslave"; }
};

bool wait_until(const std::function<bool()>& done) {
  for (int i = 0; i < 100; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST_F(QueueLockTest, ASecondCopyIsAStandbyNamingTheHolderUntilTheHoldersSessionEnds) {
  Copy a(server(), "lslave", "lmaster"), b(server(), "lslave", "lmaster");
  ASSERT_TRUE(hold(a.daemon, *a.queue));
  const std::string holder_session = std::to_string(a.queue->session_id());

  testing::internal::CaptureStderr();
  EXPECT_FALSE(hold(b.daemon, *b.queue));
  EXPECT_FALSE(hold(b.daemon, *b.queue));  // tried again every cycle, said once
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(testing_support::occurrences(log, "Standby: the queue lslave.coldslave is drained by another copy"), 1u)
      << log;
  EXPECT_THAT(log, HasSubstr("connection " + holder_session));
  EXPECT_THAT(log, testing::Not(HasSubstr("host unknown"))) << "the holder's host, as the server names it";
  EXPECT_TRUE(b.daemon.queue_lock.standby());
  EXPECT_TRUE(b.daemon.metrics.is_standby());
  b.write_status();
  EXPECT_THAT(testing_support::read_file(b.dir.file("status.yml")), HasSubstr("Standby: the queue lslave.coldslave"));
  EXPECT_TRUE(a.daemon.queue_lock.still_held(*a.queue));
  EXPECT_TRUE(hold(a.daemon, *a.queue)) << "the holder keeps it from cycle to cycle";

  a.queue.reset();  // the holder stops: its session ends
  testing::internal::CaptureStderr();
  EXPECT_TRUE(wait_until([&] { return hold(b.daemon, *b.queue); }));
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("Took over the queue lslave.coldslave"));
  EXPECT_FALSE(b.daemon.queue_lock.standby());
  EXPECT_FALSE(b.daemon.metrics.is_standby());
  b.write_status();
  EXPECT_THAT(testing_support::read_file(b.dir.file("status.yml")), HasSubstr("Draining the queue lslave.coldslave."));
}

TEST_F(QueueLockTest, AHolderWhoseSessionWasKilledKnowsItBetweenRowsAndTakesTheLockAgain) {
  Copy a(server(), "lslave", "lmaster"), b(server(), "lslave", "lmaster");
  ASSERT_TRUE(hold(a.daemon, *a.queue));
  server().exec("KILL " + std::to_string(a.queue->session_id()));
  testing::internal::CaptureStderr();
  EXPECT_TRUE(wait_until([&] { return !a.daemon.queue_lock.still_held(*a.queue); }));
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("may be gone"));

  // Another copy got there first (once the server has ended the killed session): the
  // old holder is now the standby.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(wait_until([&] { return hold(b.daemon, *b.queue); }));
  testing::internal::GetCapturedStderr();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(hold(a.daemon, *a.queue));
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(a.daemon.queue_lock.standby());
  EXPECT_FALSE(a.daemon.queue_lock.still_held(*a.queue));
}

TEST_F(QueueLockTest, AStandbysBatchFetchesAppliesAndDeletesNothing) {
  Copy holder(server(), "lslave", "lmaster");
  ASSERT_TRUE(hold(holder.daemon, *holder.queue));
  server().exec("INSERT INTO coldslave (MYSQLQUERY) VALUES ('insert into t values (1)')", "lslave");
  Copy standby(server(), "lslave", "lmaster");
  testing::internal::CaptureStderr();
  EXPECT_EQ(Quenlow::process_COLDSLAVE(standby.daemon), 0u);
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(standby.daemon.queue_lock.standby());
  EXPECT_EQ(server().connect("lmaster")->select_value("select count(*) from t"), "0");
  EXPECT_EQ(server().connect("lslave")->select_value("select count(*) from coldslave"), "1");

  holder.queue.reset();
  testing::internal::CaptureStderr();
  EXPECT_TRUE(wait_until([&] {
    Quenlow::process_COLDSLAVE(standby.daemon);
    return !standby.daemon.queue_lock.standby();
  }));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(server().connect("lmaster")->select_value("select count(*) from t"), "1");
  EXPECT_EQ(server().connect("lslave")->select_value("select count(*) from coldslave"), "0");
}

// The holder's queue connection is killed while its batch carries rows over (by a
// row of the batch itself): the lock may have gone with the session, so the rest of
// the batch is left, and the next batch takes the lock again before it touches a row.
TEST_F(QueueLockTest, AQueueSessionKilledMidBatchLeavesTheRestOfTheBatchUntilTheLockIsTakenAgain) {
  Copy a(server(), "lslave", "lmaster");
  ASSERT_TRUE(frame::dbconnect(a.daemon));
  const std::string queue_session = std::to_string(a.daemon.slots["slave"]->session_id());
  auto slave = server().connect("lslave");
  // The pause gives the server time to close the killed session's socket.
  for (const std::string& text :
       {std::string("insert into t values (1)"), "KILL CONNECTION " + queue_session, std::string("do sleep(1)"),
        std::string("insert into t values (4)")}) {
    ASSERT_TRUE(slave->run("INSERT INTO coldslave (MYSQLQUERY) VALUES (" + slave->quote(text) + ")"));
  }
  auto master = server().connect("lmaster");
  const auto t = [&] { return master->select_value("select ifnull(group_concat(v order by v), '') from t"); };

  testing::internal::CaptureStderr();
  Quenlow::process_COLDSLAVE(a.daemon);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("The lock of the queue lslave.coldslave may be gone")) << log;
  EXPECT_EQ(a.daemon.metrics.batch_ends("lock_lost"), 1u) << log;
  EXPECT_EQ(t(), "1") << "no row after the lock may have gone";

  testing::internal::CaptureStderr();
  EXPECT_TRUE(wait_until([&] {
    Quenlow::process_COLDSLAVE(a.daemon);
    return slave->select_value("select count(*) from coldslave") == "0";
  }));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(t(), "1,4");
  EXPECT_FALSE(a.daemon.queue_lock.standby());
}

class LeaseTest : public QueueLockTest {
 protected:
  void SetUp() override {
    QueueLockTest::SetUp();
    server().exec(frame::queue_lock::lease_table().definition(), "lslave");
  }
  // The lease, as on a Galera node, under the name `me`.
  static void use_lease(Copy& copy, const std::string& me) {
    copy.daemon.queue_lock.use_lease(me);
  }
  void expire_lease() {
    server().exec(std::string("UPDATE ") + frame::queue_lock::lease_table().name + " SET expires_at = 0", "lslave");
  }
};

TEST_F(LeaseTest, ALiveLeaseKeepsOtherCopiesOutUntilItExpiresOrIsGivenUp) {
  Copy a(server(), "lslave", "lmaster"), b(server(), "lslave", "lmaster");
  use_lease(a, "a");
  use_lease(b, "b");
  ASSERT_TRUE(hold(a.daemon, *a.queue));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(hold(b.daemon, *b.queue));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("connection " + std::to_string(a.queue->session_id()))) << log;

  // The holder's session ends, but its lease lives on until it expires.
  a.queue.reset();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(hold(b.daemon, *b.queue));
  expire_lease();
  EXPECT_TRUE(hold(b.daemon, *b.queue));
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("Took over"));

  // A holder that stops gives it up: the standby takes it at its next try.
  Copy c(server(), "lslave", "lmaster");
  use_lease(c, "c");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(hold(c.daemon, *c.queue));
  b.daemon.queue_lock.release(*b.queue);
  EXPECT_TRUE(hold(c.daemon, *c.queue));
  testing::internal::GetCapturedStderr();
}

TEST_F(LeaseTest, AHolderWhoseLeaseWasTakenOverStopsAtItsNextRenewal) {
  Copy a(server(), "lslave", "lmaster"), b(server(), "lslave", "lmaster");
  use_lease(a, "a");
  use_lease(b, "b");
  ASSERT_TRUE(hold(a.daemon, *a.queue));
  EXPECT_TRUE(a.daemon.queue_lock.still_held(*a.queue)) << "renewed only when due";
  expire_lease();  // as if the holder had been cut off for longer than a lease
  testing::internal::CaptureStderr();
  ASSERT_TRUE(hold(b.daemon, *b.queue));
  a.daemon.queue_lock.age_lease(frame::queue_lock::kLeaseTime);
  EXPECT_FALSE(a.daemon.queue_lock.still_held(*a.queue));
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("may be gone"));
  EXPECT_TRUE(b.daemon.queue_lock.still_held(*b.queue));
}

TEST(QueueLockName, FitsTheServersLimitAndStaysDistinct) {
  struct Case {
    std::string queue, name;
  };
  const std::string long_db(70, 'd');
  const Case cases[] = {
      {"licensing.coldslave", "velmoor:licensing.coldslave"},
      {"eu.tamsry_eu", "velmoor:eu.tamsry_eu"},
  };
  for (const auto& c : cases) EXPECT_EQ(frame::queue_lock::lock_name(c.queue), c.name);
  const std::string first = frame::queue_lock::lock_name(long_db + ".coldslave");
  const std::string second = frame::queue_lock::lock_name(long_db + ".tamsry");
  EXPECT_EQ(first.size(), 64u);
  EXPECT_EQ(second.size(), 64u);
  EXPECT_NE(first, second);
}

}  // namespace
