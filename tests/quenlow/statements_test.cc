// Which queued SQL texts change rows only, and so may share a master transaction.

#include "quenlow/statements.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ChangesRowsOnly, OnlyTextsThatReadAsRowChangesEitherWayMayShareATransaction) {
  // Texts as the daemon hands them over: closed by ";", most with its host tag.
  const struct {
    std::string text;
    bool rows_only;
  } cases[] = {
      // Row changes, in any letter case.
      {"insert into t values (1); /* ls:host */", true},
      {"INSERT INTO t VALUES (1);", true},
      {"Replace into t values (1); /* ls:host */", true},
      {"update t set v = 2 where v = 1; /* ls:host */", true},
      {"delete from t where v = 1; /* ls:host */", true},
      {"insert into t values (1);\nupdate t set v = 2;\ndelete from t; /* ls:host */", true},
      // Comments before a statement and inside it; a ";" in them ends nothing.
      {"  -- note\n\tinsert into t values (1); /* ls:host */", true},
      {"# note\nupdate t set v = 2;", true},
      {"/* note */ delete from t; /* ls:host */", true},
      {"insert into t values (1) -- x; drop table x\n; update t set v = 2;", true},
      {"insert into t values (1) # x; drop table x\n; update t set v = 2;", true},
      {"insert into t values (1) /* ; drop table x */; /* ls:host */", true},
      // "--" without white space after it is two minus signs, not a comment.
      {"update t set v = 1 --1; drop table x; /* ls:host */", false},
      {"update t set v = 1 --1 where v = 3; /* ls:host */", true},
      // A ";" inside quotes does not end the statement.
      {"insert into t values ('a;b'); update t set v = 2; /* ls:host */", true},
      {"insert into t values (\"a; drop table x\"); /* ls:host */", true},
      {"insert into `t;x` values (1); /* ls:host */", true},
      {"insert into t values ('it''s; drop table x'); /* ls:host */", true},
      // A backslash escapes a quote unless the server runs with NO_BACKSLASH_ESCAPES:
      // the text must read as row changes both ways.
      {"insert into t values ('a\\\\b'); update t set v = 1; /* ls:host */", true},
      {"insert into t values ('\\'); drop table x; -- ');", false},
      {"insert into t values ('\\', '); drop table x; -- '); /* ls:host */", false},
      // Executable comments run on the server: they cannot be read here.
      {"/*!40101 SET NAMES utf8 */; insert into t values (1); /* ls:host */", false},
      {"insert into t values (1) /*!50000 ; drop table x */; /* ls:host */", false},
      {"/*M!100100 insert into t values (1) */; /* ls:host */", false},
      // Anything else runs alone.
      {"CREATE TABLE u (i int); /* ls:host */", false},
      {"SET @x = 1; /* ls:host */", false},
      {"CALL p(); /* ls:host */", false},
      {"SELECT 1; /* ls:host */", false},
      {"do sleep(1); /* ls:host */", false},
      {"(select 1); /* ls:host */", false},
      {"insert into t values (1); drop table x; /* ls:host */", false},
      {"insert into t values (1); select 1; /* ls:host */", false},
      {"insertx into t values (1); /* ls:host */", false},
      {"delete_all(); /* ls:host */", false},
      {"DELIMITER //\ninsert into t values (1)//", false},
      // Nothing certain, or nothing at all.
      {"insert into t values ('open; /* ls:host */", false},
      {"insert into t values (\"open; /* ls:host */", false},
      {"insert into t values (1) /* open;", false},
      {"", false},
      {";", false},
      {" ; ;; ", false},
      {"/* only a comment */;", false},
      {"-- only a comment", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quenlow::changes_rows_only(c.text), c.rows_only) << c.text;
  }
}

TEST(ReadStatements, TheServerSplitsATextItAcceptsAsItCountsOrItRunsAlone) {
  using std::string_literals::operator""s;
  // As MariaDB was seen to read each text on a utf8mb4 connection.
  const struct {
    std::string text;
    std::size_t statements;  // 0: runs alone
    bool trailing_comment;
  } cases[] = {
      // A NUL ends a "#" comment, and is a syntax error after it; inside "/* */"
      // it is part of the comment; either way, alone.
      {"INSERT INTO kv (k, v) VALUES (1, 10); # note\0 more; /* ls:host */"s, 0, false},
      {"INSERT INTO kv (k, v) VALUES (1, 10); /* a\0b */"s, 0, false},
      {"INSERT INTO kv (k, v) VALUES ('\0');"s, 0, false},
      // "--" before any control byte starts a comment to the line's end.
      {"UPDATE kv SET u = 'u49' WHERE k = 271 --\x1b note;UPDATE kv SET u = 'u60' WHERE k = 807;\r\n", 0, false},
      {"UPDATE kv SET v = 1 --\x7f;", 0, false},
      // Form feed, vertical tab and \x1a are no white space to the server.
      {"insert\vinto t values (1);", 0, false},
      {"insert\finto t values (1);", 0, false},
      {"insert into t values (1);\x1a", 0, false},
      // A carriage return does not end a line comment.
      {"insert into t values (1); # x\r insert into t values (2);", 1, true},
      {"insert into t values (1); -- x\r insert into t values (2);", 1, true},
      {"insert into t values (1);\r\ninsert into t values (2);\r\n", 2, false},
      {"insert\tinto t values (1);\r", 1, false},
      // Comments after the last ";" answer with a result of their own.
      {"insert into t values (1); /* ls:host */", 1, true},
      {"insert into t values (1); --", 1, true},
      {"delete from t; /* x */ -- y", 1, true},
      {"\n\nDELETE FROM kv WHERE k = 1; /* x */ -- y; /* ls:host */", 1, true},
      // Comments do not nest; an unterminated one is a syntax error; hints and
      // executable comments are read by the server.
      {"insert into t values (1); /* a /* b */ c */ insert into t values (2);", 0, false},
      {"insert into t values (1); /* open", 0, false},
      {"insert into t values (1); /*+ hint */", 0, false},
      {"insert /*! ignore */ into t values (1);", 0, false},
      // ";" inside quotes, back-quotes and comments ends nothing.
      {"update kv set u = 'a;b' where k = 1; update kv as `x;y` set `x;y`.v = 2;", 2, false},
      // Valid UTF-8 is read as the server reads it; anything else runs alone.
      {"insert into kv (k, u) values (1, '\xc3\xa9');", 1, false},
      {"insert into kv (k, u) values (1, '\xff');", 0, false},
      {"insert into kv (k, u) values (1, '\xc3'); insert into kv (k) values (2);", 0, false},
      {"insert into kv (k) values (1); /* \xed\xa0\x80 */", 0, false},
      {"insert into kv (k) values (1); /* \xf0\x9f\x98\x80 */", 1, true},
      // A multi-byte character is part of a word: this is no INSERT.
      {"insert\xc2\xa0into t values (1);", 0, false},
      // Under ANSI_QUOTES "..." is an identifier, where a backslash escapes nothing.
      {"insert into t values (\"a\\\"; delete from t; -- \");", 0, false},
      {"insert into t values (\"a;b\");", 1, false},
      {"DELIMITER //\ninsert into t values (1)//", 0, false},
  };
  for (const auto& c : cases) {
    const Quenlow::Reading reading = Quenlow::read_statements(c.text);
    EXPECT_EQ(reading.statements, c.statements) << testing::PrintToString(c.text);
    EXPECT_EQ(reading.trailing_comment, c.trailing_comment) << testing::PrintToString(c.text);
  }
}

// A receiver sent one statement a round trip gets the text cut where the server
// would end each statement.
TEST(ReadStatements, EachStatementEndsJustAfterItsSemicolon) {
  const std::string text = "update kv set u = 'a;b' where k = 1; /* c; */\nupdate kv as `x;y` set v = 2; -- end";
  const Quenlow::Reading reading = Quenlow::read_statements(text);
  ASSERT_EQ(reading.ends.size(), 2u);
  EXPECT_EQ(text.substr(0, reading.ends[0]), "update kv set u = 'a;b' where k = 1;");
  EXPECT_EQ(text.substr(reading.ends[0], reading.ends[1] - reading.ends[0]),
            " /* c; */\nupdate kv as `x;y` set v = 2;");
  EXPECT_TRUE(reading.trailing_comment);
}

}  // namespace
