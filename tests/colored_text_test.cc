/*
 * Pins the exact bytes each colour function puts around a text, from one table of cases, including
 * an empty text.
 */
#include "lib/colored_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ColoredText, WrapsTextInBoldColourAndReset) {
  struct Case {
    std::string (*colour)(std::string_view);
    std::string text, expected;
  };
  const Case cases[] = {
      {ColoredText::red, "abc", "\x1b[1;31mabc\x1b[0;39m"},
      {ColoredText::green, "quenlow", "\x1b[1;32mquenlow\x1b[0;39m"},
      {ColoredText::yellow, "y", "\x1b[1;33my\x1b[0;39m"},
      {ColoredText::white, "w", "\x1b[1;39mw\x1b[0;39m"},  // default colour, not 37
      {ColoredText::green, "", "\x1b[1;32m\x1b[0;39m"},
      // The text is not inspected: feeds and escape sequences pass through.
      {ColoredText::red, "a\nb\x1b[0m\"", "\x1b[1;31ma\nb\x1b[0m\"\x1b[0;39m"},
  };
  // EXPECT_EQ lets the remaining cases run after a mismatch, and the text is printed to tell which
  // one failed.
  for (const auto& c : cases) EXPECT_EQ(c.colour(c.text), c.expected) << c.text;
}

}  // namespace
