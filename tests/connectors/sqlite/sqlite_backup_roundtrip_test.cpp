// A host's whole backup cycle with the real SQLite plug-in: two registered databases backed up
// into one backup set, the catalog kept beside it in its file form, data changed and dropped,
// the catalog read back, everything restored and compared row by row.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "models/database/catalog.h"
#include "models/database/manager.h"
#include "platform/zudedoder/client_io.h"
#include "platform/zudedoder/file_util.h"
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
  const std::string ledger_now = table("ledger", all_orders);

  Catalog catalog;
  ASSERT_TRUE(database::load_catalog(catalog_path(), database::default_catalog_key_file(), catalog));
  Log_Capture log;
  EXPECT_FALSE(manager().restore(io, catalog));
  // The cut stream is found before any database is touched: neither is restored.
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to restore database 'notebook': stream 'dbs/notebook.sqlite' does not "
                                     "match the catalog: "))
      << log.dump();
  EXPECT_FALSE(log.contains("Start to restore database")) << log.dump();

  ASSERT_TRUE(manager().open());
  EXPECT_EQ(table("ledger", all_orders), ledger_now);
  EXPECT_EQ(table("notebook", all_notes), notebook_now);
  EXPECT_EQ(single("notebook", "PRAGMA integrity_check"), "s:ok");
}

}  // namespace

namespace {

std::string bytes_of(const std::string& path) {
  std::string text;
  plinth::read_all(path, text);
  return text;
}

// The names in a folder that start with a dot.
std::string hidden_in(const std::string& dir) {
  std::string out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != ".." && n[0] == '.') out += n + " ";
    }
    ::closedir(d);
  }
  return out;
}

// A second backup into the same folder that fails on its second database leaves the earlier set,
// streams and catalog, byte for byte as it was; a restore from it gives both databases as they
// were at the first backup, never one new and one old.
TEST_F(SQLite_Backup_Roundtrip, FailedBackupLeavesTheEarlierSetWhole) {
  Catalog written;
  back_up(written);
  const std::string ledger_stream = bytes_of(tmp.file("set/dbs/ledger.sqlite"));
  const std::string notebook_stream = bytes_of(tmp.file("set/dbs/notebook.sqlite"));
  const std::string catalog_text = bytes_of(catalog_path());
  ASSERT_FALSE(ledger_stream.empty());

  change_everything();
  // The notebook's file goes missing: its backup fails after the ledger's was made.
  const std::string notebook_file = tmp.file("data/notebook.db");
  ASSERT_EQ(::rename(notebook_file.c_str(), (notebook_file + ".away").c_str()), 0);
  {
    Log_Capture log;
    Catalog catalog;
    io.stage();
    EXPECT_FALSE(manager().backup(io, catalog) &&
                 database::publish_backup_set(io, catalog, catalog_path(), database::default_catalog_key_file()));
    EXPECT_TRUE(log.contains(LM_INFO, "Start to backup ledger.\n")) << log.dump();
    EXPECT_TRUE(log.contains(LM_ERROR, "Failed to stat " + notebook_file)) << log.dump();
  }
  ASSERT_EQ(::rename((notebook_file + ".away").c_str(), notebook_file.c_str()), 0);
  EXPECT_EQ(bytes_of(tmp.file("set/dbs/ledger.sqlite")), ledger_stream);
  EXPECT_EQ(bytes_of(tmp.file("set/dbs/notebook.sqlite")), notebook_stream);
  EXPECT_EQ(bytes_of(catalog_path()), catalog_text);
  EXPECT_EQ(hidden_in(tmp.file("set")) + hidden_in(tmp.file("set/dbs")), "");

  Catalog catalog;
  ASSERT_TRUE(database::load_catalog(catalog_path(), database::default_catalog_key_file(), catalog));
  Log_Capture log;
  ASSERT_TRUE(manager().restore(io, catalog)) << log.dump();
  ASSERT_TRUE(manager().open());
  EXPECT_EQ(table("ledger", all_orders), ledger_rows);
  EXPECT_EQ(table("notebook", all_notes), notebook_rows);
}

// The catalog's authentication covers each stream's size and digest: a stream replaced by any
// other valid database is refused before either database is touched.
TEST_F(SQLite_Backup_Roundtrip, StreamReplacedByAnotherDatabaseIsRefused) {
  Catalog written;
  back_up(written);
  ASSERT_EQ(::rename(tmp.file("set/dbs/notebook.sqlite").c_str(), tmp.file("set/dbs/ledger.sqlite").c_str()), 0);
  tmp.write("set/dbs/notebook.sqlite", "");
  change_everything();
  const std::string ledger_now = table("ledger", all_orders);

  Catalog catalog;
  ASSERT_TRUE(database::load_catalog(catalog_path(), database::default_catalog_key_file(), catalog));
  Log_Capture log;
  EXPECT_FALSE(manager().restore(io, catalog));
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to restore database 'ledger': stream 'dbs/ledger.sqlite' does not "
                                     "match the catalog: "))
      << log.dump();
  EXPECT_FALSE(log.contains("Start to restore database")) << log.dump();
  ASSERT_TRUE(manager().open());
  EXPECT_EQ(table("ledger", all_orders), ledger_now);
  EXPECT_FALSE(has_table("notebook", "notes"));
}

}  // namespace
