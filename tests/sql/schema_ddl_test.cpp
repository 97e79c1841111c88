// DDL text of tables, columns, foreign keys and indexes for each database kind.
#include <ace/ACE.h>

#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "models/database/database.h"
#include "models/database/sql/foreign_key.h"
#include "models/database/sql/index.h"
#include "models/database/sql/table.h"
#include "support/log_capture.h"

using database::Database;
using database::sql::Foreign_Key;
using database::sql::Index;
using database::sql::Table;

namespace {

// The subtype defaults to MySQL and matters only where a test passes another one.
Database make_db(Database::Type type, Database::Subtype subtype = Database::MySQL) {
  Database db;
  db.type(type);
  db.subtype(subtype);
  return db;
}

// Writes the table's CREATE text into a fresh stream, so each result holds one statement.
std::string table_sql(const Table& t, const Database& db) {
  std::ostringstream os;
  t.get_sql(db, os);
  return os.str();
}

std::string index_sql(const Index& idx, const Database& db) {
  std::ostringstream os;
  idx.get_sql(db, os);
  return os.str();
}

// The user table that the schema tests share.
void define_user(Table& t) {
  // Options are ';'-separated, with "name=value" where a value is needed.
  t.add_column("id", "integer_id", "primary;autoincrement");
  t.add_column("name", "varchar", "size=32;not_null");
  // The foreigner value names the referenced table(column), followed by ','-separated actions.
  t.add_column("gid", "integer", "foreigner=grp(id),delete cascade");
  t.add_unique("name");
}

TEST(Schema_DDL, UserTableForEachKind) {
  Table t("user");
  define_user(t);
  // MySQL: integer_id becomes bigint, "auto_increment" is used, and the foreign key is its own
  // clause after the column.
  EXPECT_EQ(table_sql(t, make_db(Database::MYSQL)),
            "CREATE TABLE `user`(`id` bigint primary key auto_increment,`name` varchar(32) not null,"
            "`gid` integer,foreign key(`gid`) references grp(id) on delete cascade,unique(name));");
  // SQLite: integer_id stays integer, "autoincrement" is one word, and the reference is written
  // inline on the column.
  EXPECT_EQ(table_sql(t, make_db(Database::SQLITE)),
            "CREATE TABLE `user`(`id` integer primary key autoincrement,`name` varchar(32) not null,"
            "`gid` integer references grp(id) on delete cascade,unique(name));");
  // Neither dialect: no autoincrement word, inline reference.
  EXPECT_EQ(table_sql(t, make_db(Database::REDIS)),
            "CREATE TABLE `user`(`id` integer primary key,`name` varchar(32) not null,"
            "`gid` integer references grp(id) on delete cascade,unique(name));");
}

// One column per case, written inside "CREATE TABLE `t`(...);".
TEST(Schema_DDL, ColumnOptions) {
  // The size cases show that only leading digits count: "12abc" gives 12, while "0", "x12", "-5"
  // and a bare "size" give no size at all.
  struct Case {
    const char* type;
    const char* options;
    Database::Type db;
    // The column text expected between the table's parentheses.
    const char* expected;
  } cases[] = {
      {"integer_id", nullptr, Database::MYSQL, "`c` bigint"},
      {"integer_id", nullptr, Database::SQLITE, "`c` integer"},
      {"integer_id", nullptr, Database::REDIS, "`c` integer"},
      {"integer_id", "", Database::NONE, "`c` integer"},
      {"varchar", "size=0", Database::SQLITE, "`c` varchar"},
      {"varchar", "size=x12", Database::SQLITE, "`c` varchar"},
      {"varchar", "size=-5", Database::SQLITE, "`c` varchar"},
      {"varchar", "size=12abc", Database::SQLITE, "`c` varchar(12)"},
      {"varchar", "size=8;", Database::SQLITE, "`c` varchar(8)"},
      {"varchar", "size", Database::SQLITE, "`c` varchar"},
      {"text", "default=", Database::SQLITE, "`c` text"},
      {"text", "default='x' ", Database::SQLITE, "`c` text default 'x' "},
      {"text", "default=\"it's\"", Database::MYSQL, "`c` text default \"it's\""},
      {"integer", "autoincrement", Database::REDIS, "`c` integer"},
      {"integer", "autoincrement;primary", Database::MYSQL, "`c` integer primary key auto_increment"},
      {"integer", "primary=no;unique=0", Database::SQLITE, "`c` integer primary key unique"},
      {"varchar", "unique;default=1;not_null;size=4;collate=nocase;primary", Database::SQLITE,
       "`c` varchar(4) collate nocase primary key not null default 1 unique"},
      {"integer", "foreigner=p(id)", Database::SQLITE, "`c` integer references p(id)"},
      {"integer", "foreigner=p(id),delete cascade,update set null", Database::MYSQL,
       "`c` integer,foreign key(`c`) references p(id) on delete cascade on update set null"},
      {"integer", "foreigner=p(id),", Database::SQLITE, "`c` integer references p(id) on "},
      {"integer", "foreigner=", Database::SQLITE, "`c` integer"},
      {nullptr, "not_null", Database::SQLITE, "`c` not null"},
  };
  // The output order is fixed whatever the option order: size, collate, primary key, not null,
  // default, unique. "primary=no" still makes a primary key, a default value is copied as written,
  // trailing space included, and a trailing ',' after foreigner leaves a dangling "on ".
  for (const Case& c : cases) {
    Table t("t");
    t.add_column("c", c.type, c.options);
    EXPECT_EQ(table_sql(t, make_db(c.db)), std::string("CREATE TABLE `t`(") + c.expected + ");")
        << "type " << (c.type ? c.type : "(null)") << ", options " << (c.options ? c.options : "(null)");
  }
}

TEST(Schema_DDL, UnknownColumnOptionsAreLoggedAndSkipped) {
  struct Case {
    const char* options;
    // "primary=no" still makes a primary key, while a default value is copied as written, trailing
    // space included.
    const char* logged;  // the message for the one unknown name
    const char* expected;
  } cases[] = {
      {"size=4;;not_null", "Unknown column option: \n", "`c` varchar(4) not null"},
      {"size=4; not_null", "Unknown column option:  not_null\n", "`c` varchar(4)"},
      {"Primary;size=2", "Unknown column option: Primary\n", "`c` varchar(2)"},
      {"sizes=3=4;unique", "Unknown column option: sizes\n", "`c` varchar unique"},
      {";", "Unknown column option: \n", "`c` varchar"},
      {"default='a;b'", "Unknown column option: b'\n", "`c` varchar default 'a"},  // ";" always ends a value
  };
  // Each case logs exactly one error: names are case-sensitive and not trimmed, a name ends at the
  // first '=', and an empty name between two ';' counts as unknown.
  for (const Case& c : cases) {
    test_support::Log_Capture log;
    Table t("t");
    t.add_column("c", "varchar", c.options);
    // The column is added despite the unknown option; only that option is dropped.
    ASSERT_EQ(t.columns().size(), 1u);
    EXPECT_EQ(table_sql(t, make_db(Database::SQLITE)), std::string("CREATE TABLE `t`(") + c.expected + ");")
        << c.options;
    auto entries = log.entries();
    ASSERT_EQ(entries.size(), 1u) << c.options << "\n" << log.dump();
    EXPECT_EQ(entries[0].priority, LM_ERROR);
    EXPECT_EQ(entries[0].text, c.logged);
  }
}

TEST(Schema_DDL, ColumnWithoutNameOrType) {
  Table t("t");
  t.add_column(nullptr, nullptr, "size=3");
  t.add_column("b", "int", nullptr);
  // With no name and no type only the size "(3)" is written.
  EXPECT_EQ(table_sql(t, make_db(Database::SQLITE)), "CREATE TABLE `t`((3),`b` int);");
}

TEST(Schema_DDL, TableItemsAndForeignKeys) {
  Table t("child");
  t.add_column("a", "int", nullptr);
  // A foreign key with no column pairs is left out of the table text.
  t.add_foreign(Foreign_Key("parent", 0));  // no pairs: left out
  Foreign_Key no_table("", 1);
  no_table.add_key("a", "id");
  t.add_foreign(no_table);  // no referenced table: left out
  EXPECT_EQ(table_sql(t, make_db(Database::SQLITE)), "CREATE TABLE `child`(`a` int);");

  Foreign_Key fk("parent", Foreign_Key::UPDATE_CASCADE);
  fk.add_key("a", "id");
  fk.add_key("b", "sub");
  t.add_foreign(fk);
  // Unique clauses come first, in the order added, then the foreign keys; the table-level foreign
  // key writes its columns unquoted.
  t.add_unique("a,b");
  t.add_unique("b");
  EXPECT_EQ(table_sql(t, make_db(Database::MYSQL)),
            "CREATE TABLE `child`(`a` int,unique(a,b),unique(b),"
            "foreign key(a,b) references parent(id,sub) on update cascade);");
}

TEST(Schema_DDL, ForeignKeyActions) {
  struct Case {
    unsigned int flags;
    const char* suffix;
  } cases[] = {{0, ""},
               {1, " on update cascade"},
               {2, " on delete cascade"},
               {3, " on delete cascade on update cascade"},
               {4, ""}};
  // Bit 1 adds "on update cascade" and bit 2 "on delete cascade", the delete clause first; 4 adds
  // nothing.
  for (const Case& c : cases) {
    Foreign_Key fk("grp", c.flags);
    EXPECT_TRUE(fk.empty());
    fk.add_key("gid", "id");
    EXPECT_FALSE(fk.empty());
    std::ostringstream os;
    fk.get_sql(os);
    EXPECT_EQ(os.str(), std::string("foreign key(gid) references grp(id)") + c.suffix) << c.flags;
  }
  // With a null table the key counts as empty even with a pair, and it writes nothing.
  Foreign_Key none(nullptr, 3);
  none.add_key("gid", "id");
  EXPECT_TRUE(none.empty());
  std::ostringstream os;
  none.get_sql(os);
  EXPECT_EQ(os.str(), "");
}

TEST(Schema_DDL, EmptyNamesWriteNothing) {
  Database db = make_db(Database::SQLITE);
  Table unnamed;
  unnamed.add_column("a", "int", nullptr);
  std::ostringstream os;
  unnamed.get_sql(db, os);
  unnamed.get_drop_sql(db, os);
  // An empty template name writes nothing as well.
  unnamed.get_template_sql(db, "", os);
  EXPECT_EQ(os.str(), "");
  // The template name stands in for the missing table name.
  unnamed.get_template_sql(db, "log_7", os);
  EXPECT_EQ(os.str(), "CREATE TABLE `log_7`(`a` int);");

  Table named("user");
  std::ostringstream drop;
  named.get_drop_sql(db, drop);
  EXPECT_EQ(drop.str(), "DROP TABLE IF EXISTS `user`;");

  Index no_table("idx");
  no_table.add_column("a", 0, false);
  Index no_name;
  no_name.table("t");
  no_name.add_column("a", 0, false);
  // An index needs both a name and a table, or it writes nothing.
  EXPECT_EQ(index_sql(no_table, db), "");
  EXPECT_EQ(index_sql(no_name, db), "");
}

TEST(Schema_DDL, IndexText) {
  Index idx("idx_user_name");
  idx.table("user");
  idx.unique(true);
  idx.add_column("name", 10, false);
  // The prefix length (10) appears for MySQL only; SQLite drops it.
  EXPECT_EQ(index_sql(idx, make_db(Database::MYSQL)), "CREATE UNIQUE INDEX `idx_user_name` ON `user`(`name`(10) ASC);");
  EXPECT_EQ(index_sql(idx, make_db(Database::SQLITE)), "CREATE UNIQUE INDEX `idx_user_name` ON `user`(`name` ASC);");

  Index multi("idx_m");
  multi.table("t");
  multi.add_column("a", 0, true);
  // A negative length writes no length, like 0.
  multi.add_column("b", -3, false);
  multi.add_column("c", 4, true);
  EXPECT_EQ(index_sql(multi, make_db(Database::MYSQL)), "CREATE INDEX `idx_m` ON `t`(`a` DESC,`b` ASC,`c`(4) DESC);");
  EXPECT_EQ(index_sql(multi, make_db(Database::REDIS)), "CREATE INDEX `idx_m` ON `t`(`a` DESC,`b` ASC,`c` DESC);");
  // The TiDB subtype keeps the MySQL prefix lengths.
  EXPECT_EQ(index_sql(multi, make_db(Database::MYSQL, Database::TiDB)),
            "CREATE INDEX `idx_m` ON `t`(`a` DESC,`b` ASC,`c`(4) DESC);");
}

TEST(Schema_DDL, IndexColumnTextReplacesEntries) {
  Index idx("idx_t");
  idx.table("t");
  idx.add_column("ignored", 5, true);
  char buffer[] = "a,b DESC";
  // true: the index keeps its own copy of the text, and the columns added before are replaced.
  idx.add_columns(buffer, true);
  buffer[0] = 'z';  // the index holds its own copy
  EXPECT_EQ(index_sql(idx, make_db(Database::MYSQL)), "CREATE INDEX `idx_t` ON `t`(a,b DESC);");

  // false: the index keeps the caller's buffer, so the 'z' written above shows in the output.
  idx.add_columns(buffer, false);  // the caller's text, as it is when written
  EXPECT_EQ(index_sql(idx, make_db(Database::MYSQL)), "CREATE INDEX `idx_t` ON `t`(z,b DESC);");
}

TEST(Schema_DDL, OceanBaseWritesAscendingAndWarnsOnlyInDebug) {
  Index idx("idx_ob");
  idx.table("t");
  idx.add_column("a", 0, true);
  idx.add_column("b", 0, false);
  const Database ob = make_db(Database::MYSQL, Database::OceanBase);
  const std::string expected = "CREATE INDEX `idx_ob` ON `t`(`a` ASC,`b` ASC);";
  const std::string warning =
      "Failed to create desc index 'idx_ob' on column 'a' because it is not supported by OceanBase, create asc "
      "index instead.\n";

  // The global debug flag is saved so the test can restore it.
  const bool was_debug = ACE::debug();
  {
    ACE::debug(false);
    test_support::Log_Capture log;
    EXPECT_EQ(index_sql(idx, ob), expected);
    EXPECT_TRUE(log.entries().empty()) << log.dump();
  }
  {
    ACE::debug(true);
    test_support::Log_Capture log;
    EXPECT_EQ(index_sql(idx, ob), expected);
    auto entries = log.entries();
    // Restored before the ASSERT, which would return early and leave debug switched on.
    ACE::debug(was_debug);
    ASSERT_EQ(entries.size(), 1u) << log.dump();
    EXPECT_EQ(entries[0].priority, LM_WARNING);
    EXPECT_EQ(entries[0].text, warning);
  }
  // Restores the flag again after the second block.
  ACE::debug(was_debug);
}

TEST(Schema_DDL, TemplateIndexNames) {
  const Database db = make_db(Database::SQLITE);
  Index unnamed;
  unnamed.add_column("ts", 0, true);
  std::ostringstream os;
  // An unnamed template index with an empty table name writes nothing.
  unnamed.get_template_sql(db, "", os);
  EXPECT_EQ(os.str(), "");
  unnamed.get_template_sql(db, "t", os);
  // An unnamed index is named "idx_" plus the table name.
  EXPECT_EQ(os.str(), "CREATE INDEX `idx_t` ON `t`(`ts` DESC);");

  Index named("ts");
  named.table("ignored");
  named.unique(true);
  named.add_column("ts", 0, false);
  std::ostringstream os2;
  named.get_template_sql(db, "log_1", os2);
  // A named index becomes "idx_<table>_<name>", and its own table "ignored" is replaced by the
  // template table.
  EXPECT_EQ(os2.str(), "CREATE UNIQUE INDEX `idx_log_1_ts` ON `log_1`(`ts` ASC);");
}

}  // namespace
