#ifndef TESTS_CONNECTORS_MYSQL_MYSQL_TEST_SUPPORT_H
#define TESTS_CONNECTORS_MYSQL_MYSQL_TEST_SUPPORT_H

// Shared by the MySQL-family connector tests: where the test server is (scripts/test starts one
// and names it in TESSARK_TEST_MARIADB_*), loading the plug-in through the shipped connector
// record, and records for databases on that server. The test user sees only databases whose
// names start with "tessark_".

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "models/database/connector_conf.h"
#include "models/database/manager.h"
#include "models/database/sql/connection.h"
#include "models/database/sql/connector.h"
#include "platform/zudedoder/json_base_conf.h"
#include "support/temp_dir.h"

namespace mysql_test {

using database::Connection_Ptr;
using database::Database;
namespace sql = database::sql;

inline std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// Empty when no test server was started for this run.
inline std::string server_missing() {
  for (const char* name : {"TESSARK_TEST_MARIADB_HOST", "TESSARK_TEST_MARIADB_PORT", "TESSARK_TEST_MARIADB_USER",
                           "TESSARK_TEST_MARIADB_PASSWORD"}) {
    if (env(name).empty()) return std::string("no MariaDB test server (") + name + " is not set; scripts/test starts one)";
  }
  return std::string();
}

#define TESSARK_REQUIRE_MARIADB()                                  \
  do {                                                             \
    const std::string missing_ = ::mysql_test::server_missing();  \
    if (!missing_.empty()) GTEST_SKIP() << missing_;               \
  } while (0)

// The shipped record, with the plug-in named by its path in the build.
inline sql::Connector* connector() {
  database::Manager* manager = database::Manager::instance();
  if (database::Connector* c = manager->get_connector(Database::MYSQL)) return dynamic_cast<sql::Connector*>(c);
  std::ifstream in(std::string(TESSARK_SOURCE_DIR) + "/examples/dbhost/mariadb/connectors.json");
  std::string record((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string bare = "\"database_mysql\"";
  const std::string::size_type at = record.find(bare);
  if (at == std::string::npos) return nullptr;
  const char* dir = std::getenv("TESSARK_PLUGIN_DIR");
  record.replace(at, bare.size(),
                 "\"" + std::string(dir != nullptr ? dir : TESSARK_PLUGIN_DIR) + "/libdatabase_mysql.so\"");
  static test_support::Temp_Dir records;
  plinth::load_json_config(records.write("connectors.json", record), database::Connector_Conf());
  return dynamic_cast<sql::Connector*>(manager->get_connector(Database::MYSQL));
}

// A database name of its own for each test process and purpose.
inline std::string db_name(const std::string& purpose) {
  return "tessark_" + purpose + "_" + std::to_string(::getpid());
}

inline Database make_db(const std::string& name, long long timeout = 10) {
  Database db;
  db.name(name);
  db.type(Database::MYSQL);
  db.host(env("TESSARK_TEST_MARIADB_HOST"));
  db.port(static_cast<unsigned int>(std::atoi(env("TESSARK_TEST_MARIADB_PORT").c_str())));
  db.user(env("TESSARK_TEST_MARIADB_USER"));
  db.password(plinth::secure_string(env("TESSARK_TEST_MARIADB_PASSWORD").c_str()));
  db.connect_timeout(timeout);
  return db;
}

// The Galera cluster of three nodes that scripts/test starts after the plain servers
// (galera_start in scripts/servers.sh); empty when it names one.
inline std::string cluster_missing() {
  for (const char* name : {"TESSARK_TEST_GALERA_HOSTS", "TESSARK_TEST_GALERA_PORTS", "TESSARK_TEST_GALERA_USER",
                           "TESSARK_TEST_GALERA_PASSWORD"}) {
    if (env(name).empty()) {
      return std::string("no Galera test cluster (") + name + " is not set; scripts/test starts one, galera_start by hand)";
    }
  }
  return std::string();
}

#define TESSARK_REQUIRE_GALERA()                                   \
  do {                                                             \
    const std::string missing_ = ::mysql_test::cluster_missing(); \
    if (!missing_.empty()) GTEST_SKIP() << missing_;               \
  } while (0)

// The SQL ports of the cluster's nodes, node 1 first.
inline std::vector<unsigned int> cluster_ports() {
  std::vector<unsigned int> ports;
  std::istringstream in(env("TESSARK_TEST_GALERA_PORTS"));
  unsigned int port = 0;
  while (in >> port) ports.push_back(port);
  return ports;
}

// A record for a database on the cluster, through `hosts` (default: every node, node 1 first).
inline Database make_cluster_db(const std::string& name, const std::string& hosts = std::string(), long long timeout = 10) {
  Database db;
  db.name(name);
  db.type(Database::MYSQL);
  db.host(hosts.empty() ? env("TESSARK_TEST_GALERA_HOSTS") : hosts);
  db.user(env("TESSARK_TEST_GALERA_USER"));
  db.password(plinth::secure_string(env("TESSARK_TEST_GALERA_PASSWORD").c_str()));
  db.connect_timeout(timeout);
  return db;
}

// "127.0.0.1:<port of node n>" (n from 1).
inline std::string cluster_node(std::size_t n) {
  const std::vector<unsigned int> ports = cluster_ports();
  return n >= 1 && n <= ports.size() ? env("TESSARK_TEST_GALERA_HOST") + ":" + std::to_string(ports[n - 1]) : std::string();
}

// A connection outside any pool; dropping the handle gives it back to the connector.
inline Connection_Ptr open(const Database& db) {
  sql::Connector* c = connector();
  if (c == nullptr) return Connection_Ptr();
  return Connection_Ptr(c->connect(db));
}

inline sql::Connection* as_sql(const Connection_Ptr& p) { return dynamic_cast<sql::Connection*>(p.get()); }

}  // namespace mysql_test

#endif
