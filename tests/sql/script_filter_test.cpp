// Dialect comment filter and table-name placeholders of schema scripts.
#include <string>

#include <gtest/gtest.h>

#include "models/database/database.h"
#include "models/database/sql/script_filter.h"

using database::Database;
using database::sql::expand_table_names;
using database::sql::filter_dialect_comments;

namespace {

Database make_db(Database::Type type, int subtype = 0) {
  Database db;
  db.type(type);
  db.subtype(static_cast<Database::Subtype>(subtype));
  return db;
}

std::string filtered(const Database& db, std::string text) {
  filter_dialect_comments(db, text);
  return text;
}

const char* const kMarked = "/*SQLITE,TIDB*//*!00000 ALTER TABLE t ADD c int;*/";
const char* const kBlock = "/*!00000 ALTER TABLE t ADD c int;*/";

TEST(Script_Filter, DialectComments) {
  struct Case {
    Database::Type type;
    int subtype;
    std::string in;
    std::string out;
  } cases[] = {
      // A block disabled for SQLite and TiDB.
      {Database::SQLITE, 0, kMarked, "/* ALTER TABLE t ADD c int;*/"},
      {Database::MYSQL, 2, kMarked, "/* ALTER TABLE t ADD c int;*/"},
      {Database::MYSQL, 0, kMarked, kMarked},
      {Database::MYSQL, 1, kMarked, kMarked},
      {Database::MYSQL, 3, kMarked, kMarked},
      // An unmarked block runs everywhere: SQLite gets the statement unwrapped.
      {Database::SQLITE, 0, kBlock, " ALTER TABLE t ADD c int;"},
      {Database::MYSQL, 0, kBlock, kBlock},
      // Each MySQL-family variant answers to its own marker only.
      {Database::MYSQL, 0, "/*MYSQL*//*!50000 X;*/", "/* X;*/"},
      {Database::MYSQL, 1, "/*MARIADB*//*!50000 X;*/", "/* X;*/"},
      {Database::MYSQL, 1, "/*MYSQL*//*!50000 X;*/", "/*MYSQL*//*!50000 X;*/"},
      {Database::MYSQL, 3, "/* OCEANBASE, MYSQL 8 *//*!50000 X;*/", "/* X;*/"},
      {Database::MYSQL, 4, "/*MYSQL,MARIADB,TIDB,OCEANBASE*//*!50000 X;*/",
       "/*MYSQL,MARIADB,TIDB,OCEANBASE*//*!50000 X;*/"},
      // Every match is replaced, not only the first.
      {Database::MYSQL, 0, "/*MYSQL*//*!00000 A;*/\n/*MYSQL*//*!00000 B;*/", "/* A;*/\n/* B;*/"},
      // A marker must sit directly before the block; words are matched case-sensitively.
      {Database::SQLITE, 0, "/*SQLITE*/ /*!00000 A;*/", "/*SQLITE*/  A;"},
      {Database::SQLITE, 0, "/*sqlite*//*!00000 A;*/", "/*sqlite*/ A;"},
      // The block body may hold "*", "/", quotes and brackets, but not a line break or "$".
      {Database::SQLITE, 0, "/*!00000 SELECT a*b/2, '[x]' FROM t;*/", " SELECT a*b/2, '[x]' FROM t;"},
      {Database::SQLITE, 0, "/*!00000 ALTER TABLE t\nADD c int;*/", "/*!00000 ALTER TABLE t\nADD c int;*/"},
      {Database::SQLITE, 0, "/*!00000 SELECT '$x';*/", "/*!00000 SELECT '$x';*/"},
      {Database::SQLITE, 0, "/*!0000 A;*/", "/*!0000 A;*/"},
      // Two blocks on one line: the greedy body runs to the last "*/", so keep one block a line.
      {Database::SQLITE, 0, "/*!00000 A;*/ /*!00000 B;*/", " A;*/ /*!00000 B;"},
      // Text without comments, and back ends without dialect rules, pass unchanged.
      {Database::SQLITE, 0, "CREATE TABLE a(x int); -- SQLITE", "CREATE TABLE a(x int); -- SQLITE"},
      {Database::REDIS, 0, kMarked, kMarked},
      {Database::REDIS, 0, kBlock, kBlock},
      {Database::NONE, 0, kBlock, kBlock},
      {Database::SQLITE, 0, "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(filtered(make_db(c.type, c.subtype), c.in), c.out) << "type " << c.type << "/" << c.subtype << ": " << c.in;
  }
}

TEST(Script_Filter, TableNamePlaceholders) {
  Database db;
  db.type(Database::SQLITE);
  std::string text = "INSERT INTO {{audit_log}} VALUES(1); -- {{other}} {{";
  std::string unchanged = text;
  expand_table_names(db, text);
  EXPECT_EQ(text, unchanged) << "no names mapped: braces stay";

  db.table_name("audit_log", "audit_log_2024");
  db.table_name("x", "y");
  expand_table_names(db, text);
  EXPECT_EQ(text, "INSERT INTO audit_log_2024 VALUES(1); -- {{other}} {{");

  std::string twice = "{{audit_log}}{{audit_log}}{{x}}";
  expand_table_names(db, twice);
  EXPECT_EQ(twice, "audit_log_2024audit_log_2024y");
}

// Update scripts pass the dialect filter first: braces cannot stand inside a block that SQLite is
// to run, so such a block stays a comment there; placeholders belong in plain statements.
TEST(Script_Filter, UpdateScriptThroughBothFilters) {
  Database db;
  db.type(Database::SQLITE);
  db.table_name("audit_log", "audit_log_1");
  std::string text =
      "/*SQLITE*//*!00000 ALTER TABLE {{audit_log}} MODIFY note varchar(64);*/\n"
      "/*!00000 ALTER TABLE {{audit_log}} ADD who text;*/\n"
      "/*!00000 CREATE INDEX i ON t(a);*/\n"
      "ALTER TABLE {{audit_log}} ADD note text;\n";
  filter_dialect_comments(db, text);
  expand_table_names(db, text);
  EXPECT_EQ(text,
            "/* ALTER TABLE audit_log_1 MODIFY note varchar(64);*/\n"
            "/*!00000 ALTER TABLE audit_log_1 ADD who text;*/\n"
            " CREATE INDEX i ON t(a);\n"
            "ALTER TABLE audit_log_1 ADD note text;\n");
}

}  // namespace
