// The Redis connector beyond the key-value contract: what it stores on the server, backup and
// restore, transactions, the base slots, and how it fails when the server, the password or the
// link fails. Logical database 2 of the shared test server; the crash cases kill and restart a
// server of their own.

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>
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


// AddressSanitizer keeps freed memory in its quarantine (256 MiB by default): there a process's
// peak says nothing about what the code itself holds, so the bound on it is checked only
// without it.
#if defined(__SANITIZE_ADDRESS__)
#define TESSARK_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TESSARK_UNDER_ASAN 1
#endif
#endif
#ifndef TESSARK_UNDER_ASAN
#define TESSARK_UNDER_ASAN 0
#endif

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

// Runs `undo` when the scope ends, however it ends.
struct Finally {
  std::function<void()> undo;
  ~Finally() { undo(); }
};

class Redis_Test : public test_support::Registry_Fixture {
protected:
  void SetUp() override {
    Registry_Fixture::SetUp();
    const std::string why = test_support::redis_unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(load_connectors({test_support::redis_record(connector_args())}));
    ASSERT_TRUE(raw.ok());
    raw.run({"FLUSHDB"});
  }
  // The connector record's settings.
  virtual std::string connector_args() const { return ""; }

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

  // The keys on the server, but for the connector's own records (reserved_keys()).
  std::set<std::string> raw_keys() { return server_keys(raw, false); }
  std::set<std::string> reserved_keys() { return server_keys(raw, true); }
  static std::set<std::string> server_keys(Raw_Redis& r, bool reserved) {
    std::set<std::string> keys;
    test_support::Redis_Reply reply = r.run({"KEYS", "*"});
    for (std::size_t i = 0; reply && i < reply->elements; ++i) {
      std::string k(reply->element[i]->str, reply->element[i]->len);
      if ((k.compare(0, 12, "__tessark__-") == 0) == reserved) keys.insert(std::move(k));
    }
    return keys;
  }

  // Every key of the logical database but the connector's records: its value (as the server
  // serializes it) and its expiry (milliseconds since the epoch, -1: none).
  using Snapshot = std::map<std::string, std::pair<std::string, long long>>;
  static Snapshot snapshot(Raw_Redis& r) {
    Snapshot out;
    for (const std::string& k : server_keys(r, false)) {
      test_support::Redis_Reply dump = r.run({"DUMP", k});
      test_support::Redis_Reply at = r.run({"PEXPIRETIME", k});
      out[k] = {dump && dump->type == REDIS_REPLY_STRING ? std::string(dump->str, dump->len) : "(none)",
                at && at->type == REDIS_REPLY_INTEGER ? at->integer : -3};
    }
    return out;
  }

  bool backup(const std::string& name, plinth::Client_IO& io, database::Connection::Backup_Set_Info& info) {
    database::Connection::Backup_Option option;
    option.prefix = "dbs";
    return manager().backup(name, io, option, info);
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

// A stream written before expiries were kept as times (version 1: the time left at the backup)
// restores, each time to live counted from the restore.
TEST_F(Redis_Test, Version1StreamsAreStillRead) {
  add("one", "p1");
  raw.run({"SET", "source", "value"});
  const std::string dump = raw.text({"DUMP", "source"});
  raw.run({"DEL", "source"});
  raw.run({"SET", "p1-stale", "not in the backup"});
  auto u32 = [](std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  auto u64 = [](std::int64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); };
  auto record = [&](const std::string& key, std::int64_t pttl) {
    return "K" + u32(static_cast<std::uint32_t>(key.size())) + key + u64(pttl) +
           u32(static_cast<std::uint32_t>(dump.size())) + dump;
  };
  const std::string stream = "TESSARK-REDIS-BACKUP 1\n" + record("p1-timed", 100000) + record("p1-kept", -1) +
                             record("p1-ran-out", 0) + "E" + u64(3);
  ASSERT_EQ(::mkdir((tmp.path() + "/dbs").c_str(), 0700), 0);
  FILE* f = std::fopen((tmp.path() + "/dbs/one.redis").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(stream.data(), 1, stream.size(), f), stream.size());
  std::fclose(f);

  plinth::Client_IO io(tmp.path());
  database::Connection::Backup_Set_Info info;
  info.name = "dbs/one.redis";
  ASSERT_TRUE(manager().restore("one", io, info));
  EXPECT_EQ(raw_keys(), (std::set<std::string>{"p1-timed", "p1-kept"}));
  EXPECT_EQ(raw.text({"GET", "p1-kept"}), "value");
  EXPECT_EQ(raw.text({"TTL", "p1-kept"}), "-1");
  const long long ttl = std::atoll(raw.text({"TTL", "p1-timed"}).c_str());
  EXPECT_GT(ttl, 90);
  EXPECT_LE(ttl, 100);
  EXPECT_EQ(reserved_keys(), (std::set<std::string>{"__tessark__-prefixes"}));  // no staged key left
}

// Another process's database, with its own configuration, whose prefix extends this one's
// ("p1-x" beside "p1"): its connector recorded the prefix on the server. A scan, a backup, a
// restore and a store removal of "p1" leave its keys alone; a database without prefix is refused
// beside either.
TEST_F(Redis_Test, WalksLeaveOutTheKeysOfLongerPrefixesOfOtherProcesses) {
  raw.run({"HSET", "__tessark__-prefixes", "p1-x", "theirs"});
  raw.run({"SET", "p1-x-k", "their value"});
  raw.run({"SET", "p1-x-gone", "their other value"});
  add("one", "p1");
  test_support::Log_Capture log;
  plinth::Client_IO io(tmp.path());
  database::Connection::Backup_Set_Info info;
  {
    Handle one = open("one");
    ASSERT_TRUE(one);
    EXPECT_TRUE(log.contains(LM_WARNING, "leave out every key starting with 'p1-x-'")) << log.dump();
    ASSERT_EQ(one->set(one->make_key("k"), "mine"), Result::OK);
    std::vector<std::string> seen;
    for (Key& key : one->make_scan(Scan_Option("*"))) seen.push_back(key.name());
    EXPECT_EQ(seen, std::vector<std::string>{"p1-k"});
  }
  ASSERT_TRUE(backup("one", io, info));
  EXPECT_EQ(info.number, 1);
  raw.run({"SET", "p1-x-k", "their value, changed"});
  raw.run({"DEL", "p1-x-gone"});
  raw.run({"SET", "p1-later", "mine, later"});
  ASSERT_TRUE(manager().restore("one", io, info));
  ASSERT_TRUE(manager().open());
  EXPECT_EQ(raw_keys(), (std::set<std::string>{"p1-k", "p1-x-k"}));
  EXPECT_EQ(raw.text({"GET", "p1-x-k"}), "their value, changed");
  {
    Handle one = open("one");
    ASSERT_TRUE(one->remove_store()) << one->errmsg();
  }
  EXPECT_EQ(raw_keys(), (std::set<std::string>{"p1-x-k"}));
  EXPECT_EQ(raw.text({"HKEYS", "__tessark__-prefixes"}), "(array)");
  EXPECT_EQ(raw.text({"HEXISTS", "__tessark__-prefixes", "p1"}), "0");  // its record went with its store

  add("bare", "");
  log.clear();
  EXPECT_FALSE(open("bare"));
  EXPECT_TRUE(log.contains(LM_ERROR, "database 'bare' keeps its keys without a key prefix on the logical database "
                                     "where database 'theirs' keeps its keys under prefix 'p1-x'"))
      << log.dump();
  EXPECT_EQ(raw.text({"HEXISTS", "__tessark__-prefixes", ""}), "0");
}

// A channel that runs `hook` when a stream is opened for reading for the `nth` time.
class Hooked_Client_IO : public plinth::Client_IO {
public:
  Hooked_Client_IO(const std::string& dir, int nth, std::function<void()> hook)
      : plinth::Client_IO(dir), nth_(nth), hook_(std::move(hook)) {}
  std::unique_ptr<plinth::IO_Base> open_read(const std::string& name) override {
    if (++opened_ == nth_) hook_();
    return plinth::Client_IO::open_read(name);
  }

private:
  int nth_;
  int opened_ = 0;
  std::function<void()> hook_;
};

// The key names of a backup stream (version 2), in the order written.
std::vector<std::string> stream_keys(const std::string& path) {
  std::vector<std::string> keys;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return keys;
  std::string data;
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) data.append(buf, n);
  std::fclose(f);
  std::size_t at = std::strlen("TESSARK-REDIS-BACKUP 2\n");
  auto u32 = [&](std::size_t pos) {
    std::uint32_t v = 0;
    std::memcpy(&v, data.data() + pos, 4);
    return static_cast<std::size_t>(v);
  };
  while (at < data.size() && data[at] == 'K') {
    const std::size_t klen = u32(at + 1);
    keys.push_back(data.substr(at + 5, klen));
    at += 5 + klen + 8;
    at += 4 + u32(at);
  }
  return keys;
}

// With more keys than --restore-transaction-keys, a restore replaces them one by one.
class Redis_Split_Test : public Redis_Test {
protected:
  std::string connector_args() const override { return "--restore-transaction-keys 20"; }
};

// Whole, the result is the backup. Stopped part-way (a staged key removed by another client
// before its turn), every key holds its old value or the backup's, the keys the backup does not
// hold went first, the error says so, and a second restore completes.
TEST_F(Redis_Split_Test, ReplacementKeyByKeyKeepsEachKeyWhole) {
  add("one", "p1");
  const int n = 2000;
  auto fill = [&](const std::string& value) {
    for (int i = 0; i < n; i += 500) {
      std::vector<std::string> args = {"MSET"};
      for (int j = i; j < i + 500; ++j) {
        args.push_back("p1-k" + std::to_string(j));
        args.push_back(value);
      }
      raw.run(args);
    }
  };
  fill("backup");
  plinth::Client_IO io(tmp.path());
  database::Connection::Backup_Set_Info info;
  ASSERT_TRUE(backup("one", io, info));
  ASSERT_EQ(info.number, n);

  auto change = [&]() {
    fill("changed");
    for (int i = 0; i < 100; ++i) raw.run({"SET", "p1-stale" + std::to_string(i), "x"});
  };
  auto values = [&]() {
    std::map<std::string, int> count;
    for (const std::string& k : raw_keys()) ++count[k.compare(0, 8, "p1-stale") == 0 ? "stale" : raw.text({"GET", k})];
    return count;
  };
  change();
  ASSERT_TRUE(manager().restore("one", io, info));
  ASSERT_TRUE(manager().open());
  EXPECT_EQ(values(), (std::map<std::string, int>{{"backup", n}}));
  EXPECT_EQ(reserved_keys(), (std::set<std::string>{"__tessark__-prefixes"}));

  change();
  const std::vector<std::string> order = stream_keys(tmp.path() + "/" + info.name);
  ASSERT_EQ(order.size(), static_cast<std::size_t>(n));
  // The replacement pass opens the stream the second time; by then every key is staged.
  Hooked_Client_IO hooked(tmp.path(), 2, [&] { raw.run({"DEL", "__tessark__-restore-7031-" + order[n / 2]}); });
  test_support::Log_Capture log;
  EXPECT_FALSE(manager().restore("one", hooked, info));
  ASSERT_TRUE(manager().open());
  EXPECT_TRUE(log.contains(LM_ERROR, "no such key; the replacement stopped part-way")) << log.dump();
  std::map<std::string, int> mixed = values();
  EXPECT_EQ(mixed["backup"] + mixed["changed"], n);
  EXPECT_GE(mixed["backup"], n / 2);  // every key before the missing one
  EXPECT_GE(mixed["changed"], 1);
  EXPECT_EQ(mixed.count("stale"), 0u);
  EXPECT_EQ(raw.text({"GET", order[n / 2]}), "changed");
  EXPECT_EQ(reserved_keys(), (std::set<std::string>{"__tessark__-prefixes"}));  // the staged keys went

  ASSERT_TRUE(manager().restore("one", io, info));
  ASSERT_TRUE(manager().open());
  EXPECT_EQ(values(), (std::map<std::string, int>{{"backup", n}}));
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

  // Starts the server from its configuration unless it runs; `extra` are settings that override
  // the configuration's.
  void ensure_running(const std::string& extra = "") {
    if (Raw_Redis(kDb, port_).ok()) return;
    const std::string cmd = "redis-server '" + test_support::env_or_empty("TESSARK_TEST_REDIS_CRASH_CONF") + "' " + extra;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    // Up, and done loading what it kept on disk (until then commands answer LOADING).
    auto ready = [this] { return Raw_Redis(kDb, port_).text({"PING"}) == "PONG"; };
    for (int i = 0; i < 200 && !ready(); ++i) ::usleep(50000);
    ASSERT_TRUE(ready());
  }
  // The folder the server keeps its files in (beside its configuration).
  static std::string server_dir() {
    const std::string conf = test_support::env_or_empty("TESSARK_TEST_REDIS_CRASH_CONF");
    return conf.substr(0, conf.rfind('/'));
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
  // Its streams go nowhere near directory(): a backup writes through open_write().
  std::string local_path(const std::string&) override { return std::string(); }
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


// A channel whose second opening of a stream for reading (a restore's load, after its check)
// runs `kill` once half of the stream has been read.
class Killing_Read_IO : public plinth::IO_Base {
public:
  Killing_Read_IO(std::unique_ptr<plinth::IO_Base> in, long long at, std::function<void()> kill)
      : in_(std::move(in)), at_(at), kill_(std::move(kill)) {}
  bool write(const void*, unsigned long long) override { return false; }
  long long read(void* data, unsigned long long len) override {
    const long long got = in_->read(data, len);
    if (got > 0 && (done_ += got) >= at_ && kill_) {
      kill_();
      kill_ = nullptr;
    }
    return got;
  }

private:
  std::unique_ptr<plinth::IO_Base> in_;
  long long at_;
  long long done_ = 0;
  std::function<void()> kill_;
};

class Killing_Restore_IO : public plinth::Client_IO {
public:
  Killing_Restore_IO(const std::string& dir, std::function<void()> kill) : plinth::Client_IO(dir), kill_(std::move(kill)) {}
  std::unique_ptr<plinth::IO_Base> open_read(const std::string& name) override {
    std::unique_ptr<plinth::IO_Base> in = plinth::Client_IO::open_read(name);
    if (!in || ++opened_ != 2) return in;
    struct stat st;
    if (::stat((directory() + "/" + name).c_str(), &st) != 0) return in;
    return std::unique_ptr<plinth::IO_Base>(new Killing_Read_IO(std::move(in), st.st_size / 2, kill_));
  }

private:
  std::function<void()> kill_;
  int opened_ = 0;
};

// The server killed (SIGKILL) while a restore loads its keys, with every write of the server kept
// on disk: after the restart the live keys are exactly as they were (values and expiries), the
// staged keys of the killed restore are there, and the next restore removes them first.
TEST_F(Redis_Crash_Test, RestoreCutByAServerKillLeavesTheLiveKeysAsTheyWere) {
  const std::string durable = "--appendonly yes --appendfsync always";
  kill_server();
  ensure_running(durable);
  Finally plain_again{[this] {
    kill_server();
    if (std::system(("rm -rf '" + server_dir() + "/appendonlydir'").c_str()) != 0) ADD_FAILURE() << "cannot clean up";
    ensure_running();
  }};
  fill(3000, 1000);
  Raw_Redis r(kDb, port_);
  r.run({"EXPIRE", "c-0", "5000"});
  plinth::Client_IO io(tmp.path());
  database::Connection::Backup_Set_Info info;
  ASSERT_TRUE(backup("crash", io, info));
  ASSERT_EQ(info.number, 3000);
  r.run({"SET", "c-1", "changed"});
  r.run({"DEL", "c-2"});
  r.run({"SET", "c-new", "written later"});
  r.run({"EXPIRE", "c-3", "7000"});
  const Snapshot before = snapshot(r);

  Killing_Restore_IO killing(tmp.path(), [this] { kill_server(); });
  test_support::Log_Capture log;
  EXPECT_FALSE(manager().restore("crash", killing, info));
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to restore Redis database 'crash'")) << log.dump();
  EXPECT_TRUE(log.contains(LM_ERROR, "connection to the Redis server lost")) << log.dump();
  ensure_running(durable);
  Raw_Redis after(kDb, port_);
  EXPECT_TRUE(snapshot(after) == before) << "the live keys changed";
  std::size_t staged = 0;
  for (const std::string& k : server_keys(after, true)) staged += k.compare(0, 20, "__tessark__-restore-") == 0;
  EXPECT_GT(staged, 1u);  // the marker and some of the keys loaded before the kill

  ASSERT_TRUE(manager().open());
  ASSERT_TRUE(manager().restore("crash", io, info));
  EXPECT_EQ(server_keys(after, true), (std::set<std::string>{"__tessark__-prefixes"}));
  EXPECT_EQ(server_keys(after, false).size(), 3000u);
  EXPECT_EQ(after.text({"EXISTS", "c-new"}), "0");
  EXPECT_EQ(after.text({"STRLEN", "c-1"}), "1000");
  EXPECT_EQ(after.text({"TTL", "c-3"}), "-1");
  const long long ttl = std::atoll(after.text({"TTL", "c-0"}).c_str());
  EXPECT_GT(ttl, 4900);
  EXPECT_LE(ttl, 5000);
}

// The server refuses the load part-way for want of memory (maxmemory): the restore fails with the
// server's reason, the live keys are exactly as they were and the staged ones are gone. With room
// again, it succeeds.
TEST_F(Redis_Crash_Test, RestoreCutByMaxmemoryLeavesTheLiveKeysAsTheyWere) {
  fill(2000, 10000);
  Raw_Redis r(kDb, port_);
  r.run({"EXPIRE", "c-0", "5000"});
  plinth::Client_IO io(tmp.path());
  database::Connection::Backup_Set_Info info;
  ASSERT_TRUE(backup("crash", io, info));
  r.run({"SET", "c-1", "changed"});
  r.run({"DEL", "c-2"});
  r.run({"SET", "c-new", "written later"});
  const Snapshot before = snapshot(r);

  const std::string memory = r.text({"INFO", "memory"});
  const long long used = std::atoll(memory.substr(memory.find("used_memory:") + 12).c_str());
  ASSERT_GT(used, 0);
  Finally unlimited{[&r] { r.run({"CONFIG", "SET", "maxmemory", "0"}); }};
  ASSERT_EQ(r.text({"CONFIG", "SET", "maxmemory", std::to_string(used + (8 << 20))}), "OK");
  test_support::Log_Capture log;
  EXPECT_FALSE(manager().restore("crash", io, info));
  EXPECT_TRUE(log.contains(LM_ERROR, "OOM command not allowed when used memory > 'maxmemory'")) << log.dump();
  EXPECT_TRUE(snapshot(r) == before) << "the live keys changed";
  EXPECT_EQ(server_keys(r, true), (std::set<std::string>{"__tessark__-prefixes"}));

  r.run({"CONFIG", "SET", "maxmemory", "0"});
  ASSERT_TRUE(manager().open());
  ASSERT_TRUE(manager().restore("crash", io, info));
  EXPECT_EQ(server_keys(r, false).size(), 2000u);
  EXPECT_EQ(r.text({"STRLEN", "c-1"}), "10000");
}

long peak_rss_kb() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// 256 values of 4 MiB (1 GiB) back up and restore under the default command timeout while
// another client's PING is answered, and this process holds a few values at a time, not the set.
TEST_F(Redis_Crash_Test, LargeValuesGoInPiecesAndOtherClientsAreServed) {
  const int n = 256;
  const std::size_t size = 4u << 20;
  add(test_support::redis_options("large", "big", kDb, port_));
  Raw_Redis r(kDb, port_);
  r.run({"FLUSHDB"});
  {
    std::string value(size, '\0');
    std::mt19937_64 random(42);
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
      const std::uint64_t x = random();
      std::memcpy(&value[i], &x, 8);
    }
    // One value sent, the others copied by the server, each then told apart by its first bytes.
    ASSERT_EQ(r.text({"SET", "big-0", value}), "OK");
    for (int i = 1; i < n; ++i) {
      ASSERT_EQ(r.text({"COPY", "big-0", "big-" + std::to_string(i)}), "1");
      ASSERT_EQ(r.text({"SETRANGE", "big-" + std::to_string(i), "0", std::string(reinterpret_cast<const char*>(&i), sizeof i)}),
                std::to_string(size));
    }
  }
  Finally flush{[&r] { r.run({"FLUSHDB"}); }};
  const long rss_before = peak_rss_kb();

  std::atomic<bool> stop{false};
  std::atomic<int> phase{0};
  double slowest[2] = {0, 0};
  std::thread pinger([&] {
    Raw_Redis p(kDb, port_);
    while (!stop) {
      const auto t0 = std::chrono::steady_clock::now();
      const std::string pong = p.text({"PING"});
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      if (pong == "PONG") slowest[phase] = std::max(slowest[phase], ms);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  plinth::Client_IO io(tmp.path());
  database::Connection::Backup_Set_Info info;
  const auto t0 = std::chrono::steady_clock::now();
  const bool backed_up = backup("large", io, info);
  const auto t1 = std::chrono::steady_clock::now();
  phase = 1;
  r.run({"SET", "big-0", "changed"});
  const bool restored = backed_up && manager().restore("large", io, info);
  const auto t2 = std::chrono::steady_clock::now();
  stop = true;
  pinger.join();
  const long rss_growth = peak_rss_kb() - rss_before;
  std::printf("backup %.1f s, restore %.1f s; slowest PING: %.1f ms during the backup, %.1f ms during the restore; "
              "peak memory grew by %ld KiB\n",
              std::chrono::duration<double>(t1 - t0).count(), std::chrono::duration<double>(t2 - t1).count(),
              slowest[0], slowest[1], rss_growth);
  ASSERT_TRUE(backed_up);
  EXPECT_EQ(info.number, n);
  ASSERT_TRUE(restored);
  EXPECT_EQ(r.text({"DBSIZE"}), std::to_string(n + 1));  // and the record of prefixes
  EXPECT_EQ(r.text({"STRLEN", "big-0"}), std::to_string(size));
  const std::string head = r.text({"GETRANGE", "big-255", "0", "3"});
  int first = 0;
  std::memcpy(&first, head.data(), std::min(head.size(), sizeof first));
  EXPECT_EQ(first, 255);
  // Answered within the default command timeout: the server was never busy for one reply's worth
  // of the whole set.
  EXPECT_LT(std::max(slowest[0], slowest[1]), 1000.0 * database::Options::DEFAULT_COMMAND_TIMEOUT);
#if !TESSARK_UNDER_ASAN
  EXPECT_LT(rss_growth, 256L * 1024);  // the set is 1 GiB
#endif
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
