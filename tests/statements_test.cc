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

}  // namespace
