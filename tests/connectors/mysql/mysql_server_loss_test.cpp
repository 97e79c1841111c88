// The MariaDB test server killed (SIGKILL) in the middle of a long result and of a backup, and
// started again. Runs alone: every other test against that server would fail meanwhile.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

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
