/*
 * Turns metric families into exposition text and puts such text in place as a file. A Histogram
 * collects observations and hands them out as samples, which a caller places in a Family; format
 * then writes each family through sample_line, with escaping and number formatting applied there.
 * write_atomically is independent of the formatting and takes any text.
 */
#include "lib/prometheus_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "lib/fd.h"
#include "lib/utf8.h"

namespace Prometheus {
namespace {

// `text` with backslash and line feed escaped, double quotes too when `quotes`.
std::string escaped(std::string_view text, bool quotes) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    char32_t code_point = 0;
    const std::size_t length = Utf8::sequence(text, 0, code_point);
    // An invalid byte is replaced alone and the scan resumes at the next one, so valid characters
    // after it survive and the loop always advances.
    if (length == 0) {
      out += Utf8::kReplacement;
      text.remove_prefix(1);
      continue;
    }
    // Looking at the first byte is enough: in UTF-8 these ASCII characters never occur inside a
    // longer sequence.
    const char c = text.front();
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quotes) {
      out += "\\\"";
    } else {
      out.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  return out;
}

const char* type_name(Type type) {
  switch (type) {
    case Type::kCounter: return "counter";
    case Type::kHistogram: return "histogram";
    case Type::kGauge: break;
  }
  return "gauge";
}

std::string sample_line(const std::string& name, const Sample& sample) {
  std::string line = name + sample.suffix;
  if (!sample.labels.empty()) {
    line += '{';
    const char* separator = "";
    for (const auto& [label, value] : sample.labels) {
      line += separator + label + "=\"" + escape_label_value(value) + '"';
      separator = ",";
    }
    line += '}';
  }
  return line + ' ' + format_value(sample.value) + '\n';
}

// The directory part of `path` ("." when it has none) and the file name.
std::pair<std::string, std::string> split_path(const std::string& path) {
  // "/a" gives {"/", "a"}, "d/a" gives {"d", "a"} and a bare "a" gives {".", "a"}.
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

std::string escape_label_value(std::string_view value) { return escaped(value, true); }

std::string escape_help(std::string_view help) { return escaped(help, false); }

std::string format_value(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Up to this size each whole number has its own double, and the cast to long long below stays in
  // range.
  constexpr double kExactWhole = 9007199254740992.0;  // 2^53
  if (value == std::trunc(value) && std::fabs(value) <= kExactWhole) {
    return std::to_string(static_cast<long long>(value));
  }
  char text[64];
  const auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

std::string format(const std::vector<Family>& families) {
  std::string text;
  for (const Family& family : families) {
    text += "# HELP " + family.name + ' ' + escape_help(family.help) + '\n';
    text += "# TYPE " + family.name + ' ' + type_name(family.type) + '\n';
    for (const Sample& sample : family.samples) text += sample_line(family.name, sample);
  }
  return text;
}

// bounds_ is declared before counts_ and so is initialised first; counts_ takes its size from it,
// plus one slot for values above the last bound.
Histogram::Histogram(std::vector<double> upper_bounds)
    : bounds_(std::move(upper_bounds)), counts_(bounds_.size() + 1, 0) {}

void Histogram::observe(double value) {
  // lower_bound finds the first bound not below the value, so a value equal to a bound belongs to
  // that bucket. With bounds 1 and 5, the value 5 goes to index 1 and 7 to index 2, the "+Inf"
  // slot.
  const auto bucket = std::lower_bound(bounds_.begin(), bounds_.end(), value) - bounds_.begin();
  ++counts_[static_cast<std::size_t>(bucket)];
  sum_ += value;
  ++count_;
}

std::vector<Sample> Histogram::samples(const Labels& labels) const {
  std::vector<Sample> out;
  unsigned long long cumulative = 0;
  for (std::size_t i = 0; i <= bounds_.size(); ++i) {
    // Stored counts 2, 1, 4 come out as 2, 3, 7, so the "+Inf" bucket equals "_count".
    cumulative += counts_[i];
    Labels with_bound = labels;
    with_bound.emplace_back("le", i < bounds_.size() ? format_value(bounds_[i]) : "+Inf");
    out.push_back({"_bucket", std::move(with_bound), static_cast<double>(cumulative)});
  }
  out.push_back({"_sum", labels, sum_});
  out.push_back({"_count", labels, static_cast<double>(count_)});
  return out;
}

bool write_atomically(const std::string& path, std::string_view text, std::string& error) {
  const auto [directory, name] = split_path(path);
  // The temporary file sits beside the target because rename cannot cross file systems. mkostemp
  // replaces the X characters in this string, so later steps use the real name.
  std::string temporary = directory + "/." + name + ".XXXXXX";
  UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (fd.get() < 0) {
    error = "cannot create a temporary file in " + directory + ": " + std::strerror(errno);
    return false;
  }
  auto fail = [&](const char* what) {
    // The message is built before unlink, which could change errno.
    error = what + temporary + ": " + std::strerror(errno);
    ::unlink(temporary.c_str());
    return false;
  };
  // mkostemp creates the file for its owner alone; fchmod sets the mode regardless of the umask,
  // and before the file appears under its final name.
  if (::fchmod(fd.get(), 0644) != 0) return fail("cannot set the mode of ");
  if (!write_all(fd.get(), text)) return fail("cannot write ");
  fd.reset();
  if (::rename(temporary.c_str(), path.c_str()) != 0) return fail("cannot rename ");
  return true;
}

}  // namespace Prometheus
