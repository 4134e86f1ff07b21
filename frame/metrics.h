#ifndef QZ_FRAME_METRICS_H_
#define QZ_FRAME_METRICS_H_

// What a daemon has done since it started, counted where it happens, for the
// metrics file (frame/watch/metrics_file.h). Counting is cheap and always on;
// nothing is written unless metrics_file is configured.

#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/prometheus_text.h"

namespace frame {

class Metrics {
 public:
  Metrics();

  // The queue's row count as the batch just read it; 0 also marks the queue empty.
  void counted(unsigned long long rows);
  // The batch found nothing to carry over: the queue is empty or holds only rows
  // held back as known failures.
  void caught_up();
  // The rows a batch fetched, by their queue ids as the delete names them. A row
  // fetched before keeps the time it was first fetched; rows not fetched again are
  // forgotten, so that at most one batch of rows is remembered. The queue has no
  // time column: this is how long the daemon has known of a row, not how long it
  // has been queued.
  void fetched(const std::vector<std::string>& ids);
  // Rows deleted from the queue after they were carried over.
  void left_queue(const std::vector<std::string>& ids);
  // Queue rows the daemon's fetch leaves out as they stand (orvendel: a request it
  // cannot provision), as last counted; they never leave the backlog by themselves.
  void unfetchable(unsigned long long rows);
  // Rows applied on the receiving database.
  void carried(unsigned long long rows);
  // A row the receiving database refused (each refusal counts).
  void refused();
  // Rows the applied-rows ledger knew already: applied before a crash, not again.
  void found_in_ledger(unsigned long long rows);
  // A group-mode transaction committed.
  void committed();
  // A transaction or row tried again after a deadlock or lock wait time-out.
  void deadlock_retry();
  // Whether the daemon waits as a standby while another copy drains its queue.
  void standby(bool waiting);
  // The condition of the receiving database that holds rows back ("read_only", ...;
  // see frame/receiver/master_condition.h), or "" once rows go through again.
  void condition(const std::string& name);
  // Which side went back while the queue is held ("master", "queue"), or "" once
  // nothing is held (frame/recovery/judgement.h).
  void held(const std::string& side);
  const std::string& held() const { return held_; }
  // A batch that carried, refused or found rows took `seconds`.
  void batch_took(double seconds);
  // Every reason a batch may end for (frame::batch_end_reasons in frame/batch.h),
  // each counted from 0, so that the metrics show one before its first batch.
  void batch_ends_known(const std::vector<std::string>& reasons);
  // A batch ended for `reason`.
  void batch_ended(const std::string& reason);
  // How many batches ended for `reason` since the start; 0 for one that never happened.
  unsigned long long batch_ends(const std::string& reason) const;
  // Every reason known or met, in that order, with its count.
  const std::vector<std::pair<std::string, unsigned long long>>& batch_ends() const { return batch_ends_; }

  // Whether commits on the receiving connection are protected against a failover,
  // as last read (frame/receiver/commit_protection.h).
  struct Protection {
    std::string connection;
    std::string kind;  // "galera", "semi_sync", "none", "unknown"
    bool protects = false;
  };
  void commit_protection(Protection protection);
  const std::optional<Protection>& commit_protection() const { return protection_; }

  unsigned long long backlog() const { return backlog_; }
  // How often a batch found the queue empty, or holding only known failures.
  unsigned long long times_caught_up() const { return caught_up_; }
  std::time_t last_empty() const { return last_empty_; }  // 0: never seen empty
  // When this process first fetched the oldest row of its last batch that is still
  // queued; 0 when none is (the queue caught up, a standby, nothing fetched yet).
  std::time_t oldest_row_first_seen() const;
  unsigned long long unfetchable_rows() const { return unfetchable_; }
  unsigned long long rows_carried() const { return carried_; }
  unsigned long long rows_refused() const { return refused_; }
  unsigned long long rows_found_in_ledger() const { return found_in_ledger_; }
  unsigned long long transactions_committed() const { return committed_; }
  unsigned long long deadlock_retries() const { return deadlock_retries_; }
  const Prometheus::Histogram& batch_durations() const { return batch_durations_; }
  std::time_t started() const { return started_; }
  bool is_standby() const { return standby_; }
  const std::string& condition() const { return condition_; }

  // Called after every change; the daemon sets it when it writes a metrics file.
  std::function<void()> changed;

 private:
  void touch() const;
  void add(unsigned long long& counter, unsigned long long n);

  std::time_t started_;
  unsigned long long backlog_ = 0;
  std::time_t last_empty_ = 0;
  std::unordered_map<std::string, std::time_t> first_seen_;  // the last batch's rows still queued
  unsigned long long caught_up_ = 0;
  unsigned long long unfetchable_ = 0;
  unsigned long long carried_ = 0, refused_ = 0, found_in_ledger_ = 0;
  unsigned long long committed_ = 0, deadlock_retries_ = 0;
  bool standby_ = false;
  std::string condition_;
  std::string held_;
  Prometheus::Histogram batch_durations_;
  std::vector<std::pair<std::string, unsigned long long>> batch_ends_;  // by reason
  std::optional<Protection> protection_;  // unread until the first connection
};

}  // namespace frame

#endif  // QZ_FRAME_METRICS_H_
