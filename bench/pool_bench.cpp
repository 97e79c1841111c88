// Cost of taking and releasing a pooled connection, against an uncontended mutex lock/unlock
// pair as the floor. The connections come from the test connector plug-in (no server), so what
// is measured is the library's own path: registry look-up, pool, per-thread cache, reference
// counting.

#include <atomic>
#include <mutex>
#include <string>

#include <ace/Guard_T.h>
#include <ace/Thread_Mutex.h>
#include <benchmark/benchmark.h>

#include "models/database/manager.h"

namespace {

using Ptr = ACE_Intrusive_Auto_Ptr<database::Connection>;

// Hosts keep database names as strings; a literal would measure a string construction too.
const std::string kDatabase = "bench";

const std::string kExtensionsOff = "bench_extensions_off";
const std::string kMetricsOn = "bench_metrics_on";
const std::string kAllOn = "bench_all_on";

// One Manager for the whole run, with the test connector and one database whose pool holds 5.
database::Manager& manager() {
  static database::Manager* m = [] {
    database::Manager* mgr = database::Manager::instance();
    const std::string lib = std::string(TESSARK_PLUGIN_DIR) + "/libtest_connector.so";
    mgr->register_connector("sqlite", database::Connector_Entry(lib, "_make_Test_Connector"));
    database::Options o(kDatabase);
    o.connector = "sqlite";
    o.max_conn_number = 5;
    o.max_conn_pool_size = 5;
    o.connect_timeout = 60;
    o.set_flags(database::Options::PLAIN_PASSWORD);
    mgr->manual_open_db(true);
    mgr->register_database(o);
    // The pool's extensions: every one off; the counters alone (the default); everything on, with
    // thresholds no connection reaches during a run, so the idle check and the leak warning cost
    // their bookkeeping but never a ping or a log line.
    o.name = kExtensionsOff;
    o.set_flags(database::Options::NO_POOL_METRICS);
    mgr->register_database(o);
    o.name = kMetricsOn;
    o.clear_flags(database::Options::NO_POOL_METRICS);
    mgr->register_database(o);
    o.name = kAllOn;
    o.validate_idle_after = 3600;
    o.leak_warning_after = 3600;
    mgr->register_database(o);
    return mgr;
  }();
  return *m;
}

void BM_MutexPair(benchmark::State& state) {
  ACE_Thread_Mutex mutex;
  for (auto _ : state) {
    mutex.acquire();
    mutex.release();
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_MutexPair);

void BM_PooledTakeRelease(benchmark::State& state) {
  database::Manager& m = manager();
  { Ptr warm = m.get_connection(kDatabase); }
  long missed = 0;
  for (auto _ : state) {
    Ptr c = m.get_connection(kDatabase);
    if (!c) ++missed;
    benchmark::DoNotOptimize(c.get());
  }
  state.counters["missed"] = static_cast<double>(missed);
}
BENCHMARK(BM_PooledTakeRelease);

void BM_CacheHit(benchmark::State& state) {
  database::Manager& m = manager();
  Ptr outer = m.get_connection_r(kDatabase);
  for (auto _ : state) {
    Ptr c = m.get_connection_r(kDatabase);
    benchmark::DoNotOptimize(c.get());
  }
  if (!outer) state.SkipWithError("no connection");
}
BENCHMARK(BM_CacheHit);

// The same two paths per configuration of the pool's extensions, named
// BM_Pool_<path>/<configuration> for drivers that pick them by pattern.
void BM_Pool_TakeRelease(benchmark::State& state, const std::string* name) {
  database::Manager& m = manager();
  { Ptr warm = m.get_connection(*name); }
  long missed = 0;
  for (auto _ : state) {
    Ptr c = m.get_connection(*name);
    if (!c) ++missed;
    benchmark::DoNotOptimize(c.get());
  }
  state.counters["missed"] = static_cast<double>(missed);
}
BENCHMARK_CAPTURE(BM_Pool_TakeRelease, extensions_off, &kExtensionsOff);
BENCHMARK_CAPTURE(BM_Pool_TakeRelease, metrics_on, &kMetricsOn);
BENCHMARK_CAPTURE(BM_Pool_TakeRelease, all_on, &kAllOn);

void BM_Pool_CacheHit(benchmark::State& state, const std::string* name) {
  database::Manager& m = manager();
  Ptr outer = m.get_connection_r(*name);
  for (auto _ : state) {
    Ptr c = m.get_connection_r(*name);
    benchmark::DoNotOptimize(c.get());
  }
  if (!outer) state.SkipWithError("no connection");
}
BENCHMARK_CAPTURE(BM_Pool_CacheHit, extensions_off, &kExtensionsOff);
BENCHMARK_CAPTURE(BM_Pool_CacheHit, metrics_on, &kMetricsOn);
BENCHMARK_CAPTURE(BM_Pool_CacheHit, all_on, &kAllOn);

std::atomic<long> g_missed{0};

void BM_PooledTakeReleaseThreads(benchmark::State& state) {
  database::Manager& m = manager();
  if (state.thread_index() == 0) g_missed = 0;
  for (auto _ : state) {
    Ptr c = m.get_connection(kDatabase);
    if (!c) ++g_missed;
    benchmark::DoNotOptimize(c.get());
  }
  if (state.thread_index() == 0) state.counters["missed"] = static_cast<double>(g_missed.load());
}
BENCHMARK(BM_PooledTakeReleaseThreads)->Threads(2)->Threads(8)->Threads(32)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  manager();  // created on this thread before any benchmark thread runs
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  database::Manager::close_instance();
  return 0;
}
