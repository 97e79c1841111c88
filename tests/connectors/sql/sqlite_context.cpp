// The SQLite connector in the SQL conformance suite: one file per store, in the case's folder.
#include <fstream>

#include "connectors/sql/sql_context.h"
#include "support/sqlite_test_support.h"

namespace {

conformance::SQL_Context sqlite_context() {
  conformance::SQL_Context c;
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
  // A file has no link to lose; a connection whose store was removed is closed for good.
  c.break_connection = [](database::sql::Connection& conn) { conn.remove_store(); };
  // A writer finds the write lock taken and gives up once the record's busy timeout passed.
  c.lock_wait_kind = database::Error_Kind::BUSY;
  c.failed_connects = [](const test_support::Temp_Dir& dir) {
    using database::Error_Kind;
    std::ofstream(dir.file("text.db")) << "not a database, but long enough to be read as a header of one........\n";
    return std::vector<conformance::Failed_Connect<database::Database>>{
        {"no file configured", sqlite_test::make_db("none", ""), Error_Kind::NOT_FOUND},
        {"a folder that is not there", sqlite_test::make_db("far", dir.file("missing/far.db")), Error_Kind::NOT_FOUND},
        {"a folder where the file should be", sqlite_test::make_db("folder", dir.path()), Error_Kind::NOT_FOUND},
        {"a file that is not a database", sqlite_test::make_db("text", dir.file("text.db")), Error_Kind::OTHER},
    };
  };
  return c;
}

const conformance::Registrar<conformance::SQL_Context> registered(sqlite_context());

}  // namespace
