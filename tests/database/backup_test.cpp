// Backup and restore orchestration through the Manager, with the test connector plug-in loaded
// under the "mysql" and "sqlite" types. The plug-in writes "test-backup:<name>" to the stream
// "dbs<name>.bak", reports the record's key (when it has one) and, on restore, reads the stream
// back and refuses a keyed database whose key did not come back.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "models/database/catalog.h"
#include "models/database/manager.h"
#include "platform/zudedoder/client_io.h"
#include "plugins/test_plugin_control.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using database::Catalog;
using database::Catalog_Entry;
using database::Connection;
using database::Database;
using database::Manager;
using test_support::Log_Capture;

plinth::secure_ustring ukey(const std::string& text) { return plinth::secure_ustring(text.begin(), text.end()); }

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// The names in a folder, hidden ones included, sorted and joined by spaces.
std::string names_in(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : " ") + n;
  return out;
}

Catalog_Entry entry(const std::string& type, const std::string& name, const std::string& key = "",
                    long long number = 0) {
  Catalog_Entry e;
  e.type = type;
  e.name = name;
  e.key = ukey(key);
  e.number = number;
  return e;
}

class Backup_Test : public ::testing::Test {
protected:
  Backup_Test() : io(tmp.file("set")) {}

  void SetUp() override {
    connector->reset();
    Manager::close_instance();
    ASSERT_NE(Manager::instance(), nullptr);
    for (const char* type : {"mysql", "sqlite"}) {
      database::Connector_Entry e(test_support::plugin_path("test_connector"), "_make_Test_Connector");
      ASSERT_TRUE(static_cast<bool>(e));
      ASSERT_TRUE(manager().register_connector(type, std::move(e)));
    }
  }
  void TearDown() override { Manager::close_instance(); }

  Manager& manager() { return *Manager::instance(); }

  // Registers (and, as registration does, connects once).
  void add(const std::string& name, Database::Type type, const std::string& host, unsigned int port,
           const std::string& path, bool backup = true, const std::string& key = "", long long timeout = 1,
           long long restore_wait = database::Options::DEFAULT_RESTORE_WAIT) {
    Database db;
    db.name(name);
    db.type(type);
    db.host(host);
    db.port(port);
    db.path(path);
    db.backup(backup);
    db.key(ukey(key));
    db.connect_timeout(timeout);
    db.restore_wait(restore_wait);
    ASSERT_TRUE(manager().register_database(db)) << name;
  }
  void add_mysql(const std::string& name, const std::string& host = "db.local", unsigned int port = 3306,
                 const std::string& key = "") {
    add(name, Database::MYSQL, host, port, "", true, key);
  }
  // A sqlite database whose file exists.
  void add_sqlite(const std::string& name, bool backup = true) {
    add(name, Database::SQLITE, "", 0, tmp.write(name + ".db", "x"), backup);
  }

  std::string stream(const std::string& db_name) const { return tmp.file("set/dbs" + db_name + ".bak"); }

  test_support::Test_Connector_Control connector;
  test_support::Temp_Dir tmp;
  plinth::Client_IO io;
};

TEST_F(Backup_Test, SharedStorageIsBackedUpOnceUnderTheFirstName) {
  const std::string shared = tmp.write("shared.db", "x");
  add("b", Database::SQLITE, "", 0, shared);
  add("a", Database::SQLITE, "", 0, shared);
  add_sqlite("c");
  add_mysql("d", "other.local", 3306);

  Log_Capture log;
  Catalog catalog;
  ASSERT_TRUE(manager().backup(io, catalog)) << log.dump();

  ASSERT_EQ(catalog.size(), 3u);
  EXPECT_EQ(catalog.count("b"), 0u);
  const Catalog_Entry& a = catalog.at("a");
  EXPECT_EQ(a.type, "sqlite");
  EXPECT_EQ(a.name, "dbsa.bak");
  EXPECT_EQ(a.number, static_cast<long long>(std::string("test-backup:a").size()));
  EXPECT_TRUE(a.key.empty());
  EXPECT_EQ(read_file(stream("a")), "test-backup:a");
  EXPECT_FALSE(exists(stream("b")));

  EXPECT_EQ(log.count(LM_INFO, "Database 'b' has already backuped with database 'a', continue.\n"), 1u) << log.dump();
  for (const char* name : {"a", "c", "d"})
    EXPECT_EQ(log.count(LM_INFO, std::string("Start to backup ") + name + ".\n"), 1u) << name;
  EXPECT_FALSE(log.contains("Start to backup b."));

  // Name order decides which one is done and which one is reported.
  std::vector<std::string> order;
  for (const auto& e : log.entries())
    if (e.text.find("backup") != std::string::npos && e.priority == LM_INFO) order.push_back(e.text);
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(order[0], "Start to backup a.\n");
  EXPECT_EQ(order[1], "Database 'b' has already backuped with database 'a', continue.\n");
}

// A MySQL-family server holds many databases and each is dumped on its own: sharing a server
// is not sharing storage.
TEST_F(Backup_Test, EveryDatabaseOfOneMySQLServerIsBackedUp) {
  add_mysql("b");
  add_mysql("a");
  Log_Capture log;
  Catalog catalog;
  ASSERT_TRUE(manager().backup(io, catalog)) << log.dump();
  EXPECT_EQ(catalog.size(), 2u);
  EXPECT_EQ(read_file(stream("a")), "test-backup:a");
  EXPECT_EQ(read_file(stream("b")), "test-backup:b");
  EXPECT_FALSE(log.contains("has already backuped")) << log.dump();
}

TEST_F(Backup_Test, DatabaseWithoutBackupIsSkipped) {
  add("quiet", Database::MYSQL, "h1", 1, "", false);
  add_mysql("loud");
  add_sqlite("lite_quiet", false);

  Log_Capture log;
  Catalog catalog;
  ASSERT_TRUE(manager().backup(io, catalog)) << log.dump();
  EXPECT_EQ(catalog.size(), 1u);
  EXPECT_EQ(catalog.count("loud"), 1u);
  EXPECT_FALSE(log.contains("Start to backup quiet"));
  EXPECT_FALSE(log.contains("Start to backup lite_quiet"));
  EXPECT_FALSE(exists(stream("quiet")));
}

TEST_F(Backup_Test, SqliteFileThatIsNotThereFailsTheWholeBackup) {
  struct Case {
    const char* what;
    bool make_directory;
    int err;
  };
  for (const Case& c : {Case{"missing", false, 2}, Case{"a directory", true, 21}}) {
    SCOPED_TRACE(c.what);
    SetUp();
    add_mysql("a");
    add_sqlite("m_lite", false);  // excluded from backups, checked all the same
    add_mysql("z", "z.local");
    const std::string path = manager().get_databases().at("m_lite").path();
    std::remove(path.c_str());
    if (c.make_directory) {
      ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    }

    Log_Capture log;
    Catalog catalog;
    EXPECT_FALSE(manager().backup(io, catalog));
    EXPECT_EQ(log.count(LM_ERROR, "Failed to stat " + path + ", errno: " + std::to_string(c.err) + ", "), 1u)
        << log.dump();
    // All or nothing: the database done before is neither catalogued nor published; later ones
    // are not started.
    EXPECT_EQ(catalog.count("a"), 0u);
    EXPECT_FALSE(exists(stream("a")));
    EXPECT_EQ(catalog.count("z"), 0u);
    EXPECT_FALSE(log.contains("Start to backup z."));
    if (c.make_directory) ::rmdir(path.c_str());
  }
}

// A backup into a folder that holds a set completes as a whole or leaves the earlier set, streams
// and catalog, exactly as it was.
TEST_F(Backup_Test, FailedBackupLeavesTheEarlierSetAsItWas) {
  add_mysql("a", "a.local");
  add_mysql("c", "c.local");
  Catalog earlier;
  ASSERT_TRUE(manager().backup(io, earlier));
  struct stat before {};
  ASSERT_EQ(::stat(stream("a").c_str(), &before), 0);

  // Its stream name would leave the backup directory, so the channel refuses it.
  add_mysql("b/../../escape", "b.local");
  Log_Capture log;
  Catalog catalog = earlier;
  EXPECT_FALSE(manager().backup(io, catalog));
  EXPECT_EQ(log.count(LM_ERROR, "Failed to backup 'b/../../escape'.\n"), 1u) << log.dump();
  EXPECT_FALSE(log.contains("Start to backup c.")) << log.dump();
  EXPECT_EQ(catalog.at("a").sha256, earlier.at("a").sha256);
  EXPECT_EQ(catalog.count("b/../../escape"), 0u);
  EXPECT_FALSE(exists(tmp.file("escape.bak")));
  // The earlier stream of "a" is the very file it was, and nothing transient stays behind.
  struct stat after {};
  ASSERT_EQ(::stat(stream("a").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(names_in(tmp.file("set")), "dbsa.bak dbsc.bak");
}

TEST_F(Backup_Test, EachDatabaseStartsWithAFreshRecord) {
  add_mysql("a_keyed", "a.local", 3306, "key-of-a");
  add_mysql("b_plain", "b.local");

  Catalog catalog;
  catalog["b_plain"] = entry("redis", "stale", "stale-key", 99);
  catalog["gone"] = entry("mysql", "dbsgone.bak", "kept", 7);
  ASSERT_TRUE(manager().backup(io, catalog));

  EXPECT_EQ(catalog.at("a_keyed").key, ukey("key-of-a"));
  // Replaced as a whole: no key from the previous database, nothing left of the stale entry.
  const Catalog_Entry& b = catalog.at("b_plain");
  EXPECT_TRUE(b.key.empty());
  EXPECT_EQ(b.type, "mysql");
  EXPECT_EQ(b.name, "dbsb_plain.bak");
  // Entries of databases not backed up this time are left alone.
  EXPECT_EQ(catalog.at("gone").key, ukey("kept"));
  EXPECT_EQ(catalog.at("gone").number, 7);
}

// A host's progress hears of every database as it starts and ends, with the bytes that went through
// the channel for it in between; digests the Manager reads itself are not counted.
struct Progress_Log : database::Backup_Progress {
  std::vector<std::string> events;
  void started(const std::string& name, const std::string& type, bool restore) override {
    events.push_back(std::string(restore ? "restore " : "backup ") + name + " " + type);
  }
  void advanced(const std::string& name, Unit unit, unsigned long long total) override {
    if (unit == BYTES) {
      // Only the running total after the last step of a database is kept.
      const std::string prefix = "  " + name + " ";
      if (!events.empty() && events.back().compare(0, prefix.size(), prefix) == 0) events.pop_back();
      events.push_back(prefix + std::to_string(total));
    }
  }
  void finished(const std::string& name, bool ok) override { events.push_back(name + (ok ? " done" : " failed")); }
};

TEST_F(Backup_Test, ProgressTellsEachDatabaseAndItsBytes) {
  add_mysql("a", "a.local");
  add_sqlite("b");
  add("quiet", Database::MYSQL, "q.local", 1, "", false);
  Log_Capture log;
  Progress_Log progress;
  Catalog catalog;
  ASSERT_TRUE(manager().backup(io, catalog, &progress));
  EXPECT_EQ(progress.events, (std::vector<std::string>{"backup a mysql", "  a 13", "a done", "backup b sqlite", "  b 13",
                                                        "b done"}));

  progress.events.clear();
  ASSERT_TRUE(manager().restore(io, catalog, &progress));
  EXPECT_EQ(progress.events, (std::vector<std::string>{"restore a mysql", "  a 13", "a done", "restore b sqlite",
                                                        "  b 13", "b done"}));
  ASSERT_TRUE(manager().open());

  // A database that fails ends as failed, and nothing comes after it.
  add_mysql("b/../../escape", "e.local");
  progress.events.clear();
  Catalog again;
  EXPECT_FALSE(manager().backup(io, again, &progress));
  EXPECT_EQ(progress.events, (std::vector<std::string>{"backup a mysql", "  a 13", "a done", "backup b sqlite", "  b 13",
                                                        "b done", "backup b/../../escape mysql", "b/../../escape failed"}));
}

TEST_F(Backup_Test, EmptyRegistryLeavesTheCatalogUnchanged) {
  Catalog catalog;
  catalog["x"] = entry("sqlite", "dbs/x.sqlite", "k", 3);
  Log_Capture log;
  EXPECT_TRUE(manager().backup(io, catalog));
  ASSERT_EQ(catalog.size(), 1u);
  EXPECT_EQ(catalog.at("x").name, "dbs/x.sqlite");
  EXPECT_EQ(catalog.at("x").key, ukey("k"));
  EXPECT_FALSE(exists(tmp.file("set")));
  EXPECT_TRUE(manager().restore(io, catalog));
  EXPECT_TRUE(log.entries().empty()) << log.dump();
}

TEST_F(Backup_Test, SingleBackupUsesThePoolAndGivesTheConnectionBack) {
  add_mysql("a");
  Connection::Backup_Option option;
  option.prefix = "one/";
  Connection::Backup_Set_Info info;
  ASSERT_TRUE(manager().backup("a", io, option, info));
  EXPECT_EQ(info.name, "one/a.bak");
  EXPECT_EQ(read_file(tmp.file("set/one/a.bak")), "test-backup:a");
  // The connection went back to the pool: the next request gets it without a new connect.
  const long connects = connector->connects;
  EXPECT_TRUE(static_cast<bool>(manager().get_connection("a")));
  EXPECT_EQ(connector->connects, connects);

  Log_Capture log;
  EXPECT_FALSE(manager().backup("nobody", io, option, info));
  EXPECT_TRUE(log.contains(LM_ERROR, "No database named 'nobody'.\n"));
}

TEST_F(Backup_Test, FullRestoreLeavesPoolsClosedUntilOpen) {
  add_mysql("a", "a.local", 3306, "key-of-a");
  add_sqlite("b");
  Catalog catalog;
  ASSERT_TRUE(manager().backup(io, catalog));

  Log_Capture log;
  ASSERT_TRUE(manager().restore(io, catalog)) << log.dump();
  EXPECT_EQ(connector->last_restored, "test-backup:b");
  EXPECT_EQ(log.count(LM_INFO, "Start to restore database 'a'.\n"), 1u);
  EXPECT_EQ(log.count(LM_INFO, "Start to restore database 'b'.\n"), 1u);
  // Restore connections belong to no pool: each one is disconnected, none is left over.
  EXPECT_EQ(connector->live, 0);
  EXPECT_EQ(connector->bad_disconnects, 0);

  EXPECT_FALSE(static_cast<bool>(manager().get_connection("a")));
  EXPECT_FALSE(static_cast<bool>(manager().get_connection("b")));
  ASSERT_TRUE(manager().open());
  EXPECT_TRUE(static_cast<bool>(manager().get_connection("a")));
  EXPECT_TRUE(static_cast<bool>(manager().get_connection("b")));
}

TEST_F(Backup_Test, RestoreChecksEachEntryAgainstTheRegistry) {
  add_mysql("a");
  add_sqlite("s");
  Catalog written;
  ASSERT_TRUE(manager().backup(io, written));  // writes the streams

  {
    SCOPED_TRACE("type of the backup set differs");
    Catalog catalog{{"a", entry("sqlite", "dbsa.bak")}};
    Log_Capture log;
    EXPECT_FALSE(manager().restore(io, catalog));
    EXPECT_EQ(log.count(LM_ERROR, "Failed to restore database 'a': current database type is 'mysql', but type "
                                  "of the backup set is 'sqlite'.\n"),
              1u)
        << log.dump();
    EXPECT_EQ(log.count(LM_ERROR, "Databases of the backup set restored: none; not restored: 'a'.\n"), 1u)
        << log.dump();
    EXPECT_TRUE(connector->last_restored.empty());
  }
  {
    SCOPED_TRACE("unknown type name");
    Catalog catalog{{"s", entry("oracle", "dbss.bak")}};
    Log_Capture log;
    EXPECT_FALSE(manager().restore(io, catalog));
    EXPECT_TRUE(log.contains(LM_ERROR, "current database type is 'sqlite', but type of the backup set is 'oracle'"));
  }
  {
    SCOPED_TRACE("names that are not registered are passed over without a word");
    Catalog catalog{{"0ghost", entry("mysql", "dbs0ghost.bak")}, {"a", written.at("a")},
                    {"zz_ghost", entry("redis", "../../etc/passwd")}};
    Log_Capture log;
    EXPECT_TRUE(manager().restore(io, catalog)) << log.dump();
    EXPECT_FALSE(log.contains("ghost")) << log.dump();
    EXPECT_EQ(connector->last_restored, "test-backup:a");
    EXPECT_EQ(manager().get_databases().count("0ghost"), 0u);
    EXPECT_EQ(manager().get_databases().count("zz_ghost"), 0u);
  }
}

TEST_F(Backup_Test, RestoreOfAnUnregisteredNameLeavesNoRecord) {
  add_mysql("a");
  Connection::Backup_Set_Info info;
  info.name = "dbsa.bak";
  Log_Capture log;
  EXPECT_FALSE(manager().restore("nobody", io, info));
  EXPECT_EQ(log.count(LM_ERROR, "No database named 'nobody'.\n"), 1u) << log.dump();
  EXPECT_EQ(manager().get_databases().size(), 1u);
  EXPECT_EQ(manager().get_databases().count("nobody"), 0u);
  // Nothing else was touched: the registered database still hands out connections.
  EXPECT_TRUE(static_cast<bool>(manager().get_connection("a")));
}

TEST_F(Backup_Test, BadStreamsFailClearlyAndStopTheRestore) {
  add_mysql("a", "a.local");
  add_mysql("b", "b.local");
  add_mysql("c", "c.local");
  Catalog good;
  ASSERT_TRUE(manager().backup(io, good));
  tmp.write("outside.bak", "test-backup:outside");

  struct Case {
    const char* what;
    std::string stream;  // for "b"
    bool write;          // replace the stream's contents first
    std::string contents;
  };
  const Case cases[] = {
      {"stream leaves the backup directory", "../outside.bak", false, ""},
      {"absolute stream name", tmp.file("outside.bak"), false, ""},
      {"missing stream", "dbsnothing.bak", false, ""},
      {"truncated stream", "dbsb.bak", true, "test-ba"},
      {"empty stream", "dbsb.bak", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.write) tmp.write("set/" + c.stream, c.contents);
    ASSERT_TRUE(manager().open());
    connector->last_restored.clear();
    Catalog catalog = good;
    catalog["b"].name = c.stream;

    Log_Capture log;
    EXPECT_FALSE(manager().restore(io, catalog));
    // Every stream is checked before any database is touched: "a" is not restored either.
    EXPECT_TRUE(log.contains(LM_ERROR, "Failed to restore database 'b': stream '" + c.stream +
                                           "' does not match the catalog: "))
        << log.dump();
    EXPECT_FALSE(log.contains("Start to restore database")) << log.dump();
    EXPECT_EQ(connector->last_restored, "");
  }
}

TEST_F(Backup_Test, KeyGoesBackToTheBackEnd) {
  add_mysql("a", "a.local", 3306, "key-of-a");
  Catalog catalog;
  ASSERT_TRUE(manager().backup(io, catalog));
  catalog["a"].key = ukey("another key");
  Log_Capture log;
  EXPECT_FALSE(manager().restore(io, catalog));
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to restore database 'a'.\n"));
}

TEST_F(Backup_Test, RestoreWithoutAConnectionFails) {
  add_mysql("a");
  Catalog catalog;
  ASSERT_TRUE(manager().backup(io, catalog));
  connector->fail_connect = true;
  Log_Capture log;
  EXPECT_FALSE(manager().restore(io, catalog));
  EXPECT_EQ(log.count(LM_ERROR, "Failed to connect to database 'a' to restore.\n"), 1u) << log.dump();
  EXPECT_EQ(log.count(LM_ERROR, "Failed to restore database 'a'.\n"), 1u);
}

// Runs a restore of "a" on its own thread; a restore that never returns ends the program rather
// than the test run hanging on it.
class Restore_Thread {
public:
  Restore_Thread(Manager& manager, plinth::Client_IO& io, const Catalog& catalog)
      : result_(done_.get_future()),
        thread_([&manager, &io, catalog, this] { done_.set_value(manager.restore(io, catalog)); }) {}
  ~Restore_Thread() { thread_.join(); }
  bool finished_within(std::chrono::milliseconds limit) {
    return result_.wait_for(limit) == std::future_status::ready;
  }
  bool result() {
    if (!finished_within(std::chrono::seconds(60))) {
      ADD_FAILURE() << "restore did not finish";
      std::fflush(nullptr);
      std::_Exit(1);
    }
    return result_.get();
  }

private:
  std::promise<bool> done_;
  std::future<bool> result_;
  std::thread thread_;
};

// Holds a connection to "a" on its own thread until told to give it back there.
class Holder {
public:
  explicit Holder(Manager& manager) {
    thread_ = std::thread([this, &manager] {
      database::Connection_Ptr conn = manager.get_connection("a");
      std::unique_lock<std::mutex> lock(m_);
      holding_ = static_cast<bool>(conn);
      got_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return release_; });
      conn = database::Connection_Ptr();
    });
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [&] { return got_; });
  }
  ~Holder() {
    release();
    thread_.join();
  }
  bool holding() const { return holding_; }
  void release() {
    {
      std::lock_guard<std::mutex> lock(m_);
      release_ = true;
    }
    cv_.notify_all();
  }
private:
  std::mutex m_;
  std::condition_variable cv_;
  bool got_ = false, holding_ = false, release_ = false;
  std::thread thread_;
};

// Waits until the pool of "a" hands out nothing any more: the restore has closed it.
bool wait_until_closed(Manager& manager) {
  for (int i = 0; i < 6000; ++i) {
    if (!manager.get_connection("a")) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A restore must have the database to itself: it waits for a connection that another thread
// holds and goes on once that one comes back.
TEST_F(Backup_Test, RestoreWaitsForConnectionsHandedOut) {
  add("a", Database::MYSQL, "a.local", 3306, "", true, "", 60);
  add_mysql("other", "other.local");
  Catalog catalog;
  ASSERT_TRUE(manager().backup(io, catalog));

  auto holder = std::make_unique<Holder>(manager());
  ASSERT_TRUE(holder->holding());
  Restore_Thread restore(manager(), io, Catalog{{"a", catalog.at("a")}});
  ASSERT_TRUE(wait_until_closed(manager()));
  // Meanwhile other databases are not affected.
  EXPECT_TRUE(static_cast<bool>(manager().get_connection("other")));
  EXPECT_FALSE(restore.finished_within(std::chrono::milliseconds(0)));

  holder.reset();  // given back on the holder's thread
  EXPECT_TRUE(restore.result());
  EXPECT_EQ(connector->last_restored, "test-backup:a");
}

// The pools reopened while a restore waits (another restore finishing, say): the connection that
// comes back parks idle in the reopened pool, and the restore must still see the pool drained.
TEST_F(Backup_Test, RestoreDrainsAPoolReopenedWhileItWaits) {
  add("a", Database::MYSQL, "a.local", 3306, "", true, "", 60);
  Catalog catalog;
  ASSERT_TRUE(manager().backup(io, catalog));

  auto holder = std::make_unique<Holder>(manager());
  ASSERT_TRUE(holder->holding());
  Restore_Thread restore(manager(), io, catalog);
  ASSERT_TRUE(wait_until_closed(manager()));
  ASSERT_TRUE(manager().open());
  holder.reset();
  EXPECT_TRUE(restore.result());
  EXPECT_EQ(connector->last_restored, "test-backup:a");
}

// A thread that holds a connection it took with get_connection and restores waits for itself
// (nothing tells that connection from another thread's): after the database's restore wait it
// gets a failure that says why, and its connection still works.
TEST_F(Backup_Test, RestoreByAThreadHoldingAConnectionFailsAfterTheRestoreWait) {
  add("a", Database::MYSQL, "db.local", 3306, "", true, "", 1, 1);
  Catalog catalog;
  ASSERT_TRUE(manager().backup(io, catalog));
  Log_Capture log;
  bool restored = true, held = false;
  {
    std::promise<bool> done;
    std::future<bool> result = done.get_future();
    std::thread t([&] {
      database::Connection_Ptr mine = manager().get_connection("a");
      held = static_cast<bool>(mine);
      done.set_value(manager().restore(io, catalog));
    });
    if (result.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "restore waits for a connection its own caller holds";
      std::fflush(nullptr);
      std::_Exit(1);
    }
    t.join();
    restored = result.get();
  }
  ASSERT_TRUE(held);
  EXPECT_FALSE(restored);
  EXPECT_EQ(log.count(LM_ERROR, "Database 'a' still has 1 connection(s) in use after waiting 1 s for them to be "
                                "released.\n"),
            1u)
      << log.dump();
  EXPECT_EQ(log.count(LM_ERROR, "Failed to restore database 'a'.\n"), 1u) << log.dump();
  EXPECT_EQ(connector->last_restored, "");
  // Nothing was done: the pool is open as before.
  EXPECT_TRUE(static_cast<bool>(manager().get_connection("a")));
}

// A connection the restoring thread lists in its cache (get_connection_r, the way nested code
// shares one) can only come back once the restore returns: the restore fails at once, before
// the pool is touched, however long the database's restore wait; with the handle given back the
// same thread restores. remove_database_store drains the same way.
TEST_F(Backup_Test, RestoreByAThreadListingAConnectionFailsAtOnce) {
  add("a", Database::MYSQL, "db.local", 3306, "", true, "", 1, 3600);
  add_mysql("b", "b.local");
  Catalog catalog;
  ASSERT_TRUE(manager().backup(io, catalog));
  const std::string self_held =
      "Database 'a' cannot be taken over: the calling thread holds one of its connections, which would never come "
      "back while it waits; release it first.\n";
  Log_Capture log;
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  std::thread t([&] {
    {
      database::Connection_Ptr mine = manager().get_connection_r("a");
      EXPECT_TRUE(static_cast<bool>(mine));
      EXPECT_FALSE(manager().restore(io, catalog));
      EXPECT_FALSE(manager().remove_database_store(manager().get_databases().at("a")));
      // The pool was not closed: this thread and others still get connections.
      EXPECT_TRUE(static_cast<bool>(manager().get_connection("a")));
      // Another database is not this thread's to wait for.
      EXPECT_TRUE(manager().restore(io, Catalog{{"b", catalog.at("b")}})) << log.dump();
    }
    EXPECT_TRUE(manager().restore(io, Catalog{{"a", catalog.at("a")}})) << log.dump();
    done.set_value();
  });
  if (finished.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "restore waits for a connection its own thread lists";
    std::fflush(nullptr);
    std::_Exit(1);
  }
  t.join();
  EXPECT_EQ(log.count(LM_ERROR, self_held), 2u) << log.dump();
  EXPECT_EQ(log.count(LM_ERROR, "Databases of the backup set restored: none; not restored: 'a', 'b'.\n"), 1u)
      << log.dump();
  EXPECT_FALSE(log.contains("still has")) << log.dump();
  EXPECT_EQ(connector->last_restored, "test-backup:a");
}

// A database record read from files has a connect timeout of 0 unless one is set; the restore's
// wait is a setting of its own, so another thread finishing a few seconds of work does not make
// the restore fail.
TEST_F(Backup_Test, RestoreWaitsForAHolderLongerThanTheConnectTimeout) {
  add("a", Database::MYSQL, "a.local", 3306, "", true, "", 0);
  Catalog catalog;
  ASSERT_TRUE(manager().backup(io, catalog));
  ASSERT_GE(manager().get_databases().at("a").restore_wait(), 30);

  auto holder = std::make_unique<Holder>(manager());
  ASSERT_TRUE(holder->holding());
  Log_Capture log;
  Restore_Thread restore(manager(), io, catalog);
  ASSERT_TRUE(wait_until_closed(manager()));
  std::this_thread::sleep_for(std::chrono::seconds(3));  // the holder's work
  holder.reset();
  EXPECT_TRUE(restore.result()) << log.dump();
  EXPECT_EQ(connector->last_restored, "test-backup:a");
  EXPECT_FALSE(log.contains(LM_ERROR, "")) << log.dump();
}

// A full restore is not atomic across databases: when one fails, those before it stay restored
// and those after it are not tried. One error line says which is which.
TEST_F(Backup_Test, FailedFullRestoreNamesWhatWasAndWasNotRestored) {
  add_mysql("a", "a.local");
  add_mysql("b", "b.local", 3306, "key-of-b");
  add_mysql("c", "c.local");
  Catalog catalog;
  ASSERT_TRUE(manager().backup(io, catalog));
  catalog["b"].key = ukey("another key");  // the back end refuses b's restore
  catalog["ghost"] = entry("mysql", "dbsghost.bak");  // not registered: not part of the set

  Log_Capture log;
  EXPECT_FALSE(manager().restore(io, catalog));
  EXPECT_EQ(log.count(LM_ERROR, "Failed to restore database 'b'.\n"), 1u) << log.dump();
  EXPECT_EQ(log.count(LM_ERROR, "Databases of the backup set restored: 'a'; not restored: 'b', 'c'.\n"), 1u)
      << log.dump();
  EXPECT_EQ(log.count(LM_INFO, "Start to restore database 'a'.\n"), 1u);
  EXPECT_FALSE(log.contains("Start to restore database 'c'")) << log.dump();
  EXPECT_EQ(connector->last_restored, "test-backup:a");
  // A full restore that succeeds says nothing of the kind.
  ASSERT_TRUE(manager().open());
  catalog["b"].key = ukey("key-of-b");
  Log_Capture again;
  EXPECT_TRUE(manager().restore(io, catalog)) << again.dump();
  EXPECT_FALSE(again.contains("Databases of the backup set")) << again.dump();
}

}  // namespace
