# Turns one SQL file into a C++ header that holds its text as a raw string literal,
# byte for byte, without the file's final line end.
#   cmake -DIN=<file.sql> -DOUT=<header> -DNAME=<identifier> -P embed.cmake
file(READ "${IN}" text)
string(REGEX REPLACE "\n$" "" text "${text}")
string(FIND "${text}" ")tamsry_sql\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} holds the raw string's closing delimiter")
endif()
file(WRITE "${OUT}.tmp"
  "// Generated from ${IN}; edit that file instead.\n"
  "#pragma once\n"
  "namespace Tamsry::sql {\n"
  "inline constexpr char ${NAME}[] = R\"tamsry_sql(${text})tamsry_sql\";\n"
  "}  // namespace Tamsry::sql\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
