// Backup and restore of SQLite databases through the host's backup channel: a consistent copy
// under concurrent writes, a faithful restore, and damaged streams that change nothing.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include <filesystem>

#include <gtest/gtest.h>

#include "models/database/catalog.h"
#include "models/database/manager.h"
#include "platform/zudedoder/client_io.h"
#include "support/log_capture.h"
#include "support/sqlite_test_support.h"
#include "support/temp_dir.h"

namespace {

using namespace sqlite_test;
using database::Connection;
using test_support::Log_Capture;
using test_support::Temp_Dir;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The names in a folder, sorted and joined by spaces.
std::string files(const std::string& dir) {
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

void spill(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A channel that keeps its streams in memory: it has no folder, so backups come to it through
// a stream.
class Memory_Channel : public plinth::Client_IO {
public:
  Memory_Channel() : plinth::Client_IO("") {}
  std::map<std::string, std::string> streams;

  std::string local_path(const std::string&) override { return std::string(); }
  std::unique_ptr<plinth::IO_Base> open_write(const std::string& name) override {
    return std::unique_ptr<plinth::IO_Base>(new Sink(streams[name]));
  }
  std::unique_ptr<plinth::IO_Base> open_read(const std::string& name) override {
    auto it = streams.find(name);
    if (it == streams.end()) return nullptr;
    return std::unique_ptr<plinth::IO_Base>(new plinth::Memory_IO(it->second));
  }

private:
  struct Sink : plinth::IO_Base {
    explicit Sink(std::string& to) : to_(to) { to_.clear(); }
    bool write(const void* data, unsigned long long len) override {
      to_.append(static_cast<const char*>(data), len);
      return true;
    }
    std::string& to_;
  };
};

const char* const fill_sql =
    "CREATE TABLE item(id INTEGER PRIMARY KEY, qty INTEGER, price REAL, name TEXT, photo BLOB, note TEXT);"
    "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 3000) "
    "INSERT INTO item SELECT i, i * 3, i / 7.0, printf('name-%05d', i), randomblob(40 + i % 200), "
    "CASE WHEN i % 3 = 0 THEN NULL ELSE 'note ' || i END FROM c;";

const char* const all_rows = "SELECT * FROM item ORDER BY id";

class SQLite_Backup : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_NE(connector(), nullptr);
    // The databases' folder exists, as a configured data folder does.
    std::filesystem::create_directories(dir_.file("data"));
    db_ = make_db("inventory", dir_.file("data/inventory.db"));
    live_ = open(db_);
    ASSERT_TRUE(live_);
    ASSERT_TRUE(as_sql(live_)->execute(fill_sql)) << live_->errmsg();
    snapshot_ = rows(*as_sql(live_), all_rows);
  }

  std::string stream_path(const std::string& name) const { return io_.directory() + "/" + name; }

  bool take_backup(Connection& conn, Connection::Backup_Set_Info& info, const std::string& prefix = "dbs") {
    Connection::Backup_Option option;
    option.prefix = prefix;
    return conn.backup(io_, option, info);
  }

  Temp_Dir dir_;
  plinth::Client_IO io_{dir_.file("backups")};
  Database db_;
  Connection_Ptr live_;
  std::string snapshot_;
};

TEST_F(SQLite_Backup, RestoreBringsBackEveryRow) {
  Connection::Backup_Set_Info info;
  Log_Capture log;
  ASSERT_TRUE(take_backup(*live_, info)) << live_->errmsg();
  EXPECT_EQ(info.name, "dbs/inventory.sqlite");
  EXPECT_TRUE(info.key.empty());
  EXPECT_EQ(info.number, static_cast<long long>(slurp(stream_path(info.name)).size()));
  EXPECT_GT(info.number, 0);
  EXPECT_EQ(live_->errnum(), 0);
  struct stat st;
  ASSERT_EQ(::stat(stream_path(info.name).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(log.contains(LM_INFO, "dbs/inventory.sqlite")) << log.dump();
  EXPECT_EQ(files(dir_.file("data")), "inventory.db");  // no transient copy stays behind
  EXPECT_EQ(files(dir_.file("backups/dbs")), "inventory.sqlite");

  ASSERT_TRUE(as_sql(live_)->execute("DELETE FROM item WHERE id % 2 = 0; UPDATE item SET name = 'x';"
                                     "CREATE TABLE later(a); INSERT INTO item(id) VALUES(99999);"));
  Connection_Ptr early = open(db_);
  ASSERT_TRUE(early);

  ASSERT_TRUE(live_->restore(io_, info)) << live_->errmsg();
  EXPECT_EQ(live_->errnum(), 0);
  Connection_Ptr later = open(db_);
  ASSERT_TRUE(later);
  EXPECT_EQ(rows(*as_sql(later), all_rows), snapshot_);
  EXPECT_EQ(rows(*as_sql(early), all_rows), snapshot_);
  EXPECT_EQ(rows(*as_sql(live_), all_rows), snapshot_);
  EXPECT_FALSE(as_sql(later)->table_exists("later"));
  EXPECT_EQ(value(*as_sql(later), "PRAGMA integrity_check"), "s:ok");
}

TEST_F(SQLite_Backup, ChannelsWithoutAFolderGetTheCopyStreamed) {
  Memory_Channel channel;
  Connection::Backup_Option option;
  option.prefix = "dbs";
  Connection::Backup_Set_Info info;
  ASSERT_TRUE(live_->backup(channel, option, info)) << live_->errmsg();
  ASSERT_EQ(channel.streams.count("dbs/inventory.sqlite"), 1u);
  EXPECT_EQ(info.number, static_cast<long long>(channel.streams["dbs/inventory.sqlite"].size()));
  EXPECT_EQ(files(dir_.file("data")), "inventory.db");

  // The same bytes a folder channel gets, restored alike.
  Connection::Backup_Set_Info direct;
  ASSERT_TRUE(take_backup(*live_, direct));
  EXPECT_EQ(channel.streams["dbs/inventory.sqlite"], slurp(stream_path(direct.name)));
  ASSERT_TRUE(as_sql(live_)->execute("DELETE FROM item"));
  ASSERT_TRUE(live_->restore(channel, info)) << live_->errmsg();
  EXPECT_EQ(rows(*as_sql(live_), all_rows), snapshot_);
}

// Two tables that every write extends together, one row each under one id: a copy taken in the
// middle of a write would show a row without its partner.
void make_paired_tables(sql::Connection& conn, int rows) {
  ASSERT_TRUE(conn.execute(
      "CREATE TABLE a(id INTEGER PRIMARY KEY, pad BLOB); CREATE TABLE b(id INTEGER PRIMARY KEY, pad BLOB);"
      "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < " + std::to_string(rows) + ") "
      "INSERT INTO a SELECT i, randomblob(1000) FROM c;"
      "INSERT INTO b SELECT id, randomblob(1000) FROM a;"))
      << conn.errmsg();
}

// Adds a pair of rows every 2 ms on a connection of its own, up to `limit` pairs (0: until
// stopped), each pair in one transaction. The pause leaves readers their turn, yet each write
// still starts a paced copy over.
class Paired_Writer {
public:
  Paired_Writer(const Database& db, int limit, int pad) : thread_([this, db, limit, pad] { run(db, limit, pad); }) {}
  ~Paired_Writer() { stop(); }
  // Stops and waits for the thread; what it reported is final afterwards.
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int written() const { return written_; }
  bool failed() const { return failed_; }
  const std::string& error() const { return error_; }  // read after stop()

private:
  void run(const Database& db, int limit, int pad) {
    Connection_Ptr w = open(db);
    if (!w) return fail("no connection");
    for (int i = 0; (limit == 0 || i < limit) && !stop_; ++i) {
      const std::string id = std::to_string(1000 + i);
      const std::string blob = "randomblob(" + std::to_string(pad) + ")";
      if (!w->begin(true) ||
          !as_sql(w)->execute("INSERT INTO a VALUES(" + id + ", " + blob + ");"
                              "INSERT INTO b VALUES(" + id + ", " + blob + ");") ||
          !w->commit()) {
        return fail(w->errmsg());
      }
      ++written_;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  void fail(const std::string& why) {
    error_ = why;
    failed_ = true;
  }

  std::atomic<bool> stop_{false};
  std::atomic<int> written_{0};
  std::atomic<bool> failed_{false};
  std::string error_;
  std::thread thread_;  // last: started once the members above exist
};

// Every pair whole, and the file sound.
void expect_consistent_copy(sql::Connection& c) {
  const std::string count_a = value(c, "SELECT count(*) FROM a");
  EXPECT_EQ(value(c, "SELECT count(*) FROM b"), count_a);
  EXPECT_EQ(value(c, "SELECT count(*) FROM a JOIN b USING(id)"), count_a);
  EXPECT_EQ(value(c, "PRAGMA integrity_check"), "s:ok");
}

TEST_F(SQLite_Backup, StepwiseBackupUnderConcurrentWritesIsConsistent) {
  for (const char* journal : {"", "wal"}) {
    SCOPED_TRACE(journal);
    Database db = make_db(std::string("ledger") + journal, dir_.file(std::string("data/ledger") + journal + ".db"), 30);
    db.journal_mode(journal);
    db.backup_pages_number(1);
    db.backup_sleep_msec(1);
    Connection_Ptr reader = open(db);
    ASSERT_TRUE(reader);
    make_paired_tables(*as_sql(reader), 400);

    Paired_Writer writer(db, 300, 500);
    Connection::Backup_Set_Info info;
    const bool backed_up = take_backup(*reader, info);
    writer.stop();
    ASSERT_TRUE(backed_up) << reader->errmsg();
    EXPECT_EQ(writer.error(), "");

    Connection_Ptr copy = open(make_db("copy", dir_.file(std::string("data/copy") + journal + ".db")));
    ASSERT_TRUE(copy);
    ASSERT_TRUE(copy->restore(io_, info)) << copy->errmsg();
    expect_consistent_copy(*as_sql(copy));
    EXPECT_EQ(value(*as_sql(copy), "SELECT count(*) >= 400 FROM a"), "i:1");
    // No transient copy, nor a journal of one, stays behind.
    EXPECT_EQ(files(dir_.file("data")).find(".tessark"), std::string::npos) << "[" << files(dir_.file("data")) << "]";
    EXPECT_EQ(files(dir_.file("backups/dbs"))[0], 'l') << files(dir_.file("backups/dbs"));
  }
}

// A paced copy starts over after every outside write. Under a writer that never pauses it would
// never end: after a few starts over, the rest is copied in one step and the copy is consistent.
TEST_F(SQLite_Backup, PacedBackupUnderASteadyWriterEnds) {
  for (const char* journal : {"", "wal"}) {
    SCOPED_TRACE(journal);
    Database db = make_db(std::string("busy") + journal, dir_.file(std::string("data/busy") + journal + ".db"), 30);
    db.journal_mode(journal);
    db.backup_pages_number(1);
    db.backup_sleep_msec(1);
    Connection_Ptr reader = open(db);
    ASSERT_TRUE(reader);
    make_paired_tables(*as_sql(reader), 200);

    // Writes until the backup is over, however long that takes.
    Paired_Writer writer(db, 0, 100);
    while (writer.written() < 3 && !writer.failed()) std::this_thread::yield();
    Log_Capture log;
    Connection::Backup_Set_Info info;
    const bool backed_up = take_backup(*reader, info);
    writer.stop();
    ASSERT_TRUE(backed_up) << reader->errmsg();
    EXPECT_EQ(writer.error(), "");
    EXPECT_TRUE(log.contains(LM_INFO, "started over 3 times under writes; copying the rest in one step")) << log.dump();

    Connection_Ptr copy = open(make_db("copy", dir_.file(std::string("data/busy-copy") + journal + ".db")));
    ASSERT_TRUE(copy);
    ASSERT_TRUE(copy->restore(io_, info)) << copy->errmsg();
    expect_consistent_copy(*as_sql(copy));
  }
}

TEST_F(SQLite_Backup, DamagedStreamsFailAndLeaveTheLiveDatabaseAlone) {
  Connection::Backup_Set_Info info;
  ASSERT_TRUE(take_backup(*live_, info));
  const std::string good = slurp(stream_path(info.name));
  const std::size_t page = 4096;
  ASSERT_GT(good.size(), 4 * page);
  std::string bad_page = good;
  bad_page[page] = '\x55';  // page 2 no longer starts with a known page type
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"half", good.substr(0, good.size() / 2)},
      {"whole-pages-missing", good.substr(0, good.size() - page)},
      {"mid-page", good.substr(0, good.size() - 100)},
      {"header-only", good.substr(0, 100)},
      {"empty", ""},
      {"garbage", std::string(8192, 'x')},
      {"bad-page", bad_page},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    spill(stream_path(std::string("dbs/") + c.name), c.bytes);
    Connection::Backup_Set_Info damaged;
    damaged.name = std::string("dbs/") + c.name;
    Log_Capture log;
    EXPECT_FALSE(live_->restore(io_, damaged));
    EXPECT_NE(live_->errnum(), 0);
    EXPECT_TRUE(log.contains(LM_ERROR, "inventory")) << log.dump();
    EXPECT_EQ(rows(*as_sql(live_), all_rows), snapshot_);
  }

  Connection::Backup_Set_Info missing, outside;
  missing.name = "dbs/none.sqlite";
  outside.name = "../data/inventory.db";
  EXPECT_FALSE(live_->restore(io_, missing));
  EXPECT_FALSE(live_->restore(io_, outside));
  EXPECT_EQ(rows(*as_sql(live_), all_rows), snapshot_);
  EXPECT_EQ(value(*as_sql(live_), "PRAGMA integrity_check"), "s:ok");
  // The intact stream still restores.
  EXPECT_TRUE(live_->restore(io_, info)) << live_->errmsg();
}

TEST_F(SQLite_Backup, StreamNamesStayInsideTheChannel) {
  const struct {
    const char* db_name;
    const char* prefix;
    const char* stream;
  } cases[] = {
      {"inventory", "dbs", "dbs/inventory.sqlite"},
      {"in ven/../tory", "dbs", "dbs/in%20ven%2F..%2Ftory.sqlite"},
      {"..", "dbs/", "dbs/%2E..sqlite"},
      {".hidden", "", "%2Ehidden.sqlite"},
      // Names that a plain replacement would fold into one stream.
      {"a b", "dbs", "dbs/a%20b.sqlite"},
      {"a_b", "dbs", "dbs/a_b.sqlite"},
      {"a%20b", "dbs", "dbs/a%2520b.sqlite"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.db_name);
    Connection_Ptr conn = open(make_db(c.db_name, db_.path()));
    ASSERT_TRUE(conn);
    Connection::Backup_Set_Info info;
    ASSERT_TRUE(take_backup(*conn, info, c.prefix)) << conn->errmsg();
    EXPECT_EQ(info.name, c.stream);
    EXPECT_EQ(static_cast<long long>(slurp(stream_path(c.stream)).size()), info.number);
  }
}

// Another process writing to a database: python3's sqlite3 module adding a row about every
// 10 ms, each in a transaction of its own, until it is stopped. Its own lock waits are long: it
// must never be the one that gives up.
class Writer_Process {
public:
  explicit Writer_Process(const std::string& path) {
    static const char* const script =
        "import sqlite3, sys, time\n"
        "con = sqlite3.connect(sys.argv[1], timeout=60, isolation_level=None)\n"
        "while True:\n"
        "    con.execute('INSERT INTO log(pad) VALUES(randomblob(300))')\n"
        "    time.sleep(0.01)\n";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execlp("python3", "python3", "-c", script, path.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Writer_Process() { stop(); }
  Writer_Process(const Writer_Process&) = delete;
  Writer_Process& operator=(const Writer_Process&) = delete;
  bool started() const { return pid_ > 0; }
  // Still writing: it has neither failed nor been stopped.
  bool running() { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

private:
  pid_t pid_ = -1;
};

long long row_count(database::Manager& manager, const std::string& name) {
  Connection_Ptr conn = manager.get_connection(name);
  if (!conn) return -1;
  const std::string v = value(*as_sql(conn), "SELECT count(*) FROM log");
  return v.rfind("i:", 0) == 0 ? std::stoll(v.substr(2)) : -1;
}

// Databases registered from records have a connect timeout of 0 unless one is set. SQLite's lock
// wait does not follow it down to nothing: a backup taken while another process commits a row
// every few milliseconds waits out each commit's lock instead of failing with "database is
// locked", in either journal mode, every time.
TEST_F(SQLite_Backup, BackupsWhileAnotherProcessWritesWaitOutItsLocks) {
  live_ = Connection_Ptr();
  database::Manager* manager = database::Manager::instance();
  std::vector<std::unique_ptr<Writer_Process>> writers;
  std::map<std::string, long long> before;
  for (const char* journal : {"", "wal"}) {
    database::Options options;
    options.clear();  // as a database record starts
    options.name = std::string("logged_") + (*journal != '\0' ? journal : "rollback");
    options.connector = "sqlite";
    options.path = dir_.file("data/" + options.name + ".db");
    options.journal_mode = journal;
    ASSERT_EQ(options.connect_timeout, 0);
    ASSERT_TRUE(manager->register_database(options));
    {
      Connection_Ptr conn = manager->get_connection(options.name);
      ASSERT_TRUE(conn);
      ASSERT_TRUE(as_sql(conn)->execute(
          "CREATE TABLE log(id INTEGER PRIMARY KEY, pad BLOB);"
          "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 500) "
          "INSERT INTO log(pad) SELECT randomblob(300) FROM c;"))
          << conn->errmsg();
    }
    writers.push_back(std::make_unique<Writer_Process>(options.path));
    ASSERT_TRUE(writers.back()->started());
    // Writing before the first backup starts.
    long long n = 0;
    for (int i = 0; i < 3000 && (n = row_count(*manager, options.name)) < 505; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(n, 505) << "the writer process did not write";
    before[options.name] = n;
  }

  for (int run = 0; run < 10; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    // Fresh connections for every backup, as a host started for it makes them.
    manager->close();
    ASSERT_TRUE(manager->open());
    Log_Capture log;
    database::Catalog catalog;
    EXPECT_TRUE(manager->backup(io_, catalog)) << log.dump();
    EXPECT_EQ(catalog.size(), 2u);
    EXPECT_FALSE(log.contains("locked")) << log.dump();
  }
  for (auto& writer : writers) EXPECT_TRUE(writer->running()) << "the writer gave up";
  for (auto& writer : writers) writer->stop();
  // The writers kept going all along, and each copy is a sound database.
  for (const auto& entry : before) EXPECT_GT(row_count(*manager, entry.first), entry.second) << entry.first;
  Connection_Ptr copy = open(make_db("copy", dir_.file("data/copy.db")));
  ASSERT_TRUE(copy);
  database::Connection::Backup_Set_Info info;
  info.name = "dbs/logged_wal.sqlite";
  ASSERT_TRUE(copy->restore(io_, info)) << copy->errmsg();
  EXPECT_EQ(value(*as_sql(copy), "PRAGMA integrity_check"), "s:ok");
  copy = Connection_Ptr();
  database::Manager::close_instance();
}

TEST_F(SQLite_Backup, ManagerBacksUpAndRestoresThroughTheCatalog) {
  live_ = Connection_Ptr();
  database::Manager* manager = database::Manager::instance();
  database::Options options("shop");
  options.connector = "sqlite";
  options.path = db_.path();
  ASSERT_TRUE(manager->register_database(options));

  database::Catalog catalog;
  ASSERT_TRUE(manager->backup(io_, catalog));
  ASSERT_EQ(catalog.count("shop"), 1u);
  EXPECT_EQ(catalog["shop"].type, "sqlite");
  EXPECT_EQ(catalog["shop"].name, "dbs/shop.sqlite");
  EXPECT_GT(catalog["shop"].number, 0);

  {
    Connection_Ptr conn = manager->get_connection("shop");
    ASSERT_TRUE(conn);
    ASSERT_TRUE(as_sql(conn)->execute("DELETE FROM item"));
  }
  ASSERT_TRUE(manager->restore(io_, catalog));
  EXPECT_FALSE(manager->get_connection("shop"));  // pools stay closed until reopened
  ASSERT_TRUE(manager->open());
  Connection_Ptr conn = manager->get_connection("shop");
  ASSERT_TRUE(conn);
  EXPECT_EQ(rows(*as_sql(conn), all_rows), snapshot_);
  conn = Connection_Ptr();
  database::Manager::close_instance();
}


// A restore while other threads hold connections of the database, each in the middle of a
// transaction. The restore closes the pool and waits: the holders' writes, commits and reads all
// succeed on the database as it was, and only once the last holder lets go does the restore
// replace it; the result is the backup exactly, never a mix. Held past the restore wait, the
// restore gives up without touching the database and the holders' committed work stays.
TEST_F(SQLite_Backup, RestoreWaitsForHoldersAndTheirWorkIsNeverCutShort) {
  live_ = Connection_Ptr();
  database::Manager* manager = database::Manager::instance();
  struct Case {
    const char* name;
    long long restore_wait;
    bool restored;
  };
  for (const Case& c : {Case{"waited", database::Options::DEFAULT_RESTORE_WAIT, true}, Case{"gave_up", 1, false}}) {
    SCOPED_TRACE(c.name);
    database::Options options(c.name);
    options.connector = "sqlite";
    options.path = dir_.file(std::string("data/") + c.name + ".db");
    options.connect_timeout = 0;  // as a record without -t has it
    options.restore_wait = c.restore_wait;
    options.max_conn_number = 4;
    ASSERT_TRUE(manager->register_database(options));
    {
      Connection_Ptr conn = manager->get_connection(c.name);
      ASSERT_TRUE(conn);
      ASSERT_TRUE(as_sql(conn)->execute("CREATE TABLE work(holder INT, n INT)"));
    }
    database::Catalog catalog;
    ASSERT_TRUE(manager->backup(io_, catalog));
    database::Catalog mine{{c.name, catalog.at(c.name)}};

    constexpr int kHolders = 3;
    std::vector<Connection_Ptr> held;
    for (int h = 0; h < kHolders; ++h) {
      held.push_back(manager->get_connection(c.name));
      ASSERT_TRUE(held.back());
    }
    // The first holder is in the middle of a write transaction when the restore starts (SQLite
    // has one writer at a time; the others only hold their connections) ...
    ASSERT_TRUE(held[0]->begin(false));
    ASSERT_TRUE(as_sql(held[0])->execute("INSERT INTO work VALUES(0, 0)"));
    Log_Capture log;
    std::future<bool> restore = std::async(std::launch::async, [&] { return manager->restore(io_, mine); });
    // ... and goes on once the restore has closed the pool: new requests are turned away.
    bool closed = false;
    for (int i = 0; i < 6000 && !closed; ++i) {
      closed = !manager->get_connection(c.name);
      if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(closed);
    // Held past the time the restore waits: it fails, and the pool is open again.
    if (!c.restored) {
      EXPECT_FALSE(restore.get()) << log.dump();
    }
    for (int h = 0; h < kHolders; ++h) {
      sql::Connection& conn = *as_sql(held[h]);
      if (h > 0) {
        EXPECT_TRUE(conn.begin(false)) << conn.errmsg();
        EXPECT_TRUE(conn.execute("INSERT INTO work VALUES(" + std::to_string(h) + ", 0)")) << conn.errmsg();
      }
      EXPECT_TRUE(conn.execute("INSERT INTO work VALUES(" + std::to_string(h) + ", 1)")) << conn.errmsg();
      EXPECT_TRUE(conn.commit()) << conn.errmsg();
      EXPECT_EQ(rows(conn, "SELECT count(*) FROM work"), "[ i:" + std::to_string(2 * (h + 1)) + " ]");
      if (c.restored) {
        // Still waiting for the others: the database has not been replaced under this one.
        EXPECT_EQ(restore.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
      }
      held[h] = Connection_Ptr();
    }
    if (c.restored) {
      EXPECT_TRUE(restore.get()) << log.dump();
    }
    ASSERT_TRUE(manager->open());
    Connection_Ptr after = manager->get_connection(c.name);
    ASSERT_TRUE(after);
    sql::Connection& conn = *as_sql(after);
    EXPECT_EQ(rows(conn, "SELECT count(*) FROM work"), c.restored ? "[ i:0 ]" : "[ i:6 ]");
    EXPECT_EQ(rows(conn, "PRAGMA integrity_check"), "[ s:ok ]");
    EXPECT_TRUE(conn.execute("INSERT INTO work VALUES(9, 9)")) << conn.errmsg();
  }
  database::Manager::close_instance();
}

}  // namespace
