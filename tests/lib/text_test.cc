// The shared text checks: ASCII only, whatever the locale.
#include "lib/text.h"

#include <gtest/gtest.h>

namespace {

// A match counts only if no word character touches it on either side. Space, backtick, dot and the
// ends of the text bound a word, while a digit, an underscore or a letter joins on to it, so
// "license_ipdata2" holds the text but not the word. An empty word is found nowhere.
TEST(ContainsWord, FindsWholeWordsOnly) {
  const struct {
    const char* text;
    const char* word;
    // False compares letters exactly, so LICENSE_IPDATA is missed.
    bool any_case;
    bool found;
  } cases[] = {
      {"update license_ipdata set x=1", "license_ipdata", false, true},
      {"update `license_ipdata` set x=1", "license_ipdata", false, true},
      {"update db.license_ipdata", "license_ipdata", false, true},
      {"update license_ipdata2 set x=1", "license_ipdata", false, false},
      {"update license_ipdata_old", "license_ipdata", false, false},
      {"update xlicense_ipdata", "license_ipdata", false, false},
      {"update LICENSE_IPDATA", "license_ipdata", false, false},
      {"Deadlock found when trying to get lock", "deadlock", true, true},
      {"DEADLOCK", "deadlock", true, true},
      {"deadlocks happen", "deadlock", true, false},
      // A letter outside ASCII is no word character, in any locale.
      {"\xc3\xa9license_ipdata", "license_ipdata", false, true},
      {"license", "license_ipdata", false, false},
      {"anything", "", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Text::contains_word(c.text, c.word, c.any_case), c.found) << c.text;
  }
}

// Only the characters are judged, not the size: 18446744073709551616 is 2^64, one too many for 64
// unsigned bits, and still passes. Code that converts the text must handle the range itself.
TEST(IsNumber, DigitsOnlyAndAtLeastOne) {
  const struct {
    const char* text;
    bool number;
  } cases[] = {
      {"0", true}, {"18446744073709551616", true}, {"", false}, {"-1", false},
      {"+1", false}, {" 1", false}, {"1 ", false}, {"1.0", false}, {"\xd9\xa1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Text::is_number(c.text), c.number) << c.text;
}

// White space inside the text stays.
TEST(Trim, TakesOffCWhiteSpaceAtBothEnds) {
  EXPECT_EQ(Text::trim(" \t\r\n\f\va b\v"), "a b");
  EXPECT_EQ(Text::trim("\xc2\xa0x"), "\xc2\xa0x");  // no-break space is not white space here
  EXPECT_EQ(Text::trim("   "), "");
}

}  // namespace
