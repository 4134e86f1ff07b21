/*
 * Checks the escape sequences put around coloured text and their removal. Both tests walk a table
 * of inputs and exact expected strings; the second builds part of its input with the colour
 * functions, so the sequences they write must be ones that plain recognises.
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
  for (const auto& c : cases) EXPECT_EQ(c.colour(c.text), c.expected) << c.text;
}

// A sequence goes only if it is complete and ends in m, with or without numbers: ESC[m and ESC[0m
// vanish, while ESC[2J and the cut-off ESC[1;3 stay.
TEST(ColoredText, PlainDropsOnlyTheColourSequences) {
  const struct {
    std::string text, expected;
  } cases[] = {
      {ColoredText::green("quenlow") + " version 31: starting up\n", "quenlow version 31: starting up\n"},
      {ColoredText::red("/!\\ WARNING /!\\") + " a\n" + ColoredText::red("b"), "/!\\ WARNING /!\\ a\nb"},
      {"\x1b[m\x1b[0mx", "x"},
      {"no colour", "no colour"},
      // Not colour sequences: kept as they are.
      {"\x1b[2J\x1b[1;3", "\x1b[2J\x1b[1;3"},
      {"\x1b", "\x1b"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ColoredText::plain(c.text), c.expected) << c.text;
}

}  // namespace
