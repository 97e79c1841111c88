// The MariaDB test server killed (SIGKILL) in the middle of a long result, of a backup and of a
// restore's load, and started again. Runs alone: every other test against that server would fail meanwhile.
#include <signal.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "models/database/connection_pool.h"
#include "models/database/manager.h"
#include "mysql_test_support.h"
#include "platform/zudedoder/client_io.h"
#include "support/sql_trace.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using namespace mysql_test;
using test_support::Trace_Printer;
using test_support::Log_Capture;
using test_support::Temp_Dir;
using Positional = std::vector<sql::Binding_Value>;

std::string rows(sql::Connection& conn, const std::string& text) {
  Trace_Printer p;
  const Positional none;
  EXPECT_TRUE(conn.query(text, &none, p, sql::Connection::GEN_ROWS)) << conn.errmsg();
  return p.out;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Kills the test server outright; the script scripts/test made starts it again.
bool kill_server() {
  std::ifstream in(env("TESSARK_TEST_MARIADB_PIDFILE"));
  long pid = 0;
  in >> pid;
  if (pid <= 0) return false;
  return ::kill(static_cast<pid_t>(pid), SIGKILL) == 0;
}

bool start_server() { return std::system(env("TESSARK_TEST_MARIADB_START").c_str()) == 0; }

// Counts rows as they arrive and can stop the stream after a number of them.
class Counting_Printer : public Trace_Printer {
public:
  long long rows = 0;
  std::function<void()> at_row;
  long long trigger = -1;
  bool end_array() override {
    if (++rows == trigger && at_row) at_row();
    return true;
  }
  bool start_array() override { return true; }
  bool print_int(int, const char*, long long) override { return true; }
  bool print_cstr(int, const char*, const char*, unsigned long long) override { return true; }
};

// A channel without a folder of its own whose stream kills the server once it has taken
// `limit` bytes: the backup is then certainly in the middle of its rows.
class Killing_IO : public plinth::Client_IO {
public:
  Killing_IO(const std::string& dir, unsigned long long limit) : plinth::Client_IO(dir), limit_(limit) {}
  bool killed = false;
  std::string local_path(const std::string&) override { return std::string(); }
  std::unique_ptr<plinth::IO_Base> open_write(const std::string& name) override {
    struct Stream : plinth::IO_Base {
      Killing_IO& owner;
      std::unique_ptr<plinth::IO_Base> inner;
      unsigned long long written = 0;
      Stream(Killing_IO& o, std::unique_ptr<plinth::IO_Base> i) : owner(o), inner(std::move(i)) {}
      bool write(const void* data, unsigned long long len) override {
        written += len;
        if (!owner.killed && written >= owner.limit_) owner.killed = kill_server();
        return inner->write(data, len);
      }
      bool flush() override { return inner->flush(); }
    };
    std::unique_ptr<plinth::IO_Base> inner = plinth::Client_IO::open_write(name);
    if (!inner) return inner;
    return std::unique_ptr<plinth::IO_Base>(new Stream(*this, std::move(inner)));
  }

private:
  unsigned long long limit_;
};

// The server dies in the middle of a long result and of a backup: both fail with the client
// library's error, the connection stays failed, the pool discards it, and once the server is
// back the pool hands out a working connection.
TEST(MySQL_Server_Loss, KilledServerFailsTheQueryAndThePoolServesAgainOnceItIsBack) {
  TESSARK_REQUIRE_MARIADB();
  if (env("TESSARK_TEST_MARIADB_PIDFILE").empty() || env("TESSARK_TEST_MARIADB_START").empty()) {
    GTEST_SKIP() << "the test server cannot be restarted here";
  }
  ASSERT_NE(connector(), nullptr);
  database::Manager* manager = database::Manager::instance();
  Database record = make_db(db_name("loss"));
  record.max_conn_number(2);
  ASSERT_TRUE(manager->register_database(record));
  Temp_Dir dir;
  plinth::Client_IO io(dir.path());
  {
    Connection_Ptr handle = manager->get_connection(record.name());
    ASSERT_TRUE(handle);
    sql::Connection& conn = *as_sql(handle);
    ASSERT_TRUE(conn.execute("CREATE TABLE big(id INT PRIMARY KEY, pad VARCHAR(200));"
                             "INSERT INTO big SELECT seq, REPEAT('p', 200) FROM seq_1_to_200000"))
        << conn.errmsg();
    // An earlier backup that a failed one must leave alone.
    database::Connection::Backup_Set_Info info;
    ASSERT_TRUE(conn.backup(io, {"dbs"}, info)) << conn.errmsg();
    const std::string earlier = slurp(dir.file(info.name));
    ASSERT_FALSE(earlier.empty());

    Counting_Printer p;
    p.trigger = 10;
    p.at_row = [] { ASSERT_TRUE(kill_server()); };
    const Positional none;
    conn.query("SELECT a.id, a.pad FROM big a, seq_1_to_100 b", &none, p, sql::Connection::GEN_ROWS);
    EXPECT_LT(p.rows, 20000000);
    EXPECT_TRUE(conn.errnum() == 2013 || conn.errnum() == 2006 || conn.errnum() == 2026) << conn.errnum() << " " << conn.errmsg();
    const int lost = conn.errnum();
    // Failed for good: no silent reconnection, the same error every time.
    EXPECT_FALSE(conn.ping());
    EXPECT_EQ(conn.errnum(), lost);
    ASSERT_TRUE(start_server());
    EXPECT_FALSE(conn.ping());
    EXPECT_FALSE(conn.execute("SELECT 1"));
    EXPECT_EQ(conn.errnum(), lost);
  }
  // The failed connection went away on release; the next one is new and works.
  {
    Connection_Ptr handle = manager->get_connection(record.name());
    ASSERT_TRUE(handle);
    sql::Connection& conn = *as_sql(handle);
    EXPECT_EQ(rows(conn, "SELECT COUNT(*) FROM big"), "[ i:200000 ]");

    // Killed in the middle of a backup: a clear failure, and what reached the channel is
    // refused by a restore.
    ASSERT_TRUE(conn.execute("INSERT INTO big SELECT seq + 200000, REPEAT('q', 200) FROM seq_1_to_400000"));
    Killing_IO channel(dir.file("streamed"), 4 << 20);
    Log_Capture log;
    database::Connection::Backup_Set_Info info;
    EXPECT_FALSE(conn.backup(channel, {"dbs"}, info));
    EXPECT_TRUE(channel.killed);
    EXPECT_NE(conn.errnum(), 0);
    EXPECT_TRUE(log.contains(LM_ERROR, "Failed to back up MySQL database")) << log.dump();
    ASSERT_TRUE(start_server());
  }
  {
    Connection_Ptr handle = manager->get_connection(record.name());
    ASSERT_TRUE(handle);
    plinth::Client_IO streamed(dir.file("streamed"));
    database::Connection::Backup_Set_Info partial;
    partial.name = "dbs/" + record.name() + ".sql";
    Log_Capture log;
    EXPECT_FALSE(handle->restore(streamed, partial));
    EXPECT_TRUE(log.contains(LM_ERROR, "truncated")) << log.dump();
    EXPECT_EQ(rows(*as_sql(handle), "SELECT COUNT(*) FROM big"), "[ i:600000 ]");
  }
  {
    Connection_Ptr handle = manager->get_connection(record.name());
    ASSERT_TRUE(handle);
    EXPECT_TRUE(as_sql(handle)->ping());
    EXPECT_TRUE(handle->remove_store());
  }
}

// A channel whose streams kill the server once the `open`-th stream opened for reading has given
// `limit` bytes.
class Killing_Reader : public plinth::Client_IO {
public:
  Killing_Reader(const std::string& dir, int open, unsigned long long limit)
      : plinth::Client_IO(dir), open_(open), limit_(limit) {}
  bool killed = false;
  std::unique_ptr<plinth::IO_Base> open_read(const std::string& name) override {
    struct Stream : plinth::IO_Base {
      Killing_Reader& owner;
      std::unique_ptr<plinth::IO_Base> inner;
      bool armed;
      unsigned long long read_so_far = 0;
      Stream(Killing_Reader& o, std::unique_ptr<plinth::IO_Base> i, bool a) : owner(o), inner(std::move(i)), armed(a) {}
      bool write(const void*, unsigned long long) override { return false; }
      long long read(void* data, unsigned long long len) override {
        const long long n = inner->read(data, len);
        if (n > 0) read_so_far += static_cast<unsigned long long>(n);
        if (armed && !owner.killed && read_so_far >= owner.limit_) owner.killed = kill_server();
        return n;
      }
    };
    std::unique_ptr<plinth::IO_Base> inner = plinth::Client_IO::open_read(name);
    if (!inner) return inner;
    return std::unique_ptr<plinth::IO_Base>(new Stream(*this, std::move(inner), ++opened_ == open_));
  }

private:
  int open_;
  unsigned long long limit_;
  int opened_ = 0;
};

// Killed while a restore loads its rows: once the server is back the live database is exactly as
// it was (objects and rows); the next restore removes what the killed one staged and completes.
TEST(MySQL_Server_Loss, RestoreKilledWhileLoadingLeavesTheDatabaseAsItWas) {
  TESSARK_REQUIRE_MARIADB();
  if (env("TESSARK_TEST_MARIADB_PIDFILE").empty() || env("TESSARK_TEST_MARIADB_START").empty()) {
    GTEST_SKIP() << "the test server cannot be restarted here";
  }
  ASSERT_NE(connector(), nullptr);
  const Database record = make_db(db_name("restore_kill"));
  Temp_Dir dir;
  database::Connection::Backup_Set_Info info;
  const char* const objects =
      "SELECT TABLE_NAME, TABLE_TYPE FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() ORDER BY 1";
  const char* const sums = "CHECKSUM TABLE big, small EXTENDED";
  std::string live, live_sums;
  {
    Connection_Ptr handle = open(record);
    ASSERT_TRUE(handle);
    sql::Connection& conn = *as_sql(handle);
    ASSERT_TRUE(conn.execute("CREATE TABLE small(id INT PRIMARY KEY); INSERT INTO small VALUES(1), (2);"
                             "CREATE TABLE big(id INT PRIMARY KEY, pad VARCHAR(100));"
                             "INSERT INTO big SELECT seq, REPEAT('p', 100) FROM seq_1_to_100000; CREATE VIEW v AS SELECT id FROM small"))
        << conn.errmsg();
    plinth::Client_IO io(dir.path());
    ASSERT_TRUE(conn.backup(io, {"dbs"}, info)) << conn.errmsg();
    ASSERT_TRUE(conn.execute("DELETE FROM big WHERE id > 50000; INSERT INTO small VALUES(3); CREATE TABLE later(id INT)"));
    live = rows(conn, objects);
    live_sums = rows(conn, sums);
  }
  const unsigned long long size = slurp(dir.file(info.name)).size();
  {
    Connection_Ptr handle = open(record);
    ASSERT_TRUE(handle);
    // The stream is read once, its rows loaded as they come: killed half way through it.
    Killing_Reader channel(dir.path(), 1, size / 2);
    Log_Capture log;
    EXPECT_FALSE(handle->restore(channel, info));
    EXPECT_TRUE(channel.killed);
    EXPECT_TRUE(log.contains(LM_ERROR, "Failed to restore MySQL database")) << log.dump();
    ASSERT_TRUE(start_server());
  }
  Connection_Ptr handle = open(record);
  ASSERT_TRUE(handle);
  sql::Connection& conn = *as_sql(handle);
  const std::string after = rows(conn, objects);
  EXPECT_NE(after.find("_tessark_restore_new_"), std::string::npos) << "the load was not under way: " << after;
  std::string kept;
  for (const char* table : {"big", "later", "small", "v"}) {
    if (after.find(std::string("s:") + table + " ") != std::string::npos) kept += std::string(table) + " ";
  }
  EXPECT_EQ(kept, "big later small v ");
  EXPECT_EQ(rows(conn, sums), live_sums);
  plinth::Client_IO io(dir.path());
  ASSERT_TRUE(conn.restore(io, info)) << conn.errmsg();
  EXPECT_EQ(rows(conn, objects), "[ s:big s:BASE TABLE ] [ s:small s:BASE TABLE ] [ s:v s:VIEW ]");
  EXPECT_EQ(rows(conn, "SELECT COUNT(*) FROM big"), "[ i:100000 ]");
  EXPECT_TRUE(handle->remove_store());
}

// Connections open on the server to the database of `record`, counted by the server; the probe's
// own is left out.
long long server_connections(const Database& record) {
  Connection_Ptr probe = open(record);
  if (!probe) return -1;
  const std::string text =
      rows(*as_sql(probe), "SELECT COUNT(*) - 1 FROM information_schema.PROCESSLIST WHERE DB = DATABASE()");
  return text.size() > 4 ? std::atoll(text.c_str() + 4) : -1;
}

// Waits, a bounded number of rounds, until `done` holds; the server ends a closed session on its
// own schedule, and workers reach a count at theirs.
bool eventually(const std::function<bool()>& done, int rounds = 6000) {
  for (int i = 0; i < rounds; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// Six threads write through a pool of four while the server is killed (SIGKILL) and started again.
// Every request that fails says so to its caller (an empty handle, or false with the client
// library's error on the connection); a connection that failed leaves the pool; once the server
// answers again every request gets a connection without waiting out connect_timeout, and only
// connections that sat idle through the loss can fail, once each; every write acknowledged before,
// during or after the loss is in the table; and nothing stays open on either side.
TEST(MySQL_Server_Loss, KilledUnderLoadEveryFailureIsReportedAndNothingLeaks) {
  TESSARK_REQUIRE_MARIADB();
  if (env("TESSARK_TEST_MARIADB_PIDFILE").empty() || env("TESSARK_TEST_MARIADB_START").empty()) {
    GTEST_SKIP() << "the test server cannot be restarted here";
  }
  ASSERT_NE(connector(), nullptr);
  database::Manager* manager = database::Manager::instance();
  Database record = make_db(db_name("load"), 5);
  record.max_conn_number(4);
  record.max_conn_pool_size(4);
  ASSERT_TRUE(manager->register_database(record));
  {
    Connection_Ptr handle = manager->get_connection(record.name());
    ASSERT_TRUE(handle);
    ASSERT_TRUE(as_sql(handle)->execute("CREATE TABLE w(thread INT, n INT, PRIMARY KEY(thread, n))"))
        << handle->errmsg();
  }
  database::Connection_Pool* pool = manager->get_pool(manager->get_databases().at(record.name()));
  ASSERT_NE(pool, nullptr);
  const long long baseline = server_connections(record) - static_cast<long long>(pool->conn_count());
  ASSERT_GE(baseline, 0);

  constexpr int kThreads = 6;
  enum Phase { UP, DOWN, BACK, STOP };
  std::atomic<int> phase{UP};
  std::atomic<long> ok{0}, failed{0}, unreported{0}, no_handle_after_back{0}, failed_after_back{0};
  std::vector<std::atomic<long>> ok_after_back(kThreads);
  std::vector<std::vector<int>> acknowledged(kThreads);
  std::vector<std::thread> workers;
  Log_Capture log;  // every failed connect while the server is down logs its reason
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int n = 0; phase.load() != STOP; ++n) {
        const int seen = phase.load();
        bool done = false;
        {
          Connection_Ptr handle = manager->get_connection(record.name());
          if (!handle) {
            if (seen == BACK) ++no_handle_after_back;
          } else if (as_sql(handle)->execute("INSERT INTO w VALUES(" + std::to_string(t) + ", " + std::to_string(n) + ")")) {
            done = true;
          } else if (handle->errnum() == 0 || std::string(handle->errmsg()).empty()) {
            ++unreported;
          }
        }
        if (done) {
          ++ok;
          acknowledged[t].push_back(n);
          if (seen == BACK) ++ok_after_back[t];
        } else {
          ++failed;
          if (seen == BACK) ++failed_after_back;
          // Paces the retries while the server is away, which keeps the log small.
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      }
    });
  }
  const bool loaded = eventually([&] { return ok.load() >= 300; });
  const long ok_before = ok.load();
  const bool killed = loaded && kill_server();
  if (killed) phase = DOWN;
  // The loss has been met many times over (four failures a thread) before the server comes back.
  const bool noticed = killed && eventually([&] { return failed.load() >= 4 * kThreads; });
  const bool restarted = noticed && start_server();
  if (restarted) phase = BACK;
  const bool recovered = restarted && eventually([&] {
    for (const std::atomic<long>& n : ok_after_back)
      if (n.load() < 20) return false;
    return true;
  });
  phase = STOP;
  for (std::thread& w : workers) w.join();
  if (!restarted) start_server();
  // The figures of the run, for the reliability report.
  std::printf("requests: %ld acknowledged (%ld before the kill), %ld failed (%ld after the restart)\n", ok.load(),
              ok_before, failed.load(), failed_after_back.load());
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(killed);
  ASSERT_TRUE(noticed);
  ASSERT_TRUE(restarted);
  EXPECT_TRUE(recovered);
  EXPECT_GT(ok.load(), ok_before);
  EXPECT_EQ(unreported.load(), 0);
  EXPECT_EQ(no_handle_after_back.load(), 0);
  EXPECT_LE(failed_after_back.load(), static_cast<long>(record.max_conn_pool_size()));
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to connect")) << log.dump();

  // What was acknowledged was kept: the server wrote it to its log before it answered.
  {
    Connection_Ptr handle = manager->get_connection(record.name());
    ASSERT_TRUE(handle);
    sql::Connection& conn = *as_sql(handle);
    ASSERT_TRUE(conn.execute("CREATE TABLE ack(thread INT, n INT, PRIMARY KEY(thread, n))"));
    for (int t = 0; t < kThreads; ++t) {
      for (std::size_t i = 0; i < acknowledged[t].size(); i += 500) {
        std::string insert = "INSERT INTO ack VALUES";
        for (std::size_t j = i; j < i + 500 && j < acknowledged[t].size(); ++j) {
          insert += (j == i ? "(" : ",(") + std::to_string(t) + "," + std::to_string(acknowledged[t][j]) + ")";
        }
        ASSERT_TRUE(conn.execute(insert)) << conn.errmsg();
      }
    }
    EXPECT_EQ(rows(conn, "SELECT COUNT(*) FROM ack"), "[ i:" + std::to_string(ok.load()) + " ]");
    EXPECT_EQ(rows(conn, "SELECT COUNT(*) FROM ack LEFT JOIN w USING(thread, n) WHERE w.n IS NULL"), "[ i:0 ]");
  }
  // No connection left behind, in the pool or on the server.
  pool->close();
  pool->clear();
  EXPECT_EQ(pool->conn_count(), 0u);
  EXPECT_TRUE(eventually([&] { return server_connections(record) == baseline; }, 500))
      << server_connections(record) << " connections against " << baseline << " before";
  pool->open();
  Connection_Ptr handle = manager->get_connection(record.name());
  ASSERT_TRUE(handle);
  EXPECT_TRUE(handle->remove_store());
}

// Idle connections across a restart: with the idle check due, the first request after the
// server is back works on the first try; without it, that request gets the dead connection,
// fails, and the pool discards it on release.
TEST(MySQL_Server_Loss, IdleCheckAfterARestart) {
  TESSARK_REQUIRE_MARIADB();
  if (env("TESSARK_TEST_MARIADB_PIDFILE").empty() || env("TESSARK_TEST_MARIADB_START").empty()) {
    GTEST_SKIP() << "the test server cannot be restarted here";
  }
  ASSERT_NE(connector(), nullptr);
  database::Manager* manager = database::Manager::instance();
  Database checked = make_db(db_name("checked"));
  checked.options().validate_idle_after = 1;
  Database unchecked = make_db(db_name("unchecked"));
  ASSERT_TRUE(manager->register_database(checked));  // leaves its first connection idle
  ASSERT_TRUE(manager->register_database(unchecked));
  ASSERT_TRUE(kill_server());
  ASSERT_TRUE(start_server());
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // past the one second of idleness
  {
    Log_Capture log;
    Connection_Ptr handle = manager->get_connection(checked.name());
    ASSERT_TRUE(handle);
    EXPECT_TRUE(as_sql(handle)->execute("SELECT 1")) << handle->errmsg();
    EXPECT_TRUE(log.contains(LM_WARNING, "Database '" + checked.name() + "': an idle connection failed its check"))
        << log.dump();
  }
  database::Pool_Metrics m;
  ASSERT_TRUE(manager->pool_metrics(checked.name(), m));
  EXPECT_EQ(m.discarded_on_error, 1u);
  EXPECT_EQ(m.created, 2u);
  {
    Connection_Ptr handle = manager->get_connection(unchecked.name());
    ASSERT_TRUE(handle);
    EXPECT_FALSE(as_sql(handle)->execute("SELECT 1"));
  }
  ASSERT_TRUE(manager->pool_metrics(unchecked.name(), m));
  EXPECT_EQ(m.discarded_on_error, 1u);
  EXPECT_EQ(m.idle, 0u);
  for (const Database* db : {&checked, &unchecked}) {
    Connection_Ptr handle = manager->get_connection(db->name());
    ASSERT_TRUE(handle);
    EXPECT_TRUE(as_sql(handle)->execute("SELECT 1")) << handle->errmsg();
    EXPECT_TRUE(handle->remove_store());
  }
}

}  // namespace
