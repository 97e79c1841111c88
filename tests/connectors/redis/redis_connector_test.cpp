// The Redis connector beyond the key-value contract: what it stores on the server, backup and
// restore, transactions, the base slots, and how it fails when the server, the password or the
// link fails. Logical database 2 of the shared test server; the crash cases kill and restart a
// server of their own.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "models/database/catalog.h"
#include "models/database/connection_pool.h"
#include "models/database/kv/connection.h"
#include "platform/zudedoder/client_io.h"
#include "platform/zudedoder/io_base.h"
#include "support/log_capture.h"
#include "support/redis_test_support.h"

namespace {

using database::Connection_Ptr;
using database::kv::Key;
using database::kv::Result;
using database::kv::Scan_Option;
using database::kv::Set;
using database::kv::ZSet;
namespace kv = database::kv;
using test_support::Raw_Redis;

const int kDb = 2;

class Redis_Test : public test_support::Registry_Fixture {
protected:
  void SetUp() override {
    Registry_Fixture::SetUp();
    const std::string why = test_support::redis_unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(load_connectors({test_support::redis_record()}));
    ASSERT_TRUE(raw.ok());
    raw.run({"FLUSHDB"});
  }

  void add(const database::Options& o) {
    const bool manual = manager().manual_open_db();
    manager().manual_open_db(true);
    ASSERT_TRUE(manager().register_database(o));
    manager().manual_open_db(manual);
  }
  void add(const std::string& name, const std::string& prefix, unsigned int port = test_support::redis_port()) {
    add(test_support::redis_options(name, prefix, kDb, port));
  }

  struct Handle {
    Connection_Ptr conn;
    kv::Connection* operator->() const { return kv::connection_of(conn); }
    explicit operator bool() const { return kv::connection_of(conn) != nullptr; }
  };
  Handle open(const std::string& name) { return Handle{manager().get_connection(name)}; }

  std::set<std::string> raw_keys() {
    std::set<std::string> keys;
    test_support::Redis_Reply r = raw.run({"KEYS", "*"});
    for (std::size_t i = 0; r && i < r->elements; ++i) keys.insert(std::string(r->element[i]->str, r->element[i]->len));
    return keys;
  }

  Raw_Redis raw{kDb};
};

// Keys land on the server under "prefix-name", byte for byte; a second database with another
// prefix neither sees nor removes them, across many scan pages.
TEST_F(Redis_Test, PrefixedKeysAreStoredAsTheyAreNamedAndRemovedAlone) {
  add("one", "p1");
  add("two", "p2");
  Handle one = open("one"), two = open("two");
  ASSERT_TRUE(one && two);
  const std::string odd("k\0\xff*", 4);
  ASSERT_EQ(one->set(one->make_key(odd), std::string("v\0", 2)), Result::OK);
  EXPECT_EQ(raw.text({"GET", "p1-" + odd}), std::string("v\0", 2));
  for (int i = 0; i < 2500; ++i) {
    ASSERT_EQ(one->set(one->make_key("k" + std::to_string(i)), "x"), Result::OK);
    ASSERT_EQ(two->set(two->make_key("k" + std::to_string(i)), "y"), Result::OK);
  }
  raw.run({"SET", "p1", "no hyphen: not of the prefix"});

  ASSERT_TRUE(one->remove_store()) << one->errmsg();
  const std::set<std::string> left = raw_keys();
  EXPECT_EQ(left.size(), 2501u);
  EXPECT_EQ(left.count("p1"), 1u);
  EXPECT_EQ(left.count("p2-k2499"), 1u);
}


// Every kind of value comes back with its contents and its expiry; keys written after the backup
// go; the other prefix is neither in the backup nor touched by the restore.
TEST_F(Redis_Test, BackupAndRestoreRoundTripEveryKindWithExpiry) {
  add("one", "p1");
  add("two", "p2");
  {
    Handle one = open("one"), two = open("two");
    ASSERT_TRUE(one && two);
    ASSERT_EQ(one->set(Key(one->make_key("str")).expire_seconds(1000), std::string("a\0b", 3)), Result::OK);
    ASSERT_EQ(one->set(one->make_key("plain"), "forever"), Result::OK);
    ASSERT_EQ(one->sadd(one->make_key("set"), "m1"), Result::OK);
    ASSERT_EQ(one->sadd(one->make_key("set"), std::string("\0m2", 3)), Result::OK);
    ASSERT_EQ(one->expire(Key(one->make_key("set")).expire_seconds(2000)), Result::OK);
    ZSet z;
    z.insert(1.5, "a", 0);
    z.insert(-2, "b", 0);
    ASSERT_EQ(one->zadd(one->make_key("zset"), z, 0), Result::OK);
    ASSERT_EQ(one->hset(one->make_key("hash"), "f", "v"), Result::OK);
    ASSERT_EQ(one->hset(one->make_key("hash"), "g", std::string(100000, 'x')), Result::OK);
    ASSERT_EQ(two->set(two->make_key("other"), "before"), Result::OK);
  }
  plinth::Client_IO io(tmp.path());
  database::Connection::Backup_Option option;
  option.prefix = "dbs";
  database::Connection::Backup_Set_Info info;
  ASSERT_TRUE(manager().backup("one", io, option, info));
  EXPECT_EQ(info.name, "dbs/one.redis");
  EXPECT_EQ(info.number, 5);

  // Changes after the backup: one loses, changes and gains keys; two changes.
  raw.run({"DEL", "p1-set"});
  raw.run({"SET", "p1-str", "changed"});
  raw.run({"SET", "p1-new", "written later"});
  raw.run({"SET", "p2-other", "after"});

  ASSERT_TRUE(manager().restore("one", io, info));
  ASSERT_TRUE(manager().open());
  Handle one = open("one");
  ASSERT_TRUE(one);
  std::string v;
  EXPECT_EQ(one->get(one->make_key("str"), v), Result::OK);
  EXPECT_EQ(v, std::string("a\0b", 3));
  long long ttl = 0;
  EXPECT_EQ(one->ttl(one->make_key("str"), ttl), Result::OK);
  EXPECT_GT(ttl, 900);
  EXPECT_LE(ttl, 1000);
  EXPECT_EQ(one->ttl(one->make_key("plain"), ttl), Result::OK);
  EXPECT_EQ(ttl, -1);
  Set members;
  EXPECT_EQ(one->smembers(one->make_key("set"), members), Result::OK);
  EXPECT_EQ(members.size(), 2u);
  EXPECT_TRUE(members.find(std::string("\0m2", 3)));
  EXPECT_EQ(one->ttl(one->make_key("set"), ttl), Result::OK);
  EXPECT_GT(ttl, 1900);
  double score = 0;
  EXPECT_EQ(one->zscore(one->make_key("zset"), "b", score), Result::OK);
  EXPECT_EQ(score, -2);
  EXPECT_EQ(one->hget(one->make_key("hash"), "g", v), Result::OK);
  EXPECT_EQ(v.size(), 100000u);
  EXPECT_EQ(one->exists(one->make_key("new")), Result::NONE);
  EXPECT_EQ(raw.text({"GET", "p2-other"}), "after");
  EXPECT_EQ(raw_keys().size(), 6u);  // five of one, one of two
}

// Two databases on one server with different prefixes are two storages: a full backup holds both,
// and restores both.
TEST_F(Redis_Test, FullBackupHoldsEveryPrefixOfOneServer) {
  add("one", "p1");
  add("two", "p2");
  {
    Handle one = open("one"), two = open("two");
    ASSERT_TRUE(one && two);
    ASSERT_EQ(one->set(one->make_key("k"), "first"), Result::OK);
    ASSERT_EQ(two->set(two->make_key("k"), "second"), Result::OK);
  }
  plinth::Client_IO io(tmp.path());
  std::map<std::string, database::Catalog_Entry> catalog;
  ASSERT_TRUE(manager().backup(io, catalog));
  ASSERT_EQ(catalog.count("one"), 1u);
  ASSERT_EQ(catalog.count("two"), 1u);
  EXPECT_NE(catalog["one"].name, catalog["two"].name);

  raw.run({"SET", "p1-k", "changed"});
  raw.run({"SET", "p2-k", "changed"});
  ASSERT_TRUE(manager().restore(io, catalog));
  ASSERT_TRUE(manager().open());
  EXPECT_EQ(raw.text({"GET", "p1-k"}), "first");
  EXPECT_EQ(raw.text({"GET", "p2-k"}), "second");
}

// A stream that is cut short, or that holds keys of another prefix, is refused before any key of
// the database is touched.
TEST_F(Redis_Test, RestoreRefusesDamagedAndForeignStreamsUntouched) {
  add("one", "p1");
  add("two", "p2");
  {
    Handle one = open("one"), two = open("two");
    ASSERT_EQ(one->set(one->make_key("k"), "one's"), Result::OK);
    ASSERT_EQ(two->set(two->make_key("k"), "two's"), Result::OK);
  }
  plinth::Client_IO io(tmp.path());
  database::Connection::Backup_Option option;
  option.prefix = "dbs";
  database::Connection::Backup_Set_Info one_info, two_info;
  ASSERT_TRUE(manager().backup("one", io, option, one_info));
  ASSERT_TRUE(manager().backup("two", io, option, two_info));

  test_support::Log_Capture log;
  EXPECT_FALSE(manager().restore("one", io, two_info));
  EXPECT_TRUE(log.contains(LM_ERROR, "the backup holds a key outside this database's prefix")) << log.dump();

  const std::string path = tmp.path() + "/dbs/one.redis";
  ASSERT_EQ(::truncate(path.c_str(), 30), 0);
  log.clear();
  EXPECT_FALSE(manager().restore("one", io, one_info));
  EXPECT_TRUE(log.contains(LM_ERROR, "cut short")) << log.dump();
  EXPECT_EQ(raw.text({"GET", "p1-k"}), "one's");
  EXPECT_EQ(raw.text({"GET", "p2-k"}), "two's");
}

// Between begin and commit the server queues; commit runs everything, rollback nothing.
TEST_F(Redis_Test, TransactionsQueueUntilCommitAndRollbackDiscards) {
  add("one", "p1");
  Handle one = open("one");
  ASSERT_TRUE(one);
  {
    database::Transaction t(*one.conn);
    ASSERT_TRUE(t.begin(true));
    EXPECT_EQ(one->set(one->make_key("a"), "1"), Result::OK);
    long long n = 0;
    EXPECT_EQ(one->incr(one->make_key("a"), 5, n), Result::OK);
    EXPECT_EQ(raw.text({"GET", "p1-a"}), "(nil)");  // queued, not run
    ASSERT_TRUE(t.commit()) << one->errmsg();
  }
  EXPECT_EQ(raw.text({"GET", "p1-a"}), "6");
  {
    database::Transaction t(*one.conn);
    ASSERT_TRUE(t.begin(true));
    EXPECT_EQ(one->set(one->make_key("b"), "x"), Result::OK);
    kv::Scan_Handle keys = one->make_scan(Scan_Option("*"));
    EXPECT_EQ(keys.begin(), keys.end());
    EXPECT_EQ(keys.errnum(), EBUSY);
    ASSERT_TRUE(t.rollback());
  }
  EXPECT_EQ(raw.text({"EXISTS", "p1-b"}), "0");
  // A command that fails when run makes the commit fail.
  raw.run({"SADD", "p1-set", "m"});
  database::Transaction t(*one.conn);
  ASSERT_TRUE(t.begin(true));
  std::string v;
  EXPECT_EQ(one->get(one->make_key("set"), v), Result::OK);
  EXPECT_FALSE(t.commit());
  EXPECT_NE(one->errnum(), 0);
}

TEST_F(Redis_Test, RevisionIsKeptUnderThePrefixAndSqlSlotsFail) {
  add("one", "p1");
  Handle one = open("one");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->revision("schema"), 0);
  ASSERT_TRUE(one->revision("schema", 7));
  EXPECT_EQ(one->revision("schema"), 7);
  EXPECT_EQ(raw.text({"HGET", "p1-__tessark_revision__", "schema"}), "7");
  EXPECT_TRUE(one->skip_metadata_init());
  EXPECT_FALSE(one->foreign_restriction(true));
  EXPECT_EQ(one->errnum(), ENOTSUP);
  EXPECT_NE(std::string(one->errmsg()).find("SQL"), std::string::npos);
}

// What cannot connect says why in one log line, and never shows the password.
TEST_F(Redis_Test, ConnectFailuresAreClearAndShowNoPassword) {
  database::Options wrong = test_support::redis_options("wrong", "w", kDb);
  wrong.password = "not-the-password";
  add(wrong);
  database::Options down = test_support::redis_options("down", "d", kDb);
  down.port = 1;  // nothing listens there
  add(down);
  database::Options tls = test_support::redis_options("tls", "t", kDb);
  tls.ssl_ca = tmp.path() + "/ca.pem";
  add(tls);

  test_support::Log_Capture log;
  EXPECT_FALSE(manager().get_connection("wrong"));
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to connect to Redis database 'wrong'")) << log.dump();
  EXPECT_TRUE(log.contains("WRONGPASS")) << log.dump();
  EXPECT_FALSE(manager().get_connection("down"));
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to connect to Redis database 'down' at 127.0.0.1:1")) << log.dump();
  EXPECT_FALSE(manager().get_connection("tls"));
  EXPECT_TRUE(log.contains(LM_ERROR, "no TLS support")) << log.dump();
  EXPECT_FALSE(log.contains("not-the-password"));
  EXPECT_FALSE(log.contains(test_support::redis_password()));
}

// ---------------------------------------------------------------------------------------------
// The server killed (SIGKILL) in the middle of a walk: a clear error, the connection leaves the
// pool, and once the server is back the pool serves again.

class Redis_Crash_Test : public Redis_Test {
protected:
  void SetUp() override {
    if (test_support::env_or_empty("TESSARK_TEST_REDIS_CRASH_CONF").empty()) {
      GTEST_SKIP() << "TESSARK_TEST_REDIS_CRASH_CONF is not set (scripts/test starts the server)";
    }
    Redis_Test::SetUp();
    if (IsSkipped()) return;
    port_ = static_cast<unsigned int>(std::atoi(test_support::env_or_empty("TESSARK_TEST_REDIS_CRASH_PORT").c_str()));
    ensure_running();
    add("crash", "c", port_);
  }

  // Fills the crash server with `n` keys of `size` bytes under prefix "c"; the bytes vary so that
  // the server's dumps do not compress them away.
  void fill(int n, std::size_t size) {
    Raw_Redis r(kDb, port_);
    ASSERT_TRUE(r.ok());
    r.run({"FLUSHDB"});
    std::string value(size, 'v');
    unsigned int seed = 12345;
    for (char& c : value) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 16);
    for (int i = 0; i < n; i += 500) {
      std::vector<std::string> args = {"MSET"};
      for (int j = i; j < i + 500 && j < n; ++j) {
        args.push_back("c-" + std::to_string(j));
        args.push_back(value);
      }
      r.run(args);
    }
  }

  void kill_server() {
    const std::string pid_text = read_file(test_support::env_or_empty("TESSARK_TEST_REDIS_CRASH_PIDFILE"));
    const pid_t pid = static_cast<pid_t>(std::atol(pid_text.c_str()));
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    for (int i = 0; i < 100 && ::kill(pid, 0) == 0; ++i) ::usleep(20000);
  }

  void ensure_running() {
    if (Raw_Redis(kDb, port_).ok()) return;
    const std::string cmd = "redis-server '" + test_support::env_or_empty("TESSARK_TEST_REDIS_CRASH_CONF") + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    for (int i = 0; i < 100 && !Raw_Redis(kDb, port_).ok(); ++i) ::usleep(50000);
    ASSERT_TRUE(Raw_Redis(kDb, port_).ok());
  }

  static std::string read_file(const std::string& path) {
    std::string out;
    if (FILE* f = std::fopen(path.c_str(), "r")) {
      char buf[64];
      const std::size_t n = std::fread(buf, 1, sizeof buf, f);
      out.assign(buf, n);
      std::fclose(f);
    }
    return out;
  }

  // After the failure: the pool dropped the connection, nothing serves while the server is down,
  // and a request after the restart gets a working connection.
  void expect_pool_recovers() {
    database::Connection_Pool* pool = manager().get_pool(manager().get_databases().at("crash"));
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->conn_count(), 0u);
    EXPECT_FALSE(open("crash"));
    ensure_running();
    Handle again = open("crash");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->set(again->make_key("back"), "yes"), Result::OK);
  }

  unsigned int port_ = 0;
};

TEST_F(Redis_Crash_Test, ServerKilledMidScan) {
  fill(5000, 10);
  {
    Handle c = open("crash");
    ASSERT_TRUE(c);
    kv::Scan_Handle keys = c->make_scan(Scan_Option("*"));
    int seen = 0;
    for (auto it = keys.begin(); it != keys.end(); ++it) {
      if (++seen == 10) kill_server();
    }
    EXPECT_GE(seen, 10);
    EXPECT_LT(seen, 5000);
    EXPECT_NE(keys.errnum(), 0);
    EXPECT_NE(c->errnum(), 0);
    EXPECT_NE(std::string(c->errmsg()).find("connection to the Redis server lost"), std::string::npos) << c->errmsg();
    std::string v;
    EXPECT_EQ(c->get(c->make_key("0"), v), Result::FAILED);
  }
  expect_pool_recovers();
}

// Idle connections across a restart: with the idle check due, the first request after the
// server is back works on the first try; without it, that request gets the dead connection,
// fails, and the pool discards it on release.
TEST_F(Redis_Crash_Test, IdleCheckAfterARestart) {
  database::Options checked = test_support::redis_options("checked", "k", kDb, port_);
  checked.validate_idle_after = 1;
  add(checked);
  add("unchecked", "u", port_);
  for (const char* name : {"checked", "unchecked"}) {
    Handle c = open(name);
    ASSERT_TRUE(c);
    ASSERT_EQ(c->set(c->make_key("before"), "1"), Result::OK) << c->errmsg();
  }
  kill_server();
  ensure_running();
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // past the one second of idleness
  {
    test_support::Log_Capture log;
    Handle c = open("checked");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->set(c->make_key("after"), "1"), Result::OK) << c->errmsg();
    EXPECT_TRUE(log.contains(LM_WARNING, "Database 'checked': an idle connection failed its check")) << log.dump();
  }
  database::Pool_Metrics m;
  ASSERT_TRUE(manager().pool_metrics("checked", m));
  EXPECT_EQ(m.discarded_on_error, 1u);
  EXPECT_EQ(m.created, 2u);
  {
    Handle c = open("unchecked");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->set(c->make_key("after"), "1"), Result::FAILED);
  }
  ASSERT_TRUE(manager().pool_metrics("unchecked", m));
  EXPECT_EQ(m.discarded_on_error, 1u);
  EXPECT_EQ(m.idle, 0u);
  Handle again = open("unchecked");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->set(again->make_key("after"), "1"), Result::OK) << again->errmsg();
}

// A channel whose first write kills the server: the backup is then half done.
class Killing_IO : public plinth::IO_Base {
public:
  explicit Killing_IO(std::function<void()> kill) : kill_(std::move(kill)) {}
  bool write(const void*, unsigned long long) override {
    if (kill_) {
      kill_();
      kill_ = nullptr;
    }
    return true;
  }

private:
  std::function<void()> kill_;
};

class Killing_Client_IO : public plinth::Client_IO {
public:
  Killing_Client_IO(const std::string& dir, std::function<void()> kill) : plinth::Client_IO(dir), kill_(std::move(kill)) {}
  std::unique_ptr<plinth::IO_Base> open_write(const std::string&) override {
    return std::unique_ptr<plinth::IO_Base>(new Killing_IO(kill_));
  }

private:
  std::function<void()> kill_;
};

TEST_F(Redis_Crash_Test, ServerKilledMidBackup) {
  fill(4000, 1000);  // about 4 MB of dumps: the first write goes out long before the end
  Killing_Client_IO io(tmp.path(), [this] { kill_server(); });
  database::Connection::Backup_Option option;
  option.prefix = "dbs";
  database::Connection::Backup_Set_Info info;
  test_support::Log_Capture log;
  EXPECT_FALSE(manager().backup("crash", io, option, info));
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to back up Redis database 'crash': connection to the Redis server lost"))
      << log.dump();
  EXPECT_EQ(info.number, 0);
  expect_pool_recovers();
}


// Connections the server has open for the database "crash" (the connector names each one).
long crash_clients(unsigned int port) {
  Raw_Redis r(kDb, port);
  if (!r.ok()) return -1;
  const std::string list = r.text({"CLIENT", "LIST"});
  long n = 0;
  for (std::size_t at = list.find(" name=tessark:crash "); at != std::string::npos;
       at = list.find(" name=tessark:crash ", at + 1))
    ++n;
  return n;
}

// Waits, a bounded number of rounds, until `done` holds.
bool eventually(const std::function<bool()>& done, int rounds = 6000) {
  for (int i = 0; i < rounds; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// Six threads keep setting and reading keys through a pool of four while the server is killed
// (SIGKILL) and started again. Every failure reaches its caller (an empty handle, or FAILED with
// the reason on the connection); once the server answers every request gets a connection without
// waiting out connect_timeout, and only connections that sat idle through the loss fail, once
// each; afterwards no connection is left in the pool or on the server.
TEST_F(Redis_Crash_Test, ServerKilledUnderLoad) {
  const database::Database& db = manager().get_databases().at("crash");
  database::Connection_Pool* pool = manager().get_pool(db);
  ASSERT_NE(pool, nullptr);
  ASSERT_GE(db.max_conn_number(), 1u);
  const std::size_t idle_limit = db.max_conn_pool_size();
  // The connections of the cases before are closed, but the server ends them on its own schedule.
  ASSERT_TRUE(eventually([&] { return crash_clients(port_) == 0; }, 500)) << crash_clients(port_);

  constexpr int kThreads = 6;
  enum Phase { UP, DOWN, BACK, STOP };
  std::atomic<int> phase{UP};
  std::atomic<long> ok{0}, failed{0}, unreported{0}, wrong{0}, no_handle_after_back{0}, failed_after_back{0};
  std::vector<std::atomic<long>> ok_after_back(kThreads);
  std::vector<std::thread> workers;
  test_support::Log_Capture log;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (long n = 0; phase.load() != STOP; ++n) {
        const int seen = phase.load();
        bool done = false;
        {
          Handle c = open("crash");
          if (!c) {
            if (seen == BACK) ++no_handle_after_back;
          } else {
            const Key key = c->make_key("t" + std::to_string(t));
            std::string got;
            const Result set = c->set(key, std::to_string(n));
            const Result get = set == Result::OK ? c->get(key, got) : Result::FAILED;
            if (get == Result::OK) {
              done = true;
              if (got != std::to_string(n)) ++wrong;
            } else if (c->errnum() == 0 || std::string(c->errmsg()).empty()) {
              ++unreported;
            }
          }
        }
        if (done) {
          ++ok;
          if (seen == BACK) ++ok_after_back[t];
        } else {
          ++failed;
          if (seen == BACK) ++failed_after_back;
          std::this_thread::sleep_for(std::chrono::milliseconds(5));  // paces retries while the server is away
        }
      }
    });
  }
  const bool loaded = eventually([&] { return ok.load() >= 300; });
  const long ok_before = ok.load();
  if (loaded) {
    kill_server();
    phase = DOWN;
  }
  const bool noticed = loaded && eventually([&] { return failed.load() >= 4 * kThreads; });
  if (noticed) {
    ensure_running();
    phase = BACK;
  }
  const bool recovered = noticed && eventually([&] {
    for (const std::atomic<long>& n : ok_after_back)
      if (n.load() < 20) return false;
    return true;
  });
  phase = STOP;
  for (std::thread& w : workers) w.join();
  ensure_running();
  // The figures of the run, for the reliability report.
  std::printf("requests: %ld acknowledged (%ld before the kill), %ld failed (%ld after the restart)\n", ok.load(),
              ok_before, failed.load(), failed_after_back.load());
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(noticed);
  EXPECT_TRUE(recovered);
  EXPECT_GT(ok.load(), ok_before);
  EXPECT_EQ(unreported.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(no_handle_after_back.load(), 0);
  EXPECT_LE(failed_after_back.load(), static_cast<long>(idle_limit));
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to connect to Redis database 'crash'")) << log.dump();

  pool->close();
  pool->clear();
  EXPECT_EQ(pool->conn_count(), 0u);
  EXPECT_TRUE(eventually([&] { return crash_clients(port_) == 0; }, 500)) << crash_clients(port_);
  pool->open();
}

}  // namespace
