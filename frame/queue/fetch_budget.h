#ifndef QZ_FRAME_QUEUE_FETCH_BUDGET_H_
#define QZ_FRAME_QUEUE_FETCH_BUDGET_H_

// The byte budget of a batch. A batch fetches at most coldslavemaxreplication rows
// and stops taking rows once the bytes it holds reach the budget, so that its memory
// stays bounded whatever the queue holds: the rows are streamed from the server,
// never buffered whole, and a single row larger than the budget still moves alone.
// The rows a batch leaves are fetched by the next one; the count of rows still
// queued and flood detection go on counting rows.
//
// A fetch that stopped at the budget leaves the rest of its result to be read and
// dropped; FetchWindow lowers the next LIMIT to the rows that fitted, and raises it
// again, by the rows that the bytes left over would have fitted at the size of the
// rows taken, while fetches end at that LIMIT below the budget.

#include <cstddef>
#include <optional>
#include <vector>

#include "frame/config.h"
#include "lib/db.h"

namespace frame {

// The configuration key of the budget, in bytes; absent or 0: kDefaultBatchBytes.
inline constexpr const char* kBatchBytesKey = "coldslavemaxbatchbytes";
inline constexpr unsigned long long kDefaultBatchBytes = 64ULL * 1024 * 1024;
unsigned long long batch_bytes(const Config& config);

// The rows of an executed fetch (DB::Statement::Rows::kStreamed), handed out one at
// a time until the bytes of the values handed out reach `budget`. At least one row
// is always handed out.
class BudgetedRows {
 public:
  BudgetedRows(DB::Statement& select, unsigned long long budget) : select_(select), budget_(budget) {}

  // The next row; nothing at the end of the rows, on a failure (the connection's
  // last error says so) or once the budget is reached.
  std::optional<DB::Row> fetch();
  std::vector<DB::Row> fetch_all();

  // Whether the budget ended the rows handed out (more may wait in the result).
  bool budget_reached() const { return bytes_ >= budget_; }
  std::size_t rows() const { return rows_; }
  unsigned long long bytes() const { return bytes_; }

 private:
  DB::Statement& select_;
  const unsigned long long budget_;
  std::size_t rows_ = 0;
  unsigned long long bytes_ = 0;
};

// The LIMIT of the next fetch, learned from the fetches before it.
class FetchWindow {
 public:
  // At most `configured` (the row count a batch may fetch), at least 1.
  unsigned long long limit(unsigned long long configured) const;
  // A fetch whose LIMIT was `limit` handed out `rows` rows of `bytes` bytes, within
  // `budget` (reached when bytes >= budget).
  void learn(unsigned long long limit, std::size_t rows, unsigned long long bytes, unsigned long long budget);

 private:
  unsigned long long rows_ = 0;  // 0: no lower limit learned
};

}  // namespace frame

#endif  // QZ_FRAME_QUEUE_FETCH_BUDGET_H_
