#ifndef QZ_FRAME_QUEUE_APPLIED_ROWS_H_
#define QZ_FRAME_QUEUE_APPLIED_ROWS_H_

// Queue rows that were carried over but are not yet deleted from their queue. A
// delete that fails leaves them here: they are never carried over again while the
// process lives, and their delete is tried again before the next batch is read,
// and once more by a graceful stop.

#include <string>
#include <vector>

namespace frame {

// A batch reads nothing while rows are held here, so a held row is never read
// again before its delete succeeds.
class AppliedRows {
 public:
  // Remembers `id` (the queue id as the database returned it) as carried over. An
  // id carried over twice (orvendel's LISCID names a licence, not a row) is kept
  // twice, as the delete lists it.
  void add(const std::string& id) { ids_.push_back(id); }
  void add(unsigned long long id) { add(std::to_string(id)); }
  bool empty() const { return ids_.empty(); }
  std::size_t size() const { return ids_.size(); }
  // In the order they were carried over.
  const std::vector<std::string>& ids() const { return ids_; }
  void clear() { ids_.clear(); }

 private:
  std::vector<std::string> ids_;
};

}  // namespace frame

#endif  // QZ_FRAME_QUEUE_APPLIED_ROWS_H_
