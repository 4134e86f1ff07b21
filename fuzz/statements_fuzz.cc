// Any bytes as a queued SQL text: read as quenlow reads a text to decide whether it
// may join a group. Group mode sends the accepted texts of a group one after the
// other, each on its own line, in one round trip; so an accepted text must never
// reach into what follows it, and nothing it holds may be read as a new statement.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "quenlow/statements.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::size_t statements = Quenlow::row_change_statements(text);
  QZ_FUZZ_REQUIRE(Quenlow::changes_rows_only(text) == (statements > 0));
  if (statements == 0) return 0;

  // Every statement is closed by its own ";".
  QZ_FUZZ_REQUIRE(statements <= static_cast<std::size_t>(std::count(text.begin(), text.end(), ';')));
  // Sent one after the other, two accepted texts read as exactly their statements:
  // the first neither swallows the second nor leaves a statement open into it.
  QZ_FUZZ_REQUIRE(Quenlow::row_change_statements(text + "\n" + text) == 2 * statements);
  QZ_FUZZ_REQUIRE(Quenlow::row_change_statements(text + "\ninsert into t values (1);") ==
                  statements + 1);
  // A statement that does more than change rows, after it, is never hidden.
  QZ_FUZZ_REQUIRE(Quenlow::row_change_statements(text + "\ndrop table t;") == 0);
  return 0;
}
