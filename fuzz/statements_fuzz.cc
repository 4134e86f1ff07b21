// Any bytes as a queued SQL text: read as quenlow reads a text to decide whether it
// may join a group. Group mode sends the accepted texts of a group one after the
// other, each on its own line, in one round trip; so an accepted text must never
// reach into what follows it, nothing it holds may be read as a new statement, and
// it holds none of the bytes that MariaDB was seen to read otherwise than a plain
// reader would.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "quenlow/statements.h"

namespace {

// NUL, control bytes the server takes for no white space (and for a comment after
// "--"), and bytes that never occur in UTF-8.
bool doubtful(unsigned char c) {
  return (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f || c == 0xC0 || c == 0xC1 || c >= 0xF5;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const Quenlow::Reading reading = Quenlow::read_statements(text);
  const std::size_t statements = reading.statements;
  QZ_FUZZ_REQUIRE(Quenlow::row_change_statements(text) == statements);
  QZ_FUZZ_REQUIRE(Quenlow::changes_rows_only(text) == (statements > 0));
  if (statements == 0) return 0;

  QZ_FUZZ_REQUIRE(std::none_of(text.begin(), text.end(), [](char c) { return doubtful(static_cast<unsigned char>(c)); }));
  // Every statement is closed by its own ";".
  QZ_FUZZ_REQUIRE(statements <= static_cast<std::size_t>(std::count(text.begin(), text.end(), ';')));
  // Sent one after the other, two accepted texts read as exactly their statements:
  // the first neither swallows the second nor leaves a statement open into it, and
  // only the last one's comments can end the round trip.
  const Quenlow::Reading twice = Quenlow::read_statements(text + "\n" + text);
  QZ_FUZZ_REQUIRE(twice.statements == 2 * statements);
  QZ_FUZZ_REQUIRE(twice.trailing_comment == reading.trailing_comment);
  const Quenlow::Reading then_insert = Quenlow::read_statements(text + "\ninsert into t values (1);");
  QZ_FUZZ_REQUIRE(then_insert.statements == statements + 1);
  QZ_FUZZ_REQUIRE(!then_insert.trailing_comment);
  // A statement that does more than change rows, after it, is never hidden.
  QZ_FUZZ_REQUIRE(Quenlow::row_change_statements(text + "\ndrop table t;") == 0);
  // A NUL, vertical tab, form feed or \x1a anywhere sends the text alone.
  for (const char odd : {'\0', '\v', '\f', '\x1a'}) {
    std::string spoiled = text;
    spoiled.insert(spoiled.begin() + static_cast<std::ptrdiff_t>(size / 2), odd);
    QZ_FUZZ_REQUIRE(Quenlow::row_change_statements(spoiled) == 0);
  }
  return 0;
}
