// Connection pool: limits, waiting, first-in-first-out reuse, discarding, closing and draining.

#include <cerrno>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "models/database/connection_pool.h"
#include "models/database/manager.h"
#include "support/log_capture.h"
#include "support/registry_fixture.h"

using database::Connection;
using database::Connection_Cache_Map;
using database::Connection_Pool;
using test_support::connector_record;
using test_support::Log_Capture;

namespace {

using Ptr = ACE_Intrusive_Auto_Ptr<Connection>;

void pause_briefly() { std::this_thread::sleep_for(std::chrono::milliseconds(200)); }

class Pool_Test : public test_support::Registry_Fixture {
protected:
  void SetUp() override {
    Registry_Fixture::SetUp();
    ASSERT_TRUE(load_connectors({connector_record("sqlite")}));
  }
  // A pool of a freshly registered database "db".
  Connection_Pool& make_pool(unsigned long long max_conn, unsigned long long pool_size, long long timeout) {
    const database::Database& db = add_database(options("db", max_conn, pool_size, timeout));
    Connection_Pool* pool = manager().get_pool(db);
    EXPECT_NE(pool, nullptr);
    return *pool;
  }
};

TEST_F(Pool_Test, CreatesUpToTheLimitThenGivesNothingWithoutTimeout) {
  Connection_Pool& pool = make_pool(2, 2, 0);
  Ptr a = pool.pop_front(), b = pool.pop_front();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(a->pool(), &pool);
  EXPECT_EQ(pool.conn_count(), 2u);
  EXPECT_FALSE(pool.pop_front());
  EXPECT_EQ(connector->connects.load(), 2);
}

TEST_F(Pool_Test, ZeroLimitNeverCreates) {
  Connection_Pool& pool = make_pool(0, 2, 0);
  EXPECT_FALSE(pool.pop_front());
  EXPECT_EQ(connector->connects.load(), 0);
}

TEST_F(Pool_Test, IdleConnectionsAreReusedFirstInFirstOut) {
  Connection_Pool& pool = make_pool(5, 3, 0);
  Ptr a = pool.pop_front(), b = pool.pop_front(), c = pool.pop_front();
  Connection *pa = a.get(), *pb = b.get(), *pc = c.get();
  b = Ptr();
  a = Ptr();
  c = Ptr();
  EXPECT_EQ(pool.conn_count(), 3u);
  EXPECT_EQ(pa->refcount(), 1);  // the idle list's handle
  EXPECT_EQ(pool.pop_front().get(), pb);
  // The handle above went straight back to the end of the list.
  EXPECT_EQ(pool.pop_front().get(), pa);
  EXPECT_EQ(pool.pop_front().get(), pc);
  EXPECT_EQ(connector->connects.load(), 3);
}

TEST_F(Pool_Test, WaiterGetsTheConnectionReturnedByAnotherThread) {
  Connection_Pool& pool = make_pool(1, 1, 10);
  Ptr held = pool.pop_front();
  Connection* raw = held.get();
  std::thread releaser([&] {
    pause_briefly();
    held = Ptr();
  });
  Ptr got = pool.pop_front();
  releaser.join();
  EXPECT_EQ(got.get(), raw);
  EXPECT_EQ(pool.conn_count(), 1u);
}

TEST_F(Pool_Test, WaitEndsEmptyAtTheDeadline) {
  Connection_Pool& pool = make_pool(1, 1, 1);
  Ptr held = pool.pop_front();
  Log_Capture log;
  errno = 0;
  EXPECT_FALSE(pool.pop_front());
  EXPECT_EQ(errno, ETIME);
  // One line, and it says why.
  ASSERT_EQ(log.entries().size(), 1u) << log.dump();
  EXPECT_TRUE(log.contains(LM_WARNING, "Database 'db': no connection: the limit of 1 connections is reached"))
      << log.dump();
}

TEST_F(Pool_Test, DiscardedConnectionWakesAWaiterThatMakesANewOne) {
  // A deadline far away: a waiter that slept on after the discard would come back empty only
  // then, so the result tells the two apart.
  Connection_Pool& pool = make_pool(1, 1, 60);
  Ptr held = pool.pop_front();
  std::thread releaser([&] {
    pause_briefly();
    connector.set_errnum(held.get(), 2006);
    held = Ptr();
  });
  // The discard leaves the idle list empty but makes room: the waiter makes a new connection.
  Ptr got = pool.pop_front();
  releaser.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(connector->disconnects.load(), 1);
  EXPECT_EQ(connector->connects.load(), 2);
  EXPECT_EQ(pool.conn_count(), 1u);
  EXPECT_EQ(got->pool(), &pool);
}

TEST_F(Pool_Test, ReleasedConnectionIsDiscardedOnErrorOrFullIdleList) {
  Connection_Pool& pool = make_pool(5, 1, 0);
  Ptr a = pool.pop_front(), b = pool.pop_front(), c = pool.pop_front();
  connector.set_errnum(a.get(), 1);
  a = Ptr();  // error: discarded though there is room
  EXPECT_EQ(pool.conn_count(), 2u);
  b = Ptr();  // kept
  c = Ptr();  // idle list full: discarded
  EXPECT_EQ(pool.conn_count(), 1u);
  EXPECT_EQ(connector->disconnects.load(), 2);
  EXPECT_EQ(connector->live.load(), 1);
  EXPECT_EQ(connector->bad_disconnects.load(), 0);
}

TEST_F(Pool_Test, ZeroPoolSizeKeepsNothingAndWarnsOnEveryCreation) {
  Connection_Pool& pool = make_pool(5, 0, 0);
  Log_Capture log;
  for (int i = 0; i < 3; ++i) {
    Ptr c = pool.pop_front();
    ASSERT_TRUE(c);
  }
  EXPECT_EQ(connector->connects.load(), 3);
  EXPECT_EQ(connector->disconnects.load(), 3);
  EXPECT_EQ(pool.conn_count(), 0u);
  EXPECT_EQ(log.count(LM_WARNING, "The current number of database(db) connections is 1."), 3u);
}

TEST_F(Pool_Test, WarningNamesTheNewCountOnEveryCreationAboveThePoolSize) {
  Connection_Pool& pool = make_pool(5, 1, 0);
  Log_Capture log;
  Ptr a = pool.pop_front(), b = pool.pop_front(), c = pool.pop_front();
  const auto entries = log.entries();
  ASSERT_EQ(entries.size(), 2u) << log.dump();
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(entries[i].priority, LM_WARNING);
    EXPECT_EQ(entries[i].text, "The current number of database(db) connections is " + std::to_string(i + 2) +
                                   ". If this warning appears frequently, please modify the config file to "
                                   "increase the size of connection pool.\n");
  }
}

TEST_F(Pool_Test, ClosedPoolGivesNothingAndDiscardsReturns) {
  Connection_Pool& pool = make_pool(5, 2, 10);
  Ptr out = pool.pop_front();
  pool.close();
  EXPECT_TRUE(pool.closed());
  EXPECT_FALSE(pool.pop_front());  // at once, no waiting
  out = Ptr();
  EXPECT_EQ(pool.conn_count(), 0u);
  EXPECT_EQ(connector->live.load(), 0);
  pool.open();
  EXPECT_TRUE(pool.pop_front());
}

TEST_F(Pool_Test, CloseWakesEveryWaiter) {
  Connection_Pool& pool = make_pool(1, 1, 60);
  Ptr held = pool.pop_front();
  std::atomic<int> empty{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      if (!pool.pop_front()) ++empty;
    });
  }
  pause_briefly();
  pool.close();
  for (auto& t : waiters) t.join();  // a lost wake-up would hang here for a minute
  EXPECT_EQ(empty.load(), 3);
}

TEST_F(Pool_Test, CloseAndClearDrainToZero) {
  Connection_Pool& pool = make_pool(5, 2, 0);
  std::vector<Ptr> out;
  for (int i = 0; i < 4; ++i) out.push_back(pool.pop_front());
  out.resize(1);  // two idle, one discarded, one still out
  EXPECT_EQ(pool.conn_count(), 3u);
  pool.close();
  pool.clear();
  EXPECT_EQ(pool.conn_count(), 1u);
  EXPECT_EQ(connector->live.load(), 1);
  out.clear();
  EXPECT_EQ(pool.conn_count(), 0u);
  EXPECT_EQ(connector->live.load(), 0);
  EXPECT_EQ(connector->bad_disconnects.load(), 0);
  EXPECT_EQ(connector->deleted_directly.load(), 0);
}

TEST_F(Pool_Test, ConnectorFailureAndMissingConnector) {
  Connection_Pool& pool = make_pool(5, 2, 0);
  connector->fail_connect = true;
  {
    Log_Capture log;
    EXPECT_FALSE(pool.pop_front());
    EXPECT_EQ(pool.conn_count(), 0u);
    ASSERT_EQ(log.entries().size(), 1u) << log.dump();
    EXPECT_TRUE(log.contains(LM_WARNING, "Database 'db': no connection: connecting failed: test connector told to fail."))
        << log.dump();
  }
  connector->fail_connect = false;
  manager().unregister_connector(database::Database::SQLITE);
  Log_Capture log;
  EXPECT_FALSE(pool.pop_front());
  EXPECT_TRUE(log.contains(LM_ERROR, "No database connector type 2\n")) << log.dump();
}

TEST_F(Pool_Test, DestroyingThePoolDisconnectsIdleConnections) {
  const database::Database& db = add_database(options("db"));
  {
    Connection_Pool pool(db);
    Ptr a = pool.pop_front(), b = pool.pop_front();
  }
  EXPECT_EQ(connector->connects.load(), 2);
  EXPECT_EQ(connector->live.load(), 0);
}

// A thread's cache lists a connection without holding it: find() shares it only while a handle
// is held elsewhere, and the last handle still gives it back to its pool.
TEST_F(Pool_Test, CacheEntriesHoldNoReference) {
  Connection_Pool& pool = make_pool(2, 2, 0);
  Connection_Cache_Map cache;
  EXPECT_FALSE(cache.find("db"));
  Ptr conn = pool.pop_front();
  ASSERT_TRUE(conn);
  Connection* const raw = conn.get();
  const long held = conn->refcount();
  cache.insert("db", conn);
  conn->caches(&cache);  // as get_connection_r lists it
  EXPECT_EQ(conn->refcount(), held);
  {
    Ptr shared = cache.find("db");
    EXPECT_EQ(shared.get(), raw);
    EXPECT_EQ(conn->refcount(), held + 1);
  }
  EXPECT_EQ(conn->refcount(), held);

  // The last handle gives it back to the pool and takes it off the list.
  conn = Ptr();
  EXPECT_EQ(raw->caches(), nullptr);
  EXPECT_FALSE(cache.find("db"));
  Ptr reused = pool.pop_front();
  EXPECT_EQ(reused.get(), raw);  // the pool kept it
  EXPECT_EQ(connector->connects.load(), 1);
  cache.insert("other", Ptr());  // an empty handle lists nothing
  EXPECT_FALSE(cache.find("other"));
}

}  // namespace
