// The key-value connection's naming rules, its connector and cursor, and how an application gets
// the key-value view of a database (and a clear null for an SQL one). The back end is the
// in-memory test plug-in, loaded through its record.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "models/database/kv/connection.h"
#include "models/database/kv/connector.h"
#include "models/database/kv/cursor.h"
#include "models/database/sql/connection.h"
#include "plugins/test_kv_control.h"
#include "support/log_capture.h"
#include "support/registry_fixture.h"

namespace {

namespace kv = database::kv;
using database::Connection_Ptr;
using database::Options;
using test_support::Log_Capture;

class KV_Connection_Test : public test_support::Registry_Fixture {
protected:
  void SetUp() override {
    Registry_Fixture::SetUp();
    ASSERT_TRUE(load_connectors({test_support::record("key", "redis", test_support::plugin_path("test_kv_connector"),
                                                      "_make_Test_KV_Connector"),
                                 test_support::record("key", "sqlite", test_support::plugin_path("database_sqlite"),
                                                      "_make_SQLite_Connector")}));
  }

  // Connections go back before the Manager and the plug-ins go.
  void TearDown() override {
    handles_.clear();
    Registry_Fixture::TearDown();
  }

  Options kv_options(const std::string& name, const std::string& prefix) {
    Options o = options(name);
    o.connector = "redis";
    // A database without prefix needs a store of its own beside prefixed ones.
    o.path = prefix.empty() ? tmp.path() + "/bare" : tmp.path();
    o.key_prefix = prefix;
    return o;
  }

  kv::Connection* open(const std::string& name, const std::string& prefix) {
    add_database(kv_options(name, prefix));
    handles_.push_back(manager().get_connection_r(name));
    return kv::connection_of(handles_.back());
  }

  std::vector<Connection_Ptr> handles_;
};

TEST_F(KV_Connection_Test, PrefixRules) {
  kv::Connection* plain = open("plain", "");
  kv::Connection* p = open("with", "p");
  ASSERT_NE(plain, nullptr);
  ASSERT_NE(p, nullptr);
  const std::string odd("n\0%s-", 5);
  struct Case {
    kv::Connection* conn;
    std::string name;
    unsigned int flags;
    std::string stored;
  };
  const std::vector<Case> cases = {
      {plain, "a", 0, "a"},
      {plain, "", 0, ""},
      {p, "a", 0, "p-a"},
      {p, "", 0, "p-"},
      {p, odd, 0, "p-" + odd},  // joined as bytes: the NUL and the '%' stay
      {p, "a", kv::Key::NO_PREFIX, "a"},
      {p, "a", 5, "a"},
      {p, "a", 3, "p-a"},
  };
  for (const Case& t : cases) {
    const kv::Key key = t.conn->make_key(t.name, t.flags);
    EXPECT_EQ(key.name(), t.stored) << t.name;
    EXPECT_EQ(key.flags(), t.flags) << t.name;
    EXPECT_EQ(key.expire_seconds(), 0) << t.name;
    if (!(t.flags & kv::Key::NO_PREFIX)) {
      EXPECT_EQ(t.conn->add_prefix(t.name), t.stored) << t.name;
    }
  }
  // A key made by make_key is a value; changing it does not touch the next one.
  kv::Key chained = p->make_key("a").expire_seconds(9);
  EXPECT_EQ(chained.expire_seconds(), 9);
  EXPECT_EQ(p->make_key("a").expire_seconds(), 0);
}

TEST_F(KV_Connection_Test, ScanPatternsGetThePrefix) {
  kv::Connection* plain = open("plain", "");
  kv::Connection* p = open("with", "p");
  kv::Connection* star = open("star", "a*[b]\\");
  EXPECT_EQ(p->make_scan(kv::Scan_Option("*"))->opt().pattern, "p-*");
  EXPECT_EQ(plain->make_scan(kv::Scan_Option("x?"))->opt().pattern, "x?");
  const std::string nul_pattern("k\0*", 3);
  EXPECT_EQ(p->make_scan(kv::Scan_Option(nul_pattern))->opt().pattern, "p-" + nul_pattern);
  // Pattern characters of a prefix are escaped; those of the pattern are not.
  kv::Scan_Handle scan = star->make_scan(kv::Scan_Option("k*", kv::Scan_Option::HASH));
  EXPECT_EQ(scan->opt().pattern, "a\\*\\[b\\]\\\\-k*");
  EXPECT_EQ(scan->opt().type, kv::Scan_Option::HASH);
  EXPECT_EQ(&scan->database(), &star->db());
}

TEST_F(KV_Connection_Test, ScanHandleKeepsItsConnection) {
  kv::Connection* p = open("with", "p");
  ASSERT_EQ(p->set(p->make_key("k"), "v"), kv::Result::OK);
  kv::Scan_Handle scan = p->make_scan(kv::Scan_Option("*"));
  EXPECT_EQ(handles_.back()->refcount(), 2);
  handles_.clear();  // the application lets go of its connection first
  std::vector<std::string> seen;
  for (kv::Key& key : scan) seen.push_back(key.name());
  EXPECT_EQ(seen, std::vector<std::string>{"p-k"});
  EXPECT_EQ(scan->database().name(), "with");
}

TEST_F(KV_Connection_Test, ConnectorMarksItsConnections) {
  kv::Connection* p = open("with", "p");
  ASSERT_NE(p, nullptr);
  auto* connector = dynamic_cast<kv::Connector*>(manager().get_connector(database::Database::REDIS));
  ASSERT_NE(connector, nullptr);
  EXPECT_EQ(p->connector(), connector);

  // Outside any pool, connect and disconnect go through the back end.
  database::Connection* direct = connector->connect(manager().get_databases().at("with"));
  ASSERT_NE(direct, nullptr);
  EXPECT_EQ(direct->connector(), connector);
  EXPECT_EQ(direct->pool(), nullptr);
  test_support::Plugin_Library plugin("test_kv_connector");
  Test_KV_State* state = plugin.function<Test_KV_State_Fn>("test_kv_state")();
  const long live = state->live;
  connector->disconnect(direct);
  EXPECT_EQ(state->live, live - 1);
}

TEST_F(KV_Connection_Test, CursorsOfTheKeyValueLayer) {
  kv::Connection* p = open("with", "p");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->create_cursor(database::Cursor::SQL), nullptr);
  database::Cursor_Ptr cursor(p->create_cursor(database::Cursor::KV));
  ASSERT_TRUE(cursor);
  ASSERT_NE(dynamic_cast<kv::Cursor*>(cursor.get()), nullptr);
  EXPECT_EQ(static_cast<kv::Cursor*>(cursor.get())->kv_connection(), p);
  p->destroy_cursor(nullptr);  // ignored

  kv::Cursor orphan(nullptr);
  EXPECT_EQ(orphan.kv_connection(), nullptr);
  EXPECT_EQ(orphan.type(), database::Cursor::KV);
}

// An application asking an SQL database (a real SQLite one) for its key-value view gets a clear
// null, never a wrong cast.
TEST_F(KV_Connection_Test, SqlDatabaseHasNoKeyValueView) {
  add_database(options("sql"));
  Connection_Ptr conn = manager().get_connection_r("sql");
  ASSERT_TRUE(conn);
  ASSERT_NE(dynamic_cast<database::sql::Connection*>(conn.get()), nullptr);
  EXPECT_EQ(database::sql::connection_of(conn), dynamic_cast<database::sql::Connection*>(conn.get()));
  EXPECT_EQ(kv::connection_of(conn), nullptr);
  kv::Cursor cursor(conn.get());
  EXPECT_EQ(cursor.kv_connection(), nullptr);
  EXPECT_EQ(kv::connection_of(Connection_Ptr()), nullptr);
  EXPECT_EQ(kv::connection_of(manager().get_connection_r("unknown")), nullptr);
  EXPECT_EQ(database::sql::connection_of(Connection_Ptr()), nullptr);
}

TEST_F(KV_Connection_Test, NestedRequestsShareTheKeyValueConnection) {
  kv::Connection* first = open("with", "p");
  Connection_Ptr again = manager().get_connection_r("with");
  EXPECT_EQ(kv::connection_of(again), first);
  EXPECT_EQ(database::sql::connection_of(again), nullptr);  // no SQL view of a key-value database
}

// Stored names are "prefix-name", so a prefix that extends another by a hyphen would share its
// keys; the registry refuses it like an equal one.
TEST_F(KV_Connection_Test, PrefixesThatOverlapAreRefused) {
  Log_Capture log;
  add_database(kv_options("a", "app"));
  struct Case {
    std::string prefix;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"app-x", false}, {"app-", false}, {"app", false}, {"apps", true}, {"ap", true}, {"x-app", true},
  };
  int n = 0;
  for (const Case& t : cases) {
    const std::string name = "db" + std::to_string(n++);
    EXPECT_EQ(manager().key_prefix_duplicated(kv_options(name, t.prefix)), !t.accepted) << t.prefix;
  }
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to register database 'db0' for key prefix already used by database 'a'.\n"))
      << log.dump();
  // And the other way round: a shorter prefix that the registered one extends.
  add_database(kv_options("long", "zz-top"));
  EXPECT_TRUE(manager().key_prefix_duplicated(kv_options("short", "zz")));
  EXPECT_FALSE(manager().key_prefix_duplicated(kv_options("empty", "")));
}

// The library's own records on a shared store live under a prefix that no database may take:
// the connector refuses it before the back end is asked.
TEST_F(KV_Connection_Test, ReservedPrefixIsRefusedAtConnect) {
  struct Case {
    std::string prefix;
    bool reserved;
  };
  const std::vector<Case> cases = {
      {"__tessark__", true},   {"__tessark__-", true}, {"__tessark__-restore", true}, {"__tessark__x", false},
      {"__tessark_", false},   {"x__tessark__", false}, {"", false},
  };
  for (const Case& t : cases) EXPECT_EQ(kv::reserved_key_prefix(t.prefix), t.reserved) << t.prefix;

  Log_Capture log;
  add_database(kv_options("lib", "__tessark__"));
  EXPECT_FALSE(manager().get_connection("lib"));
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to connect to database 'lib': key prefix '__tessark__' is reserved"))
      << log.dump();
  EXPECT_NE(open("near", "__tessark__x"), nullptr);
}

}  // namespace
