/*
 * Checks how a descriptor is recognised as the systemd journal and how log lines get their
 * priority prefix. Two ordinary files stand for the journal and for some other target, and
 * JOURNAL_STREAM is pointed at either by device and inode, so no running systemd is needed. The
 * variable belongs to the process, so the fixture saves and restores it.
 */
#include "lib/journal_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "lib/fd.h"
#include "tests/support/temp_dir.h"

namespace {

// "<device>:<inode>" of `fd`, as systemd writes it into $JOURNAL_STREAM.
std::string stream_of(int fd) {
  struct stat file {};
  EXPECT_EQ(fstat(fd, &file), 0);
  return std::to_string(file.st_dev) + ":" + std::to_string(file.st_ino);
}

class JournalStream : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* value = getenv("JOURNAL_STREAM")) saved_ = value;
    journal_ = std::make_unique<UniqueFd>(open(dir_.write("journal", "").c_str(), O_WRONLY));
    other_ = std::make_unique<UniqueFd>(open(dir_.write("other", "").c_str(), O_WRONLY));
    ASSERT_GE(journal_->get(), 0);
    ASSERT_GE(other_->get(), 0);
  }
  // An empty saved_ means that the variable was unset before, which is not the same as set to an
  // empty string.
  void TearDown() override {
    if (saved_)
      setenv("JOURNAL_STREAM", saved_->c_str(), 1);
    else
      unsetenv("JOURNAL_STREAM");
  }

  testing_support::TempDir dir_;
  std::unique_ptr<UniqueFd> journal_, other_;
  std::optional<std::string> saved_;
};

TEST_F(JournalStream, OnlyTheFileTheVariableNamesIsTheJournal) {
  const std::string journal = stream_of(journal_->get());
  struct Case {
    std::optional<std::string> value;
    bool expected;
  };
  // Trailing text, a missing half, a sign or a number too large must all give false without an
  // exception.
  const Case cases[] = {
      {journal, true},
      {std::nullopt, false},
      {"", false},
      {stream_of(other_->get()), false},  // redirected elsewhere since
      {journal + "x", false},
      {":" + journal.substr(journal.find(':') + 1), false},
      {journal.substr(0, journal.find(':') + 1), false},
      {"-" + journal, false},
      {"99999999999999999999999:1", false},  // out of range
  };
  for (const auto& c : cases) {
    if (c.value)
      setenv("JOURNAL_STREAM", c.value->c_str(), 1);
    else
      unsetenv("JOURNAL_STREAM");
    EXPECT_EQ(Systemd::is_journal_stream(journal_->get()), c.expected) << c.value.value_or("(unset)");
  }
  // The variable is valid here, so the false below is due to the descriptor alone.
  setenv("JOURNAL_STREAM", journal.c_str(), 1);
  EXPECT_FALSE(Systemd::is_journal_stream(-1));
}

TEST(PriorityPrefix, LeadsEveryLine) {
  using Systemd::Priority;
  struct Case {
    Priority priority;
    std::string text, expected;
  };
  // A prefix starts the text and follows each line feed that has something after it, so a final
  // line feed adds none.
  const Case cases[] = {
      {Priority::kError, "ERROR: a b\n", "<3>ERROR: a b\n"},
      {Priority::kWarning, "Warning: 2 rows\n", "<4>Warning: 2 rows\n"},
      {Priority::kInfo, "Still 3 rows\n", "<6>Still 3 rows\n"},
      {Priority::kDebug, "count 5\n", "<7>count 5\n"},
      {Priority::kError, "Could not select\nTable gone\n", "<3>Could not select\n<3>Table gone\n"},
      {Priority::kError, "a\n\nb", "<3>a\n<3>\n<3>b"},  // an empty line keeps its priority
      {Priority::kInfo, "\n", "<6>\n"},
      {Priority::kInfo, "", "<6>"},
  };
  for (const auto& c : cases) EXPECT_EQ(Systemd::with_priority_prefix(c.priority, c.text), c.expected);
}

}  // namespace
