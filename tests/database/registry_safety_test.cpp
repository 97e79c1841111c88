// Records that would have damaged the registry: factories of the wrong kind, two databases of one
// name, environment references too long for the runtime's buffer, table-name maps from the
// configuration; and connections handed back inside a transaction.

#include <string>

#include <gtest/gtest.h>

#include "models/database/database_conf.h"
#include "models/database/manager.h"
#include "models/database/sql/connection.h"
#include "support/log_capture.h"
#include "support/registry_fixture.h"

using database::Database;
using database::Options;
using test_support::connector_record;
using test_support::database_record;
using test_support::Log_Capture;
using test_support::metadata_record;
using test_support::record;

namespace {

class Registry_Safety_Test : public test_support::Registry_Fixture {
protected:
  bool load_databases(std::initializer_list<std::string> items) {
    return plinth::load_json_config(tmp.write("databases.json", test_support::records(items)),
                                    database::Database_Conf(1));
  }
};

// A record names any exported function; called as the factory its file expects, a function of
// another kind made an object that was then used as the expected kind (a one-byte registrar read
// as a connector, a connector called as a schema descriptor). Each is refused by name, nothing is
// registered, and the object is destroyed as what it is.
TEST_F(Registry_Safety_Test, FactoriesOfTheWrongKindAreRefused) {
  const std::string test_connector = test_support::plugin_path("test_connector");
  const std::string test_metadata = test_support::plugin_path("test_metadata");
  {
    SCOPED_TRACE("connector records");
    for (const char* init : {"_make_Database_Registrar", "_make_Database_Service"}) {
      Log_Capture log;
      load_connectors({record("key", "sqlite", "database", init)});
      EXPECT_TRUE(log.contains(LM_ERROR, std::string("Refused database connector record 'sqlite': '") + init +
                                             "' in dll 'database' does not make a database connector.\n"))
          << log.dump();
      EXPECT_EQ(manager().get_connector(Database::SQLITE), nullptr);
    }
    Log_Capture log;
    load_connectors({record("key", "sqlite", test_metadata, "_make_Test_Metadata")});
    EXPECT_TRUE(log.contains(LM_ERROR, "Refused database connector record 'sqlite': '_make_Test_Metadata' in dll '" +
                                           test_metadata + "' does not make a database connector.\n"))
        << log.dump();
    EXPECT_EQ(manager().get_connector(Database::SQLITE), nullptr);
  }
  {
    SCOPED_TRACE("metadata records");
    const long before = connector->destroy_calls.load();
    Log_Capture log;
    load_metadatas({record("key", "shop", test_connector, "_make_Test_Connector"),
                    record("key", "shop2", "database", "_make_Database_Registrar")});
    EXPECT_TRUE(log.contains(LM_ERROR, "Refused database metadata record 'shop': '_make_Test_Connector' in dll '" +
                                           test_connector + "' does not make a database metadata.\n"))
        << log.dump();
    EXPECT_TRUE(log.contains(LM_ERROR, "Refused database metadata record 'shop2': '_make_Database_Registrar' in dll "
                                       "'database' does not make a database metadata.\n"))
        << log.dump();
    EXPECT_EQ(manager().get_metadata("shop"), nullptr);
    EXPECT_EQ(manager().get_metadata("shop2"), nullptr);
    // The connector the wrong factory made went through its own destroy function.
    EXPECT_EQ(connector->destroy_calls.load(), before + 1);
    EXPECT_EQ(connector->init_calls.load(), 0);
  }
  {
    SCOPED_TRACE("database records");
    ASSERT_TRUE(load_connectors({connector_record("sqlite")}));
    Log_Capture log;
    load_databases({database_record("a", "-c sqlite", "_make_Database_Service"),
                    record("name", "b", test_connector, "_make_Test_Connector", "-c sqlite")});
    EXPECT_TRUE(log.contains(LM_ERROR, "Refused database record 'a': '_make_Database_Service' in dll 'database' does "
                                       "not make a database registrar.\n"))
        << log.dump();
    EXPECT_TRUE(log.contains(LM_ERROR, "Refused database record 'b': '_make_Test_Connector' in dll '" + test_connector +
                                           "' does not make a database registrar.\n"))
        << log.dump();
    EXPECT_TRUE(manager().get_databases().empty());
  }
}

// The second record of a name used to be merged into the first one's registration while the
// pool kept the first one's connections: one command read one file, the next wrote the other.
TEST_F(Registry_Safety_Test, ASecondRecordOfOneNameIsRefusedNamingBoth) {
  ASSERT_TRUE(load_connectors({connector_record("sqlite")}));
  const std::string first = tmp.file("first.db"), second = tmp.file("second.db");
  Log_Capture log;
  load_databases({database_record("inventory", "-c sqlite -l " + first + " --config-key-path " + tmp.file(".key")),
                  database_record("inventory", "-c sqlite -l " + second + " --config-key-path " + tmp.file(".key"))});
  ASSERT_EQ(manager().get_databases().size(), 1u);
  EXPECT_EQ(manager().get_databases().at("inventory").path(), first);
  std::string refused;
  for (const auto& e : log.entries())
    if (e.text.rfind("Refused database record(name='inventory'", 0) == 0) refused = e.text;
  ASSERT_FALSE(refused.empty()) << log.dump();
  EXPECT_NE(refused.find("-l " + second), std::string::npos) << refused;
  EXPECT_NE(refused.find("already registered (params='-c sqlite -l " + first), std::string::npos) << refused;
  // The pool still serves the first record.
  ACE_Intrusive_Auto_Ptr<database::Connection> conn = manager().get_connection("inventory");
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->db().path(), first);
}

// "$NAME" is replaced from the environment in the arguments of every record kind; a name longer
// than the runtime's fixed buffer overran it and aborted the process. It is now left as written,
// as an unset variable is, and ordinary references still work.
TEST_F(Registry_Safety_Test, LongEnvironmentNamesInArgumentsAreLeftAsWritten) {
  const std::string long_ref = "$" + std::string(5000, 'A');
  test_support::Env_Guard dir("REGISTRY_SAFETY_DIR", tmp.path().c_str());

  ASSERT_TRUE(load_connectors({connector_record("sqlite", "_make_Test_Connector", "-x " + long_ref + " -y")}));
  EXPECT_EQ(connector->last_init_argc.load(), 3);
  test_support::Test_Metadata_Control metadata;
  const long inits = metadata->init_calls.load();
  ASSERT_TRUE(load_metadatas({metadata_record("shop", "_make_Test_Metadata", long_ref)}));
  EXPECT_EQ(metadata->init_calls.load(), inits + 1);

  manager().manual_open_db(true);
  ASSERT_TRUE(load_databases({database_record("long", "-c sqlite -l " + long_ref),
                              database_record("short", "-c sqlite -l $REGISTRY_SAFETY_DIR/short.db")}));
  EXPECT_EQ(manager().get_databases().at("long").path(), long_ref);
  EXPECT_EQ(manager().get_databases().at("short").path(), tmp.path() + "/short.db");
}

// Table-name maps come from the configuration: the JSON key "table-names" and --table-name in
// an argument string. Names reach SQL text unquoted, so only plain names are taken.
TEST_F(Registry_Safety_Test, TableNameMapsFromTheConfiguration) {
  ASSERT_TRUE(load_connectors({connector_record("sqlite")}));
  manager().manual_open_db(true);
  tmp.write("conf/shop.conf", R"({"table-names": {"audit_log": "audit_2024", "ignored": 5}})");
  ASSERT_TRUE(load_databases(
      {database_record("shop", "-c sqlite -l " + tmp.file("shop.db") + " --config-path " + tmp.file("conf/shop.conf") +
                                   " --table-name events=events_a --config-key-path " + tmp.file(".key"))}));
  const Database& db = manager().get_databases().at("shop");
  EXPECT_EQ(db.table_names().size(), 2u);
  EXPECT_EQ(db.table_names().at("audit_log"), "audit_2024");
  EXPECT_EQ(db.table_names().at("events"), "events_a");

  Options o = options("bad");
  for (const char* actual : {"x; DROP TABLE item", "9lives", "a-b", ""}) {
    SCOPED_TRACE(actual);
    o.table_names = {{"audit_log", actual}};
    Log_Capture log;
    EXPECT_FALSE(manager().register_database(o));
    EXPECT_TRUE(log.contains(LM_ERROR, "Failed to register database 'bad': table name map 'audit_log' -> '" +
                                           std::string(actual) + "' is refused")) << log.dump();
    EXPECT_EQ(manager().get_databases().count("bad"), 0u);
  }

  // The JSON form carries the map both ways.
  Options with_map = options("m");
  with_map.table_names = {{"audit_log", "audit_2024"}};
  json_spirit::Object obj;
  ASSERT_TRUE(with_map.dump(obj));
  Options back;
  ASSERT_TRUE(back.load(obj));
  EXPECT_EQ(back.table_names, with_map.table_names);
}

// A connection released inside a transaction went back to the pool as it was: the next user got
// someone else's open transaction (and its locks), and the work was lost or committed by a
// stranger. It is rolled back on release, with a warning.
TEST_F(Registry_Safety_Test, ReleaseInsideATransactionRollsBack) {
  ASSERT_TRUE(plinth::load_json_config(
      tmp.write("sqlite.json", test_support::records({record("key", "sqlite", test_support::plugin_path("database_sqlite"),
                                                             "_make_SQLite_Connector")})),
      database::Connector_Conf()));
  add_database(options("db", 1, 1, 5));
  database::Connection* first = nullptr;
  {
    ACE_Intrusive_Auto_Ptr<database::Connection> conn = manager().get_connection("db");
    auto* sql = dynamic_cast<database::sql::Connection*>(conn.get());
    ASSERT_NE(sql, nullptr);
    first = sql;
    ASSERT_TRUE(sql->execute("CREATE TABLE t(x int)")) << sql->errmsg();
    ASSERT_TRUE(sql->execute("BEGIN; INSERT INTO t VALUES(1)")) << sql->errmsg();
    ASSERT_TRUE(sql->in_transaction());
    Log_Capture log;
    conn = ACE_Intrusive_Auto_Ptr<database::Connection>();
    EXPECT_TRUE(log.contains(LM_WARNING, "Connection to database 'db' was released inside a transaction; rolled "
                                         "back.\n"))
        << log.dump();
  }
  ACE_Intrusive_Auto_Ptr<database::Connection> again = manager().get_connection("db");
  auto* sql = dynamic_cast<database::sql::Connection*>(again.get());
  ASSERT_NE(sql, nullptr);
  EXPECT_EQ(sql, first);  // kept idle, once clean
  EXPECT_FALSE(sql->in_transaction());
  // The released row is gone (abs() of the smallest integer fails the statement otherwise), and
  // the write lock is free again.
  EXPECT_TRUE(sql->execute("SELECT CASE WHEN (SELECT count(*) FROM t) = 0 THEN 0 ELSE abs(-9223372036854775807 - 1) END"))
      << sql->errmsg();
  EXPECT_TRUE(sql->execute("BEGIN IMMEDIATE; INSERT INTO t VALUES(2); COMMIT")) << sql->errmsg();
}

}  // namespace
