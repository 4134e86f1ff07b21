/*
 * Checks how metrics become Prometheus text, from the smallest piece up: escaped strings, numbers,
 * whole families, histograms and last the file on disk. The first tests compare exact text,
 * because a reader of the format depends on every quote, backslash and line feed. A histogram
 * turns its observations into samples, which pass through the same format() as any other family.
 * The file tests write into a fresh temporary directory and then list it, so that a leftover
 * temporary file shows up as an extra name.
 */
#include "lib/prometheus_text.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <dirent.h>
#include <limits>

#include "tests/support/temp_dir.h"

namespace {

using Prometheus::Family;
using Prometheus::Type;
using testing_support::TempDir;

TEST(PrometheusText, LabelValuesAndHelpTextsStayOnOneLineAndReadBackWhole) {
  struct Case {
    std::string in, label, help;
  };
  // The two escapes differ in the double quote only: a label value stands between quotes and needs
  // \" inside, while a help text runs to the end of its line and keeps the quote bare. Backslash
  // and line feed are escaped in both, since either would otherwise change how the line reads
  // back.
  const Case cases[] = {
      {"plain.coldslave", "plain.coldslave", "plain.coldslave"},
      {"a\\b", "a\\\\b", "a\\\\b"},
      {"say \"hi\"", "say \\\"hi\\\"", "say \"hi\""},
      {"two\nlines", "two\\nlines", "two\\nlines"},
      {"\\n", "\\\\n", "\\\\n"},  // a backslash before an n is not a line feed
      {"tab\tand CR\r", "tab\tand CR\r", "tab\tand CR\r"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      // Not UTF-8: a stray continuation byte, a lone lead byte, an overlong slash,
      // a surrogate; each bad byte becomes U+FFFD.
      {"a\x80z", "a\xEF\xBF\xBDz", "a\xEF\xBF\xBDz"},
      {"\xC3", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Prometheus::escape_label_value(c.in), c.label) << c.in;
    EXPECT_EQ(Prometheus::escape_help(c.in), c.help) << c.in;
  }
}

TEST(PrometheusText, ValuesAreWrittenSoThatTheyReadBackExactly) {
  struct Case {
    double value;
    std::string text;
  };
  // Compared as text, since NaN equals nothing, itself included, and -0.0 == 0 would hide a minus
  // sign. Whole numbers as large as 2^53 (9007199254740992) come out without an exponent, and 0.1
  // stays 0.1 rather than a long binary expansion.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {42, "42"},
      {1765000000, "1765000000"},
      {9007199254740992.0, "9007199254740992"},
      {1e300, "1e+300"},
      {0.005, "0.005"},
      {0.1, "0.1"},
      {2.5, "2.5"},
      {-1.25, "-1.25"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const Case& c : cases) EXPECT_EQ(Prometheus::format_value(c.value), c.text) << c.text;
}

TEST(PrometheusText, FamiliesAreWrittenWithHelpTypeAndLabelsInOrder) {
  const std::vector<Family> families = {
      {"velmoor_rows_total", "Rows.\nAll of them.", Type::kCounter,
       {{"", {{"daemon", "quenlow"}, {"queue", "db.\"q\""}}, 3}}},
      {"velmoor_up", "Up.", Type::kGauge, {{"", {}, 1}}},
      {"velmoor_empty", "No samples yet.", Type::kGauge, {}},
  };
  // A family without samples still gets its HELP and TYPE lines, and a sample without labels gets
  // no braces. The line feed in the first help text must come out as backslash and n, or "All of
  // them." would start a line of its own.
  EXPECT_EQ(Prometheus::format(families),
            "# HELP velmoor_rows_total Rows.\\nAll of them.\n"
            "# TYPE velmoor_rows_total counter\n"
            "velmoor_rows_total{daemon=\"quenlow\",queue=\"db.\\\"q\\\"\"} 3\n"
            "# HELP velmoor_up Up.\n"
            "# TYPE velmoor_up gauge\n"
            "velmoor_up 1\n"
            "# HELP velmoor_empty No samples yet.\n"
            "# TYPE velmoor_empty gauge\n");
}

TEST(PrometheusText, AHistogramCountsEachObservationInEveryBucketFromItsBoundUp) {
  Prometheus::Histogram histogram({0.1, 1, 10});
  // Buckets are cumulative: 0.05 and 0.1 give 2 at le="0.1", 0.5 raises le="1" to 3, le="10" stays
  // at 3, and 20 is counted only in +Inf, which therefore equals the count of 4. The sum is 0.05 +
  // 0.1 + 0.5 + 20 = 20.65.
  for (const double seconds : {0.05, 0.1, 0.5, 20.0}) histogram.observe(seconds);
  // The +Inf bucket is not among the bounds given above; samples() adds it, and puts le after the
  // caller's own labels.
  const Family family{"b_seconds", "B.", Type::kHistogram, histogram.samples({{"daemon", "d"}})};
  // A value on a bound falls into that bound's bucket (le: less than or equal).
  EXPECT_EQ(Prometheus::format({family}),
            "# HELP b_seconds B.\n"
            "# TYPE b_seconds histogram\n"
            "b_seconds_bucket{daemon=\"d\",le=\"0.1\"} 2\n"
            "b_seconds_bucket{daemon=\"d\",le=\"1\"} 3\n"
            "b_seconds_bucket{daemon=\"d\",le=\"10\"} 3\n"
            "b_seconds_bucket{daemon=\"d\",le=\"+Inf\"} 4\n"
            "b_seconds_sum{daemon=\"d\"} 20.65\n"
            "b_seconds_count{daemon=\"d\"} 4\n");
  EXPECT_EQ(histogram.count(), 4u);
}

// Gives the names in the order readdir returns them, unsorted, so compare the result directly only
// where one entry is expected.
std::vector<std::string> names_in(const std::string& directory) {
  std::vector<std::string> names;
  DIR* dir = opendir(directory.c_str());
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  return names;
}

TEST(PrometheusText, AFileIsReplacedWholeAndReadableByAnotherUser) {
  TempDir dir;
  const std::string path = dir.file("velmoor_quenlow.prom");
  std::string error;
  ASSERT_TRUE(Prometheus::write_atomically(path, "a 1\n", error)) << error;
  // The second write meets an existing file, which it must replace rather than append to or
  // refuse.
  ASSERT_TRUE(Prometheus::write_atomically(path, "a 2\n", error)) << error;
  EXPECT_EQ(testing_support::read_file(path), "a 2\n");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions. A temporary file that stayed
  // private to its owner would fail here, as another user could not read it after the rename.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // No temporary file is left behind.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"velmoor_quenlow.prom"});
}

TEST(PrometheusText, AFileThatCannotBeWrittenLeavesTheOldOneAndSaysWhy) {
  TempDir dir;
  std::string error;
  EXPECT_FALSE(Prometheus::write_atomically(dir.file("missing/x.prom"), "a 1\n", error));
  // The message names the directory, not the target, because that is where the temporary file
  // could not be created.
  EXPECT_NE(error.find("cannot create a temporary file in " + dir.file("missing")), std::string::npos)
      << error;

  // The target is a directory: the rename fails, and the temporary file goes.
  const std::string taken = dir.file("taken.prom");
  ASSERT_EQ(mkdir(taken.c_str(), 0755), 0);
  // Emptied so that the text found below can only come from the second call.
  error.clear();
  EXPECT_FALSE(Prometheus::write_atomically(taken, "a 1\n", error));
  EXPECT_NE(error.find("cannot rename "), std::string::npos) << error;
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"taken.prom"});
}

}  // namespace
