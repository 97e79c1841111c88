// The SQL schema descriptor: building, lookup, create and drop scripts, template tables.
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "models/database/database.h"
#include "models/database/sql/metadata.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

using database::Database;
using database::sql::Index;
using database::sql::Metadata;
using database::sql::Table;

namespace {

// Each database has the name "main" and no table-name mappings until a test adds them.
Database make_db(Database::Type type) {
  Database db;
  db.type(type);
  db.name("main");
  return db;
}

// The user table, its name index and a one-column "log" template.
class Schema_Metadata : public ::testing::Test {
protected:
  // "users" is the descriptor name that appears in its log messages.
  Schema_Metadata() : meta_("users", 1, 0) {
    Table* user = meta_.add_table("user");
    user->add_column("id", "integer_id", "primary;autoincrement");
    user->add_column("name", "varchar", "size=32;not_null");
    user->add_column("gid", "integer", "foreigner=grp(id),delete cascade");
    user->add_unique("name");
    // The arguments are index name, column text, table and unique.
    meta_.add_index("idx_user_name", "name", "user", true);
    meta_.add_template_table("log")->add_column("msg", "text", nullptr);
  }

  Metadata meta_;
};

const char* const kUserSqlite =
    "CREATE TABLE `user`(`id` integer primary key autoincrement,`name` varchar(32) not null,"
    "`gid` integer references grp(id) on delete cascade,unique(name));";

TEST_F(Schema_Metadata, CreateAndDropScripts) {
  Database db = make_db(Database::SQLITE);
  // Maps the "log" template to "log_1"; only mapped templates enter the scripts.
  db.table_name("log", "log_1");
  EXPECT_EQ(meta_.get_create_script(db), std::string(kUserSqlite) +
                                             "CREATE UNIQUE INDEX `idx_user_name` ON `user`(name);"
                                             "CREATE TABLE `log_1`(`msg` text);");
  // The drop script lists the template table first, before the regular tables.
  EXPECT_EQ(meta_.get_drop_script(db), "DROP TABLE IF EXISTS `log_1`;DROP TABLE IF EXISTS `user`;");

  // Not mapped by the database: the template is in neither script.
  Database plain = make_db(Database::SQLITE);
  EXPECT_EQ(meta_.get_create_script(plain), std::string(kUserSqlite) +
                                                "CREATE UNIQUE INDEX `idx_user_name` ON `user`(name);");
  EXPECT_EQ(meta_.get_drop_script(plain), "DROP TABLE IF EXISTS `user`;");
}

TEST_F(Schema_Metadata, DropScriptReversesTableOrder) {
  meta_.add_table("b")->add_column("x", "int", nullptr);
  meta_.add_table("a")->add_column("x", "int", nullptr);
  // Tables are dropped in the reverse of their order of addition.
  EXPECT_EQ(meta_.get_drop_script(make_db(Database::MYSQL)),
            "DROP TABLE IF EXISTS `a`;DROP TABLE IF EXISTS `b`;DROP TABLE IF EXISTS `user`;");
  const std::vector<std::string> order{"user", "b", "a"};
  // The name list keeps the order of addition and leaves out templates.
  EXPECT_EQ(meta_.get_table_names(), order);
}

TEST_F(Schema_Metadata, DuplicatesKeepTheFirstDefinition) {
  test_support::Log_Capture log;
  const Table* first = meta_.get_table("user");
  // A duplicate returns null, logs an error and leaves the first table untouched.
  EXPECT_EQ(meta_.add_table("user"), nullptr);
  EXPECT_EQ(meta_.get_table("user"), first);
  EXPECT_EQ(meta_.get_table_names().size(), 1u);
  EXPECT_EQ(meta_.get_table("user")->columns().size(), 3u);
  EXPECT_TRUE(log.contains(LM_ERROR, "Table 'user' of 'users' existed.\n")) << log.dump();

  EXPECT_EQ(meta_.add_index("idx_user_name"), nullptr);
  EXPECT_TRUE(log.contains(LM_ERROR, "Index 'idx_user_name' of 'users' existed.\n")) << log.dump();
  // The four-argument form returns false for a duplicate and logs an emergency, while the existing
  // index keeps its unique flag and column text.
  EXPECT_FALSE(meta_.add_index("idx_user_name", "gid", "user", false));
  EXPECT_TRUE(log.contains(LM_EMERGENCY, "idx is NULL:")) << log.dump();
  EXPECT_TRUE(meta_.get_index("idx_user_name")->unique());
  EXPECT_STREQ(meta_.get_index("idx_user_name")->column_text(), "name");

  EXPECT_EQ(meta_.get_table("nope"), nullptr);
  EXPECT_EQ(meta_.get_index("nope"), nullptr);
}

TEST_F(Schema_Metadata, FourArgumentIndexChecksItsArguments) {
  struct Case {
    const char* name;
    const char* columns;
    const char* table;
    const char* message;
  } cases[] = {
      {nullptr, "a", "t", "name is NULL or \"\""},
      {"", "a", "t", "name is NULL or \"\""},
      {"i", "a", nullptr, "table is NULL or \"\""},
      {"i", "a", "", "table is NULL or \"\""},
      {"i", nullptr, "t", "columns is NULL or \"\""},
      {"i", "", "t", "columns is NULL or \"\""},
      {nullptr, nullptr, nullptr, "name is NULL or \"\""},
  };
  // The checks run name, then table, then columns; the all-null case reports the name only, and
  // each failure logs exactly one emergency.
  for (const Case& c : cases) {
    test_support::Log_Capture log;
    EXPECT_FALSE(meta_.add_index(c.name, c.columns, c.table, false));
    auto entries = log.entries();
    ASSERT_EQ(entries.size(), 1u) << log.dump();
    EXPECT_EQ(entries[0].priority, LM_EMERGENCY);
    EXPECT_EQ(entries[0].text.rfind("Unexpected error in ", 0), 0u) << entries[0].text;
    EXPECT_NE(entries[0].text.find(std::string(c.message) + ":\n"), std::string::npos) << entries[0].text;
  }
  // No failed call adds an index, and the create script stays as it was.
  EXPECT_EQ(meta_.get_index("i"), nullptr);
  EXPECT_EQ(meta_.get_create_script(make_db(Database::SQLITE)),
            std::string(kUserSqlite) + "CREATE UNIQUE INDEX `idx_user_name` ON `user`(name);");
}

TEST_F(Schema_Metadata, TemplateTables) {
  Table* log_table = meta_.add_template_table("log");
  // Unlike add_table, a repeated template name returns the existing template.
  EXPECT_EQ(meta_.add_template_table("log"), log_table);
  Index* by_ts = meta_.add_template_index("log", "b");
  EXPECT_EQ(meta_.add_template_index("log", "b"), by_ts);
  by_ts->add_column("msg", 0, true);
  Index* named = meta_.add_template_index("log", "a");
  // The "msg" name gives "idx_log_9_msg"; the unnamed "b" index gets "idx_log_9".
  named->name("msg");
  named->add_column("msg", 8, false);

  const Database db = make_db(Database::MYSQL);
  std::ostringstream os;
  EXPECT_TRUE(meta_.get_template_table_sql(db, "log", "log_9", os));
  // Indexes follow in key order, whatever order they were added in.
  EXPECT_EQ(os.str(),
            "CREATE TABLE `log_9`(`msg` text);"
            "CREATE INDEX `idx_log_9_msg` ON `log_9`(`msg`(8) ASC);"
            "CREATE INDEX `idx_log_9` ON `log_9`(`msg` DESC);");

  // A template that only has indexes gets its table on first use of either call.
  EXPECT_NE(meta_.add_template_index("other", "k"), nullptr);
  std::ostringstream other;
  EXPECT_TRUE(meta_.get_template_table_sql(db, "other", "o", other));
  // A template with nothing but an index gets an empty table, and its index has no columns.
  EXPECT_EQ(other.str(), "CREATE TABLE `o`();CREATE INDEX `idx_o` ON `o`();");
}

TEST_F(Schema_Metadata, TemplateTableSqlFailures) {
  const Database db = make_db(Database::SQLITE);
  struct Case {
    const char* template_name;
    const char* table_name;
    const char* message;
  } cases[] = {
      {"", "t", "'template_name' or 'table_name' cannot be empty."},
      {"log", "", "'template_name' or 'table_name' cannot be empty."},
      {"missing", "t", "Template 'missing' does not exist."},
  };
  // Each failure logs exactly one error and writes nothing to the stream.
  for (const Case& c : cases) {
    test_support::Log_Capture log;
    std::ostringstream os;
    EXPECT_FALSE(meta_.get_template_table_sql(db, c.template_name, c.table_name, os));
    EXPECT_EQ(os.str(), "");
    auto entries = log.entries();
    ASSERT_EQ(entries.size(), 1u) << log.dump();
    EXPECT_EQ(entries[0].priority, LM_ERROR);
    EXPECT_EQ(entries[0].text, c.message);
  }
}

TEST(Schema_Metadata_Script, EmptyDescriptorGivesEmptyScripts) {
  Metadata meta("empty", 0, 0);
  // revision() reports 1 for this descriptor.
  EXPECT_EQ(meta.revision(), 1);
  meta.add_template_table("log")->add_column("a", "int", nullptr);
  Database db = make_db(Database::SQLITE);
  db.table_name("other", "other_1");
  // The "log" template is not mapped by this database, which maps only "other", so nothing is
  // written.
  EXPECT_EQ(meta.get_create_script(db), "");
  EXPECT_EQ(meta.get_drop_script(db), "");
}

// The create script passes the dialect filter: a default written as a versioned block is unwrapped
// for SQLite and kept for the MySQL family, whose server reads it itself.
TEST(Schema_Metadata_Script, CreateScriptIsDialectFiltered) {
  Metadata meta("m", 1, 0);
  meta.add_table("t")->add_column("a", "int", "default=/*!00000 0*/");
  // For SQLite the block is unwrapped, leaving two spaces before the 0.
  EXPECT_EQ(meta.get_create_script(make_db(Database::SQLITE)), "CREATE TABLE `t`(`a` int default  0);");
  EXPECT_EQ(meta.get_create_script(make_db(Database::MYSQL)), "CREATE TABLE `t`(`a` int default /*!00000 0*/);");
}

TEST(Schema_Metadata_Script, UpdateDirectory) {
  Metadata own("m", 1, 0);
  Metadata common("m", 1, Metadata::COMMON);
  // Each guard sets its variable for this test's scope.
  test_support::Env_Guard appdata("APPDATA", "/cfg");
  test_support::Env_Guard component("COMPONENT", "agent");
  // The path is built from APPDATA and COMPONENT; the COMMON flag puts "common" in place of the
  // component.
  EXPECT_EQ(own.update_dir(), "/cfg/korvane/tessark/agent/conf/schema_updates");
  EXPECT_EQ(common.update_dir(), "/cfg/korvane/tessark/common/conf/schema_updates");
}

}  // namespace
