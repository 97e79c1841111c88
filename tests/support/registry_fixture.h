/*
 * Gives each test a newly created database Manager, with APPDATA pointed at a temporary directory
 * and COMPONENT set to "tests". String helpers build JSON record objects and arrays of them;
 * load_connectors and load_metadatas write such an array to a file in that directory and hand it
 * to the matching configuration loader. options builds database settings whose files live in the
 * temporary directory, and add_database registers them without opening a connection.
 */
#ifndef TESTS_SUPPORT_REGISTRY_FIXTURE_H
#define TESTS_SUPPORT_REGISTRY_FIXTURE_H

// A fresh Manager per test, the test plug-ins loaded through record files, and helpers to write
// records and database options.

#include <initializer_list>
#include <string>

#include <gtest/gtest.h>

#include "models/database/connector_conf.h"
#include "models/database/manager.h"
#include "models/database/metadata_conf.h"
#include "plugins/test_plugin_control.h"
#include "support/temp_dir.h"

namespace test_support {

// Puts a backslash before each double quote and backslash and wraps the result in double quotes;
// the three characters a"b become the six characters "a\"b".
inline std::string json_quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// One record object of a record file.
inline std::string record(const std::string& key_name, const std::string& key, const std::string& dll,
                          const std::string& init, const std::string& args = "") {
  // Writes the fields in a fixed order; the first field's name varies ("key" for connectors and
  // metadata, "name" for databases), and "args" is always written, as an empty string when none is
  // given.
  return "{" + json_quote(key_name) + ": " + json_quote(key) + ", \"dll\": " + json_quote(dll) +
         ", \"init\": " + json_quote(init) + ", \"args\": " + json_quote(args) + "}";
}

inline std::string connector_record(const std::string& key, const std::string& init = "_make_Test_Connector",
                                    const std::string& args = "") {
  return record("key", key, plugin_path("test_connector"), init, args);
}

inline std::string metadata_record(const std::string& key, const std::string& init = "_make_Test_Metadata",
                                   const std::string& args = "") {
  return record("key", key, plugin_path("test_metadata"), init, args);
}

inline std::string database_record(const std::string& name, const std::string& args,
                                   const std::string& init = "_make_Database_Registrar") {
  // The dll field holds the literal "database", not a library path.
  return record("name", name, "database", init, args);
}

inline std::string records(std::initializer_list<std::string> items) {
  std::string out = "[";
  // out.size() > 1 is true once anything follows the opening bracket, so a separator goes before
  // every item but the first; no items gives "[]".
  for (const std::string& item : items) out += (out.size() > 1 ? ", " : "") + item;
  return out + "]";
}

class Registry_Fixture : public ::testing::Test {
protected:
  // tmp is declared before both guards, so it is already constructed when its path is read here;
  // moving those fields above tmp would read an unconstructed directory.
  Registry_Fixture() : appdata_("APPDATA", tmp.path().c_str()), component_("COMPONENT", "tests") {}

  void SetUp() override {
    // Closing first discards any Manager an earlier test left behind, so instance() creates a new
    // one; the ASSERT stops the test when none comes back.
    database::Manager::close_instance();
    ASSERT_NE(database::Manager::instance(), nullptr);
  }
  // Closed again so the next test does not start with this test's databases.
  void TearDown() override { database::Manager::close_instance(); }

  database::Manager& manager() { return *database::Manager::instance(); }

  bool load_connectors(std::initializer_list<std::string> items) {
    return plinth::load_json_config(tmp.write("connectors.json", records(items)), database::Connector_Conf());
  }
  bool load_metadatas(std::initializer_list<std::string> items) {
    return plinth::load_json_config(tmp.write("metadatas.json", records(items)), database::Metadata_Conf());
  }

  // Options of a database served by the test connector, reading no configuration file.
  database::Options options(const std::string& name, unsigned long long max_conn = 5,
                            unsigned long long pool_size = 2, long long timeout = 1) const {
    database::Options o(name);
    o.connector = "sqlite";
    // The database and key files are placed under this test's temporary directory, so tests do not
    // share them.
    o.path = tmp.file(name + ".db");
    o.max_conn_number = max_conn;
    o.max_conn_pool_size = pool_size;
    o.connect_timeout = timeout;
    o.config_key_path = tmp.file(".key");
    o.set_flags(database::Options::PLAIN_PASSWORD);
    return o;
  }

  // Registers without connecting and returns the registered record.
  const database::Database& add_database(const database::Options& o) {
    // manual_open_db(true) keeps register_database from connecting; the earlier value is put back
    // before the lookup, and EXPECT_TRUE only records a failed registration without stopping the
    // test.
    const bool manual = manager().manual_open_db();
    manager().manual_open_db(true);
    EXPECT_TRUE(manager().register_database(o));
    manager().manual_open_db(manual);
    return manager().get_databases().at(o.name);
  }

  Temp_Dir tmp;
  Env_Guard appdata_;
  Env_Guard component_;
  Test_Connector_Control connector;
};

}  // namespace test_support

#endif
