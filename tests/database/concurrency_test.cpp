// Many threads against one small pool while another thread switches all pools off and on.
// Loops are bounded in count and in time; what is checked is that the limit holds, no connection
// is handed to two threads at once, and everything drains to zero without leaks or deadlock.

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "models/database/connection_pool.h"
#include "models/database/manager.h"
#include "support/registry_fixture.h"

using database::Connection;
using test_support::connector_record;

namespace {

using Ptr = ACE_Intrusive_Auto_Ptr<Connection>;
using Clock = std::chrono::steady_clock;

// Who holds which connection right now (outermost handle of each thread only).
class Holders {
public:
  void take(Connection* c) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto result = held_.emplace(c, std::this_thread::get_id());
    if (!result.second) ++shared_;
    if (held_.size() > peak_) peak_ = held_.size();
  }
  void give_back(Connection* c) {
    std::lock_guard<std::mutex> lock(mutex_);
    held_.erase(c);
  }
  std::size_t peak() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return peak_;
  }
  long shared() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return shared_;
  }

private:
  mutable std::mutex mutex_;
  std::map<Connection*, std::thread::id> held_;
  std::size_t peak_ = 0;
  long shared_ = 0;
};

class Concurrency_Pool : public test_support::Registry_Fixture {
protected:
  void SetUp() override {
    Registry_Fixture::SetUp();
    ASSERT_TRUE(load_connectors({connector_record("sqlite")}));
  }

  // Everything has been released: close and drain, then nothing may be left anywhere.
  void expect_drained(const std::string& name) {
    manager().close();
    EXPECT_TRUE(manager().is_clear());
    EXPECT_EQ(manager().get_pool(manager().get_databases().at(name))->conn_count(), 0u);
    EXPECT_EQ(connector->live.load(), 0);
    EXPECT_EQ(connector->bad_disconnects.load(), 0);
    EXPECT_EQ(connector->deleted_directly.load(), 0);
    EXPECT_EQ(connector->connects.load(), connector->disconnects.load());
  }
};

TEST_F(Concurrency_Pool, ManyThreadsSmallPoolWhileAllPoolsCloseAndReopen) {
  constexpr unsigned long long kMaxConn = 4;
  constexpr int kThreads = 24;
  constexpr int kIterations = 400;
  add_database(options("db", kMaxConn, 2, 1));
  connector->connect_delay_usec = 100;

  Holders holders;
  std::atomic<long> got{0}, missed{0}, nested_mismatch{0};
  std::atomic<bool> stop{false};
  const auto until = Clock::now() + std::chrono::seconds(6);

  auto worker = [&](int id) {
    for (int i = 0; i < kIterations && !stop && Clock::now() < until; ++i) {
      const bool cached = (i + id) % 3 != 0;
      Ptr outer = cached ? manager().get_connection_r("db") : manager().get_connection("db");
      if (!outer) {
        // Closed pool or timed out: back off, or the loop burns its iterations while closed.
        ++missed;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        continue;
      }
      ++got;
      holders.take(outer.get());
      if (cached) {
        // Nested work on the same thread shares the connection and never waits on the pool.
        Ptr inner = manager().get_connection_r("db");
        if (inner.get() != outer.get()) ++nested_mismatch;
        Ptr innermost = manager().get_connection_r("db");
        if (innermost.get() != outer.get()) ++nested_mismatch;
      }
      if ((i + id) % 11 == 0) connector.set_errnum(outer.get(), 1);  // comes back broken: discarded
      if (i % 4 == 0) std::this_thread::yield();
      holders.give_back(outer.get());
      outer = Ptr();
    }
  };

  std::thread switcher([&] {
    for (int n = 0; n < 300 && !stop; ++n) {
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
      manager().close();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      manager().open();
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, t);
  for (auto& t : threads) t.join();
  stop = true;
  switcher.join();
  manager().open();

  EXPECT_GT(got.load(), 0);
  RecordProperty("connections_taken", static_cast<int>(got.load()));
  RecordProperty("requests_missed", static_cast<int>(missed.load()));
  EXPECT_LE(holders.peak(), kMaxConn);
  EXPECT_EQ(holders.shared(), 0) << "a connection was handed to two threads at once";
  EXPECT_EQ(nested_mismatch.load(), 0);
  expect_drained("db");
}

TEST_F(Concurrency_Pool, CloseWakesAllWaitersAndTheCountReachesZero) {
  add_database(options("db", 2, 2, 30));
  Ptr a = manager().get_connection("db"), b = manager().get_connection("db");
  ASSERT_TRUE(a && b);
  std::atomic<int> empty{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 16; ++i) {
    waiters.emplace_back([&] {
      if (!manager().get_connection("db")) ++empty;
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  manager().close();
  for (auto& t : waiters) t.join();  // each would otherwise sit out its 30 seconds
  EXPECT_EQ(empty.load(), 16);
  EXPECT_FALSE(manager().is_clear());
  std::thread ta([&] { a = Ptr(); });
  std::thread tb([&] { b = Ptr(); });
  ta.join();
  tb.join();
  expect_drained("db");
}

TEST_F(Concurrency_Pool, ThreadsEndWhileOthersReleaseTheirConnections) {
  add_database(options("db", 64, 8, 1));
  constexpr int kRounds = 200;
  std::mutex m;
  std::vector<Ptr> handed;
  std::atomic<bool> done{false};

  // Releases whatever the short-lived threads hand over, racing with their caches' destruction.
  std::thread releaser([&] {
    while (!done) {
      std::vector<Ptr> batch;
      {
        std::lock_guard<std::mutex> lock(m);
        batch.swap(handed);
      }
      batch.clear();
      std::this_thread::yield();
    }
  });
  const auto until = Clock::now() + std::chrono::seconds(5);
  for (int r = 0; r < kRounds && Clock::now() < until; ++r) {
    std::vector<std::thread> batch;
    for (int t = 0; t < 4; ++t) {
      batch.emplace_back([&] {
        Ptr c = manager().get_connection_r("db");
        if (!c) return;
        std::lock_guard<std::mutex> lock(m);
        handed.push_back(c);
      });
    }
    for (auto& t : batch) t.join();
  }
  done = true;
  releaser.join();
  handed.clear();
  expect_drained("db");
}

// The counters are read, and the held list checked, from another thread while workers take,
// share and give back connections; at the end the counts match what the workers did.
TEST_F(Concurrency_Pool, MetricsReadWhileThreadsTakeAndRelease) {
  constexpr unsigned long long kMaxConn = 3;
  constexpr int kThreads = 8;
  constexpr int kIterations = 2000;
  database::Options o = options("db", kMaxConn, 2, 5);
  o.leak_warning_after = 3600;  // tracks every hand-out on the held list
  add_database(o);

  std::atomic<long> pooled{0}, cache_hits{0}, failed_back{0}, bad_reads{0};
  std::atomic<bool> done{false};
  std::thread reader([&] {
    unsigned long long last_handed = 0;
    while (!done) {
      database::Pool_Metrics m;
      if (!manager().pool_metrics("db", m)) continue;
      if (m.in_use > kMaxConn || m.peak_in_use > kMaxConn || m.handed_out < last_handed) ++bad_reads;
      last_handed = m.handed_out;
      manager().check_held_connections();
      std::this_thread::yield();
    }
  });
  auto worker = [&](int id) {
    for (int i = 0; i < kIterations; ++i) {
      Ptr outer = manager().get_connection_r("db");
      if (!outer) continue;
      ++pooled;
      if ((i + id) % 2 == 0) {
        Ptr inner = manager().get_connection_r("db");
        if (inner) ++cache_hits;
      }
      if ((i + id) % 13 == 0) {
        connector.set_errnum(outer.get(), 1);
        ++failed_back;
      }
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, t);
  for (auto& t : threads) t.join();
  done = true;
  reader.join();

  database::Pool_Metrics m;
  ASSERT_TRUE(manager().pool_metrics("db", m));
  EXPECT_EQ(bad_reads.load(), 0);
  EXPECT_EQ(m.handed_out, static_cast<unsigned long long>(pooled.load()));
  EXPECT_EQ(m.cache_hits, static_cast<unsigned long long>(cache_hits.load()));
  EXPECT_EQ(m.discarded_on_error, static_cast<unsigned long long>(failed_back.load()));
  EXPECT_EQ(m.created, static_cast<unsigned long long>(connector->connects.load()));
  EXPECT_EQ(m.in_use, 0u);
  EXPECT_LE(m.peak_in_use, kMaxConn);
  EXPECT_EQ(m.wait_timeouts, 0u);
  expect_drained("db");
  ASSERT_TRUE(manager().pool_metrics("db", m));
  EXPECT_EQ(m.disconnected, m.created);
}

}  // namespace
