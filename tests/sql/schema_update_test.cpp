// Schema creation and revision updates when a connection is made: the connect-time step against a
// steerable in-test back end (for failures a real server cannot be made to show), and the
// inventory example schema against real SQLite databases.
#include <sqlite3.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "models/database/database.h"
#include "models/database/options.h"
#include "models/database/sql/connection.h"
#include "models/database/sql/connector.h"
#include "models/database/sql/metadata.h"
#include "plinth/dll_object_entry_t.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

using database::Database;
using database::Options;
using database::sql::init_metadata;
namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------------------------
// A back end that records what the step asks of it and fails where it is told to.

class Steered_Connection : public database::sql::Connection {
public:
  explicit Steered_Connection(const Database& db) : Connection(db) {}

  std::vector<std::string> calls;  // in order: "fk off", "fk on", "get <key>", "set <key>=<rev>", "exec <sql>"
  std::map<std::string, long long> revisions;
  bool fail_disable = false, fail_enable = false, fail_get = false;
  std::set<std::string> fail_get_names;   // names whose read fails
  std::set<long long> fail_set;           // revisions whose store fails
  std::set<std::string> fail_set_names;   // names whose store fails
  std::vector<std::string> fail_exec;     // statements containing one of these fail
  std::string error = "steered failure";
  bool failed_ = false;  // the last call failed

  std::vector<std::string> executed() const {
    std::vector<std::string> out;
    for (const auto& c : calls)
      if (c.rfind("exec ", 0) == 0) out.push_back(c.substr(5));
    return out;
  }

  bool skip_metadata_init() override { return true; }
  long long revision(const std::string& name) override {
    calls.push_back("get " + name);
    failed_ = fail_get || fail_get_names.count(name) != 0;
    if (failed_) return -1;
    auto it = revisions.find(name);
    return it == revisions.end() ? 0 : it->second;
  }
  bool revision(const std::string& name, long long rev) override {
    calls.push_back("set " + name + "=" + std::to_string(rev));
    failed_ = fail_set.count(rev) != 0 || fail_set_names.count(name) != 0;
    if (failed_) return false;
    revisions[name] = rev;
    return true;
  }
  bool foreign_restriction(bool enable) override {
    calls.push_back(enable ? "fk on" : "fk off");
    failed_ = enable ? fail_enable : fail_disable;
    return !failed_;
  }
  bool execute(const std::string& sql) override {
    calls.push_back("exec " + sql);
    failed_ = false;
    for (const auto& bad : fail_exec)
      if (sql.find(bad) != std::string::npos) failed_ = true;
    return !failed_;
  }
  const char* errmsg() override { return error.c_str(); }
  // As a back end answers it: 0 after a call that succeeded (a table looked up and not found
  // included), 1 after a steered failure.
  int errnum() override { return failed_ ? 1 : 0; }

  database::sql::Query* create_query(const std::string&, const std::map<std::string, database::sql::Binding_Value>*,
                                     unsigned long long) override {
    return nullptr;
  }
  database::sql::Query* create_query(const std::string&, const std::vector<database::sql::Binding_Value>*,
                                     unsigned long long) override {
    return nullptr;
  }
  long long last_insert_id() override { return 0; }
  long long affected_rows() override { return 0; }
  bool execute(const vevaded::SQL&) override { return false; }
  bool ping() override { return true; }
  std::string server_version() override { return "steered"; }
  bool table_exists(const std::string&) override {
    failed_ = false;
    return false;
  }
  bool in_transaction() override { return false; }
  std::string quote_string(const std::string& text) override { return text; }
  long long total_changes() override { return 0; }
  bool remove_store() override { return false; }
  bool begin(bool) override { return false; }
  bool commit() override { return false; }
  bool rollback() override { return false; }
  bool backup(plinth::Client_IO&, const Backup_Option&, Backup_Set_Info&) override { return false; }
  bool restore(plinth::Client_IO&, const Backup_Set_Info&) override { return false; }
};

// A descriptor at revision 3 whose step hook is recorded and can be made to fail.
class Steered_Metadata : public database::sql::Metadata {
public:
  explicit Steered_Metadata(unsigned long long flags = 0) : Metadata("shop", 3, flags) {
    add_table("a")->add_column("x", "int", nullptr);
    add_table("b")->add_column("y", "int", nullptr);
  }
  bool update_i(database::sql::Connection&, long long revision) const override {
    hooks.push_back(revision);
    return fail_hook != revision;
  }
  mutable std::vector<long long> hooks;
  long long fail_hook = -1;
};

class Connect_Step : public ::testing::Test {
protected:
  Connect_Step() {
    db.name("main");
    db.type(Database::SQLITE);
    db.metadata(&meta);
    // Two steps, 1 -> 2 in "one" (common and per-type scripts) and 2 -> 3 in "two" (common only).
    updates = tmp.path() + "/korvane/tessark/shop/conf/schema_updates";
    tmp.write("korvane/tessark/shop/conf/schema_updates/index.json", R"({"1": {"name": "one"}, "2": {"name": "two"}})");
    tmp.write("korvane/tessark/shop/conf/schema_updates/one/common.sql", "ONE COMMON;");
    tmp.write("korvane/tessark/shop/conf/schema_updates/one/sqlite.sql", "ONE SQLITE;");
    tmp.write("korvane/tessark/shop/conf/schema_updates/two/common.sql", "TWO COMMON;");
  }

  test_support::Temp_Dir tmp;
  test_support::Env_Guard appdata{"APPDATA", tmp.path().c_str()};
  test_support::Env_Guard component{"COMPONENT", "shop"};
  Steered_Metadata meta;
  Database db;
  std::string updates;
};

TEST_F(Connect_Step, NewSchemaIsCreatedAtTheDescriptorRevision) {
  Steered_Connection conn(db);
  EXPECT_TRUE(init_metadata(conn, db));
  // The revision is read once to see whether a step is due, and again inside the step, where
  // another process can no longer change it. DDL here commits as it goes: the creation is marked
  // before its first table and the mark cleared with the revision.
  const std::vector<std::string> calls{"fk off",
                                       "get shop",
                                       "get shop",
                                       "get shop#creating",
                                       "set shop#creating=3",
                                       "exec CREATE TABLE `a`(`x` int);CREATE TABLE `b`(`y` int);",
                                       "set shop=3",
                                       "set shop#creating=0",
                                       "fk on"};
  EXPECT_EQ(conn.calls, calls);
  EXPECT_TRUE(meta.hooks.empty());
}

TEST_F(Connect_Step, StepsRunInOrderWithTheirHook) {
  Steered_Connection conn(db);
  conn.revisions["shop"] = 1;
  test_support::Log_Capture log;
  EXPECT_TRUE(init_metadata(conn, db));
  const std::vector<std::string> executed{"ONE COMMON;", "ONE SQLITE;", "TWO COMMON;"};
  EXPECT_EQ(conn.executed(), executed);
  EXPECT_EQ(meta.hooks, (std::vector<long long>{1, 2}));
  EXPECT_EQ(conn.revisions["shop"], 3);
  EXPECT_EQ(conn.calls.back(), "fk on");
  EXPECT_EQ(log.count(LM_INFO, "Metadata(shop) in database 'main' updated from revision 1 to 2.\n"), 1u) << log.dump();
  EXPECT_EQ(log.count(LM_INFO, "Metadata(shop) in database 'main' updated from revision 2 to 3.\n"), 1u) << log.dump();
}

TEST_F(Connect_Step, RevisionAtOrAboveTheDescriptorRunsNothing) {
  fs::remove(updates + "/index.json");
  for (long long rev : {3, 7}) {
    Steered_Connection conn(db);
    conn.revisions["shop"] = rev;
    EXPECT_TRUE(init_metadata(conn, db));
    EXPECT_TRUE(conn.executed().empty());
    EXPECT_EQ(conn.revisions["shop"], rev);
  }
}

TEST_F(Connect_Step, TypeWithoutNameRunsCommonScriptsOnly) {
  db.type(Database::NONE);
  Steered_Connection conn(db);
  conn.revisions["shop"] = 1;
  EXPECT_TRUE(init_metadata(conn, db));
  EXPECT_EQ(conn.executed(), (std::vector<std::string>{"ONE COMMON;", "TWO COMMON;"}));
}

TEST_F(Connect_Step, DatabaseNameAsSchemaKey) {
  db.options().set_flags(Options::USE_DATABASE_NAME);
  Steered_Connection conn(db);
  conn.revisions["main"] = 2;
  conn.revisions["shop"] = 1;
  EXPECT_TRUE(init_metadata(conn, db));
  EXPECT_EQ(conn.executed(), std::vector<std::string>{"TWO COMMON;"});
  EXPECT_EQ(conn.revisions["main"], 3);
  EXPECT_EQ(conn.revisions["shop"], 1);
}

TEST_F(Connect_Step, NoSqlDescriptorIsNothingToDo) {
  db.metadata(nullptr);
  Steered_Connection conn(db);
  EXPECT_TRUE(init_metadata(conn, db));
  EXPECT_EQ(conn.calls, (std::vector<std::string>{"fk off", "fk on"}));
}

// Each failure: the message, a false result, the revision left at its last good value and foreign
// keys switched on again (except when switching them off failed).
TEST_F(Connect_Step, Failures) {
  struct Case {
    const char* what;
    long long start;
    std::function<void(Steered_Connection&, Steered_Metadata&)> steer;
    std::string message;
    long long end;
  } cases[] = {
      {"disable", 1, [](Steered_Connection& c, Steered_Metadata&) { c.fail_disable = true; },
       "Failed to disable foreign restriction on database 'main'.\n", 1},
      {"read revision", 1, [](Steered_Connection& c, Steered_Metadata&) { c.fail_get = true; },
       "Failed to get revision of database 'main': steered failure\n", 1},
      {"create", 0, [](Steered_Connection& c, Steered_Metadata&) { c.fail_exec = {"CREATE"}; },
       "Failed to add metadata(shop) to database 'main': steered failure\n", 0},
      {"create and drop", 0, [](Steered_Connection& c, Steered_Metadata&) { c.fail_exec = {"CREATE", "DROP"}; },
       "Failed to drop tables in database 'main' generated by metadata(shop): steered failure\n", 0},
      {"mark the creation", 0, [](Steered_Connection& c, Steered_Metadata&) { c.fail_set_names = {"shop#creating"}; },
       "Failed to mark the creation of metadata(shop) in database 'main': steered failure\n", 0},
      {"read the creation mark", 0, [](Steered_Connection& c, Steered_Metadata&) { c.fail_get_names = {"shop#creating"}; },
       "Failed to get revision of database 'main': steered failure\n", 0},
      {"store new revision", 0, [](Steered_Connection& c, Steered_Metadata&) { c.fail_set_names = {"shop"}; },
       "Failed to update metadata(shop) revision in database 'main' to 3\n", 0},
      {"step script", 1, [](Steered_Connection& c, Steered_Metadata&) { c.fail_exec = {"TWO"}; },
       "Failed to update metadata(shop) in database 'main' to revision 3.\n", 2},
      {"step hook", 1, [](Steered_Connection&, Steered_Metadata& m) { m.fail_hook = 1; },
       "Failed to update metadata(shop) in database 'main' to revision 2.\n", 1},
      {"store step revision", 1, [](Steered_Connection& c, Steered_Metadata&) { c.fail_set = {3}; },
       "Failed to update metadata(shop) revision in database 'main' to 3.\n", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Steered_Metadata m;
    db.metadata(&m);
    Steered_Connection conn(db);
    if (c.start > 0) conn.revisions["shop"] = c.start;
    c.steer(conn, m);
    test_support::Log_Capture log;
    EXPECT_FALSE(init_metadata(conn, db));
    EXPECT_EQ(log.count(LM_ERROR, c.message), 1u) << log.dump();
    EXPECT_EQ(conn.revisions.count("shop") ? conn.revisions["shop"] : 0, c.end);
    EXPECT_EQ(conn.calls.back(), conn.fail_disable ? "fk off" : "fk on");
  }
}

TEST_F(Connect_Step, FailedCreationRunsTheDropScript) {
  Steered_Connection conn(db);
  conn.fail_exec = {"CREATE"};
  test_support::Log_Capture log;
  EXPECT_FALSE(init_metadata(conn, db));
  EXPECT_EQ(conn.executed().back(), "DROP TABLE IF EXISTS `b`;DROP TABLE IF EXISTS `a`;");
  EXPECT_FALSE(log.contains("Failed to drop tables")) << log.dump();
  // Cleaned up: nothing is left for the next connect to take for an interrupted creation.
  EXPECT_EQ(conn.revisions["shop#creating"], 0);
}

// A creation that was cut off (its drop script never ran, or failed) leaves its mark. The next
// connect drops what the schema creates, then creates it whole; the mark goes with the revision.
TEST_F(Connect_Step, InterruptedCreationIsDroppedAndMadeAgain) {
  {
    Steered_Connection conn(db);
    conn.fail_exec = {"CREATE", "DROP"};
    test_support::Log_Capture log;
    EXPECT_FALSE(init_metadata(conn, db));
    EXPECT_EQ(conn.revisions["shop#creating"], 3);
    EXPECT_EQ(conn.revisions.count("shop"), 0u);
  }
  Steered_Connection conn(db);
  conn.revisions["shop#creating"] = 3;
  test_support::Log_Capture log;
  EXPECT_TRUE(init_metadata(conn, db)) << log.dump();
  EXPECT_EQ(conn.executed(), (std::vector<std::string>{"DROP TABLE IF EXISTS `b`;DROP TABLE IF EXISTS `a`;",
                                                       "CREATE TABLE `a`(`x` int);CREATE TABLE `b`(`y` int);"}));
  EXPECT_EQ(conn.revisions["shop"], 3);
  EXPECT_EQ(conn.revisions["shop#creating"], 0);
  EXPECT_EQ(log.count(LM_WARNING, "The creation of metadata(shop) in database 'main' was interrupted; dropping the "
                                  "tables it made and creating the schema again.\n"),
            1u)
      << log.dump();
  EXPECT_FALSE(log.contains(LM_ERROR, "")) << log.dump();

  // The drop refused again: nothing is created, and the mark waits for the next connect.
  Steered_Connection again(db);
  again.revisions["shop#creating"] = 3;
  again.fail_exec = {"DROP"};
  test_support::Log_Capture failed;
  EXPECT_FALSE(init_metadata(again, db));
  EXPECT_EQ(again.executed(), std::vector<std::string>{"DROP TABLE IF EXISTS `b`;DROP TABLE IF EXISTS `a`;"});
  EXPECT_EQ(again.revisions["shop#creating"], 3);
  EXPECT_TRUE(failed.contains(LM_ERROR, "Failed to drop tables in database 'main' generated by metadata(shop): "))
      << failed.dump();
}

TEST_F(Connect_Step, EmptyCreateScriptFails) {
  database::sql::Metadata empty("bare", 2, 0);
  db.metadata(&empty);
  Steered_Connection conn(db);
  test_support::Log_Capture log;
  EXPECT_FALSE(init_metadata(conn, db));
  EXPECT_TRUE(conn.executed().empty());
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to generate metadata(bare) SQL for database 'main': steered failure\n"))
      << log.dump();
}

TEST_F(Connect_Step, EnableFailureIsLoggedAndKeepsTheResult) {
  Steered_Connection conn(db);
  conn.fail_enable = true;
  test_support::Log_Capture log;
  EXPECT_TRUE(init_metadata(conn, db));
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to enable foreign restriction on database 'main'.\n")) << log.dump();
}

TEST_F(Connect_Step, CommonSchemasReadTheCommonDirectory) {
  Steered_Metadata common(database::Metadata::COMMON);
  db.metadata(&common);
  tmp.write("korvane/tessark/common/conf/schema_updates/index.json", R"({"2": {"name": "s"}})");
  tmp.write("korvane/tessark/common/conf/schema_updates/s/sqlite.sql", "SHARED;");
  Steered_Connection conn(db);
  conn.revisions["shop"] = 2;
  EXPECT_TRUE(init_metadata(conn, db));
  EXPECT_EQ(conn.executed(), std::vector<std::string>{"SHARED;"});
}

// ---------------------------------------------------------------------------------------------
// The inventory example on real SQLite databases.

std::string plugin(const std::string& name) { return std::string(TESSARK_PLUGIN_DIR) + "/lib" + name + ".so"; }

// Rows of a query, cells joined by "|", rows by "\n".
std::string rows(sqlite3* h, const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(h, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return "error: " + sql;
  std::string out;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      const unsigned char* v = sqlite3_column_text(stmt, i);
      out += (i ? "|" : "") + std::string(v ? reinterpret_cast<const char*>(v) : "NULL");
    }
    out += "\n";
  }
  sqlite3_finalize(stmt);
  return out;
}

std::vector<std::string> column(sqlite3* h, const std::string& sql) {
  std::vector<std::string> out;
  std::string text = rows(h, sql);
  std::string::size_type start = 0, nl;
  while ((nl = text.find('\n', start)) != std::string::npos) {
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Tables with their columns, foreign keys and indexes: what two databases of the same schema share,
// however each got there.
std::string schema_of(const std::string& path) {
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(path.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(h);
    return "cannot open " + path;
  }
  std::string out;
  for (const std::string& t :
       column(h, "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY name")) {
    out += "table " + t + "\n";
    out += rows(h, "SELECT cid,name,type,\"notnull\",dflt_value,pk FROM pragma_table_info('" + t + "')");
    out += rows(h, "SELECT 'fk',\"table\",\"from\",\"to\",on_update,on_delete FROM pragma_foreign_key_list('" + t +
                       "') ORDER BY id,seq");
    for (const std::string& idx : column(h, "SELECT name FROM pragma_index_list('" + t + "') ORDER BY name")) {
      out += "index " + idx + " " + rows(h, "SELECT \"unique\",origin FROM pragma_index_list('" + t +
                                                "') WHERE name='" + idx + "'");
      out += rows(h, "SELECT name,\"desc\" FROM pragma_index_xinfo('" + idx + "') WHERE key=1 ORDER BY seqno");
    }
  }
  sqlite3_close(h);
  return out;
}

long long stored_revision(const std::string& path, const std::string& key) {
  sqlite3* h = nullptr;
  sqlite3_open_v2(path.c_str(), &h, SQLITE_OPEN_READONLY, nullptr);
  std::string r = rows(h, "SELECT revision FROM _schema_revision WHERE name='" + key + "'");
  sqlite3_close(h);
  return r.empty() || r.rfind("error", 0) == 0 ? 0 : std::stoll(r);
}

std::string query(const std::string& path, const std::string& sql) {
  sqlite3* h = nullptr;
  sqlite3_open_v2(path.c_str(), &h, SQLITE_OPEN_READONLY, nullptr);
  std::string r = rows(h, sql);
  sqlite3_close(h);
  return r;
}

// The inventory schema as its revision-1 descriptor wrote it for SQLite, with a little data.
const char* const kRevision1 =
    "CREATE TABLE `category`(`id` integer primary key autoincrement,`name` varchar(64) not null unique);"
    "CREATE TABLE `item`(`id` integer primary key autoincrement,`category_id` integer not null references "
    "category(id) on delete cascade,`name` varchar(128) not null);"
    "CREATE INDEX `idx_item_name` ON `item`(`name` ASC);"
    "INSERT INTO category(name) VALUES('tools');"
    "INSERT INTO item(category_id, name) VALUES(1, 'hammer');";

class Inventory_Schema : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(connector) << "SQLite connector plug-in not loaded";
    ASSERT_TRUE(meta) << "inventory plug-in not loaded";
    updates = tmp.path() + "/korvane/tessark/inventory/conf/schema_updates";
    reset_updates();
    db = make_db("stock.db");
  }

  Database make_db(const std::string& file) const {
    Database d;
    d.name("stock");
    d.type(Database::SQLITE);
    d.path(tmp.file(file));
    d.metadata(meta.object());
    d.table_name("audit_log", "audit_log");
    return d;
  }

  void reset_updates() {
    fs::remove_all(updates);
    fs::create_directories(fs::path(updates).parent_path());
    fs::copy(std::string(TESSARK_SOURCE_DIR) + "/examples/schema_updates", updates, fs::copy_options::recursive);
  }

  using Conn = std::unique_ptr<database::sql::Connection, std::function<void(database::sql::Connection*)>>;

  // Connecting runs the schema step; its failure shows in the log, the connection comes back.
  Conn connect(const Database& d) {
    auto* sql_connector = dynamic_cast<database::sql::Connector*>(connector.object());
    database::sql::Connection* c = sql_connector != nullptr ? sql_connector->connect(d) : nullptr;
    return Conn(c, [this](database::sql::Connection* p) { connector->disconnect(p); });
  }

  // A database at revision 1, made without the descriptor.
  void make_revision_1(const Database& d, const std::string& key = "inventory") {
    Database bare = d;
    bare.metadata(nullptr);
    Conn c = connect(bare);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->execute(kRevision1)) << c->errmsg();
    ASSERT_TRUE(c->revision(key, 1)) << c->errmsg();
  }

  std::string fresh_schema() {
    Database fresh = make_db("fresh.db");
    Conn c = connect(fresh);
    EXPECT_TRUE(c);
    return schema_of(fresh.path());
  }

  test_support::Temp_Dir tmp;
  test_support::Env_Guard appdata{"APPDATA", tmp.path().c_str()};
  test_support::Env_Guard component{"COMPONENT", "inventory"};
  plinth::DLL_Object_Entry_T2<database::Connector> connector{plugin("database_sqlite"), "_make_SQLite_Connector"};
  plinth::DLL_Object_Entry_T2<database::Metadata> meta{plugin("inventory_metadata"), "_make_Inventory_Metadata"};
  std::string updates;
  Database db;
};

TEST_F(Inventory_Schema, EmptyDatabaseGetsTheWholeSchema) {
  // Creating never reads the update scripts.
  std::ofstream(updates + "/index.json") << "not json";
  test_support::Log_Capture log;
  Conn c = connect(db);
  ASSERT_TRUE(c);
  EXPECT_FALSE(log.contains(LM_ERROR, "")) << log.dump();
  EXPECT_EQ(stored_revision(db.path(), "inventory"), 3);
  const std::string schema = schema_of(db.path());
  for (const char* part : {"table audit_log\n", "table category\n", "table item\n", "table stock_movement\n",
                           "index idx_audit_log_created_at 0|c\ncreated_at|1\n", "index idx_item_sku 1|c\nsku|0\n",
                           "fk|item|item_id|id|NO ACTION|CASCADE\n"})
    EXPECT_NE(schema.find(part), std::string::npos) << part << "\n" << schema;

  // Foreign keys are enforced again once the step is over.
  EXPECT_FALSE(c->execute("INSERT INTO item(category_id, name) VALUES(42, 'orphan')"));
}

TEST_F(Inventory_Schema, RevisionOneMovesToThreeThroughBothSteps) {
  make_revision_1(db);
  test_support::Log_Capture log;
  {
    Conn c = connect(db);
    ASSERT_TRUE(c);
  }
  EXPECT_EQ(log.count(LM_INFO, "Metadata(inventory) in database 'stock' updated from revision 1 to 2.\n"), 1u)
      << log.dump();
  EXPECT_EQ(log.count(LM_INFO, "Metadata(inventory) in database 'stock' updated from revision 2 to 3.\n"), 1u)
      << log.dump();
  std::vector<std::string> order;
  for (const auto& e : log.entries())
    if (e.priority == LM_INFO) order.push_back(e.text);
  ASSERT_EQ(order.size(), 2u) << log.dump();
  EXPECT_NE(order[0].find("from revision 1 to 2"), std::string::npos);
  EXPECT_EQ(stored_revision(db.path(), "inventory"), 3);
  EXPECT_EQ(schema_of(db.path()), fresh_schema());
  // The data came along; the versioned block that SQLite gets unwrapped filled the description.
  EXPECT_EQ(query(db.path(), "SELECT c.name, c.description, i.name, i.sku FROM item i JOIN category c ON "
                             "c.id = i.category_id"),
            "tools|tools|hammer|NULL\n");
}

TEST_F(Inventory_Schema, FailedStepStopsAtTheLastRevisionAndIsRetried) {
  make_revision_1(db);
  const std::string script = updates + "/r2_to_r3/sqlite.sql";
  std::ifstream in(script);
  const std::string good((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(good.empty());
  std::ofstream(script) << "ALTER TABLE `no_such_table` ADD COLUMN x int;\n" << good;
  {
    test_support::Log_Capture log;
    Conn c = connect(db);
    ASSERT_TRUE(c);
    EXPECT_TRUE(log.contains(LM_ERROR, "Failed to execute metadata update script '" + script + "'.\n")) << log.dump();
    EXPECT_TRUE(log.contains(LM_ERROR, "Failed to update metadata(inventory) in database 'stock' to revision 3.\n"));
    EXPECT_TRUE(log.contains(LM_ERROR, "Failed to init metadata on database 'stock'.\n"));
  }
  EXPECT_EQ(stored_revision(db.path(), "inventory"), 2);

  std::ofstream(script) << good;
  {
    test_support::Log_Capture log;
    Conn c = connect(db);
    ASSERT_TRUE(c);
    EXPECT_FALSE(log.contains("1 to 2")) << log.dump();
    EXPECT_TRUE(log.contains(LM_INFO, "updated from revision 2 to 3.\n")) << log.dump();
  }
  EXPECT_EQ(stored_revision(db.path(), "inventory"), 3);
  EXPECT_EQ(schema_of(db.path()), fresh_schema());
}

// Bad update material: the message, a false step, the revision unchanged, no crash.
TEST_F(Inventory_Schema, BadUpdateMaterial) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> spoil;  // gets the schema_updates directory
    std::function<std::string(const std::string&)> message;
    long long end;
  } cases[] = {
      {"no index", [](const std::string& u) { fs::remove(u + "/index.json"); },
       [](const std::string&) { return "Failed to load schema index for metadata 'inventory'.\n"; }, 1},
      {"index is an array", [](const std::string& u) { std::ofstream(u + "/index.json") << "[{\"name\": \"r1_to_r2\"}]"; },
       [](const std::string&) { return "Failed to load schema index for metadata 'inventory'.\n"; }, 1},
      {"index is malformed", [](const std::string& u) { std::ofstream(u + "/index.json") << "{\"1\": {\"name\": "; },
       [](const std::string&) { return "Failed to load schema index for metadata 'inventory'.\n"; }, 1},
      {"no entry", [](const std::string& u) { std::ofstream(u + "/index.json") << R"({"2": {"name": "r2_to_r3"}})"; },
       [](const std::string&) { return "Failed to get schema index for revision 1 on metadata 'inventory'.\n"; }, 1},
      {"name not a string", [](const std::string& u) { std::ofstream(u + "/index.json") << R"({"1": {"name": 12}})"; },
       [](const std::string&) { return "Failed to get schema index for revision 1 on metadata 'inventory'.\n"; }, 1},
      {"step without scripts",
       [](const std::string& u) {
         fs::remove(u + "/r1_to_r2/common.sql");
         fs::remove(u + "/r1_to_r2/sqlite.sql");
       },
       [](const std::string& u) {
         return "Database metadata update script '" + u + "/r1_to_r2/sqlite.sql' is not executed, errno=2, ";
       },
       1},
      {"step directory missing", [](const std::string& u) { fs::remove_all(u + "/r2_to_r3"); },
       [](const std::string& u) {
         return "Database metadata update script '" + u + "/r2_to_r3/sqlite.sql' is not executed, errno=2, ";
       },
       2},
      {"unreadable script",
       [](const std::string& u) {
         fs::remove(u + "/r1_to_r2/common.sql");
         fs::create_directory(u + "/r1_to_r2/common.sql");
       },
       [](const std::string& u) {
         return "Failed to open metadata update script '" + u + "/r1_to_r2/common.sql', errno=" +
                std::to_string(EISDIR) + ", ";
       },
       1},
      {"script rejected", [](const std::string& u) { std::ofstream(u + "/r1_to_r2/sqlite.sql") << "CREATE TABLE oops("; },
       [](const std::string& u) { return "Failed to execute metadata update script '" + u + "/r1_to_r2/sqlite.sql'.\n"; },
       1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset_updates();
    c.spoil(updates);
    Database d = make_db("case" + std::to_string(++n) + ".db");
    make_revision_1(d);
    test_support::Log_Capture log;
    Conn conn = connect(d);
    ASSERT_TRUE(conn);
    EXPECT_TRUE(log.contains(LM_ERROR, c.message(updates))) << log.dump();
    EXPECT_TRUE(log.contains(LM_ERROR, "Failed to init metadata on database 'stock'.\n")) << log.dump();
    EXPECT_EQ(stored_revision(d.path(), "inventory"), c.end);
    EXPECT_FALSE(init_metadata(*conn, d));
    EXPECT_EQ(stored_revision(d.path(), "inventory"), c.end);
  }
}

// The step to revision 3 names the audit table by placeholder: without a mapping it fails and the
// database waits at revision 2, while a new database simply has no audit table.
TEST_F(Inventory_Schema, UnmappedAuditLog) {
  Database unmapped;
  unmapped.name("stock");
  unmapped.type(Database::SQLITE);
  unmapped.path(tmp.file("unmapped.db"));
  unmapped.metadata(meta.object());
  make_revision_1(unmapped);
  {
    test_support::Log_Capture log;
    Conn c = connect(unmapped);
    ASSERT_TRUE(c);
    EXPECT_TRUE(log.contains(LM_ERROR, "Failed to execute metadata update script '" + updates +
                                           "/r2_to_r3/sqlite.sql'.\n"))
        << log.dump();
  }
  EXPECT_EQ(stored_revision(unmapped.path(), "inventory"), 2);
  EXPECT_EQ(schema_of(unmapped.path()).find("{{"), std::string::npos);

  // Mapped later, the step runs again from its start.
  Database mapped = unmapped;
  mapped.table_name("audit_log", "audit_log");
  {
    Conn c = connect(mapped);
    ASSERT_TRUE(c);
  }
  EXPECT_EQ(stored_revision(mapped.path(), "inventory"), 3);
  EXPECT_EQ(schema_of(mapped.path()), fresh_schema());

  Database fresh = unmapped;
  fresh.path(tmp.file("unmapped_fresh.db"));
  {
    Conn c = connect(fresh);
    ASSERT_TRUE(c);
  }
  EXPECT_EQ(stored_revision(fresh.path(), "inventory"), 3);
  EXPECT_EQ(schema_of(fresh.path()).find("audit_log"), std::string::npos);
}

// A stored revision of 0 beside tables of the schema (the revision row or table lost, an older
// copy restored) must never lead to the drop script: the tables and their rows stay, and the
// failure names the table found.
TEST_F(Inventory_Schema, StoredRevisionZeroNeverTouchesExistingTables) {
  struct Case {
    const char* what;
    const char* spoil;  // run on a filled database at revision 3
    const char* table;  // the table the message names
  } cases[] = {
      {"revision row deleted", "DELETE FROM _schema_revision", "category"},
      {"revision table dropped", "DROP TABLE _schema_revision", "category"},
      {"only a later table left", "DROP TABLE _schema_revision; DROP TABLE item; DROP TABLE category",
       "stock_movement"},
      {"a user table of the same name", "DROP TABLE _schema_revision; DROP TABLE stock_movement; DROP TABLE item; "
                                        "DROP TABLE category; DROP TABLE audit_log; CREATE TABLE stock_movement(x int); "
                                        "INSERT INTO stock_movement VALUES(7)",
       "stock_movement"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Database d = make_db("zero" + std::to_string(++n) + ".db");
    {
      Conn conn = connect(d);
      ASSERT_TRUE(conn);
      ASSERT_TRUE(conn->execute("INSERT INTO category(name) VALUES('tools');"
                                "INSERT INTO item(category_id, name) VALUES(1, 'hammer');"));
      ASSERT_TRUE(conn->execute(c.spoil)) << conn->errmsg();
    }
    const std::string before = schema_of(d.path());
    const std::string rows_before = query(d.path(), "SELECT count(*) FROM sqlite_master");
    test_support::Log_Capture log;
    Conn conn = connect(d);
    ASSERT_TRUE(conn);
    EXPECT_TRUE(log.contains(LM_ERROR, std::string("Database 'stock' stores no revision of metadata(inventory) but "
                                                   "already holds its table '") +
                                           c.table + "'; the schema is not created over it.\n"))
        << log.dump();
    EXPECT_FALSE(log.contains("Failed to drop tables")) << log.dump();
    EXPECT_EQ(schema_of(d.path()), before);
    EXPECT_EQ(query(d.path(), "SELECT count(*) FROM sqlite_master"), rows_before);
  }
  // The rows are still there.
  EXPECT_EQ(query(tmp.file("zero1.db"), "SELECT i.name, c.name FROM item i JOIN category c ON c.id = i.category_id"),
            "hammer|tools\n");
  EXPECT_EQ(query(tmp.file("zero4.db"), "SELECT x FROM stock_movement"), "7\n");
}

// A creation that fails half-way (here on an index name another table already uses) is one
// transaction: nothing of it stays, the other table keeps its index, and no revision is stored.
TEST_F(Inventory_Schema, FailedCreationIsRolledBack) {
  {
    Database bare = db;
    bare.metadata(nullptr);
    Conn c = connect(bare);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->execute("CREATE TABLE other(x int); CREATE INDEX idx_stock_movement_item ON other(x);"));
  }
  const std::string before = schema_of(db.path());
  {
    test_support::Log_Capture log;
    Conn c = connect(db);
    ASSERT_TRUE(c);
    EXPECT_TRUE(log.contains(LM_ERROR, "Failed to add metadata(inventory) to database 'stock': index "
                                       "idx_stock_movement_item already exists\n"))
        << log.dump();
    EXPECT_FALSE(log.contains("Failed to drop tables")) << log.dump();
  }
  EXPECT_EQ(schema_of(db.path()), before);
  EXPECT_EQ(stored_revision(db.path(), "inventory"), 0);
}

// An update step and its new revision commit together: a step that fails after some of its
// statements ran (as a process killed in the middle would) leaves the previous revision exactly
// as it was, and once the cause is gone the step runs from the top. Without this the retried step
// failed for good on its own first statement ("duplicate column name").
TEST_F(Inventory_Schema, FailedUpdateStepLeavesNothingHalfDone) {
  make_revision_1(db);
  const std::string at_revision_1 = schema_of(db.path());
  const std::string script = updates + "/r1_to_r2/sqlite.sql";
  std::ifstream in(script);
  const std::string good((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::ofstream(script) << good << "INSERT INTO no_such_table VALUES(1);\n";
  {
    test_support::Log_Capture log;
    Conn c = connect(db);
    ASSERT_TRUE(c);
    // The back end's reason and the statement, then the step's own message.
    EXPECT_TRUE(log.contains(LM_ERROR, "Metadata update script '" + script +
                                           "' failed at statement 6 (INSERT INTO no_such_table VALUES(1);) after 5 "
                                           "statements: no such table: no_such_table\n"))
        << log.dump();
    EXPECT_TRUE(log.contains(LM_ERROR, "Failed to execute metadata update script '" + script + "'.\n"));
    EXPECT_TRUE(log.contains(LM_ERROR, "Failed to update metadata(inventory) in database 'stock' to revision 2.\n"));
  }
  EXPECT_EQ(stored_revision(db.path(), "inventory"), 1);
  EXPECT_EQ(schema_of(db.path()), at_revision_1);

  std::ofstream(script) << good;
  {
    test_support::Log_Capture log;
    Conn c = connect(db);
    ASSERT_TRUE(c);
    EXPECT_FALSE(log.contains(LM_ERROR, "")) << log.dump();
  }
  EXPECT_EQ(stored_revision(db.path(), "inventory"), 3);
  EXPECT_EQ(schema_of(db.path()), fresh_schema());
}

// Several processes connecting first to one new database at once: one creates the schema with
// its revision, the others wait for that and find it done. Without the step being one unit the
// losers of the race ran the drop script after the winner's tables, leaving revision 3 and no
// tables in a good share of rounds.
TEST_F(Inventory_Schema, ConcurrentFirstConnectsOfSeveralProcesses) {
  const std::string fresh = fresh_schema();
  const int rounds = 6, processes = 4;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Database d = make_db("race" + std::to_string(round) + ".db");
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < processes; ++i) {
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        // Every child waits at the gate, so that all of them connect at the same moment.
        ::close(gate[1]);
        char byte;
        while (::read(gate[0], &byte, 1) > 0) {
        }
        test_support::Log_Capture log;
        bool ok = false;
        {
          Conn c = connect(d);
          ok = c && !log.contains(LM_ERROR, "");
        }
        ::_exit(ok ? 0 : 1);
      }
      children.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);  // opens the gate
    for (pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a process failed to open the database";
    }
    EXPECT_EQ(stored_revision(d.path(), "inventory"), 3);
    EXPECT_EQ(schema_of(d.path()), fresh);
  }
}

TEST_F(Inventory_Schema, RevisionAboveTheDescriptorStays) {
  make_revision_1(db);
  {
    Database bare = db;
    bare.metadata(nullptr);
    Conn c = connect(bare);
    ASSERT_TRUE(c->revision("inventory", 5));
  }
  fs::remove_all(updates);
  test_support::Log_Capture log;
  Conn c = connect(db);
  ASSERT_TRUE(c);
  // Nothing said about the revision (the statements themselves are logged at debug priority).
  for (const auto& entry : log.entries()) EXPECT_EQ(entry.priority, LM_DEBUG) << log.dump();
  EXPECT_EQ(stored_revision(db.path(), "inventory"), 5);
}

TEST_F(Inventory_Schema, DatabaseNameKeysTheRevision) {
  db.options().set_flags(Options::USE_DATABASE_NAME);
  make_revision_1(db, "stock");
  {
    Conn c = connect(db);
    ASSERT_TRUE(c);
  }
  EXPECT_EQ(stored_revision(db.path(), "stock"), 3);
  EXPECT_EQ(stored_revision(db.path(), "inventory"), 0);
  EXPECT_EQ(schema_of(db.path()), fresh_schema());
}

TEST_F(Inventory_Schema, TemplateTableAtRunTime) {
  std::ostringstream os;
  ASSERT_TRUE(meta->get_template_table_sql(db, "audit_log", "audit_2024", os));
  Conn c = connect(db);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->execute(os.str())) << c->errmsg() << "\n" << os.str();
  EXPECT_TRUE(c->table_exists("audit_2024"));
  EXPECT_EQ(query(db.path(), "SELECT name FROM pragma_index_list('audit_2024')"), "idx_audit_2024_created_at\n");
}

}  // namespace
