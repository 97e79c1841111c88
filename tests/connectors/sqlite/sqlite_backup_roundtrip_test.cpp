// A host's whole backup cycle with the real SQLite plug-in: two registered databases backed up
// into one backup set, the catalog kept beside it in its file form, data changed and dropped,
// the catalog read back, everything restored and compared row by row.

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "models/database/catalog.h"
#include "models/database/manager.h"
#include "platform/zudedoder/client_io.h"
#include "support/log_capture.h"
#include "support/sqlite_test_support.h"
#include "support/temp_dir.h"

namespace {

using database::Catalog;
using database::Manager;
using sqlite_test::as_sql;
using sqlite_test::rows;
using test_support::Log_Capture;

const char* const orders_sql =
    "CREATE TABLE orders(id INTEGER PRIMARY KEY, customer TEXT NOT NULL, total REAL, paid INTEGER, memo BLOB);"
    "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 500) "
    "INSERT INTO orders SELECT i, printf('customer-%03d', i % 37), i * 1.25, i % 2, "
    "CASE WHEN i % 5 = 0 THEN NULL ELSE randomblob(i % 64) END FROM c;"
    "CREATE INDEX orders_customer ON orders(customer);";
const char* const notes_sql =
    "CREATE TABLE notes(k TEXT PRIMARY KEY, v TEXT);"
    "INSERT INTO notes VALUES('plain', 'text'), ('quote', 'it''s \"quoted\"'), ('unicode', 'Grüße, 東京'),"
    "('empty', ''), ('null', NULL);";

const char* const all_orders = "SELECT * FROM orders ORDER BY id";
const char* const all_notes = "SELECT * FROM notes ORDER BY k";

class SQLite_Backup_Roundtrip : public ::testing::Test {
protected:
  SQLite_Backup_Roundtrip()
      : appdata_("APPDATA", tmp.path().c_str()), component_("COMPONENT", "roundtrip"), io(tmp.file("set")) {}

  void SetUp() override {
    Manager::close_instance();
    ASSERT_NE(Manager::instance(), nullptr);
    ASSERT_NE(sqlite_test::connector(), nullptr);
    for (const char* name : {"ledger", "notebook"}) {
      database::Options o(name);
      o.connector = "sqlite";
      o.path = tmp.file(std::string("data/") + name + ".db");
      o.connect_timeout = 2;
      o.config_key_path = tmp.file("config.key");
      o.set_flags(database::Options::PLAIN_PASSWORD);
      ::mkdir(tmp.file("data").c_str(), 0700);
      ASSERT_TRUE(manager().register_database(o)) << name;
    }
    execute("ledger", orders_sql);
    execute("notebook", notes_sql);
    ledger_rows = table("ledger", all_orders);
    notebook_rows = table("notebook", all_notes);
    ASSERT_NE(ledger_rows.find("customer-001"), std::string::npos);
    ASSERT_NE(notebook_rows.find("Grüße"), std::string::npos);
  }
  void TearDown() override { Manager::close_instance(); }

  Manager& manager() { return *Manager::instance(); }

  void execute(const std::string& db, const std::string& sql) {
    database::Connection_Ptr conn = manager().get_connection(db);
    ASSERT_TRUE(conn) << db;
    ASSERT_TRUE(as_sql(conn)->execute(sql)) << conn->errmsg();
  }
  std::string table(const std::string& db, const std::string& sql) {
    database::Connection_Ptr conn = manager().get_connection(db);
    if (!conn) return "(no connection)";
    return rows(*as_sql(conn), sql);
  }
  std::string single(const std::string& db, const std::string& sql) {
    database::Connection_Ptr conn = manager().get_connection(db);
    if (!conn) return "(no connection)";
    return sqlite_test::value(*as_sql(conn), sql);
  }
  bool has_table(const std::string& db, const std::string& name) {
    database::Connection_Ptr conn = manager().get_connection(db);
    return conn && as_sql(conn)->table_exists(name);
  }

  // Backs everything up and keeps the catalog in its file form, as a host does.
  void back_up(Catalog& catalog) {
    Log_Capture log;
    ASSERT_TRUE(manager().backup(io, catalog)) << log.dump();
    EXPECT_TRUE(log.contains(LM_INFO, "Start to backup ledger.\n"));
    EXPECT_TRUE(log.contains(LM_INFO, "Start to backup notebook.\n"));
    ASSERT_TRUE(database::save_catalog(catalog, catalog_path(), database::default_catalog_key_file()));
  }
  // The user's work after the backup, which the restore has to undo.
  void change_everything() {
    execute("ledger", "DELETE FROM orders WHERE id % 3 = 0; UPDATE orders SET customer = 'changed';"
                      "DROP INDEX orders_customer; CREATE TABLE added(x);");
    execute("notebook", "DROP TABLE notes;");
    ASSERT_NE(table("ledger", all_orders), ledger_rows);
    ASSERT_FALSE(has_table("notebook", "notes"));
  }
  std::string catalog_path() const { return tmp.file("set/catalog.json"); }

  test_support::Temp_Dir tmp;
  test_support::Env_Guard appdata_;
  test_support::Env_Guard component_;
  plinth::Client_IO io;
  std::string ledger_rows;
  std::string notebook_rows;
};

TEST_F(SQLite_Backup_Roundtrip, EveryRowComesBack) {
  Catalog written;
  back_up(written);
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written.at("ledger").type, "sqlite");
  EXPECT_EQ(written.at("ledger").name, "dbs/ledger.sqlite");
  EXPECT_EQ(written.at("notebook").name, "dbs/notebook.sqlite");
  EXPECT_GT(written.at("ledger").number, 0);
  struct stat st;
  ASSERT_EQ(::stat(catalog_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  change_everything();

  Catalog catalog;
  ASSERT_TRUE(database::load_catalog(catalog_path(), database::default_catalog_key_file(), catalog));
  ASSERT_EQ(catalog.size(), 2u);
  EXPECT_EQ(catalog.at("ledger").name, written.at("ledger").name);
  EXPECT_EQ(catalog.at("ledger").number, written.at("ledger").number);

  Log_Capture log;
  ASSERT_TRUE(manager().restore(io, catalog)) << log.dump();
  EXPECT_TRUE(log.contains(LM_INFO, "Start to restore database 'ledger'.\n"));
  EXPECT_TRUE(log.contains(LM_INFO, "Start to restore database 'notebook'.\n"));
  EXPECT_FALSE(manager().get_connection("ledger"));
  EXPECT_FALSE(manager().get_connection("notebook"));

  ASSERT_TRUE(manager().open());
  EXPECT_EQ(table("ledger", all_orders), ledger_rows);
  EXPECT_EQ(table("notebook", all_notes), notebook_rows);
  EXPECT_FALSE(has_table("ledger", "added"));
  EXPECT_EQ(single("ledger", "SELECT name FROM sqlite_master WHERE type = 'index' AND name = 'orders_customer'"),
            "s:orders_customer");
  EXPECT_EQ(single("ledger", "PRAGMA integrity_check"), "s:ok");
}

// A cut-off stream stops the restore before it touches that database, and says so; what was
// restored before it stays restored, as the log shows.
TEST_F(SQLite_Backup_Roundtrip, TruncatedStreamChangesNothingOfItsDatabase) {
  Catalog written;
  back_up(written);
  const std::string stream = tmp.file("set/" + written.at("notebook").name);
  struct stat st;
  ASSERT_EQ(::stat(stream.c_str(), &st), 0);
  ASSERT_EQ(::truncate(stream.c_str(), st.st_size / 2 + 100), 0);
  change_everything();
  execute("notebook", "CREATE TABLE notes(k TEXT PRIMARY KEY, v TEXT); INSERT INTO notes VALUES('after', 'backup');");
  const std::string notebook_now = table("notebook", all_notes);

  Catalog catalog;
  ASSERT_TRUE(database::load_catalog(catalog_path(), database::default_catalog_key_file(), catalog));
  Log_Capture log;
  EXPECT_FALSE(manager().restore(io, catalog));
  EXPECT_TRUE(log.contains(LM_INFO, "Start to restore database 'ledger'.\n"));
  EXPECT_FALSE(log.contains(LM_ERROR, "Failed to restore database 'ledger'.\n")) << log.dump();
  EXPECT_EQ(log.count(LM_ERROR, "Failed to restore database 'notebook'.\n"), 1u) << log.dump();

  ASSERT_TRUE(manager().open());
  EXPECT_EQ(table("ledger", all_orders), ledger_rows);
  EXPECT_EQ(table("notebook", all_notes), notebook_now);
  EXPECT_EQ(single("notebook", "PRAGMA integrity_check"), "s:ok");
}

}  // namespace
