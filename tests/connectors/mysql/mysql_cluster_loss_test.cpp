// Nodes of the Galera cluster of scripts/test taken out of service, desynchronised and killed
// (SIGKILL) under a pool's load. Runs alone: the other cluster tests would meet the same nodes.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "models/database/connection_pool.h"
#include "models/database/manager.h"
#include "mysql_test_support.h"
#include "support/log_capture.h"
#include "support/sql_trace.h"

namespace {

using namespace mysql_test;
using test_support::Log_Capture;
using test_support::value;

// Runs SQL as the nodes' administrator on node n.
bool admin(int node, const std::string& sql) {
  const std::string command = env("TESSARK_TEST_GALERA_ADMIN") + " " + std::to_string(node) + " \"" + sql + "\"";
  return std::system(command.c_str()) == 0;
}

unsigned int port_of(sql::Connection& c) {
  return static_cast<unsigned int>(std::atoi(value(c, "SELECT @@port").substr(2).c_str()));
}

bool eventually(const std::function<bool()>& done, int rounds = 6000) {
  for (int i = 0; i < rounds; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

class MySQL_Cluster_Loss : public ::testing::Test {
protected:
  void SetUp() override {
    TESSARK_REQUIRE_GALERA();
    if (env("TESSARK_TEST_GALERA_ADMIN").empty() || env("TESSARK_TEST_GALERA_START_1").empty()) {
      GTEST_SKIP() << "the cluster's nodes cannot be administered or restarted here";
    }
    ASSERT_NE(connector(), nullptr) << "the plug-in did not load";
    ports_ = cluster_ports();
    ASSERT_EQ(ports_.size(), 3u);
  }
  std::vector<unsigned int> ports_;
};

// A node its operator takes out of service answers 1047 to what reads a table: a connection open
// on it fails for good, the pool discards it, and the next connection comes from the next node.
// A node out of service, or desynchronised (a donor, say), is passed over when connecting.
TEST_F(MySQL_Cluster_Loss, NodeNotReadyIsPassedOverAndItsConnectionsAreDiscarded) {
  struct Back_In_Service {
    ~Back_In_Service() {
      admin(1, "SET GLOBAL wsrep_reject_queries = NONE");
      admin(3, "SET GLOBAL wsrep_desync = OFF");
    }
  } back;
  database::Manager* manager = database::Manager::instance();
  Database record = make_cluster_db(db_name("reject"));
  record.max_conn_number(2);
  ASSERT_TRUE(manager->register_database(record));
  database::Connection_Pool* pool = manager->get_pool(manager->get_databases().at(record.name()));
  ASSERT_NE(pool, nullptr);
  {
    Connection_Ptr handle = manager->get_connection(record.name());
    ASSERT_TRUE(handle);
    sql::Connection& c = *as_sql(handle);
    EXPECT_EQ(port_of(c), ports_[0]);
    ASSERT_TRUE(c.execute("CREATE TABLE t(id INT PRIMARY KEY) ENGINE=InnoDB; INSERT INTO t VALUES(1)")) << c.errmsg();
    ASSERT_TRUE(admin(1, "SET GLOBAL wsrep_reject_queries = ALL"));
    EXPECT_FALSE(c.execute("INSERT INTO t VALUES(2)"));
    EXPECT_EQ(c.errnum(), 1047) << c.errmsg();
    // Failed for good, like a lost server.
    EXPECT_FALSE(c.ping());
    EXPECT_EQ(c.errnum(), 1047);
  }
  EXPECT_EQ(pool->conn_count(), 0u);
  {
    Log_Capture log;
    Connection_Ptr handle = manager->get_connection(record.name());
    ASSERT_TRUE(handle) << log.dump();
    sql::Connection& c = *as_sql(handle);
    EXPECT_EQ(port_of(c), ports_[1]);
    // The next connection started after the node that failed: node 1 was not even asked.
    EXPECT_FALSE(log.contains(LM_WARNING, "cannot be used")) << log.dump();
    ASSERT_TRUE(c.execute("INSERT INTO t VALUES(2)")) << c.errmsg();
  }
  {
    // A record of its own starts with node 1, which is asked, found out of service, and passed.
    Log_Capture log;
    Connection_Ptr handle = open(make_cluster_db(record.name(), cluster_node(1) + "," + cluster_node(3)));
    ASSERT_TRUE(handle) << log.dump();
    EXPECT_EQ(port_of(*as_sql(handle)), ports_[2]);
    EXPECT_TRUE(log.contains(LM_WARNING, "rejects client queries")) << log.dump();
  }
  ASSERT_TRUE(admin(1, "SET GLOBAL wsrep_reject_queries = NONE"));
  ASSERT_TRUE(admin(3, "SET GLOBAL wsrep_desync = ON"));
  {
    Log_Capture log;
    Connection_Ptr handle = open(make_cluster_db(record.name(), cluster_node(3) + "," + cluster_node(2)));
    ASSERT_TRUE(handle) << log.dump();
    EXPECT_EQ(port_of(*as_sql(handle)), ports_[1]);
    EXPECT_TRUE(log.contains(LM_WARNING, "not ready for clients")) << log.dump();
    EXPECT_EQ(value(*as_sql(handle), "SELECT count(*) FROM t"), "i:2");
    EXPECT_TRUE(handle->remove_store());
  }
}

// Four threads write through a pool on a record that lists the three nodes while the node in use
// (the first, or the one the connector moved to) is killed (SIGKILL). The requests that meet the loss fail and say so; the pool then serves
// from another node, within the cluster's failure detection plus the connect timeout (only a
// generous bound is checked here; the time is printed); every write that was acknowledged, before
// or after the kill, is there. The killed node then rejoins.
TEST_F(MySQL_Cluster_Loss, NodeInUseKilledUnderLoadThePoolServesFromAnotherNode) {
  database::Manager* manager = database::Manager::instance();
  Database record = make_cluster_db(db_name("failover"), std::string(), 5);
  std::size_t victim = 0;  // the node in use (from 1)
  record.max_conn_number(4);
  record.max_conn_pool_size(4);
  ASSERT_TRUE(manager->register_database(record));
  {
    Connection_Ptr handle = manager->get_connection(record.name());
    ASSERT_TRUE(handle);
    const unsigned int port = port_of(*as_sql(handle));
    for (std::size_t i = 0; i < ports_.size(); ++i)
      if (ports_[i] == port) victim = i + 1;
    ASSERT_NE(victim, 0u) << port;
    ASSERT_TRUE(as_sql(handle)->execute("CREATE TABLE w(thread INT, n INT, PRIMARY KEY(thread, n)) ENGINE=InnoDB"))
        << handle->errmsg();
  }

  constexpr int kThreads = 4;
  enum Phase { UP, DOWN, STOP };
  std::atomic<int> phase{UP};
  std::atomic<long> ok{0}, failed{0}, unreported{0}, on_killed_node{0};
  std::atomic<long long> first_after_ms{-1};
  std::vector<std::atomic<long>> ok_after(kThreads);
  std::vector<std::vector<int>> acknowledged(kThreads);
  const auto since = [](std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
  };
  std::chrono::steady_clock::time_point killed_at;
  std::vector<std::thread> workers;
  Log_Capture log;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int n = 0; phase.load() != STOP; ++n) {
        const int seen = phase.load();
        bool done = false;
        {
          Connection_Ptr handle = manager->get_connection(record.name());
          if (handle) {
            sql::Connection& c = *as_sql(handle);
            if (c.execute("INSERT INTO w VALUES(" + std::to_string(t) + ", " + std::to_string(n) + ")")) {
              done = true;
              if (seen == DOWN && port_of(c) == ports_[victim - 1]) ++on_killed_node;
            } else if (c.errnum() == 0 || std::string(c.errmsg()).empty()) {
              ++unreported;
            }
          }
        }
        if (done) {
          ++ok;
          acknowledged[t].push_back(n);
          if (seen == DOWN) {
            long long none = -1;
            first_after_ms.compare_exchange_strong(none, since(killed_at));
            ++ok_after[t];
          }
        } else {
          ++failed;
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      }
    });
  }
  const bool loaded = eventually([&] { return ok.load() >= 200; });
  long pid = 0;
  std::ifstream(env(("TESSARK_TEST_GALERA_PIDFILE_" + std::to_string(victim)).c_str())) >> pid;
  const long ok_before = ok.load();
  killed_at = std::chrono::steady_clock::now();
  const bool killed = loaded && pid > 0 && ::kill(static_cast<pid_t>(pid), SIGKILL) == 0;
  if (killed) phase = DOWN;
  // The generous bound: a minute, against a few seconds of failure detection and connecting.
  const bool served = killed && eventually([&] {
    for (const std::atomic<long>& n : ok_after)
      if (n.load() < 20) return false;
    return true;
  });
  const long long took = since(killed_at);
  phase = STOP;
  for (std::thread& w : workers) w.join();
  std::printf("killed node %zu after %ld writes; first write through another node %lld ms later; every thread "
              "served again within %lld ms; %ld acknowledged, %ld failed\n",
              victim, ok_before, first_after_ms.load(), took, ok.load(), failed.load());
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(killed);
  EXPECT_TRUE(served);
  EXPECT_EQ(unreported.load(), 0);
  EXPECT_EQ(on_killed_node.load(), 0);

  // Every acknowledged write is in the table, read through another node by a connection made now.
  {
    Connection_Ptr handle = open(make_cluster_db(record.name(), cluster_node(victim % 3 + 1)));
    ASSERT_TRUE(handle);
    sql::Connection& conn = *as_sql(handle);
    ASSERT_TRUE(conn.execute("CREATE TABLE ack(thread INT, n INT, PRIMARY KEY(thread, n)) ENGINE=InnoDB"));
    for (int t = 0; t < kThreads; ++t) {
      for (std::size_t i = 0; i < acknowledged[t].size(); i += 500) {
        std::string insert = "INSERT INTO ack VALUES";
        for (std::size_t j = i; j < i + 500 && j < acknowledged[t].size(); ++j) {
          insert += (j == i ? "(" : ",(") + std::to_string(t) + "," + std::to_string(acknowledged[t][j]) + ")";
        }
        ASSERT_TRUE(conn.execute(insert)) << conn.errmsg();
      }
    }
    EXPECT_EQ(value(conn, "SELECT COUNT(*) FROM ack"), "i:" + std::to_string(ok.load()));
    EXPECT_EQ(value(conn, "SELECT COUNT(*) FROM ack LEFT JOIN w USING(thread, n) WHERE w.n IS NULL"), "i:0");
  }
  // The node rejoins (its start script waits until it is synced), and has every row.
  const auto restart = std::chrono::steady_clock::now();
  ASSERT_EQ(std::system(env(("TESSARK_TEST_GALERA_START_" + std::to_string(victim)).c_str()).c_str()), 0);
  std::printf("node %zu synced again %lld ms after its start\n", victim, static_cast<long long>(since(restart)));
  Connection_Ptr handle = open(make_cluster_db(record.name(), cluster_node(victim)));
  ASSERT_TRUE(handle);
  // Writes whose answer the kill cut off may be there too: at least the acknowledged ones are.
  EXPECT_GE(std::atol(value(*as_sql(handle), "SELECT COUNT(*) FROM w").substr(2).c_str()), ok.load());
  EXPECT_TRUE(handle->remove_store());
}

}  // namespace
