// The Redis connector in front of more than one server: a Sentinel set (the master found through
// the sentinels, a failover followed without losing an acknowledged write) and a Redis cluster
// (refused). Runs against the Sentinel set and the cluster of scripts/servers.sh
// (sentinel_start, rediscluster_start); the failover case kills the set's master.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "models/database/connection_pool.h"
#include "models/database/kv/connection.h"
#include "platform/zudedoder/client_io.h"
#include "support/log_capture.h"
#include "support/redis_test_support.h"

namespace {

namespace kv = database::kv;
using Clock = std::chrono::steady_clock;
using database::Connection_Ptr;
using kv::Result;
using test_support::env_or_empty;
using test_support::Raw_Redis;

const int kDb = 3;

struct Finally {
  std::function<void()> undo;
  ~Finally() { undo(); }
};

std::vector<unsigned int> data_ports() {
  std::vector<unsigned int> ports;
  std::istringstream in(env_or_empty("TESSARK_TEST_SENTINEL_REDIS_PORTS"));
  for (unsigned int p = 0; in >> p;) ports.push_back(p);
  return ports;
}

// "role:master", "role:slave" and the replica's link state, as the data node at `port` says.
std::string replication_of(unsigned int port) {
  Raw_Redis r(-1, port, test_support::sentinel_redis_password());
  return r.text({"INFO", "replication"});
}

class Redis_Sentinel_Test : public test_support::Registry_Fixture {
protected:
  void SetUp() override {
    Registry_Fixture::SetUp();
    const std::string why = test_support::sentinel_unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(load_connectors({test_support::redis_record()}));
    ASSERT_NE(test_support::sentinel_master_port(), 0u);
    test_support::sentinel_master(kDb)->run({"FLUSHDB"});
  }

  database::Options options(const std::string& name, const std::string& prefix) {
    database::Options o = test_support::sentinel_options(name, prefix, kDb);
    o.config_key_path = tmp.file(".key");
    return o;
  }
  void add(const database::Options& o) {
    const bool manual = manager().manual_open_db();
    manager().manual_open_db(true);
    ASSERT_TRUE(manager().register_database(o));
    manager().manual_open_db(manual);
  }
  struct Handle {
    Connection_Ptr conn;
    kv::Connection* operator->() const { return kv::connection_of(conn); }
    explicit operator bool() const { return kv::connection_of(conn) != nullptr; }
  };
  Handle open(const std::string& name) { return Handle{manager().get_connection(name)}; }
};

// The sentinels' password is kept as the server's is: enciphered in the record, deciphered for
// the connector, shown as stars in the option string; and it is what lets the connector in.
TEST_F(Redis_Sentinel_Test, SentinelPasswordIsKeptEncipheredAndUsed) {
  const std::string clear = test_support::sentinel_options("x", "", kDb).sentinel_password;
  ASSERT_FALSE(clear.empty());
  add(options("follow", "f"));
  const database::Database& db = manager().get_databases().at("follow");
  EXPECT_EQ(std::string(db.sentinel_password().data(), db.sentinel_password().size()), clear);
  EXPECT_NE(db.options().sentinel_password, clear);
  EXPECT_FALSE(db.options().sentinel_password.empty());
  std::string args;
  ASSERT_TRUE(db.options().build_args(args));
  EXPECT_NE(args.find("--sentinels " + db.options().sentinels), std::string::npos) << args;
  EXPECT_NE(args.find("--sentinel-password ******"), std::string::npos) << args;
  EXPECT_EQ(args.find(clear), std::string::npos);
  Handle c = open("follow");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->set(c->make_key("k"), "v"), Result::OK) << c->errmsg();
  EXPECT_EQ(test_support::sentinel_master(kDb)->text({"GET", "f-k"}), "v");
}

// Records whose sentinels cannot name a master get no connection, and the log says why without
// the password; a sentinel that does not answer passes the question to the next.
TEST_F(Redis_Sentinel_Test, SentinelsThatCannotNameAMasterGiveNoConnection) {
  const std::string hosts = env_or_empty("TESSARK_TEST_SENTINEL_HOSTS");
  const std::string secret = "not-the-sentinels-password-8d1f";
  const std::string master = env_or_empty("TESSARK_TEST_SENTINEL_MASTER_NAME");
  struct Case {
    const char* name;
    std::string sentinels, master, password, logged;
  };
  const Case cases[] = {
      {"nomaster", hosts, "", "", "sentinels are named but no master-name"},
      {"unknown", hosts, "nosuch", "", "it knows no master named 'nosuch'"},
      {"badpass", hosts, master, secret, "AUTH refused"},
      {"down", "127.0.0.1:1", master, "", "sentinel 127.0.0.1:1: Connection refused"},
      {"malformed", "127.0.0.1", master, "", "'127.0.0.1' is not host:port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    database::Options o = options(c.name, c.name);
    o.sentinels = c.sentinels;
    o.master_name = c.master;
    if (!c.password.empty()) o.sentinel_password = c.password;
    add(o);
    test_support::Log_Capture log;
    EXPECT_FALSE(open(c.name));
    EXPECT_TRUE(log.contains(LM_ERROR, c.logged)) << log.dump();
    EXPECT_FALSE(log.contains(secret)) << log.dump();
  }
  database::Options first_down = options("firstdown", "d");
  first_down.sentinels = "127.0.0.1:1, " + hosts;
  add(first_down);
  Handle c = open("firstdown");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->set(c->make_key("k"), "v"), Result::OK) << c->errmsg();
}

// A free TCP port on loopback, chosen by the kernel.
unsigned int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  unsigned int port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  if (fd >= 0) ::close(fd);
  return port;
}

// A server that turns into a replica under a connection made while it was a master (what a
// failover that leaves the old master running does): the next write answers READONLY, which
// breaks the connection for good (the next operation fails without asking the server) and the
// pool discards it. A server of its own, without password, that the case starts and stops.
TEST_F(Redis_Sentinel_Test, ReadOnlyReplyBreaksTheConnection) {
  const unsigned int port = free_port();
  ASSERT_NE(port, 0u);
  const std::string dir = tmp.path();
  const std::string run = "redis-server --bind 127.0.0.1 --port " + std::to_string(port) +
                          " --save '' --appendonly no --daemonize yes --dir '" + dir + "' --pidfile '" + dir +
                          "/demoted.pid' --logfile '" + dir + "/demoted.log'";
  ASSERT_EQ(std::system(run.c_str()), 0);
  Finally stop_it{[&] {
    pid_t pid = 0;
    std::ifstream(dir + "/demoted.pid") >> pid;
    if (pid > 0) ::kill(pid, SIGKILL);
  }};
  for (int i = 0; i < 100 && !Raw_Redis(-1, port, "").ok(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  database::Options o = test_support::redis_options("demoted", "r", 0, port);
  o.password.clear();
  o.path.clear();
  o.config_key_path = tmp.file(".key");
  add(o);
  {
    Handle c = open("demoted");
    ASSERT_TRUE(c);
    ASSERT_EQ(c->set(c->make_key("k"), "v"), Result::OK) << c->errmsg();
    Raw_Redis admin(-1, port, "");
    ASSERT_EQ(admin.text({"REPLICAOF", "127.0.0.1", "1"}), "OK");  // a master that never answers
    EXPECT_EQ(c->set(c->make_key("k"), "w"), Result::FAILED);
    EXPECT_EQ(c->errnum(), EROFS);
    EXPECT_NE(std::string(c->errmsg()).find("READONLY"), std::string::npos) << c->errmsg();
    std::string value;
    EXPECT_EQ(c->get(c->make_key("k"), value), Result::FAILED);
    EXPECT_NE(std::string(c->errmsg()).find("read-only replica"), std::string::npos) << c->errmsg();
  }
  database::Pool_Metrics m;
  ASSERT_TRUE(manager().pool_metrics("demoted", m));
  EXPECT_EQ(m.discarded_on_error, 1u);
}

// The master killed (SIGKILL) under a writer and started again 5 s later, empty (the set keeps
// nothing on disk): every write the library reported done is on the new master, writes resume
// there, and a backup through the record reads the new master.
TEST_F(Redis_Sentinel_Test, MasterKilledAndRestartedLosesNoAcknowledgedWrite) {
  database::Options o = options("follow", "f");
  o.command_timeout = 4;
  o.connect_timeout = 1;
  add(o);
  const unsigned int old_master = test_support::sentinel_master_port();
  const std::vector<unsigned int> ports = data_ports();
  std::size_t node = 0;
  for (std::size_t i = 0; i < ports.size(); ++i)
    if (ports[i] == old_master) node = i + 1;
  ASSERT_NE(node, 0u) << "the master is not one of the set's data nodes";
  const std::string pidfile = env_or_empty(("TESSARK_TEST_SENTINEL_PIDFILE_" + std::to_string(node)).c_str());
  const std::string start = env_or_empty(("TESSARK_TEST_SENTINEL_START_" + std::to_string(node)).c_str());
  // Whatever happens, the killed node runs again and is back in the set before the next case.
  bool restarted = false;
  Finally whole_again{[&] {
    if (!restarted && std::system(start.c_str()) != 0) ADD_FAILURE() << "cannot start the node again";
    for (int i = 0; i < 200; ++i) {
      const std::string info = replication_of(old_master);
      if (info.find("role:slave") != std::string::npos && info.find("master_link_status:up") != std::string::npos) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "the restarted node did not become a replica in sync";
  }};

  std::mutex lock;
  std::vector<long> acked;  // guarded by lock
  // The longest time between two acknowledged writes once the kill was sent: the outage the
  // writer saw (a write or two may still reach the dying master).
  Clock::time_point last_ack;                  // guarded by lock
  Clock::duration outage{};                    // guarded by lock
  bool killed = false;                         // guarded by lock
  std::size_t acked_after_kill = 0;            // guarded by lock
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (long i = 0; !stop.load(); ++i) {
      Handle c = open("follow");
      const bool ok = c && c->set(c->make_key("w" + std::to_string(i)), std::to_string(i)) == Result::OK;
      if (!ok) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      std::lock_guard<std::mutex> g(lock);
      acked.push_back(i);
      const Clock::time_point now = Clock::now();
      if (killed) {
        outage = std::max(outage, now - last_ack);
        ++acked_after_kill;
      }
      last_ack = now;
    }
  });
  auto acked_count = [&] {
    std::lock_guard<std::mutex> g(lock);
    return acked.size();
  };
  for (int i = 0; i < 200 && acked_count() < 200; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));

  pid_t pid = 0;
  std::ifstream(pidfile) >> pid;
  ASSERT_GT(pid, 0);
  {
    std::lock_guard<std::mutex> g(lock);
    killed = true;
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
  }
  std::this_thread::sleep_for(std::chrono::seconds(5));
  // Started again empty while the sentinels still named it would hand an empty data set to the
  // replicas: on a machine slow enough for the failover to take longer, the restart waits for it.
  for (int i = 0; i < 100 && test_support::sentinel_master_port() == old_master; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(std::system(start.c_str()), 0);
  restarted = true;
  const std::size_t at_restart = acked_count();
  for (int i = 0; i < 150 && acked_count() < at_restart + 100; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  stop = true;
  writer.join();

  const unsigned int new_master = test_support::sentinel_master_port();
  EXPECT_NE(new_master, old_master);
  EXPECT_GE(acked.size(), at_restart + 100) << "writes did not resume after the old master came back";
  Raw_Redis m(kDb, new_master, test_support::sentinel_redis_password());
  std::size_t lost = 0;
  for (long i : acked) lost += m.text({"GET", "f-w" + std::to_string(i)}) != std::to_string(i);
  std::cout << "failover: " << acked.size() << " acknowledged writes (" << acked_after_kill << " after the kill), "
            << lost << " lost; writes stopped for "
            << std::chrono::duration_cast<std::chrono::milliseconds>(outage).count() << " ms" << std::endl;
  EXPECT_EQ(lost, 0u);
  {
    // A connection made now reads, through the record, the last write acknowledged.
    Handle c = open("follow");
    ASSERT_TRUE(c);
    std::string value;
    EXPECT_EQ(c->get(c->make_key("w" + std::to_string(acked.back())), value), Result::OK) << c->errmsg();
    EXPECT_EQ(value, std::to_string(acked.back()));
  }

  // The backup reads the new master: every key there (writes that failed may have been made).
  Raw_Redis keys(kDb, new_master, test_support::sentinel_redis_password());
  test_support::Redis_Reply all = keys.run({"KEYS", "f-*"});
  ASSERT_TRUE(all && all->type == REDIS_REPLY_ARRAY);
  plinth::Client_IO io(tmp.path());
  database::Connection::Backup_Option option;
  option.prefix = "dbs";
  database::Connection::Backup_Set_Info info;
  ASSERT_TRUE(manager().backup("follow", io, option, info));
  EXPECT_EQ(info.number, static_cast<long long>(all->elements));
  EXPECT_GE(info.number, static_cast<long long>(acked.size()));
}

// A Redis cluster: every node refuses the record at connect, with the reason, and a backup of
// it fails instead of holding the keys of one node.
class Redis_Cluster_Test : public test_support::Registry_Fixture {
protected:
  void SetUp() override {
    Registry_Fixture::SetUp();
    std::istringstream in(env_or_empty("TESSARK_TEST_REDIS_CLUSTER_PORTS"));
    for (unsigned int p = 0; in >> p;) ports.push_back(p);
    if (ports.empty()) GTEST_SKIP() << "TESSARK_TEST_REDIS_CLUSTER_PORTS is not set (scripts/test starts the cluster)";
    ASSERT_TRUE(load_connectors({test_support::redis_record()}));
  }
  std::vector<unsigned int> ports;
};

TEST_F(Redis_Cluster_Test, EveryNodeRefusesTheRecordAndNoBackupSucceeds) {
  const std::string password = env_or_empty("TESSARK_TEST_REDIS_CLUSTER_PASSWORD");
  // Keys on every node (each node takes the keys of its slots; MOVED for the others).
  std::size_t placed = 0;
  for (unsigned int p : ports) {
    Raw_Redis node(-1, p, password);
    std::size_t here = 0;
    for (int i = 0; i < 40; ++i) {
      const std::string reply = node.text({"SET", "c-k" + std::to_string(i), "v"});
      here += reply == "OK";
    }
    EXPECT_GT(here, 0u) << "node " << p << " took none of the keys";
    placed += here;
  }
  EXPECT_EQ(placed, 40u);  // each key on one node
  for (unsigned int p : ports) {
    SCOPED_TRACE(p);
    const std::string name = "node" + std::to_string(p);
    database::Options o = test_support::redis_options(name, name, 0, p);
    o.path.clear();  // a cluster has logical database 0 only
    o.password = password;
    o.config_key_path = tmp.file(".key");
    const bool manual = manager().manual_open_db();
    manager().manual_open_db(true);
    ASSERT_TRUE(manager().register_database(o));
    manager().manual_open_db(manual);
    test_support::Log_Capture log;
    EXPECT_FALSE(manager().get_connection(name));
    EXPECT_TRUE(log.contains(LM_ERROR, "is a node of a Redis cluster, which this connector does not serve")) << log.dump();
    plinth::Client_IO io(tmp.path());
    database::Connection::Backup_Option option;
    option.prefix = "dbs";
    database::Connection::Backup_Set_Info info;
    EXPECT_FALSE(manager().backup(name, io, option, info));
    EXPECT_EQ(info.number, 0);
  }
}

}  // namespace
