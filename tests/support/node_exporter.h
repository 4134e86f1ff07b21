#ifndef QZ_TESTS_SUPPORT_NODE_EXPORTER_H_
#define QZ_TESTS_SUPPORT_NODE_EXPORTER_H_

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace testing_support {

// Debian's prometheus-node-exporter on a free loopback port with only its textfile
// collector, reading the .prom files of `textfile_dir`. Started by the constructor
// (which waits until it answers) and stopped by the destructor. Aborts the binary
// when it does not come up.
class NodeExporter {
 public:
  explicit NodeExporter(const std::string& textfile_dir);
  ~NodeExporter();
  NodeExporter(const NodeExporter&) = delete;
  NodeExporter& operator=(const NodeExporter&) = delete;

  // The body of GET /metrics; empty when the exporter did not answer.
  std::string scrape() const;
  // Its log, for failure messages.
  std::string log() const;

 private:
  TempDir dir_;
  unsigned port_ = 0;
  int pid_ = -1;
};

// One sample of a scraped text: its name, labels and value.
struct ScrapedSample {
  std::string name;
  std::map<std::string, std::string> labels;
  double value = 0;
};

// The samples of a text in the Prometheus text format (label values unescaped).
std::vector<ScrapedSample> parse_samples(const std::string& text);

// The value of the one sample named `name` whose labels include `labels`; nothing
// when there is none (or more than one).
std::optional<double> sample_value(const std::vector<ScrapedSample>& samples, const std::string& name,
                                   const std::map<std::string, std::string>& labels = {});

}  // namespace testing_support

#endif  // QZ_TESTS_SUPPORT_NODE_EXPORTER_H_
