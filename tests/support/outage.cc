#include "tests/support/outage.h"

#include <algorithm>
#include <random>
#include <thread>

namespace testing_support {
namespace {

using Clock = std::chrono::steady_clock;

// The value of `sql`, or nullopt while the server cannot answer.
DB::Value poll(const TestServer& server, const std::string& database, const std::string& sql,
               std::unique_ptr<DB::Connection>& connection) {
  if (!connection) {
    auto opened = DB::Connection::open(server.settings(database), Clock::now() + std::chrono::seconds(2));
    connection = std::move(opened.connection);
    if (!connection) return std::nullopt;
  }
  DB::Value value = connection->select_value(sql);
  if (!connection->last_error().empty()) connection.reset();
  return value;
}

}  // namespace

int interrupt_during_work(const TestServer& server, const std::string& database,
                          const std::string& progress_sql, long long total, int times, bool jitter,
                          const std::function<void()>& interrupt,
                          const std::function<bool()>& alive, const QueueRows& queue) {
  std::mt19937 random{std::random_device{}()};
  std::unique_ptr<DB::Connection> connection;
  int interrupts = 0;
  long long base = 0;    // the work done when the last interrupt came
  long long queued = 0;  // the rows queued so far, when `queue` feeds them
  const auto queue_up_to = [&](long long rows) {
    if (!queue || rows <= queued) return;
    queue(queued, rows);
    queued = rows;
  };
  for (int step = 1; step <= times; ++step) {
    // The steps are spread over the work still to go, so that a drain that ran
    // faster than the polls between two of them leaves room for the rest.
    const long long spacing = (total - base) / (times - step + 2);
    long long threshold = base + spacing;
    if (jitter) threshold += std::uniform_int_distribution<long long>(0, spacing / 2)(random);
    // The last row waits for the end, so that the drain is never done before an
    // interrupt however late the poll comes.
    queue_up_to(std::min(total - 1, threshold + spacing));
    const auto give_up = Clock::now() + std::chrono::seconds(60);
    long long done = -1;
    while (Clock::now() < give_up && (!alive || alive())) {
      const DB::Value value = poll(server, database, progress_sql, connection);
      done = value ? std::stoll(*value) : -1;
      if (done >= threshold) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (done < threshold || done >= total) break;
    connection.reset();  // the interrupt may take the server down with it
    interrupt();
    ++interrupts;
    base = done;
  }
  queue_up_to(total);
  return interrupts;
}

int crash_during_work(TestServer& server, const std::string& database,
                      const std::string& progress_sql, long long total, int times,
                      std::chrono::milliseconds down) {
  return interrupt_during_work(server, database, progress_sql, total, times, false, [&] {
    server.kill_hard();
    std::this_thread::sleep_for(down);
    server.start();
  });
}

bool wait_for_value(const TestServer& server, const std::string& database, const std::string& sql,
                    const std::string& expected, std::chrono::seconds timeout) {
  std::unique_ptr<DB::Connection> connection;
  const auto give_up = Clock::now() + timeout;
  while (Clock::now() < give_up) {
    if (poll(server, database, sql, connection) == expected) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace testing_support
