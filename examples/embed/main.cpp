// Embedding the database library in a program of your own: everything a host does, in order,
// each step checking its own result. Built against an installed prefix (CMakeLists.txt beside
// it, or pkg-config) and run by scripts/test:  embed WORK_FOLDER
//
//  1. the library's messages: a log callback and a priority mask
//  2. start-up without the service configurator: the SQLite connector and one database
//  3. a table, rows through the multi-row inserter, read back through a cursor in mode "rows"
//     into CSV and into a JSON value
//  4. connections on two threads, and a nested one on the same thread
//  5. backup and restore with the catalog
//  6. each kind of error, and how a program reads it
//  7. shutdown
//  8. the same start-up through record files and the ACE service configuration
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <ace/ARGV.h>
#include <ace/Log_Msg.h>
#include <ace/Log_Msg_Callback.h>
#include <ace/Log_Record.h>
#include <ace/Service_Config.h>

#include "models/database/catalog.h"
#include "models/database/manager.h"
#include "models/database/options.h"
#include "models/database/sql/connection.h"
#include "models/database/sql/legacy_cursor.h"
#include "models/database/sql/multi_rows_inserter.h"
#include "models/database/sql/printers/query_result_csv_printer.h"
#include "platform/vevaded/sql.h"
#include "platform/zudedoder/client_io.h"
#include "platform/zudedoder/io_base.h"
#include "plinth/plugin_dir.h"

namespace sql = database::sql;

namespace {

int failures = 0;

void check(bool ok, const std::string& what) {
  std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
  if (!ok) ++failures;
}

// 1. The library logs through ACE. A host takes the lines with a callback (here: kept, so the
// example can check them, and printed to stderr) and chooses what it hears with the priority
// mask: warnings and errors, not the informational and debug lines.
class Log_Collector : public ACE_Log_Msg_Callback {
public:
  void log(ACE_Log_Record& record) override {
    std::lock_guard<std::mutex> guard(lock_);
    lines_.push_back(ACE_TEXT_ALWAYS_CHAR(record.msg_data()));
  }
  bool saw(const std::string& text) {
    std::lock_guard<std::mutex> guard(lock_);
    for (const std::string& line : lines_)
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

private:
  std::mutex lock_;
  std::vector<std::string> lines_;
};

Log_Collector messages;

void install_log() {
  ACE_Log_Msg* log = ACE_Log_Msg::instance();
  const u_long severe = LM_WARNING | LM_ERROR | LM_CRITICAL | LM_ALERT | LM_EMERGENCY;
  log->priority_mask(severe, ACE_Log_Msg::PROCESS);  // every thread, now and later
  log->msg_callback(&messages);
  log->set_flags(ACE_Log_Msg::MSG_CALLBACK);
  log->clr_flags(ACE_Log_Msg::STDERR);  // the callback is the only output
}

long long count_items(const std::string& database) {
  database::Connection_Ptr conn = database::Manager::instance()->get_connection_r(database);
  auto* c = dynamic_cast<sql::Connection*>(conn.get());
  if (c == nullptr) return -1;
  vevaded::Text_SQL count("SELECT count(*) FROM item");
  sql::Legacy_Cursor cursor(*c, count, sql::Legacy_Cursor::MODE_FIRST_VAL);
  long long n = -1;
  cursor >> n;
  return cursor ? n : -1;
}

bool write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  return static_cast<bool>(out.flush());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: embed WORK_FOLDER (an empty folder of your own)\n");
    return 2;
  }
  const std::string work = argv[1];
  // The per-user folders are $APPDATA/korvane/tessark/$COMPONENT (the key file, the
  // configuration files, the data folder). Unset, APPDATA is ~/.config and COMPONENT the
  // program's name; a host usually sets COMPONENT to its own name.
  setenv("APPDATA", work.c_str(), 1);
  setenv("COMPONENT", "embed", 1);
  install_log();

  database::Manager* manager = database::Manager::instance();
  check(manager != nullptr, "the registry exists");
  if (manager == nullptr) return 1;

  // 2. Start-up without the service configurator. The connector plug-in is found by its bare
  // name in the folder of the installed libdatabase (or plinth::plugin_dir(), if set): no
  // LD_LIBRARY_PATH. The host calls the connector's init itself, with the words of what would be
  // the record's "args" (argv[0] is the first word, not a program name).
  {
    database::Connector_Entry sqlite("database_sqlite", "_make_SQLite_Connector");
    ACE_ARGV args(ACE_TEXT(""), true);
    const bool loaded = sqlite && sqlite->init(args.argc(), args.argv()) != -1 &&
                        manager->register_connector("sqlite", std::move(sqlite));
    check(loaded, "the SQLite connector is registered");
    if (!loaded) return 1;
  }
  // One option string registers a database; the files of the component's configuration folder,
  // when present, are merged over it and win. The data folder of the component is the one folder
  // the SQLite connector creates when missing.
  const std::string data = database::Options::key_dir() + "/data";
  check(manager->register_database("shop", "-c sqlite -l " + data + "/shop.db -n 3 -p 1 -t 1"),
        "database 'shop' is registered and opened");

  // 3. A table, rows, and the rows back.
  {
    database::Connection_Ptr conn = manager->get_connection_r("shop");
    auto* c = dynamic_cast<sql::Connection*>(conn.get());
    check(c != nullptr, "a connection to 'shop'");
    if (c == nullptr) return 1;
    check(c->execute("CREATE TABLE item(id INTEGER PRIMARY KEY, name TEXT NOT NULL, price REAL)"),
          "table created");

    // The batch counts values (rows x columns): 6 sends two rows of three columns at a time.
    // new_row() comes before every row, the first included; the rows after the last full batch
    // are the caller's to send.
    sql::Multi_Rows_Inserter rows(*c, "item", 6);
    const char* names[] = {"bolt", "nut", "gear", "spring", "washer"};
    bool inserted = true;
    for (int i = 0; i < 5; ++i) {
      inserted = inserted && rows.new_row();
      rows("id", i + 1)("name", names[i])("price", 0.25 * (i + 1));
    }
    if (!rows.empty()) inserted = inserted && c->execute(rows);
    check(inserted, "five rows inserted in three statements");

    vevaded::Text_SQL query("SELECT id, name FROM item WHERE price <= :max ORDER BY id");
    query.bind("max", 0.5);
    plinth::Memory_IO csv;
    {
      sql::Legacy_Cursor cursor(*c, query, sql::Legacy_Cursor::name_to_mode("rows"));
      sql::Query_Result_CSV_Printer printer(csv);
      check(cursor.generate(printer), "rows to CSV");
    }
    check(csv.data() == "\xEF\xBB\xBF" "1,bolt\n2,nut\n\n", "CSV is the byte order mark and two lines");

    json_spirit::Value value;
    sql::Legacy_Cursor cursor(*c, query, sql::Legacy_Cursor::MODE_ROWS);
    check(cursor.fetch(value) && value.type() == json_spirit::array_type && value.get_array().size() == 2 &&
              value.get_array()[1].get_array()[1].get_str() == "nut",
          "rows to a JSON value: [[1,\"bolt\"],[2,\"nut\"]]");
  }

  // 4. Threads. get_connection_r gives the calling thread's connection for a name, shared by
  // nested code on that thread (one connection, one transaction); get_connection always takes
  // one of its own from the pool, and at the pool's limit waits up to the timeout (-t).
  {
    long long seen[2] = {-1, -1};
    std::thread a([&] { seen[0] = count_items("shop"); });
    std::thread b([&] { seen[1] = count_items("shop"); });
    a.join();
    b.join();
    check(seen[0] == 5 && seen[1] == 5, "two threads read five rows each");

    database::Connection_Ptr outer = manager->get_connection_r("shop");
    database::Connection_Ptr nested = manager->get_connection_r("shop");
    database::Connection_Ptr own = manager->get_connection("shop");
    check(outer.get() != nullptr && outer.get() == nested.get(), "the nested get_connection_r shares the connection");
    check(own.get() != nullptr && own.get() != outer.get(), "get_connection takes another one");
  }

  // 5. Backup and restore with the catalog. The catalog holds the back ends' keys enciphered
  // with the component's key file; keep it with the backup set.
  {
    const std::string backup_dir = work + "/backup";
    plinth::Client_IO io(backup_dir);
    database::Catalog catalog;
    const std::string catalog_file = backup_dir + "/catalog.json";
    check(manager->backup(io, catalog) && catalog.count("shop") == 1 &&
              database::save_catalog(catalog, catalog_file, database::default_catalog_key_file()),
          "backup written with its catalog");
    {
      database::Connection_Ptr conn = manager->get_connection("shop");
      auto* c = dynamic_cast<sql::Connection*>(conn.get());
      check(c != nullptr && c->execute("DELETE FROM item"), "rows deleted");
    }
    database::Catalog loaded;
    // restore() closes the database's pool and waits for its connections to come back: no
    // handle may be held here. open() opens the pools again.
    check(database::load_catalog(catalog_file, database::default_catalog_key_file(), loaded) &&
              manager->restore(io, loaded) && manager->open(),
          "restored from the catalog");
    check(count_items("shop") == 5, "the five rows are back");
  }

  // 6. Errors. Nothing throws: a call fails by its result, the reason is in errnum()/errmsg()
  // of the object that failed and in an error line of the log.
  {
    database::Connection_Ptr conn = manager->get_connection_r("shop");
    auto* c = dynamic_cast<sql::Connection*>(conn.get());
    // The back end refuses a statement: the cursor tells the back end's code and text.
    vevaded::Text_SQL wrong("SELECT colour FROM item");
    sql::Legacy_Cursor bad(*c, wrong, sql::Legacy_Cursor::MODE_ROWS);
    json_spirit::Value ignored;
    const bool refused = !bad.fetch(ignored);
    check(refused && bad.errnum() != 0 && std::string(bad.errmsg()) == "no such column: colour",
          std::string("wrong SQL: ") + bad.errmsg());
    // A parameter without a value: refused before the back end, the message names it.
    vevaded::Text_SQL unbound("SELECT id FROM item WHERE name = :name");
    sql::Legacy_Cursor missing(*c, unbound, sql::Legacy_Cursor::MODE_ROWS);
    const bool unbound_refused = !missing.fetch(ignored);
    check(unbound_refused && std::string(missing.errmsg()) == "no value bound for parameter :name",
          std::string("unbound parameter: ") + missing.errmsg());
    // A mode name that does not exist: test it before making a printer (the CSV printer writes
    // its byte order mark when made).
    check(sql::Legacy_Cursor::name_to_mode("everything") == sql::Legacy_Cursor::MODE_NONE, "unknown mode name");
    // A statement that breaks a constraint: the connection holds the error until its next success.
    const bool duplicate_refused = !c->execute("INSERT INTO item(id, name) VALUES (1, 'again')");
    check(duplicate_refused && c->errnum() != 0 &&
              std::string(c->errmsg()).find("UNIQUE") != std::string::npos,
          std::string("constraint: ") + c->errmsg());
    check(c->ping() && c->errnum() == 0, "the next success clears it");
    // A name that is not registered: an empty handle, and an error line.
    check(!manager->get_connection("nowhere") && messages.saw("No database named 'nowhere'"), "unknown database");
    // The pool's limit (-n 3) reached (`conn` and two more): get_connection waits the timeout
    // (-t 1) and gives an empty handle with errno ETIME. get_connection_r would have shared
    // this thread's one.
    database::Connection_Ptr held[2] = {manager->get_connection("shop"), manager->get_connection("shop")};
    errno = 0;
    database::Connection_Ptr fourth = manager->get_connection("shop");
    check(held[1] && !fourth && errno == ETIME, "pool limit: empty handle, errno ETIME");
    // A database under a folder that does not exist (outside the component's data folder).
    check(!manager->register_database("stray", "-c sqlite -l " + work + "/no/such/folder/x.db") &&
              messages.saw("does not exist; only the component's data folder"),
          "missing folder refused");
  }

  // 7. Shutdown: every handle given back first; close_instance() disconnects everything and
  // releases the plug-ins.
  database::Manager::close_instance();
  check(true, "shut down");

  // 8. The same start-up through record files and the ACE service configuration: the service
  // loads the connector records, then schema descriptors, then databases, and removing it
  // destroys the registry.
  {
    const std::string lib = plinth::library_dir();
    check(write_file(work + "/connectors.json",
                     R"([{"key": "sqlite", "dll": "database_sqlite", "init": "_make_SQLite_Connector", "args": ""}])") &&
              write_file(work + "/databases.json",
                         R"([{"name": "shop", "dll": "database", "init": "_make_Database_Registrar", "args": "-c sqlite -l )" +
                             data + R"(/shop.db"}])"),
          "record files written");
    const std::string directive = "dynamic Database_Service Service_Object * " + lib +
                                  "/libdatabase.so:_make_Database_Service() \"-c " + work + "/connectors.json -d " +
                                  work + "/databases.json\"";
    ACE_Service_Config::open(ACE_TEXT("embed"), ACE_DEFAULT_LOGGER_KEY, true, true, true);
    check(ACE_Service_Config::process_directive(ACE_TEXT_CHAR_TO_TCHAR(directive.c_str())) == 0,
          "the database service is loaded");
    check(count_items("shop") == 5, "the service's registry opened the same database");
    ACE_Service_Config::remove(ACE_TEXT("Database_Service"));
    ACE_Service_Config::close();
  }

  std::printf("embed: %s\n", failures == 0 ? "all steps passed" : "some steps FAILED");
  return failures == 0 ? 0 : 1;
}
