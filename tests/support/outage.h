#ifndef QZ_TESTS_SUPPORT_OUTAGE_H_
#define QZ_TESTS_SUPPORT_OUTAGE_H_

#include <chrono>
#include <functional>
#include <string>

#include "tests/support/test_server.h"

namespace testing_support {

// Queues the rows numbered from + 1 to `to` (1 to `total` in all) for the daemon.
using QueueRows = std::function<void(long long from, long long to)>;

// Calls `interrupt` `times` times while a daemon carries `total` rows over: each
// time the count `progress_sql` gives on `database` passes the next step, the
// steps spread evenly over the work still to go after the last interrupt (so that
// a drain that outran the polls once leaves room for the rest), each moved up by a
// random part of half a step when `jitter` is set. Gives up when `alive` (if
// given) says the daemon has ended, or a step is not reached within a minute.
// Returns how many interrupts came while rows were still to go.
//
// With `queue`, the rows are queued a step ahead of the drain: before each step
// the rows up to the step after it (never the last one), and the rest after the
// last interrupt. The drain then cannot finish before the interrupts, however
// slowly the polls come on a loaded machine, and every interrupt comes. Without it the rows must be queued
// before, and a drain that outran the polls ends the interrupts early.
// The server may be away between polls.
int interrupt_during_work(const TestServer& server, const std::string& database,
                          const std::string& progress_sql, long long total, int times, bool jitter,
                          const std::function<void()>& interrupt,
                          const std::function<bool()>& alive = {}, const QueueRows& queue = {});

// Crashes `server` `times` times while a daemon carries `total` rows over: each
// time the count `progress_sql` gives on `database` passes the next of `times`
// evenly spaced steps below `total`, the server is killed outright (SIGKILL), kept
// down for `down` and started again. Returns how many outages happened while rows
// were still to go (fewer than `times` only when the work ran ahead of the polls).
int crash_during_work(TestServer& server, const std::string& database,
                      const std::string& progress_sql, long long total, int times,
                      std::chrono::milliseconds down = std::chrono::milliseconds(500));

// Waits until `sql` on `database` gives `expected` (or `timeout` passes); true when
// it did. Survives the server being away meanwhile.
bool wait_for_value(const TestServer& server, const std::string& database, const std::string& sql,
                    const std::string& expected,
                    std::chrono::seconds timeout = std::chrono::seconds(120));

}  // namespace testing_support

#endif  // QZ_TESTS_SUPPORT_OUTAGE_H_
