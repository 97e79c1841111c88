// The SQLite connector in the SQL conformance suite: one file per store, in the case's folder.
#include "connectors/sql/sql_context.h"
#include "support/sqlite_test_support.h"

namespace {

sql_conformance::SQL_Context sqlite_context() {
  sql_conformance::SQL_Context c;
  c.name = "SQLite";
  c.load = [](std::string& why) {
    if (sqlite_test::connector() != nullptr) return true;
    why = "the SQLite plug-in did not load";
    return false;
  };
  c.make_db = [](const std::string& name, const test_support::Temp_Dir& dir) {
    return sqlite_test::make_db(name, dir.file(name + ".db"));
  };
  c.integer_type = "INTEGER";
  c.real_type = "REAL";
  c.text_type = "TEXT";
  c.blob_type = "BLOB";
  c.auto_key = "INTEGER PRIMARY KEY";
  c.inventory_revision_1 =
      "CREATE TABLE `category`(`id` integer primary key autoincrement,`name` varchar(64) not null unique);"
      "CREATE TABLE `item`(`id` integer primary key autoincrement,`category_id` integer not null references "
      "category(id) on delete cascade,`name` varchar(128) not null);"
      "CREATE INDEX `idx_item_name` ON `item`(`name` ASC);"
      "INSERT INTO category(name) VALUES('tools');"
      "INSERT INTO item(category_id, name) VALUES(1, 'hammer');";
  return c;
}

const sql_conformance::Registrar registered(sqlite_context());

}  // namespace
