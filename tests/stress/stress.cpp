// The stress run: many threads on one small pool per back end (SQLite, MariaDB, Redis), all at
// once, mixing pooled and per-thread cached connections, nested calls on one thread, queries,
// transactions and key-value operations, while one thread closes and reopens every pool and
// another takes backups. Checks:
// - no deadlock: a watchdog ends the run (abort, with what every thread is doing) when no
//   operation has finished, successfully or not, for --stall seconds;
// - every failed request says so: a false, FAILED or empty result comes with a non-zero errnum()
//   (an empty handle is its own report), and a nested get_connection_r hands back the thread's
//   connection;
// - nothing silently lost: every transaction whose commit reported success is there at the end
//   and was visible to its own thread's later reads, nothing rolled back is, and no transaction
//   is half there;
// - no lost connection: once the handles are gone, close() leaves every pool at conn_count() 0
//   and the servers' lists of this run's clients go back to their baseline;
// - the last published backup set loads (its catalog authenticates), restores, and holds a
//   consistent state;
// - nothing crashed (a crash ends the process; the sanitizer builds run this program as well).
//
// A back end whose test server is not named in the environment (scripts/servers.sh exports
// TESSARK_TEST_MARIADB_* and TESSARK_TEST_REDIS_*) is skipped, and the run says so.
//
// Usage: stress [--seconds N] [--threads N] [--max-conn N] [--stall N] [--backup-every-ms N]
//               [--close-every-ms N] [--backends sqlite,mariadb,redis] [--seed N]
// Exit status 0 when every check passed, 1 when one failed, 2 for a usage error; a stall aborts.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <ace/Log_Msg.h>
#include <ace/Log_Msg_Backend.h>
#include <ace/Log_Record.h>

#include "models/database/catalog.h"
#include "models/database/connection_pool.h"
#include "models/database/connector_conf.h"
#include "models/database/kv/connection.h"
#include "models/database/manager.h"
#include "models/database/sql/connection.h"
#include "models/database/sql/query.h"
#include "platform/zudedoder/client_io.h"
#include "platform/zudedoder/file_util.h"
#include "platform/zudedoder/json_base_conf.h"
#include "support/redis_test_support.h"
#include "support/temp_dir.h"

namespace {

using database::Connection;
using database::Connection_Ptr;
using database::Manager;
using database::Transaction;
namespace sql = database::sql;
namespace kv = database::kv;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------------------
// Settings.

struct Settings {
  double seconds = 20;
  int threads = 64;
  unsigned long long max_conn = 5;
  double stall = 30;
  long backup_every_ms = 1000;
  long close_every_ms = 80;
  std::set<std::string> backends = {"sqlite", "mariadb", "redis"};
  unsigned long long seed = 0;
};

void usage(FILE* out) {
  std::fprintf(out,
               "usage: stress [--seconds N] [--threads N] [--max-conn N] [--stall N] [--backup-every-ms N]\n"
               "              [--close-every-ms N] [--backends sqlite,mariadb,redis] [--seed N]\n");
}

bool parse_number(const char* text, double& out) {
  char* end = nullptr;
  out = std::strtod(text, &end);
  return end != text && *end == '\0' && out >= 0;
}

bool parse_args(int argc, char** argv, Settings& s) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      usage(stdout);
      std::exit(0);
    }
    if (i + 1 >= argc) return false;
    const char* v = argv[++i];
    double n = 0;
    if (a == "--backends") {
      s.backends.clear();
      std::stringstream in(v);
      std::string item;
      while (std::getline(in, item, ',')) {
        if (item != "sqlite" && item != "mariadb" && item != "redis") return false;
        s.backends.insert(item);
      }
      if (s.backends.empty()) return false;
      continue;
    }
    if (!parse_number(v, n)) return false;
    if (a == "--seconds") {
      s.seconds = n;
    } else if (a == "--threads" && n >= 1 && n <= 1024) {
      s.threads = static_cast<int>(n);
    } else if (a == "--max-conn" && n >= 1) {
      s.max_conn = static_cast<unsigned long long>(n);
    } else if (a == "--stall" && n >= 1) {
      s.stall = n;
    } else if (a == "--backup-every-ms") {
      s.backup_every_ms = static_cast<long>(n);
    } else if (a == "--close-every-ms" && n >= 1) {
      s.close_every_ms = static_cast<long>(n);
    } else if (a == "--seed") {
      s.seed = static_cast<unsigned long long>(n);
    } else {
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// What every thread is doing, for the watchdog's dump.

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

struct Slot {
  std::string who;
  std::atomic<const char*> what{"starting"};
  std::atomic<const char*> backend{""};
  std::atomic<long long> since{0};

  void enter(const char* w, const char* b = "") {
    what.store(w);
    backend.store(b);
    since.store(now_ms());
  }
};

// Bumped by every finished operation, successful or not, and by every step of the final checks.
std::atomic<long long> g_progress{0};
std::atomic<bool> g_stop{false};

// ---------------------------------------------------------------------------------------------
// Problems found: counted, and the first ones kept for the report.

class Problems {
public:
  void add(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++count_;
    if (kept_.size() < 30) kept_.push_back(text);
  }
  long count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }
  std::vector<std::string> kept() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return kept_;
  }

private:
  mutable std::mutex mutex_;
  long count_ = 0;
  std::vector<std::string> kept_;
};

Problems g_problems;

// ---------------------------------------------------------------------------------------------
// The library's log: counted by priority, the first lines of each kind kept, nothing printed
// while the threads run (closed pools log every refused request).

class Counting_Backend : public ACE_Log_Msg_Backend {
public:
  int open(const ACE_TCHAR*) override { return 0; }
  int reset() override { return 0; }
  int close() override { return 0; }
  ssize_t log(ACE_Log_Record& record) override {
    std::string text = record.msg_data();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // Digits vary (ids, counts, ports); lines are told apart without them.
    std::string shape;
    for (char c : text.substr(0, 90)) {
      if (c >= '0' && c <= '9') {
        if (shape.empty() || shape.back() != '#') shape += '#';
      } else {
        shape += c;
      }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    ++by_priority_[ACE_Log_Record::priority_name(static_cast<ACE_Log_Priority>(record.type()))];
    auto it = shapes_.find(shape);
    if (it == shapes_.end()) {
      if (shapes_.size() < 40) shapes_.emplace(shape, std::make_pair(1L, text));
    } else {
      ++it->second.first;
    }
    return 0;
  }
  void print(FILE* out) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::fprintf(out, "library log:");
    if (by_priority_.empty()) std::fprintf(out, " nothing");
    for (const auto& p : by_priority_) std::fprintf(out, " %s %ld", p.first.c_str(), p.second);
    std::fprintf(out, "\n");
    std::vector<std::pair<long, std::string>> lines;
    for (const auto& s : shapes_) lines.emplace_back(s.second.first, s.second.second);
    std::sort(lines.rbegin(), lines.rend());
    for (std::size_t i = 0; i < lines.size() && i < 12; ++i) {
      std::fprintf(out, "  %8ld x %s\n", lines[i].first, lines[i].second.c_str());
    }
  }

private:
  std::mutex mutex_;
  std::map<std::string, long> by_priority_;
  std::map<std::string, std::pair<long, std::string>> shapes_;
};

Counting_Backend g_log;

// ---------------------------------------------------------------------------------------------
// Back ends.

enum Kind : int { QUERY = 0, QUERY_R, TXN, NESTED_TXN, ROLLBACK, KV, PING, KINDS };
const char* const kind_names[KINDS] = {"query (pool)", "query (cached, nested)", "transaction (pool)",
                                       "transaction (cached, nested)", "rollback asked", "key-value ops", "ping"};

struct Stats {
  std::atomic<long long> ok[KINDS] = {};
  std::atomic<long long> failed[KINDS] = {};
  std::atomic<long long> no_connection{0};
};

struct Backend {
  std::string label;  // "sqlite", "mariadb", "redis"
  std::string name;   // the registered database
  bool sql = true;
  int redis_db = 0;
  database::Connection_Pool* pool = nullptr;
  Stats stats;
  // Filled at the end from the threads' ledgers.
  std::vector<long long> committed, rolled_back, uncertain;
  long long final_items = 0, restored_items = 0;
  // Counts this run's clients on the server; -1 when it cannot tell.
  std::function<long()> server_clients;
  long baseline = 0;
};

std::vector<std::unique_ptr<Backend>> g_backends;

// A thread's record of its transactions, per back end: ids whose commit reported success, whose
// rollback did, and those whose outcome cannot be known (a commit or rollback that failed).
struct Ledger {
  std::vector<std::vector<long long>> committed, rolled_back, uncertain;
};

Manager& manager() { return *Manager::instance(); }

std::string describe(Connection& c) {
  return std::to_string(c.errnum()) + " " + (c.errmsg() != nullptr ? c.errmsg() : "(null)");
}

// A failed request: counted, and checked to have said why.
void failed(Backend& b, Kind k, Connection& c, const char* what) {
  ++b.stats.failed[k];
  if (c.errnum() == 0) g_problems.add(b.label + ": " + what + " failed with errnum() 0: the failure was not reported");
}

// ---------------------------------------------------------------------------------------------
// SQL helpers.

// The one integer a statement yields; false on failure (with `reported` false when nothing said
// why).
bool sql_value(sql::Connection& c, const std::string& text, const std::vector<sql::Binding_Value>& binds,
               long long& out, bool& reported) {
  reported = true;
  std::unique_ptr<sql::Query> q(c.create_query(text, &binds, 0));
  if (!q) {
    reported = c.errnum() != 0;
    return false;
  }
  sql::Query_Iterator it = q->begin();
  const sql::Query_Iterator end = q->end();
  if (!it || it == end) {
    reported = it.errnum() != 0 || c.errnum() != 0;
    return false;
  }
  out = it->integer_value(0);
  if (it.errnum() != 0) return false;
  return true;
}

// Every transaction id of the table with its number of rows.
bool sql_groups(sql::Connection& c, std::map<long long, long long>& groups) {
  std::vector<sql::Binding_Value> none;
  std::unique_ptr<sql::Query> q(c.create_query("SELECT txn, COUNT(*) FROM stress_rows GROUP BY txn", &none, 0));
  if (!q) return false;
  sql::Query_Iterator it = q->begin();
  const sql::Query_Iterator end = q->end();
  for (; it && it != end; ++it) groups[it->integer_value(0)] = it->integer_value(1);
  return it.errnum() == 0 && c.errnum() == 0;
}

bool sql_write(sql::Connection& c, long long id, int part) {
  // Both values are numbers this program made.
  return c.execute("INSERT INTO stress_rows(txn, part) VALUES(" + std::to_string(id) + ", " + std::to_string(part) +
                   ")");
}

// ---------------------------------------------------------------------------------------------
// Key-value helpers. A transaction adds its id to the set "txns", a field to the hash "fields"
// and 1 to "count": at any committed state the three agree.

bool kv_write(kv::Connection& c, long long id, int part) {
  const std::string member = std::to_string(id);
  if (part == 0) return c.sadd(c.make_key("txns"), member) == kv::Result::OK;
  long long value = 0;
  if (c.hset(c.make_key("fields"), member, "v") != kv::Result::OK) return false;
  return c.incr(c.make_key("count"), 1, value) == kv::Result::OK;
}

// The committed state: members of "txns", fields of "fields" and "count"; false on failure or
// when the three disagree (the reason in `why`).
bool kv_state(kv::Connection& c, std::set<long long>& ids, std::string& why) {
  kv::Set members;
  kv::Hashes_Map<std::string> fields;
  std::string count_text;
  const kv::Result m = c.smembers(c.make_key("txns"), members);
  const kv::Result f = c.hgetall(c.make_key("fields"), fields);
  const kv::Result n = c.get(c.make_key("count"), count_text);
  if (m == kv::Result::FAILED || f == kv::Result::FAILED || n == kv::Result::FAILED) {
    why = "cannot read the state: " + describe(c);
    return false;
  }
  for (const std::string& s : members) ids.insert(std::strtoll(s.c_str(), nullptr, 10));
  const long long count = count_text.empty() ? 0 : std::strtoll(count_text.c_str(), nullptr, 10);
  if (fields.size() != members.size() || static_cast<long long>(members.size()) != count) {
    why = "torn state: " + std::to_string(members.size()) + " ids, " + std::to_string(fields.size()) + " fields, count " +
          std::to_string(count);
    return false;
  }
  for (const std::string& s : members) {
    if (!fields.exists(s)) {
      why = "torn state: id " + s + " has no field";
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// The workers.

struct Rng {
  unsigned long long s;
  explicit Rng(unsigned long long seed) : s(seed * 0x9E3779B97F4A7C15ull + 0x2545F4914F6CDD1Dull) {}
  unsigned next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return static_cast<unsigned>(s >> 32);
  }
};

class Worker {
public:
  Worker(int id, unsigned long long seed, Slot& slot, Ledger& ledger)
      : id_(id), rng_(seed + static_cast<unsigned long long>(id) + 1), slot_(slot), ledger_(ledger) {
    last_committed_.assign(g_backends.size(), -1);
    ledger_.committed.resize(g_backends.size());
    ledger_.rolled_back.resize(g_backends.size());
    ledger_.uncertain.resize(g_backends.size());
  }

  void run() {
    while (!g_stop.load(std::memory_order_relaxed)) {
      const std::size_t bi = rng_.next() % g_backends.size();
      Backend& b = *g_backends[bi];
      const unsigned r = rng_.next() % 100;
      if (r < 20) {
        query(bi, b, false);
      } else if (r < 35) {
        query(bi, b, true);
      } else if (r < 60) {
        transaction(bi, b, false);
      } else if (r < 85) {
        transaction(bi, b, true);
      } else {
        misc(b);
      }
      slot_.enter("between operations");
      ++g_progress;
    }
    slot_.enter("done");
  }

private:
  Connection_Ptr take(Backend& b, bool cached) {
    slot_.enter(cached ? "get_connection_r" : "get_connection", b.label.c_str());
    Connection_Ptr c = cached ? manager().get_connection_r(b.name) : manager().get_connection(b.name);
    slot_.enter("working", b.label.c_str());
    if (!c) {
      ++b.stats.no_connection;
      // A closed pool answers at once: without a pause the thread would spin until it opens.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return c;
  }
  void release(Connection_Ptr& c, Backend& b) {
    slot_.enter("releasing a connection", b.label.c_str());
    c = Connection_Ptr();
  }
  // A nested call on this thread: the same connection, or a fault of the per-thread cache.
  bool same_again(Backend& b, Connection* outer, Connection_Ptr& inner) {
    inner = take(b, true);
    if (inner.get() == outer) return true;
    g_problems.add(b.label + ": a nested get_connection_r gave " + (inner ? "another connection" : "no connection") +
                   " while the thread held one");
    return false;
  }

  // A read that must see this thread's last committed transaction (read your own writes).
  void query(std::size_t bi, Backend& b, bool cached) {
    const Kind k = cached ? QUERY_R : QUERY;
    Connection_Ptr c = take(b, cached);
    if (!c) return;
    Connection_Ptr inner;
    if (cached && !same_again(b, c.get(), inner)) {
      ++b.stats.failed[k];
      return;
    }
    const long long id = last_committed_[bi];
    if (b.sql) {
      auto* s = dynamic_cast<sql::Connection*>(c.get());
      long long n = -1;
      bool reported = true;
      if (!sql_value(*s, "SELECT COUNT(*) FROM stress_rows WHERE txn = ?", {sql::Binding_Value(id)}, n, reported)) {
        ++b.stats.failed[k];
        if (!reported) g_problems.add(b.label + ": a query failed with no error number");
        return;
      }
      if (n != (id < 0 ? 0 : 2)) {
        g_problems.add(b.label + ": transaction " + std::to_string(id) + " committed by this thread reads back with " +
                       std::to_string(n) + " rows");
      }
    } else {
      kv::Connection* kc = kv::connection_of(c);
      if (id < 0) {
        std::string v;
        if (kc->get(kc->make_key("count"), v) == kv::Result::FAILED) return failed(b, k, *c, "get");
      } else {
        const kv::Result r = kc->sismember(kc->make_key("txns"), std::to_string(id));
        if (r == kv::Result::FAILED) return failed(b, k, *c, "sismember");
        std::string v;
        const kv::Result h = kc->hget(kc->make_key("fields"), std::to_string(id), v);
        if (h == kv::Result::FAILED) return failed(b, k, *c, "hget");
        if (r != kv::Result::OK || h != kv::Result::OK) {
          g_problems.add(b.label + ": transaction " + std::to_string(id) + " committed by this thread is not there");
        }
      }
    }
    ++b.stats.ok[k];
    inner = Connection_Ptr();
    release(c, b);
  }

  bool write(Backend& b, Connection& c, long long id, int part) {
    return b.sql ? sql_write(dynamic_cast<sql::Connection&>(c), id, part)
                 : kv_write(*dynamic_cast<kv::Connection*>(&c), id, part);
  }

  // Two writes in one transaction; the nested form makes the second through a nested
  // get_connection_r, which must join the transaction. Some are rolled back on purpose.
  void transaction(std::size_t bi, Backend& b, bool nested) {
    const Kind k = nested ? NESTED_TXN : TXN;
    Connection_Ptr c = take(b, nested);
    if (!c) return;
    const long long id = (static_cast<long long>(id_ + 1) << 32) | seq_++;
    Transaction t(*c);
    slot_.enter("begin", b.label.c_str());
    if (!t.begin(true)) return failed(b, k, *c, "begin");
    slot_.enter("writing", b.label.c_str());
    bool ok = write(b, *c, id, 0);
    if (ok && nested) {
      Connection_Ptr inner;
      ok = same_again(b, c.get(), inner);
      if (ok) {
        ok = write(b, *inner, id, 1);
        if (ok && b.sql) {
          // A read on a third level, inside the open transaction, sees both rows.
          Connection_Ptr deeper;
          ok = same_again(b, c.get(), deeper);
          long long n = -1;
          bool reported = true;
          if (ok) {
            ok = sql_value(dynamic_cast<sql::Connection&>(*deeper), "SELECT COUNT(*) FROM stress_rows WHERE txn = ?",
                           {sql::Binding_Value(id)}, n, reported);
            if (!reported) g_problems.add(b.label + ": a query failed with no error number");
            if (ok && n != 2) {
              g_problems.add(b.label + ": inside its transaction, " + std::to_string(id) + " reads " +
                             std::to_string(n) + " rows");
            }
          }
        }
      }
    } else if (ok) {
      ok = write(b, *c, id, 1);
    }
    if (!ok) {
      failed(b, k, *c, "a write");
      slot_.enter("rollback", b.label.c_str());
      (t.rollback() ? ledger_.rolled_back : ledger_.uncertain)[bi].push_back(id);
      release(c, b);
      return;
    }
    if (rng_.next() % 100 < 15) {
      slot_.enter("rollback", b.label.c_str());
      if (t.rollback()) {
        ++b.stats.ok[ROLLBACK];
        ledger_.rolled_back[bi].push_back(id);
      } else {
        failed(b, ROLLBACK, *c, "rollback");
        ledger_.uncertain[bi].push_back(id);
      }
      release(c, b);
      return;
    }
    slot_.enter("commit", b.label.c_str());
    if (t.commit()) {
      ++b.stats.ok[k];
      ledger_.committed[bi].push_back(id);
      last_committed_[bi] = id;
    } else {
      failed(b, k, *c, "commit");
      ledger_.uncertain[bi].push_back(id);
    }
    release(c, b);
  }

  // SQL: a ping. Redis: a value written, read back and deleted.
  void misc(Backend& b) {
    Connection_Ptr c = take(b, rng_.next() % 2 == 0);
    if (!c) return;
    if (b.sql) {
      if (dynamic_cast<sql::Connection&>(*c).ping()) {
        ++b.stats.ok[PING];
      } else {
        failed(b, PING, *c, "ping");
      }
    } else {
      kv::Connection* kc = kv::connection_of(c);
      const kv::Key key = kc->make_key("value:" + std::to_string(id_));
      const std::string value = std::to_string(rng_.next());
      std::string back;
      if (kc->set(key, value) != kv::Result::OK) return failed(b, KV, *c, "set");
      if (kc->get(key, back) != kv::Result::OK) return failed(b, KV, *c, "get");
      if (back != value) g_problems.add(b.label + ": a value read back differs from the one just written");
      if (kc->del(key) != kv::Result::OK) return failed(b, KV, *c, "del");
      ++b.stats.ok[KV];
    }
    release(c, b);
  }

  int id_;
  Rng rng_;
  Slot& slot_;
  Ledger& ledger_;
  long long seq_ = 0;
  std::vector<long long> last_committed_;
};

// ---------------------------------------------------------------------------------------------
// Setting up the back ends.

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

std::string plugin_dir() {
  const std::string dir = env("TESSARK_PLUGIN_DIR");
  return dir.empty() ? std::string(TESSARK_PLUGIN_DIR) : dir;
}

bool load_connectors(const test_support::Temp_Dir& tmp, const std::set<std::string>& which) {
  std::string items;
  auto add = [&](const std::string& key, const std::string& lib, const std::string& init) {
    items += (items.empty() ? "" : ", ") + test_support::record("key", key, plugin_dir() + "/" + lib, init);
  };
  if (which.count("sqlite") != 0) add("sqlite", "libdatabase_sqlite.so", "_make_SQLite_Connector");
  if (which.count("mariadb") != 0) add("mysql", "libdatabase_mysql.so", "_make_MySQL_Connector");
  if (which.count("redis") != 0) add("redis", "libdatabase_redis.so", "_make_Redis_Connector");
  return plinth::load_json_config(tmp.write("connectors.json", "[" + items + "]"), database::Connector_Conf());
}

// A connection outside the pools, on the run's database (its own client is not counted).
long mariadb_clients(const std::string& name) {
  const database::Database& db = manager().get_databases().at(name);
  Connection_Ptr c = manager().create_connection(db);
  auto* s = dynamic_cast<sql::Connection*>(c.get());
  if (s == nullptr) return -1;
  long long n = -1;
  bool reported = true;
  if (!sql_value(*s, "SELECT COUNT(*) FROM information_schema.processlist WHERE db = ? AND id <> CONNECTION_ID()",
                 {sql::Binding_Value(name)}, n, reported)) {
    return -1;
  }
  return static_cast<long>(n);
}

long redis_clients(const std::string& name, int number) {
  test_support::Raw_Redis raw(number);
  if (!raw.ok()) return -1;
  const std::string list = raw.text({"CLIENT", "LIST"});
  const std::string tag = " name=tessark:" + name + " ";
  long n = 0;
  std::stringstream in(list);
  std::string line;
  while (std::getline(in, line)) {
    if ((" " + line + " ").find(tag) != std::string::npos) ++n;
  }
  return n;
}

bool create_table(Backend& b) {
  Connection_Ptr c = manager().get_connection(b.name);
  if (!c) return false;
  if (!b.sql) {
    // Nothing to create; whatever an earlier run with the same prefix left goes.
    if (c->remove_store()) return true;
    std::fprintf(stderr, "stress: %s: cannot clear the run's keys: %s\n", b.label.c_str(), describe(*c).c_str());
    return false;
  }
  auto& s = dynamic_cast<sql::Connection&>(*c);
  const std::string table = b.label == "mariadb"
                                ? "CREATE TABLE stress_rows(txn BIGINT NOT NULL, part INT NOT NULL, "
                                  "PRIMARY KEY(txn, part)) ENGINE=InnoDB"
                                : "CREATE TABLE stress_rows(txn INTEGER NOT NULL, part INTEGER NOT NULL, "
                                  "PRIMARY KEY(txn, part))";
  if (!s.execute("DROP TABLE IF EXISTS stress_rows") || !s.execute(table)) {
    std::fprintf(stderr, "stress: %s: cannot create the table: %s\n", b.label.c_str(), describe(s).c_str());
    return false;
  }
  return true;
}

bool setup(const Settings& settings, const test_support::Temp_Dir& tmp, std::vector<std::string>& skipped) {
  std::set<std::string> use;
  for (const std::string& name : settings.backends) {
    if (name == "mariadb") {
      bool missing = false;
      for (const char* v : {"TESSARK_TEST_MARIADB_HOST", "TESSARK_TEST_MARIADB_PORT", "TESSARK_TEST_MARIADB_USER",
                            "TESSARK_TEST_MARIADB_PASSWORD"}) {
        if (env(v).empty()) {
          if (!missing) skipped.push_back(std::string("mariadb (") + v + " is not set; scripts/servers.sh sets it)");
          missing = true;
        }
      }
      if (missing) continue;
    }
    if (name == "redis" && !test_support::redis_unavailable().empty()) {
      skipped.push_back("redis (" + test_support::redis_unavailable() + ")");
      continue;
    }
    use.insert(name);
  }
  if (use.empty()) return true;
  if (!load_connectors(tmp, use)) {
    std::fprintf(stderr, "stress: the connector plug-ins did not load (from %s)\n", plugin_dir().c_str());
    return false;
  }
  const std::string pid = std::to_string(::getpid());
  manager().manual_open_db(true);
  for (const std::string& label : use) {
    auto b = std::make_unique<Backend>();
    b->label = label;
    database::Options o;
    if (label == "sqlite") {
      b->name = "stress_sqlite";
      o = database::Options(b->name);
      o.connector = "sqlite";
      o.path = tmp.file("stress.db");
      o.journal_mode = "wal";
    } else if (label == "mariadb") {
      b->name = "tessark_stress_" + pid;
      o = database::Options(b->name);
      o.connector = "mysql";
      o.host = env("TESSARK_TEST_MARIADB_HOST");
      o.port = static_cast<unsigned int>(std::atoi(env("TESSARK_TEST_MARIADB_PORT").c_str()));
      o.user = env("TESSARK_TEST_MARIADB_USER");
      o.password = env("TESSARK_TEST_MARIADB_PASSWORD");
      b->server_clients = [name = b->name] { return mariadb_clients(name); };
    } else {
      b->name = "stress_redis";
      b->sql = false;
      b->redis_db = 9;
      o = test_support::redis_options(b->name, "stress" + pid, b->redis_db);
      b->server_clients = [name = b->name, number = b->redis_db] { return redis_clients(name, number); };
    }
    o.max_conn_number = settings.max_conn;
    o.max_conn_pool_size = settings.max_conn;
    o.connect_timeout = 5;
    o.config_key_path = tmp.file(".key");
    o.set_flags(database::Options::PLAIN_PASSWORD);
    if (!manager().register_database(o)) {
      std::fprintf(stderr, "stress: cannot register the %s database\n", label.c_str());
      return false;
    }
    b->pool = manager().get_pool(manager().get_databases().at(b->name));
    if (b->pool == nullptr || !create_table(*b)) {
      std::fprintf(stderr, "stress: cannot use the %s database\n", label.c_str());
      return false;
    }
    g_backends.push_back(std::move(b));
  }
  // The servers' baseline: this run's pools hold nothing.
  manager().close();
  manager().open();
  for (auto& b : g_backends) {
    if (b->server_clients) b->baseline = b->server_clients();
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// The final checks.

// Every pool at zero after close(), and the servers back at their baseline (a server ends a
// closed link on its own time, hence the wait).
void check_no_connection_left(const char* when) {
  manager().close();
  if (!manager().is_clear()) g_problems.add(std::string(when) + ": is_clear() is false after close()");
  for (auto& b : g_backends) {
    if (b->pool->conn_count() != 0) {
      g_problems.add(std::string(when) + ": " + b->label + " pool counts " + std::to_string(b->pool->conn_count()) +
                     " connections after close()");
    }
  }
  for (auto& b : g_backends) {
    if (!b->server_clients) continue;
    long n = -1;
    for (int i = 0; i < 100; ++i) {
      n = b->server_clients();
      ++g_progress;
      if (n == b->baseline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (n != b->baseline) {
      g_problems.add(std::string(when) + ": " + b->label + " server lists " + std::to_string(n) +
                     " clients of this run, baseline " + std::to_string(b->baseline));
    }
  }
  manager().open();
}

// The data: what was committed is there, what was rolled back is not, nothing is half there.
// `restored`: the state of a backup, taken at some point of the run, so committed transactions
// may be missing; it must still be whole and hold nothing rolled back.
void check_data(Backend& b, bool restored) {
  const char* when = restored ? "after the restore" : "at the end";
  std::set<long long> committed(b.committed.begin(), b.committed.end());
  std::set<long long> rolled(b.rolled_back.begin(), b.rolled_back.end());
  std::set<long long> uncertain(b.uncertain.begin(), b.uncertain.end());
  Connection_Ptr c = manager().get_connection(b.name);
  if (!c) {
    g_problems.add(b.label + " " + when + ": no connection for the check");
    return;
  }
  std::set<long long> present;
  if (b.sql) {
    std::map<long long, long long> groups;
    if (!sql_groups(dynamic_cast<sql::Connection&>(*c), groups)) {
      g_problems.add(b.label + " " + when + ": cannot read the rows: " + describe(*c));
      return;
    }
    for (const auto& g : groups) {
      if (g.second != 2) {
        g_problems.add(b.label + " " + when + ": transaction " + std::to_string(g.first) + " is half there (" +
                       std::to_string(g.second) + " of 2 rows)");
      }
      present.insert(g.first);
    }
  } else {
    std::string why;
    if (!kv_state(*kv::connection_of(c), present, why)) {
      g_problems.add(b.label + " " + when + ": " + why);
      return;
    }
  }
  (restored ? b.restored_items : b.final_items) = static_cast<long long>(present.size());
  long missing = 0, resurrected = 0, unknown = 0;
  for (long long id : present) {
    if (rolled.count(id) != 0) {
      ++resurrected;
    } else if (committed.count(id) == 0 && uncertain.count(id) == 0) {
      ++unknown;
    }
  }
  if (!restored) {
    for (long long id : committed)
      if (present.count(id) == 0) ++missing;
  }
  if (missing != 0) g_problems.add(b.label + " " + when + ": " + std::to_string(missing) + " committed transactions are lost");
  if (resurrected != 0) {
    g_problems.add(b.label + " " + when + ": " + std::to_string(resurrected) + " rolled-back transactions are there");
  }
  if (unknown != 0) g_problems.add(b.label + " " + when + ": " + std::to_string(unknown) + " transactions nobody wrote");
  ++g_progress;
}

// The last published set: its catalog authenticates, every entry restores, and what it holds is
// a consistent state of each database.
bool restore_last(const std::string& dir, const std::string& catalog_path, const std::string& key_file) {
  database::Catalog catalog;
  if (!database::load_catalog(catalog_path, key_file, catalog)) {
    g_problems.add("the last backup catalog does not load");
    return false;
  }
  for (auto& b : g_backends) {
    if (catalog.count(b->name) == 0) g_problems.add("the last backup catalog has no entry for " + b->label);
  }
  plinth::Client_IO io(dir);
  const bool ok = manager().restore(io, catalog);
  manager().open();
  ++g_progress;
  if (!ok) {
    g_problems.add("the restore of the last backup set failed");
    return false;
  }
  for (auto& b : g_backends) check_data(*b, true);
  return true;
}

// A whole backup set with its catalog, as a host takes one; false when any part failed (the
// earlier set then stays as it was).
bool take_backup(const std::string& dir, const std::string& catalog_path, const std::string& key_file) {
  plinth::Client_IO io(dir);
  database::Catalog catalog;
  if (!io.check()) return false;
  io.stage();
  bool ok = manager().backup(io, catalog);
  if (ok) ok = database::publish_backup_set(io, catalog, catalog_path, key_file);
  if (io.staging()) io.discard();
  return ok;
}

void remove_stores() {
  for (auto& b : g_backends) {
    if (b->label == "sqlite") continue;  // its folder goes at the end
    Connection_Ptr c = manager().get_connection(b->name);
    if (!c || !c->remove_store()) g_problems.add(b->label + ": cannot remove the run's store");
  }
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  if (!parse_args(argc, argv, settings)) {
    usage(stderr);
    return 2;
  }
  if (settings.seed == 0) settings.seed = static_cast<unsigned long long>(now_ms());

  // The library's log goes to the counter; a stall dump goes to stderr directly. The counter is
  // a static of this program, destroyed before ACE's own teardown, which may still log: the log
  // goes back to stderr when main returns.
  ACE_Log_Msg::msg_backend(&g_log);
  ACE_LOG_MSG->set_flags(ACE_Log_Msg::CUSTOM);
  ACE_LOG_MSG->clr_flags(ACE_Log_Msg::STDERR);
  struct Log_Restore {
    ~Log_Restore() {
      ACE_LOG_MSG->clr_flags(ACE_Log_Msg::CUSTOM);
      ACE_LOG_MSG->set_flags(ACE_Log_Msg::STDERR);
      ACE_Log_Msg::msg_backend(nullptr);
    }
  } log_restore;

  test_support::Temp_Dir tmp;
  // No configuration file of the user's is read, and key files land in the run's folder.
  test_support::Env_Guard appdata("APPDATA", tmp.path().c_str());
  test_support::Env_Guard component("COMPONENT", "stress");
  if (Manager::instance() == nullptr) return 1;

  std::vector<std::string> skipped;
  if (!setup(settings, tmp, skipped)) {
    g_log.print(stderr);
    return 1;
  }
  for (const std::string& s : skipped) std::printf("stress: skipping %s\n", s.c_str());
  if (g_backends.empty()) {
    std::printf("stress: no back end to run\n");
    return 0;
  }
  std::printf("stress: %d threads, pools of %llu, %.0f s, back ends:", settings.threads, settings.max_conn,
              settings.seconds);
  for (auto& b : g_backends) std::printf(" %s", b->label.c_str());
  std::printf(", seed %llu\n", settings.seed);
  std::fflush(stdout);

  const std::string backup_dir = tmp.file("backup");
  const std::string catalog_path = backup_dir + "/catalog.json";
  const std::string key_file = tmp.file("catalog.key");
  plinth::mkdir_p(backup_dir, 0700);

  // Slots: the workers, then the closer, the backup thread and the main thread.
  const int n = settings.threads;
  std::vector<Slot> slots(static_cast<std::size_t>(n) + 3);
  for (int i = 0; i < n; ++i) slots[static_cast<std::size_t>(i)].who = "worker " + std::to_string(i);
  Slot& closer_slot = slots[static_cast<std::size_t>(n)];
  Slot& backup_slot = slots[static_cast<std::size_t>(n) + 1];
  Slot& main_slot = slots[static_cast<std::size_t>(n) + 2];
  closer_slot.who = "pool closer";
  backup_slot.who = "backup taker";
  main_slot.who = "main";
  for (Slot& s : slots) s.since = now_ms();

  std::atomic<bool> checks_done{false};
  std::thread watchdog([&] {
    long long last = g_progress.load();
    auto moved = Clock::now();
    while (!checks_done.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      const long long p = g_progress.load();
      if (p != last) {
        last = p;
        moved = Clock::now();
        continue;
      }
      if (std::chrono::duration<double>(Clock::now() - moved).count() < settings.stall) continue;
      std::fprintf(stderr, "stress: FAILED: no operation finished for %.0f s; what every thread is doing:\n",
                   settings.stall);
      const long long t = now_ms();
      for (const Slot& s : slots) {
        std::fprintf(stderr, "  %-14s %-30s %-8s for %.1f s\n", s.who.c_str(), s.what.load(), s.backend.load(),
                     static_cast<double>(t - s.since.load()) / 1000.0);
      }
      for (auto& b : g_backends) {
        std::fprintf(stderr, "  pool %-8s conn_count %zu closed %d\n", b->label.c_str(), b->pool->conn_count(),
                     b->pool->closed() ? 1 : 0);
      }
      g_log.print(stderr);
      std::fflush(stderr);
      std::abort();
    }
  });

  const auto started = Clock::now();
  std::vector<Ledger> ledgers(static_cast<std::size_t>(n));
  std::vector<std::thread> workers;
  for (int i = 0; i < n; ++i) {
    workers.emplace_back([&, i] {
      Worker w(i, settings.seed, slots[static_cast<std::size_t>(i)], ledgers[static_cast<std::size_t>(i)]);
      w.run();
    });
  }

  std::atomic<long long> closes{0}, backups_ok{0}, backups_failed{0};
  std::thread closer([&] {
    Rng rng(settings.seed ^ 0xC105E);
    while (!g_stop.load()) {
      closer_slot.enter("sleeping");
      std::this_thread::sleep_for(std::chrono::milliseconds(settings.close_every_ms / 2 +
                                                            rng.next() % static_cast<unsigned>(settings.close_every_ms)));
      closer_slot.enter("Manager::close");
      manager().close();
      ++closes;
      closer_slot.enter("pools closed");
      std::this_thread::sleep_for(std::chrono::milliseconds(1 + rng.next() % 10));
      closer_slot.enter("Manager::open");
      manager().open();
    }
    closer_slot.enter("done");
  });
  std::thread backer([&] {
    while (settings.backup_every_ms > 0 && !g_stop.load()) {
      backup_slot.enter("sleeping");
      for (long w = 0; w < settings.backup_every_ms && !g_stop.load(); w += 20) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (g_stop.load()) break;
      backup_slot.enter("taking a backup");
      ++(take_backup(backup_dir, catalog_path, key_file) ? backups_ok : backups_failed);
      ++g_progress;
    }
    backup_slot.enter("done");
  });

  main_slot.enter("waiting for the time to run out");
  while (std::chrono::duration<double>(Clock::now() - started).count() < settings.seconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  main_slot.enter("joining the threads");
  g_stop = true;
  for (auto& t : workers) t.join();
  closer.join();
  backer.join();
  const double ran = std::chrono::duration<double>(Clock::now() - started).count();
  manager().open();

  for (const Ledger& l : ledgers) {
    for (std::size_t i = 0; i < g_backends.size(); ++i) {
      Backend& b = *g_backends[i];
      b.committed.insert(b.committed.end(), l.committed[i].begin(), l.committed[i].end());
      b.rolled_back.insert(b.rolled_back.end(), l.rolled_back[i].begin(), l.rolled_back[i].end());
      b.uncertain.insert(b.uncertain.end(), l.uncertain[i].begin(), l.uncertain[i].end());
    }
  }

  main_slot.enter("checking the data");
  for (auto& b : g_backends) check_data(*b, false);
  main_slot.enter("checking the connections");
  check_no_connection_left("after the run");
  bool restored = false, backup_after = false;
  if (settings.backup_every_ms > 0) {
    if (backups_ok.load() == 0) {
      // Each backup of the run may have found a pool closed or saturated (a slow build, a
      // sanitizer's); one taken now, with nothing else running, must succeed.
      main_slot.enter("taking a backup after the run");
      backup_after = take_backup(backup_dir, catalog_path, key_file);
      if (!backup_after) g_problems.add("a backup taken after the run, with nothing else running, failed");
      ++g_progress;
    }
    if (backups_ok.load() > 0 || backup_after) {
      main_slot.enter("restoring the last backup");
      restored = restore_last(backup_dir, catalog_path, key_file);
    }
  }
  main_slot.enter("removing the stores");
  remove_stores();
  check_no_connection_left("after the restore and clean-up");
  checks_done = true;
  watchdog.join();

  // Figures.
  std::printf("stress: ran %.1f s with %d threads; %lld pool closes; backups %lld taken, %lld failed (reported)%s\n",
              ran, n, closes.load(), backups_ok.load(), backups_failed.load(),
              restored ? (backup_after ? "; one more taken after the run and restored" : "; the last set restored") : "");
  long long total_ok = 0, total_failed = 0;
  for (auto& b : g_backends) {
    std::printf("  %s:\n", b->label.c_str());
    for (int k = 0; k < KINDS; ++k) {
      const long long ok = b->stats.ok[k].load(), bad = b->stats.failed[k].load();
      if (ok == 0 && bad == 0) continue;
      std::printf("    %-30s %10lld done %8lld failed (reported)\n", kind_names[k], ok, bad);
      total_ok += ok;
      total_failed += bad;
    }
    std::printf("    %-30s %10lld (pool closed or wait ran out; reported by the empty handle)\n",
                "no connection handed out", b->stats.no_connection.load());
    total_failed += b->stats.no_connection.load();
    std::printf("    transactions: %zu committed, %zu rolled back, %zu unknown outcome; %lld in the store at the end, "
                "%lld in the restored set\n",
                b->committed.size(), b->rolled_back.size(), b->uncertain.size(), b->final_items, b->restored_items);
  }
  std::printf("  total: %lld operations done, %lld failures reported, %.0f operations/s\n", total_ok, total_failed,
              ran > 0 ? static_cast<double>(total_ok) / ran : 0.0);
  g_log.print(stdout);
  const long problems = g_problems.count();
  Manager::close_instance();
  if (problems != 0) {
    std::printf("stress: FAILED: %ld problem%s\n", problems, problems == 1 ? "" : "s");
    for (const std::string& p : g_problems.kept()) std::printf("  %s\n", p.c_str());
    return 1;
  }
  std::printf("stress: passed: no deadlock, no connection left, no failure unreported, no data lost\n");
  return 0;
}
