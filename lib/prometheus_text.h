#ifndef QZ_LIB_PROMETHEUS_TEXT_H_
#define QZ_LIB_PROMETHEUS_TEXT_H_

// Metrics in the Prometheus text exposition format (version 0.0.4), as
// node_exporter's textfile collector reads them from a file, and the atomic write of
// such a file. Pure formatting: the caller decides names, help texts and values.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Prometheus {

// Label names and values, written in this order.
using Labels = std::vector<std::pair<std::string, std::string>>;

enum class Type { kCounter, kGauge, kHistogram };

struct Sample {
  std::string suffix;  // after the family's name: "_bucket", "_sum", "_count"; else empty
  Labels labels;
  double value = 0;
};

// One metric: a HELP and a TYPE line, then its samples.
struct Family {
  std::string name;  // [a-zA-Z_:][a-zA-Z0-9_:]*, not checked here
  std::string help;
  Type type = Type::kGauge;
  std::vector<Sample> samples;
};

// The families as text: "# HELP <name> <help>", "# TYPE <name> <type>", then one
// line per sample, "<name><suffix>{<label>="<value>",...} <value>" (no braces
// without labels); every line ends with a line feed.
std::string format(const std::vector<Family>& families);

// A label value inside its double quotes: backslash, double quote and line feed
// escaped as \\, \" and \n; bytes that are not valid UTF-8 become U+FFFD, since a
// collector refuses a file that holds them.
std::string escape_label_value(std::string_view value);

// A help text: backslash and line feed escaped as \\ and \n, invalid UTF-8 as above.
std::string escape_help(std::string_view help);

// The shortest decimal text that reads back as `value`; whole numbers without a
// fraction or exponent up to 2^53; "+Inf", "-Inf" and "NaN".
std::string format_value(double value);

// Observations counted into buckets by upper bound, with their sum and count.
class Histogram {
 public:
  // `upper_bounds` ascending; the bucket "+Inf" is always added.
  explicit Histogram(std::vector<double> upper_bounds);
  void observe(double value);
  // One "_bucket" sample per bound (cumulative counts, label "le" after `labels`),
  // then "_sum" and "_count".
  std::vector<Sample> samples(const Labels& labels) const;
  unsigned long long count() const { return count_; }

 private:
  std::vector<double> bounds_;
  std::vector<unsigned long long> counts_;  // per bucket, not cumulative; last is +Inf
  double sum_ = 0;
  unsigned long long count_ = 0;
};

// Writes `text` to `path` so that a reader sees the old file or the whole new one,
// never part of it: a fresh temporary file in the same directory, named
// ".<file name>.<random>" (hidden, and not ending in ".prom", so that the collector
// skips it), mode 0644 so that the collector's user may read it, then renamed over
// `path`. On failure `path` is left as it was, the temporary file is removed,
// `error` says what failed and the result is false.
bool write_atomically(const std::string& path, std::string_view text, std::string& error);

}  // namespace Prometheus

#endif  // QZ_LIB_PROMETHEUS_TEXT_H_
