// The MySQL-family connector on the Galera cluster of scripts/test (skipped when none is named),
// with no node stopped: records that list several servers, writes that lose certification to
// another node's, schemas that two processes create or update at once through two nodes, and
// restores through a node (larger than its write-set limit; tables it cannot replicate).
// What needs a node killed or taken out of service is in mysql_cluster_loss_test.cpp.
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "models/database/manager.h"
#include "models/database/sql/metadata.h"
#include "mysql_test_support.h"
#include "platform/zudedoder/client_io.h"
#include "plinth/dll_object_entry_t.h"
#include "support/log_capture.h"
#include "support/sql_trace.h"
#include "support/temp_dir.h"

namespace {

using namespace mysql_test;
using test_support::Log_Capture;
using test_support::Temp_Dir;
using test_support::value;

// A port on 127.0.0.1 where nothing listens: a connection there is refused at once.
unsigned int refused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  unsigned int port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

// The SQL port of the server a connection reached.
unsigned int port_of(sql::Connection& c) {
  return static_cast<unsigned int>(std::atoi(value(c, "SELECT @@port").substr(2).c_str()));
}

class MySQL_Cluster : public ::testing::Test {
protected:
  void SetUp() override {
    TESSARK_REQUIRE_GALERA();
    ASSERT_NE(connector(), nullptr) << "the plug-in did not load";
    ports_ = cluster_ports();
    ASSERT_EQ(ports_.size(), 3u) << env("TESSARK_TEST_GALERA_PORTS");
  }
  std::vector<unsigned int> ports_;
};

// A record may list several servers; a connection goes to the first one there, each entry with
// its own port or the record's. A list that is not well formed reaches no server.
TEST_F(MySQL_Cluster, HostListReachesTheFirstServerThereEachWithItsPortOrTheRecords) {
  const std::string host = env("TESSARK_TEST_GALERA_HOST");
  const std::string refused = host + ":" + std::to_string(refused_port());
  struct Case {
    std::string hosts;
    unsigned int port;  // the record's
    unsigned int reached;  // 0: no connection
  };
  const std::vector<Case> cases = {
      {refused + "," + cluster_node(2), 0, ports_[1]},
      // Spaces around entries; an entry without a port takes the record's.
      {refused + " , " + host, ports_[2], ports_[2]},
      // One server written with its port, no list.
      {cluster_node(3), 0, ports_[2]},
      // IPv6 in brackets (the nodes listen on IPv4 only: refused, or no such address here).
      {"[::1]:" + std::to_string(ports_[0]) + "," + cluster_node(1), 0, ports_[0]},
      {host + ":", 0, 0},
      {host + ":70000," + cluster_node(1), 0, 0},
      {"," + cluster_node(1), 0, 0},
      {"[::1:" + std::to_string(ports_[0]), 0, 0},
  };
  for (const Case& c : cases) {
    Database db = make_cluster_db(db_name("hosts"), c.hosts);
    db.port(c.port);
    Log_Capture log;
    Connection_Ptr handle = open(db);
    if (c.reached == 0) {
      EXPECT_FALSE(handle) << c.hosts;
      EXPECT_TRUE(log.contains(LM_ERROR, "host list")) << c.hosts << "\n" << log.dump();
      continue;
    }
    ASSERT_TRUE(handle) << c.hosts << "\n" << log.dump();
    EXPECT_EQ(port_of(*as_sql(handle)), c.reached) << c.hosts;
    EXPECT_TRUE(handle->remove_store());
  }
}

// The server that answered is tried first by the next connection: the one that refused is not
// asked again while the other one works.
TEST_F(MySQL_Cluster, TheNextConnectionStartsWithTheServerThatWorked) {
  const std::string hosts = env("TESSARK_TEST_GALERA_HOST") + ":" + std::to_string(refused_port()) + "," + cluster_node(2);
  const Database db = make_cluster_db(db_name("first"), hosts);
  {
    Log_Capture log;
    Connection_Ptr a = open(db);
    ASSERT_TRUE(a) << log.dump();
    EXPECT_EQ(log.count(LM_WARNING, "cannot be used"), 1u) << log.dump();
  }
  Log_Capture log;
  Connection_Ptr b = open(db);
  ASSERT_TRUE(b) << log.dump();
  EXPECT_EQ(port_of(*as_sql(b)), ports_[1]);
  EXPECT_FALSE(log.contains(LM_WARNING, "cannot be used")) << log.dump();
  EXPECT_TRUE(b->remove_store());
}

// Two nodes change one row at once: the write certified second is rolled back whole, and its
// error says so (a retry is safe). The connection stays usable, and the retry goes through.
TEST_F(MySQL_Cluster, WriteThatLosesCertificationFailsAsAConflictThatMayBeRetried) {
  const std::string name = db_name("conflict");
  Connection_Ptr h1 = open(make_cluster_db(name, cluster_node(1)));
  ASSERT_TRUE(h1);
  sql::Connection& c1 = *as_sql(h1);
  ASSERT_TRUE(c1.execute("CREATE TABLE t(id INT PRIMARY KEY, v INT) ENGINE=InnoDB; INSERT INTO t VALUES(1, 0)"))
      << c1.errmsg();
  // Made after the row was acknowledged: the connection reads it on node 2 at once.
  Connection_Ptr h2 = open(make_cluster_db(name, cluster_node(2)));
  ASSERT_TRUE(h2);
  sql::Connection& c2 = *as_sql(h2);
  EXPECT_EQ(value(c2, "SELECT v FROM t WHERE id = 1"), "i:0");

  ASSERT_TRUE(c1.begin(false));
  ASSERT_TRUE(c1.execute("UPDATE t SET v = 1 WHERE id = 1")) << c1.errmsg();
  ASSERT_TRUE(c2.begin(false));
  ASSERT_TRUE(c2.execute("UPDATE t SET v = 2 WHERE id = 1")) << c2.errmsg();
  ASSERT_TRUE(c2.commit()) << c2.errmsg();
  // Node 2's write reached node 1 first: node 1's transaction is aborted, at the latest when it
  // commits.
  EXPECT_FALSE(c1.commit());
  EXPECT_EQ(c1.errnum(), 1213);
  EXPECT_NE(std::string(c1.errmsg()).find("running it again is safe"), std::string::npos) << c1.errmsg();
  EXPECT_FALSE(c1.in_transaction());
  ASSERT_TRUE(c1.ping()) << c1.errmsg();
  ASSERT_TRUE(c1.begin(false));
  ASSERT_TRUE(c1.execute("UPDATE t SET v = v + 10 WHERE id = 1")) << c1.errmsg();
  ASSERT_TRUE(c1.commit()) << c1.errmsg();
  EXPECT_EQ(value(c1, "SELECT v FROM t WHERE id = 1"), "i:12");
  EXPECT_TRUE(h1->remove_store());
}

// The cluster-wide lock of a schema step is a row: one left by a holder that is gone is taken
// over when that can be told (its holder was on the same node, or its node left the cluster);
// one whose holder may still run on another node is waited for, and the wait ends with an error
// that names it, the node's own lock given back.
TEST_F(MySQL_Cluster, SchemaLockLeftByAGoneHolderIsTakenOverAndALiveOneWaitedFor) {
  const std::string name = db_name("stale");
  Connection_Ptr h1 = open(make_cluster_db(name, cluster_node(1), 3));
  ASSERT_TRUE(h1);
  sql::Connection& c1 = *as_sql(h1);
  ASSERT_TRUE(c1.begin_schema_step("k")) << c1.errmsg();
  ASSERT_TRUE(c1.end_schema_step("k", true)) << c1.errmsg();
  Connection_Ptr h2 = open(make_cluster_db(name, cluster_node(2), 3));
  ASSERT_TRUE(h2);
  sql::Connection& c2 = *as_sql(h2);
  const auto status = [](sql::Connection& c, const char* variable) {
    std::string v = value(c, std::string("SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE "
                                         "VARIABLE_NAME = '") + variable + "'");
    return v.size() > 2 ? v.substr(2) : std::string();
  };
  const std::string uuid1 = status(c1, "WSREP_GCOMM_UUID");
  const std::string uuid2 = status(c2, "WSREP_GCOMM_UUID");
  ASSERT_FALSE(uuid1.empty());
  const auto leave = [&](const std::string& holder, const std::string& node) {
    ASSERT_TRUE(c1.execute("INSERT INTO _schema_lock VALUES('k', " + c1.quote_string(holder) + ", " +
                           c1.quote_string(node) + ", 0)"))
        << c1.errmsg();
  };
  struct Case {
    std::string holder, node;
    bool taken_over;
  };
  const std::vector<Case> cases = {
      // A connection of node 1 that is gone (it would hold node 1's own lock otherwise).
      {uuid1 + "/999999", cluster_node(1), true},
      // A node that is no longer in the cluster.
      {"00000000-0000-0000-0000-000000000000/7", "127.0.0.1:1", true},
      // A connection of node 2, which runs: it may be working still.
      {uuid2 + "/424242", cluster_node(2), false},
  };
  for (const Case& c : cases) {
    ASSERT_NO_FATAL_FAILURE(leave(c.holder, c.node));
    Connection_Ptr h = open(make_cluster_db(name, cluster_node(1), 3));
    ASSERT_TRUE(h);
    sql::Connection& waiter = *as_sql(h);
    Log_Capture log;
    if (c.taken_over) {
      EXPECT_TRUE(waiter.begin_schema_step("k")) << c.holder << ": " << waiter.errmsg();
      EXPECT_TRUE(log.contains(LM_WARNING, "taking it over")) << log.dump();
      EXPECT_TRUE(waiter.end_schema_step("k", true)) << waiter.errmsg();
      EXPECT_EQ(value(c1, "SELECT count(*) FROM _schema_lock"), "i:0");
      continue;
    }
    EXPECT_FALSE(waiter.begin_schema_step("k"));
    EXPECT_NE(std::string(waiter.errmsg()).find("another process holds the schema lock of 'k' on the cluster (" +
                                                 c.holder + " on " + c.node),
              std::string::npos)
        << waiter.errmsg();
    // The node's own lock went back with the failure: once the row is gone the step is taken.
    ASSERT_TRUE(c1.execute("DELETE FROM _schema_lock")) << c1.errmsg();
    EXPECT_TRUE(c2.begin_schema_step("k")) << c2.errmsg();
    EXPECT_TRUE(c2.end_schema_step("k", true)) << c2.errmsg();
    EXPECT_TRUE(waiter.begin_schema_step("k")) << waiter.errmsg();
    EXPECT_TRUE(waiter.end_schema_step("k", true)) << waiter.errmsg();
  }
  EXPECT_TRUE(h1->remove_store());
}

// --- schema steps of two processes through two nodes -----------------------------------------

std::string plugin_path(const std::string& name) {
  const char* dir = std::getenv("TESSARK_PLUGIN_DIR");
  return std::string(dir != nullptr ? dir : TESSARK_PLUGIN_DIR) + "/lib" + name + ".so";
}

// The inventory example's descriptor (revision 3) and its update scripts where the library looks
// for them.
class MySQL_Cluster_Schema : public MySQL_Cluster {
protected:
  void SetUp() override {
    MySQL_Cluster::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_TRUE(meta_) << "the inventory plug-in did not load";
    const std::filesystem::path updates = dir_.path() + "/korvane/tessark/inventory/conf/schema_updates";
    std::filesystem::create_directories(updates.parent_path());
    std::filesystem::copy(std::string(TESSARK_SOURCE_DIR) + "/examples/schema_updates", updates,
                          std::filesystem::copy_options::recursive);
  }

  Database inventory_db(const std::string& name, std::size_t node) {
    Database d = make_cluster_db(name, cluster_node(node), 30);
    d.metadata(meta_.object());
    d.table_name("audit_log", "audit_log");
    return d;
  }

  // Two processes, one through node 1 and one through node 2, connect to `name` at the same
  // moment. The result is how many of them connected with no error logged.
  int connect_at_once(const std::string& name) {
    int go[2];
    if (::pipe(go) != 0) return -1;
    pid_t children[2];
    for (std::size_t i = 0; i < 2; ++i) {
      const Database db = inventory_db(name, i + 1);
      children[i] = ::fork();
      if (children[i] == 0) {
        ::close(go[1]);
        char start = 0;
        if (::read(go[0], &start, 1) != 1) std::_Exit(3);
        Log_Capture log;
        Connection_Ptr c = open(db);
        const bool clean = c && !log.contains(LM_ERROR, "");
        if (!clean) std::fprintf(stderr, "process through node %zu:\n%s\n", i + 1, log.dump().c_str());
        std::_Exit(clean ? 0 : 1);
      }
    }
    ::close(go[0]);
    const char start[2] = {1, 1};
    const bool started = ::write(go[1], start, 2) == 2;
    ::close(go[1]);
    int clean = 0;
    for (const pid_t child : children) {
      int status = 0;
      if (child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0) ++clean;
    }
    return started ? clean : -1;
  }

  // The whole schema at revision 3, read through node 3, and no lock or creation mark left.
  void expect_whole(const std::string& name, int trial) {
    Connection_Ptr h = open(make_cluster_db(name, cluster_node(3)));
    ASSERT_TRUE(h);
    sql::Connection& c = *as_sql(h);
    EXPECT_EQ(c.revision("inventory"), 3) << "trial " << trial;
    EXPECT_EQ(c.revision("inventory#creating"), 0) << "trial " << trial;
    for (const char* table : {"category", "item", "stock_movement", "audit_log"}) {
      EXPECT_TRUE(c.table_exists(table)) << table << ", trial " << trial;
    }
    EXPECT_EQ(value(c, "SELECT count(*) FROM information_schema.columns WHERE table_schema = DATABASE() AND "
                       "((table_name = 'item' AND column_name = 'sku') OR (table_name = 'category' AND column_name = "
                       "'description'))"),
              "i:2")
        << "trial " << trial;
    EXPECT_EQ(value(c, "SELECT count(*) FROM _schema_lock"), "i:0") << "trial " << trial;
    EXPECT_TRUE(h->remove_store());
  }

  Temp_Dir dir_;
  test_support::Env_Guard appdata_{"APPDATA", dir_.path().c_str()};
  test_support::Env_Guard component_{"COMPONENT", "inventory"};
  plinth::DLL_Object_Entry_T2<database::Metadata> meta_{plugin_path("inventory_metadata"), "_make_Inventory_Metadata"};
};

// The first connects of two processes through two nodes race for the creation of the schema: the
// lock of the step holds across the cluster, so one creates it and the other waits and finds it
// done. Both succeed and the schema is whole, every time.
TEST_F(MySQL_Cluster_Schema, TwoProcessesCreatingTheSchemaThroughTwoNodesBothSucceed) {
  const int trials = 20;
  for (int trial = 0; trial < trials; ++trial) {
    const std::string name = db_name("race") + "_" + std::to_string(trial);
    EXPECT_EQ(connect_at_once(name), 2) << "trial " << trial;
    ASSERT_NO_FATAL_FAILURE(expect_whole(name, trial));
  }
}

// The same for the update steps: a store at revision 1, and two processes moving it to 3 at once
// through two nodes. The one that waits finds each step done instead of running it again.
TEST_F(MySQL_Cluster_Schema, TwoProcessesUpdatingTheSchemaThroughTwoNodesBothSucceed) {
  const int trials = 10;
  for (int trial = 0; trial < trials; ++trial) {
    const std::string name = db_name("update") + "_" + std::to_string(trial);
    {
      Connection_Ptr h = open(make_cluster_db(name, cluster_node(1)));
      ASSERT_TRUE(h);
      sql::Connection& c = *as_sql(h);
      ASSERT_TRUE(c.execute(
          "CREATE TABLE `category`(`id` bigint primary key auto_increment,`name` varchar(64) not null unique);"
          "CREATE TABLE `item`(`id` bigint primary key auto_increment,`category_id` bigint not null,foreign "
          "key(`category_id`) references category(id) on delete cascade,`name` varchar(128) not null);"
          "CREATE INDEX `idx_item_name` ON `item`(`name` ASC);"
          "INSERT INTO category(name) VALUES('tools');"
          "INSERT INTO item(category_id, name) SELECT id, 'hammer' FROM category WHERE name = 'tools';"))
          << c.errmsg();
      ASSERT_TRUE(c.revision("inventory", 1)) << c.errmsg();
    }
    EXPECT_EQ(connect_at_once(name), 2) << "trial " << trial;
    ASSERT_NO_FATAL_FAILURE(expect_whole(name, trial));
  }
}

// Restores through node 1: the staged load replicates, each write set within the node's limit.
class MySQL_Cluster_Restore : public MySQL_Cluster {
protected:
  void TearDown() override {
    if (limited_) admin("SET GLOBAL wsrep_max_ws_size = " + saved_limit_);
    if (handle_) handle_->remove_store();
  }

  // Runs SQL as the nodes' administrator on node 1.
  static bool admin(const std::string& sql) {
    const std::string command = env("TESSARK_TEST_GALERA_ADMIN") + " 1 \"" + sql + "\"";
    return std::system(command.c_str()) == 0;
  }

  sql::Connection& open_db(const std::string& purpose) {
    handle_ = open(make_cluster_db(db_name(purpose), cluster_node(1), 60));
    EXPECT_TRUE(handle_);
    return *as_sql(handle_);
  }

  // Node 1's write-set limit for this test; the former one is set again at the end.
  bool limit_write_sets(const std::string& bytes) {
    saved_limit_ = value(*as_sql(handle_), "SELECT @@GLOBAL.wsrep_max_ws_size").substr(2);
    limited_ = admin("SET GLOBAL wsrep_max_ws_size = " + bytes);
    return limited_;
  }

  Temp_Dir dir_;
  plinth::Client_IO io_{dir_.path()};
  Connection_Ptr handle_;
  std::string saved_limit_;
  bool limited_ = false;
};

// A table of 5 MB restores through a node whose write sets are limited to 1 MiB (which 2 MB of
// rows in one statement exceed): its rows go in statements within a quarter of the limit and come
// back whole on every node.
TEST_F(MySQL_Cluster_Restore, ATableLargerThanTheWriteSetLimitRestores) {
  if (env("TESSARK_TEST_GALERA_ADMIN").empty()) GTEST_SKIP() << "the cluster's nodes cannot be administered here";
  sql::Connection& c = open_db("large");
  ASSERT_TRUE(c.execute("CREATE TABLE t(id INT PRIMARY KEY, b VARCHAR(1000)) ENGINE=InnoDB;"
                        "INSERT INTO t SELECT seq, CONCAT(seq, REPEAT('x', 990)) FROM seq_1_to_5000"))
      << c.errmsg();
  const std::string sum = value(c, "SELECT SUM(CRC32(CONCAT(id, b))) FROM t");
  database::Connection::Backup_Set_Info info;
  ASSERT_TRUE(c.backup(io_, {"dbs"}, info)) << c.errmsg();
  ASSERT_TRUE(c.execute("DELETE FROM t WHERE id > 10")) << c.errmsg();

  ASSERT_TRUE(limit_write_sets("1048576"));
  Connection_Ptr again = open(make_cluster_db(db_name("large"), cluster_node(1), 60));
  ASSERT_TRUE(again);
  sql::Connection& r = *as_sql(again);
  ASSERT_FALSE(r.execute("INSERT INTO t SELECT seq, REPEAT('y', 1000) FROM seq_100001_to_102000"))
      << "the limit does not bite";
  Log_Capture log;
  ASSERT_TRUE(r.restore(io_, info)) << r.errmsg() << "\n" << log.dump();
  EXPECT_EQ(value(r, "SELECT COUNT(*) FROM t"), "i:5000");
  EXPECT_EQ(value(r, "SELECT SUM(CRC32(CONCAT(id, b))) FROM t"), sum);
  Connection_Ptr other = open(make_cluster_db(db_name("large"), cluster_node(3), 60));
  ASSERT_TRUE(other);
  EXPECT_EQ(value(*as_sql(other), "SELECT SUM(CRC32(CONCAT(id, b))) FROM t"), sum);
}

// A node replicates only InnoDB: a backup holding a table of another engine is refused before
// the live database is touched, the table named.
TEST_F(MySQL_Cluster_Restore, ATableOfAnEngineTheClusterDoesNotReplicateIsRefused) {
  sql::Connection& c = open_db("engine");
  ASSERT_TRUE(c.execute("CREATE TABLE good(id INT PRIMARY KEY) ENGINE=InnoDB; INSERT INTO good VALUES(1);"
                        "CREATE TABLE plain(id INT PRIMARY KEY) ENGINE=MyISAM"))
      << c.errmsg();
  database::Connection::Backup_Set_Info info;
  ASSERT_TRUE(c.backup(io_, {"dbs"}, info)) << c.errmsg();
  ASSERT_TRUE(c.execute("INSERT INTO good VALUES(2)")) << c.errmsg();
  Log_Capture log;
  EXPECT_FALSE(c.restore(io_, info));
  EXPECT_TRUE(log.contains(LM_ERROR, "does not replicate the engine of `plain` (MyISAM)")) << log.dump();
  EXPECT_EQ(value(c, "SELECT GROUP_CONCAT(id ORDER BY id) FROM good"), "s:1,2");
  EXPECT_EQ(value(c, "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE()"), "i:2");
}

}  // namespace
