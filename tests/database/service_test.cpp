// Start-up and shutdown through the ACE service configurator, as a host does it, and the
// database records with their registrar.

#include <set>
#include <string>

#include <ace/Service_Config.h>
#include <gtest/gtest.h>

#include "models/database/database_conf.h"
#include "models/database/manager.h"
#include "platform/zudedoder/cipher.h"
#include "support/log_capture.h"
#include "support/registry_fixture.h"

using database::Database;
using database::Manager;
using test_support::connector_record;
using test_support::database_record;
using test_support::Log_Capture;
using test_support::metadata_record;
using test_support::records;

namespace {

// Shared by the start-up tests and the record tests: each test writes its record files into tmp,
// and started_ records whether the service may still be loaded, so TearDown knows to remove it.
class Service_Test : public test_support::Registry_Fixture {
protected:
  void SetUp() override {
    Registry_Fixture::SetUp();
    // conn2.json adds a second sqlite record with another factory plus a redis one, and dbs.json
    // gives "main" the inventory schema descriptor through -m.
    tmp.write("conn.json", records({connector_record("sqlite")}));
    tmp.write("conn2.json", records({connector_record("sqlite", "_make_Test_Connector_No_Destroy"),
                                     connector_record("redis")}));
    tmp.write("meta.json", records({metadata_record("inventory")}));
    tmp.write("dbs.json", records({database_record("main", db_args("main") + " -m inventory"),
                                   database_record("logs", db_args("logs"))}));
    tmp.write("dbs2.json", records({database_record("other", db_args("other"))}));
  }
  void TearDown() override {
    // Removal runs only when a start was attempted and not undone by the test itself, so a test
    // that stops early does not leave the service and its databases loaded for the next one.
    if (started_) ACE_Service_Config::process_directive(ACE_TEXT("remove Database_Service"));
    Registry_Fixture::TearDown();
  }

  // Arguments of a database record that read no configuration file of the user's.
  std::string db_args(const std::string& name) const {
    // --config-path names a file the fixture never writes, so the record reads no user
    // configuration.
    return "-c sqlite -l " + tmp.file(name + ".db") + " -n 3 -p 2 -t 1 --config-path " + tmp.file("none.conf") +
           " --config-key-path " + tmp.file(".key");
  }

  // Starts the service the way a host's configuration does; the file names are taken from tmp.
  int start(const std::string& params) {
    // Each '@' becomes the folder plus a slash: with tmp at "/t", "-c @conn.json" turns into "-c
    // /t/conn.json". Text after the last '@' is copied whole, and an empty string stays empty.
    std::string expanded;
    for (std::size_t i = 0; i < params.size();) {
      const std::size_t at = params.find('@', i);
      if (at == std::string::npos) {
        expanded += params.substr(i);
        break;
      }
      expanded += params.substr(i, at - i) + tmp.path() + "/";
      i = at + 1;
    }
    // Set before the directive runs, so TearDown still removes the service when processing fails
    // partway.
    started_ = true;
    // The service is loaded from the "database" library through its _make_Database_Service
    // factory, with the expanded options as its argument string.
    const std::string directive =
        "dynamic Database_Service Service_Object * database:_make_Database_Service() \"" + expanded + "\"";
    return ACE_Service_Config::process_directive(ACE_TEXT_CHAR_TO_TCHAR(directive.c_str()));
  }

  // A set, so the comparison ignores the order in which databases were registered.
  std::set<std::string> database_names() {
    std::set<std::string> names;
    for (const auto& entry : manager().get_databases()) names.insert(entry.first);
    return names;
  }

  bool started_ = false;
};

// One start of the service and what it should leave: the registered names, how many connections
// were opened, and whether the schema descriptor exists.
struct Start_Case {
  const char* what;
  const char* params;  // '@' stands for the test's folder
  std::set<std::string> databases;
  long connects;
  bool inventory;  // the schema descriptor was loaded and set on "main"
};

// The cases give the options in different orders; the expected results stay the same. Two
// databases open two connections, and with --manual-open-db none are opened.
TEST_F(Service_Test, StartUpOrderIsFixedWhateverTheOptionOrder) {
  const std::vector<Start_Case> cases = {
      {"databases named before connectors", "-d @dbs.json -m @meta.json -c @conn.json", {"logs", "main"}, 2, true},
      {"no database file", "-c @conn.json -m @meta.json", {}, 0, true},
      {"second -d wins", "-c @conn.json -d @dbs.json -d @dbs2.json", {"other"}, 1, false},
      {"manual opening after -d", "-c @conn.json -d @dbs.json --manual-open-db", {"logs", "main"}, 0, false},
      {"non-option words are skipped", "stray -c @conn.json words -d @dbs2.json", {"other"}, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // All cases share one fixture, so the counters are reset and each case's connects counts only
    // its own start.
    connector->reset();
    // Made inside the loop, so its alive count is read for this case's shutdown only.
    test_support::Test_Metadata_Control metadata;
    ASSERT_EQ(start(c.params), 0);
    EXPECT_NE(manager().get_connector(Database::SQLITE), nullptr);
    EXPECT_EQ(database_names(), c.databases);
    EXPECT_EQ(connector->connects.load(), c.connects);
    EXPECT_EQ(manager().get_metadata("inventory") != nullptr, c.inventory);
    if (c.inventory && c.databases.count("main") != 0) {
      EXPECT_EQ(manager().get_databases().at("main").metadata(), manager().get_metadata("inventory"));
    }
    // Removing the service runs fini; started_ is cleared afterwards so TearDown does not remove
    // it a second time.
    ASSERT_EQ(ACE_Service_Config::process_directive(ACE_TEXT("remove Database_Service")), 0);
    started_ = false;
    // fini destroyed the Manager: the next instance is a new, empty one.
    EXPECT_TRUE(manager().get_databases().empty());
    EXPECT_EQ(manager().get_connector(Database::SQLITE), nullptr);
    EXPECT_FALSE(manager().manual_open_db());
    EXPECT_EQ(connector->connectors_alive.load(), 0);
    EXPECT_EQ(connector->live.load(), 0);
    EXPECT_EQ(metadata->alive.load(), 0);
  }
}

// Both files are read. The second sqlite record is refused because conn.json's is already
// registered, which leaves two live connectors: one sqlite and one redis.
TEST_F(Service_Test, RepeatedConnectorFilesLoadInTheOrderGiven) {
  Log_Capture log;
  ASSERT_EQ(start("-c @conn.json -c @conn2.json"), 0);
  // conn.json came first, so its sqlite connector is the one kept.
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to register database connector(key='sqlite', dll='" +
                                         test_support::plugin_path("test_connector") +
                                         "', init='_make_Test_Connector_No_Destroy')\n"))
      << log.dump();
  EXPECT_NE(manager().get_connector(Database::SQLITE), nullptr);
  EXPECT_NE(manager().get_connector(Database::REDIS), nullptr);
  EXPECT_EQ(connector->connectors_alive.load(), 2);
}

// An unknown option is only warned about, and the options after it are still read.
TEST_F(Service_Test, UnknownOptionIsWarnedAndLoadingGoesOn) {
  Log_Capture log;
  ASSERT_EQ(start("-x -c @conn.json -d @dbs2.json"), 0);
  EXPECT_TRUE(log.contains(LM_WARNING, "Unknown Database Service option: 'x'.\n")) << log.dump();
  EXPECT_EQ(database_names(), std::set<std::string>{"other"});
}

// Files that do not exist do not fail the start; the service comes up with nothing registered.
TEST_F(Service_Test, MissingFilesStillStartTheService) {
  ASSERT_EQ(start("-c @nothing.json -m @nothing.json -d @nothing.json"), 0);
  EXPECT_TRUE(manager().get_databases().empty());
}

// --- database records ------------------------------------------------------------------------

class Database_Record_Test : public Service_Test {
protected:
  // Every record test has the sqlite connector loaded and a pw.conf that holds the password as
  // plain text.
  void SetUp() override {
    Service_Test::SetUp();
    ASSERT_TRUE(load_connectors({connector_record("sqlite")}));
    write_password("plain-pw");
  }
  // The password comes from the database's configuration file.
  void write_password(const std::string& text) { tmp.write("pw.conf", "{\"password\": \"" + text + "\"}"); }
  // Rewrites dbs.json with a single record "main" and loads it with the given flags. extra_args
  // are appended after the key path, and init selects the registrar factory.
  bool load(unsigned int flags, const std::string& extra_args = "", const std::string& init = "_make_Database_Registrar") {
    const std::string args = "-c sqlite -l " + tmp.file("main.db") + " --config-path " + tmp.file("pw.conf") +
                             " --config-key-path " + tmp.file(".key") + extra_args;
    return plinth::load_json_config(tmp.write("dbs.json", records({database_record("main", args, init)})),
                                    database::Database_Conf(flags));
  }
};

TEST_F(Database_Record_Test, PlainPasswordFlag) {
  Log_Capture log;
  // With PLAIN_PASSWORD, the password in pw.conf is read as written.
  ASSERT_TRUE(load(database::Database_Conf::PLAIN_PASSWORD));
  const Database& db = manager().get_databases().at("main");
  EXPECT_EQ(db.password(), "plain-pw");
  // The registered record holds the password enciphered with the database's key file only.
  EXPECT_FALSE(db.options().is_set(database::Options::PLAIN_PASSWORD));
  EXPECT_EQ(db.options().password.find("plain-pw"), std::string::npos);
  plinth::secure_string back;
  ASSERT_TRUE(plinth::decrypt_secure_string(db.options().password, tmp.file(".key"), back));
  EXPECT_EQ(back, "plain-pw");
  // The debug line names the record, and the next check makes sure that no log line contains the
  // password.
  EXPECT_TRUE(log.contains(LM_DEBUG, "Registered database(name='main', dll='database', init='_make_Database_Registrar', params='-c sqlite"))
      << log.dump();
  EXPECT_FALSE(log.contains("plain-pw")) << log.dump();
  // Registering the record opened one connection.
  EXPECT_EQ(connector->connects.load(), 1);
}

TEST_F(Database_Record_Test, ConfigurationFormPasswordIsDecipheredWithTheKeyFile) {
  plinth::secure_ustring key;
  ASSERT_TRUE(plinth::get_key(tmp.file(".key"), true, key));
  std::string text;
  // The password is enciphered with the same key file the record names, and the flag is not set,
  // so registration has to decipher it.
  ASSERT_TRUE(plinth::encrypt_secure_string(plinth::secure_string("real-pw"), tmp.file(".key"), text));
  write_password(text);
  ASSERT_TRUE(load(0));
  EXPECT_EQ(manager().get_databases().at("main").password(), "real-pw");
}

TEST_F(Database_Record_Test, FailedRegistrationIsLoggedWithTheMaskedArguments) {
  Log_Capture log;
  ASSERT_TRUE(load(database::Database_Conf::PLAIN_PASSWORD, " -n 0 -t 0"));  // no connection can be made
  bool found = false;
  for (const auto& e : log.entries()) {
    // The line must begin with the record's description, and the password in it appears only as
    // asterisks.
    if (e.priority == LM_ERROR && e.text.find("Failed to register database(name='main', dll='database', "
                                              "init='_make_Database_Registrar', params='-c sqlite") == 0) {
      found = true;
      EXPECT_NE(e.text.find(" --password ******"), std::string::npos) << e.text;
    }
  }
  EXPECT_TRUE(found) << log.dump();
  EXPECT_FALSE(log.contains("plain-pw")) << log.dump();
}

// The record's result is ignored; what matters is the import error in the log and that nothing was
// registered.
TEST_F(Database_Record_Test, RegistrarThatCannotBeImported) {
  Log_Capture log;
  load(database::Database_Conf::PLAIN_PASSWORD, "", "_make_No_Registrar");
  EXPECT_TRUE(log.contains(LM_ERROR, "Unable to import '_make_No_Registrar' from dll 'database'.\n")) << log.dump();
  EXPECT_TRUE(manager().get_databases().empty());
}

}  // namespace
