// What a host embedding the library relies on beyond the registry's own tests: plug-ins found by
// bare name without LD_LIBRARY_PATH (a folder of its own, then the library's folder), connectors
// loaded by type alone, a database registered from one option string, and the per-user files
// that win over that string unless the host names files of its own.
#include <filesystem>
#include <string>

#include <ace/ARGV.h>
#include <gtest/gtest.h>

#include "models/database/manager.h"
#include "plinth/plugin_dir.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::Env_Guard;
using test_support::Temp_Dir;

std::string build_lib() { return TESSARK_PLUGIN_DIR; }

TEST(Plugin_Dir, BareNamesAreFoundInTheHostsFolderThenTheLibrarysOwn) {
  ASSERT_FALSE(plinth::library_dir().empty());
  EXPECT_TRUE(fs::equivalent(plinth::library_dir(), build_lib())) << plinth::library_dir();

  const struct {
    const char* dll;
    std::string expected;  // empty: the name stays as written, for the loader's own search
  } cases[] = {
      {"database_sqlite", build_lib() + "/libdatabase_sqlite.so"},
      {"libdatabase_sqlite.so", build_lib() + "/libdatabase_sqlite.so"},
      {"no_such_plugin", ""},
      {"/abs/libdatabase_sqlite.so", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    const std::string found = plinth::find_plugin(c.dll);
    if (c.expected.empty()) {
      EXPECT_EQ(found, c.dll);
    } else {
      EXPECT_TRUE(fs::exists(found) && fs::equivalent(found, c.expected)) << c.dll << " -> " << found;
    }
  }

  // The host's folder replaces the library's: what it holds is found there, what it lacks is
  // left to the loader rather than taken from beside the library.
  Temp_Dir mine;
  const std::string copy = mine.write("libdatabase_sqlite.so", "not loaded here");
  plinth::plugin_dir(mine.path());
  EXPECT_EQ(plinth::plugin_dir(), mine.path());
  EXPECT_EQ(plinth::find_plugin("database_sqlite"), copy);
  EXPECT_EQ(plinth::find_plugin("database"), "database");
  plinth::plugin_dir("");
  EXPECT_TRUE(fs::equivalent(plinth::find_plugin("database_sqlite"), build_lib() + "/libdatabase_sqlite.so"));
}

// A host that names only the type: the connector's library and factory are found from it, in
// the folders a record's bare name is looked for in; one already registered is kept; and a
// database whose type has no connector yet brings it along on registration.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool k_address_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool k_address_sanitizer = true;
#else
constexpr bool k_address_sanitizer = false;
#endif
#else
constexpr bool k_address_sanitizer = false;
#endif

TEST(Connector_By_Type, LoadedByTypeAndOnRegistration) {
  Temp_Dir tmp;
  Env_Guard appdata("APPDATA", tmp.path().c_str());
  Env_Guard component("COMPONENT", "host");
  database::Manager* manager = database::Manager::instance();
  test_support::Log_Capture log;

  ASSERT_TRUE(manager->load_connector("sqlite"));
  database::Connector* first = manager->get_connector(database::Database::SQLITE);
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(log.contains(LM_DEBUG, "Loaded database connector(key='sqlite', dll='")) << log.dump();
  EXPECT_TRUE(manager->load_connector("sqlite"));
  EXPECT_EQ(manager->get_connector(database::Database::SQLITE), first);

  EXPECT_FALSE(manager->load_connector("oracle"));
  EXPECT_TRUE(log.contains(LM_ERROR, "Cannot load a database connector of unknown type 'oracle'.")) << log.dump();
  // A host folder without the library: the loader's own search has none by that bare name either.
  // Not under AddressSanitizer: its run-time, linked into the test program, makes the program the
  // caller of dlopen, and the program's run path names the build's library folder.
  if (!k_address_sanitizer) {
    Temp_Dir empty;
    plinth::plugin_dir(empty.path());
    EXPECT_FALSE(manager->load_connector("redis"));
    plinth::plugin_dir("");
    EXPECT_EQ(manager->get_connector(database::Database::REDIS), nullptr);
    EXPECT_TRUE(log.contains(LM_ERROR, "Unable to import '_make_Redis_Connector' from dll 'database_redis'.")) << log.dump();
  }

  manager->unregister_connector(database::Database::SQLITE);
  log.clear();
  const std::string data = tmp.file("korvane/tessark/host/data");
  EXPECT_TRUE(manager->register_database("shop", "-c sqlite -l " + data + "/shop.db --config-path /dev/null"));
  EXPECT_NE(manager->get_connector(database::Database::SQLITE), nullptr);
  EXPECT_TRUE(log.contains(LM_DEBUG, "Database 'shop': no sqlite connector is registered; loading database_sqlite."))
      << log.dump();
  EXPECT_TRUE(manager->get_connection("shop"));
  database::Manager::close_instance();
}

class Embedding : public ::testing::Test {
protected:
  Embedding() : appdata_("APPDATA", tmp_.path().c_str()), component_("COMPONENT", "host") {}
  ~Embedding() override { database::Manager::close_instance(); }

  void SetUp() override {
    // The record's bare name, as an installed host writes it: found beside the library.
    database::Connector_Entry sqlite("database_sqlite", "_make_SQLite_Connector");
    ASSERT_TRUE(sqlite);
    EXPECT_TRUE(fs::equivalent(sqlite.dll_name(), build_lib() + "/libdatabase_sqlite.so")) << sqlite.dll_name();
    ACE_ARGV args(ACE_TEXT(""), true);
    ASSERT_NE(sqlite->init(args.argc(), args.argv()), -1);
    ASSERT_TRUE(database::Manager::instance()->register_connector("sqlite", std::move(sqlite)));
  }

  const database::Database* registered(const std::string& name) {
    const auto& all = database::Manager::instance()->get_databases();
    auto it = all.find(name);
    return it == all.end() ? nullptr : &it->second;
  }

  Temp_Dir tmp_;
  Env_Guard appdata_;
  Env_Guard component_;
};

TEST_F(Embedding, OneOptionStringRegistersAndOpensADatabase) {
  const std::string data = tmp_.file("korvane/tessark/host/data");
  ASSERT_TRUE(database::Manager::instance()->register_database("shop", "-c sqlite -l " + data + "/shop.db -n 2 -t 1"));
  const database::Database* db = registered("shop");
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(db->path(), data + "/shop.db");
  EXPECT_EQ(db->max_conn_number(), 2u);
  EXPECT_TRUE(fs::exists(data + "/shop.db"));
  EXPECT_TRUE(database::Manager::instance()->get_connection("shop"));
  // The key file is made on the way, owner-only.
  EXPECT_EQ(fs::status(tmp_.file("korvane/tessark/host/.key")).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(Embedding, PerUserFilesWinOverTheStringUnlessTheHostNamesItsOwn) {
  const std::string data = tmp_.file("korvane/tessark/host/data");
  tmp_.write("korvane/tessark/host/conf/database-conf.d/connector.conf",
             R"({"available": [{"name": "sqlite", "type": "sqlite", "required_args": ["path"]}], "default": "sqlite"})");
  tmp_.write("korvane/tessark/host/conf/database-conf.d/sqlite-shop.conf",
             R"({"path": ")" + data + R"(/from-file.db", "max-conn-number": 7})");
  const std::string args = "-c sqlite -l " + data + "/from-args.db -n 2";

  database::Options merged("shop");
  ASSERT_TRUE(merged.parse(args));
  EXPECT_EQ(merged.path, data + "/from-file.db");
  EXPECT_EQ(merged.max_conn_number, 7u);

  database::Options own("shop");
  ASSERT_TRUE(own.parse(args + " --config-path /dev/null"));
  EXPECT_EQ(own.path, data + "/from-args.db");
  EXPECT_EQ(own.max_conn_number, 2u);
}

}  // namespace
