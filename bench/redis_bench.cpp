// The Redis connector on a real server: SET and GET of 100-byte values through kv::Connection on
// one connection (scripts/bench runs redis-benchmark beside it, alternating), a scan of N keys
// with the process's peak memory, and backup and restore of N keys in keys per second
// (scripts/bench runs redis-cli --rdb and redis-cli --pipe beside them, on the same keys:
// `redis_bench --fill N` makes them, `redis_bench --restore-pipe FILE N` makes them and writes
// the RESTORE commands that put them back).
//
// The server comes from the environment as scripts/servers.sh exports it
// (TESSARK_TEST_REDIS_PORT, TESSARK_TEST_REDIS_PASSWORD); logical database 5 is filled and
// flushed by the benchmarks. Run the scan sizes in separate processes: peak memory only grows.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <hiredis/hiredis.h>

#include "models/database/connector_conf.h"
#include "models/database/kv/connection.h"
#include "models/database/manager.h"
#include "platform/zudedoder/client_io.h"

namespace {

namespace kv = database::kv;

const char* const kDb = "5";

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

long peak_rss_kb() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// A raw client for filling and flushing the logical database quickly.
class Raw {
public:
  Raw() {
    ctx_ = redisConnect("127.0.0.1", std::atoi(env("TESSARK_TEST_REDIS_PORT").c_str()));
    command({"AUTH", env("TESSARK_TEST_REDIS_PASSWORD")});
    command({"SELECT", kDb});
  }
  ~Raw() { redisFree(ctx_); }
  void command(const std::vector<std::string>& args) {
    append(args);
    wait(1);
  }
  void append(const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const std::string& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    redisAppendCommandArgv(ctx_, static_cast<int>(args.size()), argv.data(), lens.data());
  }
  void wait(int replies) {
    for (int i = 0; i < replies; ++i) {
      void* r = nullptr;
      if (redisGetReply(ctx_, &r) == REDIS_OK) freeReplyObject(r);
    }
  }
  // `n` keys "b-<i>" of 100 bytes, one in a thousand with an expiry.
  void fill(long n) {
    command({"FLUSHDB"});
    const std::string value(100, 'v');
    int pending = 0;
    for (long i = 0; i < n; i += 1000) {
      std::vector<std::string> args = {"MSET"};
      for (long j = i; j < i + 1000 && j < n; ++j) {
        args.push_back("b-" + std::to_string(j));
        args.push_back(value);
      }
      append(args);
      ++pending;
      append({"EXPIRE", "b-" + std::to_string(i), "100000"});
      ++pending;
      if (pending >= 8) {  // a few commands in flight: the fill must not set the peak it measures
        wait(pending);
        pending = 0;
      }
    }
    wait(pending);
  }

  // The keys fill(n) made, as RESTORE ... REPLACE commands in the protocol (for redis-cli --pipe),
  // after a SELECT of the logical database; each with the time to live it has now.
  bool write_restore_pipe(long n, const std::string& path) {
    FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) return false;
    auto put = [&](const std::vector<std::string>& args) {
      std::string text = "*" + std::to_string(args.size()) + "\r\n";
      for (const std::string& a : args) text += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
      return std::fwrite(text.data(), 1, text.size(), out) == text.size();
    };
    bool ok = put({"SELECT", kDb});
    for (long i = 0; ok && i < n; i += 1000) {
      const long end = std::min(n, i + 1000);
      for (long j = i; j < end; ++j) {
        append({"PTTL", "b-" + std::to_string(j)});
        append({"DUMP", "b-" + std::to_string(j)});
      }
      for (long j = i; ok && j < end; ++j) {
        void* ttl = nullptr;
        void* dump = nullptr;
        if (redisGetReply(ctx_, &ttl) != REDIS_OK || redisGetReply(ctx_, &dump) != REDIS_OK) return false;
        const redisReply* t = static_cast<redisReply*>(ttl);
        const redisReply* d = static_cast<redisReply*>(dump);
        ok = t->type == REDIS_REPLY_INTEGER && d->type == REDIS_REPLY_STRING &&
             put({"RESTORE", "b-" + std::to_string(j), std::to_string(t->integer > 0 ? t->integer : 0),
                  std::string(d->str, d->len), "REPLACE"});
        freeReplyObject(ttl);
        freeReplyObject(dump);
      }
    }
    return std::fclose(out) == 0 && ok;
  }

private:
  redisContext* ctx_;
};

// The library with the Redis connector and one database "bench" (prefix "b") on logical database 5.
class Library {
public:
  Library() {
    char dir[] = "/tmp/redis-bench-XXXXXX";
    dir_ = mkdtemp(dir);
    const std::string records = dir_ + "/connectors.json";
    FILE* f = std::fopen(records.c_str(), "w");
    std::fprintf(f, "[{\"key\": \"redis\", \"dll\": \"%s/libdatabase_redis.so\", \"init\": \"_make_Redis_Connector\", \"args\": \"\"}]",
                 TESSARK_PLUGIN_DIR);
    std::fclose(f);
    plinth::load_json_config(records, database::Connector_Conf());
    database::Options o("bench");
    o.connector = "redis";
    o.host = "127.0.0.1";
    o.port = static_cast<unsigned int>(std::atoi(env("TESSARK_TEST_REDIS_PORT").c_str()));
    o.path = kDb;
    o.key_prefix = "b";
    o.password = env("TESSARK_TEST_REDIS_PASSWORD");
    o.connect_timeout = 30;
    o.set_flags(database::Options::PLAIN_PASSWORD);
    database::Manager::instance()->register_database(o);
  }
  ~Library() {
    database::Manager::close_instance();
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  database::Connection_Ptr connect() { return database::Manager::instance()->get_connection("bench"); }
  const std::string& dir() const { return dir_; }

private:
  std::string dir_;
};

Library& library() {
  static Library lib;
  return lib;
}

void BM_Set(benchmark::State& state) {
  database::Connection_Ptr conn = library().connect();
  kv::Connection* c = kv::connection_of(conn);
  if (c == nullptr) return state.SkipWithError("no connection");
  const kv::Key key = c->make_key("key:000000000000");
  const std::string value(100, 'x');
  for (auto _ : state) {
    if (c->set(key, value) != kv::Result::OK) return state.SkipWithError(c->errmsg());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Get(benchmark::State& state) {
  database::Connection_Ptr conn = library().connect();
  kv::Connection* c = kv::connection_of(conn);
  if (c == nullptr) return state.SkipWithError("no connection");
  const kv::Key key = c->make_key("key:000000000000");
  c->set(key, std::string(100, 'x'));
  std::string value;
  for (auto _ : state) {
    if (c->get(key, value) != kv::Result::OK) return state.SkipWithError(c->errmsg());
    benchmark::DoNotOptimize(value.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Scan(benchmark::State& state) {
  const long n = state.range(0);
  Raw().fill(n);
  database::Connection_Ptr conn = library().connect();
  kv::Connection* c = kv::connection_of(conn);
  if (c == nullptr) return state.SkipWithError("no connection");
  long seen = 0;
  for (auto _ : state) {
    seen = 0;
    kv::Scan_Handle keys = c->make_scan(kv::Scan_Option("*"));
    for (kv::Key& key : keys) seen += !key.name().empty();
    if (keys.errnum() != 0) return state.SkipWithError(c->errmsg());
  }
  if (seen != n) return state.SkipWithError("a key was missed or yielded twice");
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["keys"] = static_cast<double>(seen);
  state.counters["peak_rss_kb"] = static_cast<double>(peak_rss_kb());
}

void BM_Backup_Restore(benchmark::State& state) {
  const long n = state.range(0);
  Raw().fill(n);
  plinth::Client_IO io(library().dir());
  database::Connection::Backup_Option option;
  option.prefix = "dbs";
  database::Connection::Backup_Set_Info info;
  double backup_s = 0, restore_s = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (!database::Manager::instance()->backup("bench", io, option, info)) return state.SkipWithError("backup failed");
    auto t1 = std::chrono::steady_clock::now();
    if (!database::Manager::instance()->restore("bench", io, info)) return state.SkipWithError("restore failed");
    auto t2 = std::chrono::steady_clock::now();
    database::Manager::instance()->open();
    backup_s += std::chrono::duration<double>(t1 - t0).count();
    restore_s += std::chrono::duration<double>(t2 - t1).count();
  }
  if (info.number != n) return state.SkipWithError("the backup did not hold every key");
  state.counters["backup_keys_per_s"] = static_cast<double>(n * state.iterations()) / backup_s;
  state.counters["restore_keys_per_s"] = static_cast<double>(n * state.iterations()) / restore_s;
  state.counters["peak_rss_kb"] = static_cast<double>(peak_rss_kb());
}

}  // namespace

BENCHMARK(BM_Set)->UseRealTime();
BENCHMARK(BM_Get)->UseRealTime();

int main(int argc, char** argv) {
  // The other side of the comparison: the keys alone, or the keys and their RESTORE commands.
  if (argc == 3 && std::string(argv[1]) == "--fill") {
    Raw().fill(std::atol(argv[2]));
    return 0;
  }
  if (argc == 4 && std::string(argv[1]) == "--restore-pipe") {
    Raw raw;
    raw.fill(std::atol(argv[3]));
    return raw.write_restore_pipe(std::atol(argv[3]), argv[2]) ? 0 : 1;
  }
  // The scan and backup sizes: TESSARK_BENCH_KEYS="N,N,..." (default 10,000 and 1,000,000).
  std::string sizes = env("TESSARK_BENCH_KEYS");
  if (sizes.empty()) sizes = "10000,1000000";
  std::vector<long> keys;
  for (std::size_t at = 0; at < sizes.size();) {
    std::size_t comma = sizes.find(',', at);
    if (comma == std::string::npos) comma = sizes.size();
    keys.push_back(std::atol(sizes.substr(at, comma - at).c_str()));
    at = comma + 1;
  }
  benchmark::internal::Benchmark* scan = benchmark::RegisterBenchmark("BM_Scan", BM_Scan);
  benchmark::internal::Benchmark* backup = benchmark::RegisterBenchmark("BM_Backup_Restore", BM_Backup_Restore);
  for (long n : keys) {
    scan->Arg(n);
    backup->Arg(n);
  }
  for (benchmark::internal::Benchmark* b : {scan, backup}) b->Iterations(1)->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  if (env("TESSARK_TEST_REDIS_PORT").empty()) {
    std::fprintf(stderr, "redis_bench: TESSARK_TEST_REDIS_PORT is not set; run scripts/bench\n");
    return 2;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
