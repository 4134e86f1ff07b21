#ifndef QZ_FRAME_PREFLIGHT_FINDINGS_H_
#define QZ_FRAME_PREFLIGHT_FINDINGS_H_

// What the preflight's checks found, kept apart from how it is written: each
// finding a verdict, the connection it is about and its text.

#include <string>
#include <utility>
#include <vector>

namespace frame {

enum class Verdict { kOk, kInfo, kWarn, kFail };

struct Finding {
  Verdict verdict;
  std::string connection;
  std::string text;
};

class Findings {
 public:
  void add(Verdict verdict, std::string connection, std::string text) {
    if (verdict == Verdict::kFail) ++failures_;
    all_.push_back({verdict, std::move(connection), std::move(text)});
  }
  const std::vector<Finding>& all() const { return all_; }
  int failures() const { return failures_; }

 private:
  std::vector<Finding> all_;
  int failures_ = 0;
};

}  // namespace frame

#endif  // QZ_FRAME_PREFLIGHT_FINDINGS_H_
