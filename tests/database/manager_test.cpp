// The Manager's registries (plug-ins, databases, pools) and the plug-in records, driven through
// real record files and the test plug-ins.

#include <thread>

#include <gtest/gtest.h>

#include "models/database/manager.h"
#include "platform/zudedoder/cipher.h"
#include "support/log_capture.h"
#include "support/registry_fixture.h"

using database::Connection;
using database::Database;
using database::Manager;
using database::Options;
using test_support::connector_record;
using test_support::Log_Capture;
using test_support::metadata_record;
using test_support::plugin_path;

namespace {

using Ptr = ACE_Intrusive_Auto_Ptr<Connection>;

// Adds nothing to Registry_Fixture. The tests use its temporary directory, options(), the record
// loaders, add_database and the test connector's counters.
class Manager_Test : public test_support::Registry_Fixture {};

// --- singleton -------------------------------------------------------------------------------

TEST_F(Manager_Test, CloseInstanceYieldsFreshEmptyManager) {
  ASSERT_TRUE(load_connectors({connector_record("sqlite")}));
  add_database(options("main"));
  Manager* first = Manager::instance();
  EXPECT_EQ(first, Manager::instance());

  // Closing the singleton destroys the plug-in objects it holds, so no test connector object stays
  // alive.
  Manager::close_instance();
  EXPECT_EQ(connector->connectors_alive.load(), 0);

  // The next instance() builds a new Manager that has none of the old one's databases, connectors
  // or manual-open setting.
  Manager* second = Manager::instance();
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(second->get_databases().empty());
  EXPECT_EQ(second->get_connector(Database::SQLITE), nullptr);
  EXPECT_FALSE(second->manual_open_db());
}

// --- plug-in records -----------------------------------------------------------------------

struct Connector_Record_Case {
  // Label given to SCOPED_TRACE, so a failing case names itself.
  const char* what;
  std::string record;
  bool registered;               // get_connector(SQLITE) afterwards
  std::vector<std::string> errors;  // error-level messages expected
};

TEST_F(Manager_Test, ConnectorRecordFailuresAreLoggedAndRegisterNothing) {
  const std::string lib = plugin_path("test_connector");
  const std::vector<Connector_Record_Case> cases = {
      {"missing symbol", connector_record("sqlite", "_make_Nothing"), false,
       {"Unable to get symbol '_make_Nothing' from dll '" + lib + "': ",
        "Unable to import '_make_Nothing' from dll '" + lib + "'.\n"}},
      {"factory returns null", connector_record("sqlite", "_make_Test_Connector_Null"), false,
       {"Failed to create object by '_make_Test_Connector_Null' in dll '" + lib + "'.\n",
        "Unable to import '_make_Test_Connector_Null' from dll '" + lib + "'.\n"}},
      {"missing library",
       test_support::record("key", "sqlite", "no_such_plugin_lib", "_make_Test_Connector"), false,
       {"Unable to open dll 'no_such_plugin_lib': ",
        "Unable to import '_make_Test_Connector' from dll 'no_such_plugin_lib'.\n"}},
      {"init fails", connector_record("sqlite", "_make_Test_Connector", "-r -1"), false,
       {"Failed to init 'sqlite' database connector: "}},
      {"init answers 1", connector_record("sqlite", "_make_Test_Connector", "-r 1"), true, {}},
  };
  // Each case starts from a fresh Manager and reset counters. Otherwise a connector registered by
  // an earlier case would make the next one fail as "already inserted".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Manager::close_instance();
    connector->reset();
    Log_Capture log;
    // The result is not asserted: most cases are meant to fail, and what counts is the log and the
    // registry afterwards.
    load_connectors({c.record});
    EXPECT_EQ(Manager::instance()->get_connector(Database::SQLITE) != nullptr, c.registered);
    for (const auto& e : c.errors) EXPECT_TRUE(log.contains(LM_ERROR, e)) << e << "\n" << log.dump();
    if (!c.registered) {
      EXPECT_EQ(connector->connectors_alive.load(), 0) << "plug-in object leaked";
    }
    // The debug line appears exactly for the registered cases. An init answer of 1 counts as
    // success here; only -1 is refused.
    EXPECT_EQ(log.contains(LM_DEBUG, "Loaded database connector(key='sqlite'"), c.registered);
  }
}

TEST_F(Manager_Test, LoadedConnectorGetsItsArgumentsAndIsLoggedAtDebug) {
  Log_Capture log;
  // The four words of "-x one -y $APPDATA" reach the plug-in's init as argc 4.
  ASSERT_TRUE(load_connectors({connector_record("sqlite", "_make_Test_Connector", "-x one -y $APPDATA")}));
  EXPECT_NE(manager().get_connector(Database::SQLITE), nullptr);
  EXPECT_EQ(connector->init_calls.load(), 1);
  EXPECT_EQ(connector->last_init_argc.load(), 4);
  EXPECT_TRUE(log.contains(LM_DEBUG, "Loaded database connector(key='sqlite', dll='" + plugin_path("test_connector") +
                                         "', init='_make_Test_Connector')\n"));
}

// The key is compared by case, so "SQLite" matches no type. The object is loaded and warned about,
// but registered under no type, and then freed once through the plug-in's destroy function.
TEST_F(Manager_Test, UnknownConnectorTypeIsWarnedLoadedAndReleased) {
  Log_Capture log;
  load_connectors({connector_record("SQLite")});
  EXPECT_TRUE(log.contains(LM_WARNING, "Unknown type of connnector: SQLite\n"));
  EXPECT_TRUE(log.contains(LM_DEBUG, "Loaded database connector(key='SQLite'"));
  for (auto type : {Database::MYSQL, Database::SQLITE, Database::REDIS}) EXPECT_EQ(manager().get_connector(type), nullptr);
  EXPECT_EQ(connector->connectors_alive.load(), 0);
  EXPECT_EQ(connector->destroy_calls.load(), 1);
}

// The second sqlite connector is refused. Although its factory gives no destroy function, its
// object is freed: only the first one stays alive.
TEST_F(Manager_Test, SecondConnectorOfOneTypeIsRefusedAndDestroyed) {
  Log_Capture log;
  load_connectors({connector_record("sqlite"), connector_record("sqlite", "_make_Test_Connector_No_Destroy")});
  EXPECT_TRUE(log.contains(LM_ERROR, "sqlite database connector is already inserted.\n"));
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to register database connector(key='sqlite', dll='" +
                                         plugin_path("test_connector") + "', init='_make_Test_Connector_No_Destroy')\n"));
  EXPECT_EQ(connector->connectors_alive.load(), 1);

  // The first one keeps working.
  add_database(options("main"));
  // The refusal leaves the registered connector untouched, so it still connects.
  EXPECT_TRUE(manager().get_connection("main"));
}

// redis is built without a destroy function and sqlite with one. Unregistering redis deletes its
// object through the destructor (alive 2 to 1, destroy_calls 0), while sqlite goes through its
// destroy function. Unregistering a type that was never registered still returns true.
TEST_F(Manager_Test, ConnectorWithoutDestroyFunctionIsDeletedThroughItsDestructor) {
  load_connectors({connector_record("redis", "_make_Test_Connector_No_Destroy"), connector_record("sqlite")});
  EXPECT_EQ(connector->connectors_alive.load(), 2);

  EXPECT_TRUE(manager().unregister_connector(Database::REDIS));
  EXPECT_EQ(connector->connectors_alive.load(), 1);
  EXPECT_EQ(connector->destroy_calls.load(), 0);
  EXPECT_EQ(manager().get_connector(Database::REDIS), nullptr);

  EXPECT_TRUE(manager().unregister_connector(Database::SQLITE));
  EXPECT_EQ(connector->destroy_calls.load(), 1);
  EXPECT_TRUE(manager().unregister_connector(Database::MYSQL));  // never registered
  EXPECT_EQ(connector->connectors_alive.load(), 0);
}

// Of four records, the duplicate "inventory" and "broken" (init -1) are refused, while "odd" (init
// 7) is kept, leaving two live objects. unregister_metadata answers true even for an unknown name,
// and fini() frees what is left.
TEST_F(Manager_Test, MetadataRecords) {
  test_support::Test_Metadata_Control metadata;
  Log_Capture log;
  load_metadatas({metadata_record("inventory"), metadata_record("inventory"),
                  metadata_record("broken", "_make_Test_Metadata", "-r -1"), metadata_record("odd", "_make_Test_Metadata", "-r 7")});
  EXPECT_TRUE(log.contains(LM_ERROR, "inventory database metadata is already inserted.\n"));
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to register database metadata(key='inventory'"));
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to init 'broken' database metadata: "));
  EXPECT_TRUE(log.contains(LM_DEBUG, "Loaded database metadata(key='odd'"));
  EXPECT_NE(manager().get_metadata("inventory"), nullptr);
  EXPECT_NE(manager().get_metadata("odd"), nullptr);
  EXPECT_EQ(manager().get_metadata("broken"), nullptr);
  EXPECT_EQ(manager().get_metadata(""), nullptr);
  EXPECT_EQ(manager().get_metadatas().size(), 2u);
  EXPECT_EQ(metadata->alive.load(), 2);

  EXPECT_TRUE(manager().unregister_metadata("odd"));
  EXPECT_TRUE(manager().unregister_metadata("never"));
  EXPECT_EQ(metadata->alive.load(), 1);
  manager().fini();
  EXPECT_EQ(metadata->alive.load(), 0);
}

// Works on a Connector_Entry directly, without a Manager. A moved-from entry tests false, with an
// empty dll name and no destroy function, so releasing it does nothing. Releasing the owner twice
// destroys the object once.
TEST(DLL_Object_Entry, MoveLeavesSourceEmptyAndReleaseDestroysOnce) {
  test_support::Test_Connector_Control control;
  control->reset();
  database::Connector_Entry a(plugin_path("test_connector"), "_make_Test_Connector");
  ASSERT_TRUE(a);
  database::Connector_Entry b(std::move(a));
  EXPECT_FALSE(a);
  EXPECT_TRUE(a.dll_name().empty());
  EXPECT_EQ(a.destroy(), nullptr);
  ASSERT_TRUE(b);
  EXPECT_EQ(control->connectors_alive.load(), 1);

  database::Connector_Entry c;
  c = std::move(b);
  b.release();  // empty: nothing happens
  EXPECT_EQ(control->connectors_alive.load(), 1);
  c.release();
  c.release();
  EXPECT_EQ(control->connectors_alive.load(), 0);
  EXPECT_EQ(control->destroy_calls.load(), 1);
}

// --- database registration -------------------------------------------------------------------

class Manager_Database_Test : public Manager_Test {
protected:
  // Every test in this group starts with an sqlite connector registered.
  void SetUp() override {
    Manager_Test::SetUp();
    ASSERT_TRUE(load_connectors({connector_record("sqlite")}));
  }
  database::Connection_Pool* pool(const std::string& name) {
    return manager().get_pool(manager().get_databases().at(name));
  }
};

// Registering connects exactly once and keeps that connection idle in the database's pool, so
// conn_count is 1. The record takes its type from the connector and its path from the options, and
// backup is on when no NO_BACKUP flag is set.
TEST_F(Manager_Database_Test, RegistrationConnectsOnceAndKeepsTheConnectionIdle) {
  ASSERT_TRUE(manager().register_database(options("main")));
  EXPECT_EQ(connector->connects.load(), 1);
  ASSERT_NE(pool("main"), nullptr);
  EXPECT_EQ(pool("main")->conn_count(), 1u);
  const Database& db = manager().get_databases().at("main");
  EXPECT_EQ(db.type(), Database::SQLITE);
  EXPECT_TRUE(db.backup());
  EXPECT_EQ(db.options().path, tmp.file("main.db"));
}

// A failed first connection makes register_database return false, but the record stays registered.
TEST_F(Manager_Database_Test, FailedFirstConnectionKeepsTheRecord) {
  connector->fail_connect = true;
  EXPECT_FALSE(manager().register_database(options("main")));
  EXPECT_EQ(manager().get_databases().count("main"), 1u);
}

// "b" reuses "a"'s prefix: it is refused, logged and not kept. Registering "a" again is refused
// too, because the prefix check finds "a" itself. "c" and "d" get no prefix here and both pass, so
// unset prefixes do not clash with each other.
TEST_F(Manager_Database_Test, KeyPrefixes) {
  Options a = options("a"), b = options("b"), c = options("c"), d = options("d");
  a.key_prefix = "p";
  b.key_prefix = "p";
  Log_Capture log;
  EXPECT_TRUE(manager().register_database(a));
  EXPECT_FALSE(manager().register_database(b));
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to register database 'b' for key prefix already used by database 'a'.\n"));
  EXPECT_EQ(manager().get_databases().count("b"), 0u);
  // Re-registering a name with a non-empty prefix finds itself.
  EXPECT_FALSE(manager().register_database(a));
  EXPECT_TRUE(manager().register_database(c));
  EXPECT_TRUE(manager().register_database(d));
}

// A second registration under the same name updates the record in place, so its address and pool
// stay valid. The new values take effect: max_conn_number 9 and no backup. The subtype set on the
// old record survives.
TEST_F(Manager_Database_Test, ReRegistrationUpdatesTheRecordInPlace) {
  const Database& first = add_database(options("main", 5, 2));
  first.subtype(Database::MariaDB);
  database::Connection_Pool* p = pool("main");
  Options again = options("main", 9, 3);
  again.set_flags(Options::NO_BACKUP);
  ASSERT_TRUE(manager().register_database(again));
  ASSERT_EQ(manager().get_databases().size(), 1u);
  const Database& now = manager().get_databases().at("main");
  EXPECT_EQ(&now, &first);  // the pool's reference stays valid
  EXPECT_EQ(p, pool("main"));
  EXPECT_EQ(now.max_conn_number(), 9u);
  EXPECT_FALSE(now.backup());
  EXPECT_EQ(now.subtype(), Database::MariaDB);
}

// A password given in plain form reads back as given. The options the record keeps hold it
// enciphered with the key file, with the PLAIN_PASSWORD flag cleared, and decrypting with that key
// path gives it back.
TEST_F(Manager_Database_Test, Passwords) {
  Options plain = options("plain");
  plain.password = "s3cret";
  add_database(plain);
  EXPECT_EQ(manager().get_databases().at("plain").password(), "s3cret");
  // The configuration the record keeps has it enciphered, like every other record's.
  const Options& kept = manager().get_databases().at("plain").options();
  EXPECT_FALSE(kept.is_set(Options::PLAIN_PASSWORD));
  EXPECT_NE(kept.password, "s3cret");
  plinth::secure_string back;
  ASSERT_TRUE(plinth::decrypt_secure_string(kept.password, kept.config_key_path, back));
  EXPECT_EQ(back, "s3cret");

  Options ciphered = options("ciphered");
  ciphered.clear_flags(Options::PLAIN_PASSWORD);
  plinth::secure_ustring key;
  // A key must exist at the key path before a configuration form can be made with it. A password
  // given in that form reads back in plain text.
  ASSERT_TRUE(plinth::get_key(ciphered.config_key_path, true, key));
  ASSERT_TRUE(plinth::encrypt_secure_string(plinth::secure_string("t0p"), ciphered.config_key_path, ciphered.password));
  add_database(ciphered);
  EXPECT_EQ(manager().get_databases().at("ciphered").password(), "t0p");
}

// Mistakes a configuration file makes without a word: a password that is no configuration form
// for the key file (the clear text pasted in) is still not used, but said once, without showing
// it; a server record left with no host, socket or user after its files were read (a name with a
// typo finds no file) is warned about, naming the files looked for.
TEST_F(Manager_Database_Test, SilentConfigurationMistakesAreWarnedAbout) {
  // Clear text given as a configuration-form password is not used, so the password reads back
  // empty. It is warned about once, and its text never reaches the log.
  Log_Capture log;
  Options pasted = options("pasted");
  pasted.clear_flags(Options::PLAIN_PASSWORD);
  pasted.password = "hunter2-in-clear";
  add_database(pasted);
  EXPECT_EQ(manager().get_databases().at("pasted").password(), "");
  EXPECT_EQ(log.count(LM_WARNING, "The password of database 'pasted' is not in configuration form for key file"), 1)
      << log.dump();
  EXPECT_TRUE(log.contains(LM_WARNING, "Make its form with 'dbhost password'.")) << log.dump();
  EXPECT_FALSE(log.contains("hunter2")) << log.dump();
  // A SQLite record has its file: nothing about hosts.
  EXPECT_FALSE(log.contains("has no host")) << log.dump();

  // A mysql record with no path, and a configuration file that does not exist, ends with no host,
  // socket or user. The warning names the file looked for; a record that sets its host gets no
  // such warning.
  ASSERT_TRUE(load_connectors({connector_record("mysql")}));
  Options server = options("typo");
  server.connector = "mysql";
  server.path.clear();
  server.config_path = tmp.file("mysql-typo.conf");
  log.clear();
  manager().register_database(server);
  EXPECT_TRUE(log.contains(LM_WARNING, "Database 'typo' has no host or socket and no user after its configuration "
                                       "files were read (looked for: " +
                                           tmp.file("mysql-typo.conf")))
      << log.dump();
  Options placed = options("placed");
  placed.connector = "mysql";
  placed.path.clear();
  placed.host = "127.0.0.1";
  log.clear();
  manager().register_database(placed);
  EXPECT_FALSE(log.contains("has no host")) << log.dump();
}

// An encrypted schema is refused while manual opening is off: no record is kept and no connection
// is made. With manual opening on, both records register without connecting. open_databases(key)
// then connects both (connects 2), but gives the key only to the record whose schema is encrypted.
TEST_F(Manager_Database_Test, EncryptedSchemaNeedsManualOpeningAndAKey) {
  test_support::Test_Metadata_Control metadata;
  load_metadatas({metadata_record("secret", "_make_Test_Metadata_Encrypted"), metadata_record("open")});
  Options enc = options("enc");
  enc.metadata = "secret";
  Options other = options("other");
  other.metadata = "open";

  Log_Capture log;
  EXPECT_FALSE(manager().register_database(enc));
  EXPECT_TRUE(log.contains(LM_ERROR, "Metadata of database 'enc' is set up encryption, but key is not provided, please "
                                     "open manually.\n"));
  EXPECT_EQ(manager().get_databases().count("enc"), 0u);
  EXPECT_EQ(connector->connects.load(), 0);

  manager().manual_open_db(true);
  ASSERT_TRUE(manager().register_database(enc));
  ASSERT_TRUE(manager().register_database(other));
  EXPECT_EQ(connector->connects.load(), 0);

  const plinth::secure_ustring key(reinterpret_cast<const unsigned char*>("0123456789abcdef"), 16);
  manager().open_databases(key);
  EXPECT_EQ(manager().get_databases().at("enc").key(), key);
  EXPECT_TRUE(manager().get_databases().at("other").key().empty());
  EXPECT_EQ(connector->connects.load(), 2);
  EXPECT_EQ(pool("enc")->conn_count(), 1u);

  // A whole record with an encrypted schema and no key is refused.
  Database copy = manager().get_databases().at("enc");
  copy.name("enc2");
  copy.key(plinth::secure_ustring());
  log.clear();
  EXPECT_FALSE(manager().register_database(copy));
  EXPECT_TRUE(log.contains(LM_ERROR, "Metadata of database 'enc2' is set up encryption, but key is not provided.\n"));
  copy.key(key);
  EXPECT_TRUE(manager().register_database(copy));
  EXPECT_EQ(manager().get_databases().at("enc2").key(), key);
}

TEST_F(Manager_Database_Test, UnknownNameGivesEmptyHandle) {
  Log_Capture log;
  EXPECT_FALSE(manager().get_connection("nowhere"));
  EXPECT_FALSE(manager().get_connection_r("nowhere"));
  // Each of the two getters logs the unknown name once, hence a count of 2.
  EXPECT_EQ(log.count(LM_ERROR, "No database named 'nowhere'.\n"), 2u);
}

// Connects counted: 1 at registration, which leaves an idle connection that "a" takes. "plain"
// bypasses the per-thread cache and makes the 2nd. The other thread makes the 3rd. "again" reuses
// the connection "a" and "b" gave back, so the count stays at 3.
TEST_F(Manager_Database_Test, GetConnectionRSharesOneConnectionPerThread) {
  add_database(options("main"));
  Ptr a = manager().get_connection_r("main");
  Ptr b = manager().get_connection_r("main");
  ASSERT_TRUE(a);
  EXPECT_EQ(a.get(), b.get());
  EXPECT_NE(a->caches(), nullptr);
  // get_connection neither consults nor fills the cache.
  Ptr plain = manager().get_connection("main");
  EXPECT_NE(plain.get(), a.get());
  EXPECT_EQ(plain->caches(), nullptr);

  Connection* other_thread = nullptr;
  std::thread t([&] {
    Ptr c = manager().get_connection_r("main");
    other_thread = c.get();
  });
  t.join();
  EXPECT_NE(other_thread, a.get());

  Connection* first = a.get();
  // Releasing "a" keeps the cache entry, because "b" holds the same connection. Only the last
  // release strikes the entry and returns the connection to the pool.
  a = Ptr();
  EXPECT_NE(first->caches(), nullptr) << "still held through b";
  b = Ptr();
  // Back in the pool with its cache entry struck: the next request takes it from the pool.
  EXPECT_EQ(first->caches(), nullptr);
  Ptr again = manager().get_connection_r("main");
  ASSERT_TRUE(again);
  EXPECT_NE(again->caches(), nullptr);
  EXPECT_EQ(connector->connects.load(), 3);  // taken from the idle list, not made anew
}

// A thread ends while its cached connection is still held elsewhere. The thread's cache goes away
// and the connection no longer points at it. Once released, the connection is back in the pool,
// with no disconnect counted as bad.
TEST_F(Manager_Database_Test, ThreadEndDetachesItsCache) {
  add_database(options("main"));
  Ptr handed_over;
  std::thread t([&] { handed_over = manager().get_connection_r("main"); });
  t.join();
  ASSERT_TRUE(handed_over);
  // The thread's cache is gone; the connection must not point at it any more.
  EXPECT_EQ(handed_over->caches(), nullptr);
  handed_over = Ptr();
  EXPECT_EQ(pool("main")->conn_count(), 1u);
  EXPECT_EQ(connector->bad_disconnects.load(), 0);
}

TEST_F(Manager_Database_Test, CreateConnectionIsOutsideEveryPool) {
  const Database& db = add_database(options("main"));
  {
    // A connection from create_connection belongs to no pool. When its last handle goes, it is
    // disconnected (disconnects 1, live 0) instead of pooled.
    Ptr c = manager().create_connection(db);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->pool(), nullptr);
    EXPECT_EQ(pool("main")->conn_count(), 0u);
  }
  EXPECT_EQ(connector->disconnects.load(), 1);
  EXPECT_EQ(connector->live.load(), 0);

  // A Database that was never registered gets no connection.
  Database orphan;
  orphan.name("orphan");
  EXPECT_FALSE(manager().create_connection(orphan));
}

TEST_F(Manager_Database_Test, CloseAndOpenSwitchAllPools) {
  add_database(options("a"));
  add_database(options("b"));
  Ptr held = manager().get_connection("a");
  ASSERT_TRUE(held);
  { Ptr idle = manager().get_connection("b"); }
  EXPECT_FALSE(manager().is_clear());

  // close() refuses new connections and drains idle ones at once. is_clear() stays false until the
  // connection still held out comes back, and open() makes the pools usable again.
  manager().close();
  EXPECT_FALSE(manager().get_connection("a"));
  EXPECT_FALSE(manager().get_connection("b"));
  EXPECT_EQ(pool("b")->conn_count(), 0u);  // the idle one was drained
  EXPECT_FALSE(manager().is_clear());      // "a" is still out
  held = Ptr();
  EXPECT_TRUE(manager().is_clear());
  EXPECT_EQ(connector->live.load(), 0);

  ASSERT_TRUE(manager().open());
  EXPECT_TRUE(manager().get_connection("a"));
}

TEST_F(Manager_Database_Test, RemoveDatabaseStoreReopensThePoolOnEveryPath) {
  const Database& db = add_database(options("main"));
  { Ptr idle = manager().get_connection("main"); }
  // The pool is closed while the store is removed and reopened afterwards. The second call shows
  // it is reopened even when reconnecting fails.
  EXPECT_TRUE(manager().remove_database_store(db));
  EXPECT_EQ(connector->remove_store_calls.load(), 1);
  EXPECT_FALSE(pool("main")->closed());
  EXPECT_EQ(connector->live.load(), 0);

  connector->fail_connect = true;
  EXPECT_FALSE(manager().remove_database_store(db));
  EXPECT_FALSE(pool("main")->closed());
  connector->fail_connect = false;
  EXPECT_TRUE(manager().get_connection("main"));
}

TEST_F(Manager_Database_Test, FiniReleasesEverythingAndWaitsForNothing) {
  test_support::Test_Metadata_Control metadata;
  load_metadatas({metadata_record("inventory")});
  add_database(options("main"));
  { Ptr idle = manager().get_connection("main"); }
  // fini() frees databases, connectors, metadata and connections, and the Manager can be filled
  // again straight afterwards.
  EXPECT_TRUE(manager().fini());
  EXPECT_TRUE(manager().get_databases().empty());
  EXPECT_EQ(manager().get_connector(Database::SQLITE), nullptr);
  EXPECT_EQ(metadata->alive.load(), 0);
  EXPECT_EQ(connector->connectors_alive.load(), 0);
  EXPECT_EQ(connector->live.load(), 0);
  // Usable again afterwards.
  ASSERT_TRUE(load_connectors({connector_record("sqlite")}));
  add_database(options("main"));
  EXPECT_TRUE(manager().get_connection("main"));
}

TEST_F(Manager_Database_Test, PoolAskedForDuringShutdownIsNullNotACrash) {
  add_database(options("main"));
  { Ptr idle = manager().get_connection("main"); }
  // Makes the test connector ask for "main" from inside its disconnect, which here runs while the
  // Manager is being destroyed.
  connector->reenter_name = "main";
  connector->reenter_on_disconnect = true;
  Log_Capture log;
  // The idle connection is disconnected while the Manager is being destroyed; the connector asks
  // for the same database from there.
  Manager::close_instance();
  // The callback gets an empty result, logged as a null pool, instead of crashing.
  EXPECT_EQ(connector->reentry_empty.load(), 1);
  EXPECT_EQ(connector->reentry_got.load(), 0);
  EXPECT_EQ(connector->live.load(), 0);
  EXPECT_TRUE(log.contains(LM_EMERGENCY, "pool is NULL")) << log.dump();
}

TEST_F(Manager_Database_Test, ConnectorCallingBackFromCloseDoesNotDeadlock) {
  add_database(options("main"));
  { Ptr idle = manager().get_connection("main"); }
  connector->reenter_name = "main";
  connector->reenter_on_disconnect = true;
  // Closing runs the same callback against a closed pool. It gets nothing but returns, and the
  // flag is cleared afterwards so later teardown does not re-enter.
  manager().close();  // the pool is closed: the callback gets nothing, but returns
  EXPECT_EQ(connector->reentry_empty.load(), 1);
  connector->reenter_on_disconnect = false;
}

// --- init_db_config ---------------------------------------------------------------------------

struct Config_Case {
  const char* what;
  std::string file;  // name; its extension matters
  std::string text;
  bool ok;
  ACE_Log_Priority priority;
  std::string message;  // empty: nothing at all is logged
  // Port expected on the record, read only for cases that succeed.
  unsigned int port;
};

TEST_F(Manager_Test, InitDbConfig) {
  std::string cipher;
  // The password form is made with no key path, which is the form init_db_config decrypts: "pw"
  // reads back.
  ASSERT_TRUE(plinth::encrypt_secure_string(plinth::secure_string("pw"), nullptr, 0, cipher));
  const std::string good = "{\"type\": \"mysql\", \"database\": \"inv\", \"host\": \"db.local\", \"user\": \"app\", "
                           "\"password\": \"" + cipher + "\", \"port\": ";
  // Cases shown: a ".json" name is refused without a word. "3306x" is kept as 3306 with a warning.
  // 0, an overflowing value and a missing port are out of range, the last logged with an empty
  // value. A non-mysql type, text that does not parse, and a top-level array are all refused.
  const std::vector<Config_Case> cases = {
      {"complete", "a.conf", good + "\"3306\"}", true, LM_DEBUG, "", 3306},
      {"json extension", "a.json", good + "\"3306\"}", false, LM_DEBUG, "", 0},
      {"trailing non-digit", "b.conf", good + "\"3306x\"}", true, LM_WARNING,
       "Parameter 'port' of contains non-digit: 3306x\n", 3306},
      {"zero port", "c.conf", good + "\"0\"}", false, LM_ERROR, "Parameter 'port' is out of range: 0\n", 0},
      {"saturated port", "c2.conf", good + "\"99999999999\"}", false, LM_ERROR, "Parameter 'port' is out of range: 99999999999\n", 0},
      {"no port", "d.conf", "{\"type\": \"mysql\", \"database\": \"inv\"}", false, LM_ERROR,
       "Parameter 'port' is out of range: \n", 0},
      {"sqlite", "e.conf", "{\"type\": \"sqlite\", \"port\": \"1\"}", false, LM_ERROR, "isn`t mysql config.\n", 0},
      {"malformed", "f.conf", "{\"type\": ", false, LM_ERROR, "Failed to parse database config '", 0},
      {"array", "g.conf", "[1, 2]", false, LM_EMERGENCY, "val is not object!\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Database db;
    // The type is set beforehand to show init_db_config leaves it alone, although the file says
    // mysql.
    db.type(Database::REDIS);
    Log_Capture log;
    const std::string path = tmp.write(c.file, c.text);
    EXPECT_EQ(manager().init_db_config(path, db), c.ok) << log.dump();
    if (c.message.empty()) {
      EXPECT_TRUE(log.entries().empty()) << log.dump();
    } else {
      EXPECT_TRUE(log.contains(c.priority, c.message)) << log.dump();
    }
    if (c.ok) {
      EXPECT_EQ(db.port(), c.port);
      EXPECT_EQ(db.host(), "db.local");
      EXPECT_EQ(db.user(), "app");
      EXPECT_EQ(db.name(), "inv");
      EXPECT_EQ(db.password(), "pw");
      EXPECT_EQ(db.type(), Database::REDIS);  // left as it was
    }
  }

  Database db;
  Log_Capture log;
  // An empty path is refused at emergency level, and a file that cannot be read is refused with
  // its errno.
  EXPECT_FALSE(manager().init_db_config("", db));
  EXPECT_TRUE(log.contains(LM_EMERGENCY, "path is empty"));
  EXPECT_FALSE(manager().init_db_config(tmp.file("missing.conf"), db));
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to load database config " + tmp.file("missing.conf") + " into memory, errno="));
}

}  // namespace
