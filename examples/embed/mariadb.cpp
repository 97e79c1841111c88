// The SQLite walk of main.cpp on a MariaDB server: a database registered from one option string
// (its connector loaded by type), a table, rows through the multi-row inserter, the rows out as
// CSV and as JSON, two threads, and the two errors a program meets most: a wrong statement and a
// server that is down. Built and run by scripts/test against the server it starts:
//
//   MARIADB_PASSWORD=... embed_mariadb WORK_FOLDER "--host H --port P --user U"
//
// The password never goes on a command line: this program makes its configuration form (what
// `dbhost password` prints) into a 0600 file and names it with --password-file.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "walk.h"
#include "models/database/connection.h"
#include "models/database/manager.h"
#include "models/database/options.h"
#include "models/database/sql/connection.h"
#include "models/database/sql/legacy_cursor.h"
#include "models/database/sql/multi_rows_inserter.h"
#include "models/database/sql/printers/query_result_csv_printer.h"
#include "platform/vevaded/sql.h"
#include "platform/zudedoder/cipher.h"
#include "platform/zudedoder/io_base.h"
#include "plinth/plugin_dir.h"

namespace sql = database::sql;
using walk::check;

namespace {

// The database is also the server's schema of that name, made when missing.
const char* const DB = "tessark_embed_walk";

long long count_items() {
  database::Connection_Ptr conn = database::Manager::instance()->get_connection(DB);
  sql::Connection* c = sql::connection_of(conn);
  if (c == nullptr) return -1;
  vevaded::Text_SQL count("SELECT count(*) FROM item");
  sql::Legacy_Cursor cursor(*c, count, sql::Legacy_Cursor::MODE_FIRST_VAL);
  long long n = -1;
  cursor >> n;
  return cursor ? n : -1;
}

// The configuration form of `plain`, enciphered with the component's key file, in an owner-only
// file: what --password-file reads.
bool write_password_file(const std::string& plain, const std::string& file) {
  std::string form;
  const std::string key_file = database::Options::key_dir() + "/.key";
  if (!plinth::encrypt_secure_string(plinth::secure_string(plain.begin(), plain.end()), key_file, form)) return false;
  std::ofstream out(file);
  out << form << '\n';
  return out.flush() && ::chmod(file.c_str(), 0600) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: MARIADB_PASSWORD=... embed_mariadb WORK_FOLDER \"--host H --port P --user U\"\n");
    return 2;
  }
  const std::string work = argv[1];
  setenv("APPDATA", work.c_str(), 1);
  setenv("COMPONENT", "embed-mariadb", 1);
  walk::install_log();
  database::Manager* manager = database::Manager::instance();

  // 1. One option string. "-c mysql" loads the MySQL-family connector by its type (database_mysql
  // beside the installed library); --config-path /dev/null: the string alone, no per-user files.
  const char* password = std::getenv("MARIADB_PASSWORD");
  const std::string password_file = work + "/mariadb.password";
  check(write_password_file(password != nullptr ? password : "", password_file), "password file (0600) written");
  const std::string options = std::string("-c mysql -n 3 -p 1 -t 5 --config-path /dev/null ") + argv[2] +
                              " --password-file " + password_file;
  check(manager->register_database(DB, options), "database registered and opened");

  // 2. A table, rows in through the multi-row inserter, out as CSV and as a JSON value.
  {
    database::Connection_Ptr conn = manager->get_connection_r(DB);
    sql::Connection* c = sql::connection_of(conn);
    check(c != nullptr, "an SQL connection");
    if (c == nullptr) return walk::finish("embed_mariadb");
    check(c->execute("DROP TABLE IF EXISTS item") &&
              c->execute("CREATE TABLE item(id INT PRIMARY KEY, name VARCHAR(40) NOT NULL, price DOUBLE)"),
          "table created");
    sql::Multi_Rows_Inserter rows(*c, "item", 6);  // 6 values: two rows of three columns a statement
    const char* names[] = {"bolt", "nut", "gear", "spring", "washer"};
    bool inserted = true;
    for (int i = 0; i < 5; ++i) {
      inserted = inserted && rows.new_row();
      rows("id", i + 1)("name", names[i])("price", 0.25 * (i + 1));
    }
    if (!rows.empty()) inserted = inserted && c->execute(rows);
    check(inserted, "five rows inserted");

    vevaded::Text_SQL query("SELECT id, name FROM item WHERE price <= :max ORDER BY id");
    query.bind("max", 0.5);
    plinth::Memory_IO csv;
    {
      sql::Legacy_Cursor cursor(*c, query, sql::Legacy_Cursor::MODE_ROWS);
      sql::Query_Result_CSV_Printer printer(csv);
      check(cursor.generate(printer), "rows to CSV");
    }
    check(csv.data() == "\xEF\xBB\xBF" "1,bolt\n2,nut\n\n", "CSV is the byte order mark and two lines");
    json_spirit::Value value;
    sql::Legacy_Cursor cursor(*c, query, sql::Legacy_Cursor::MODE_ROWS);
    const bool fetched = cursor.fetch(value);
    const std::string text = json_spirit::JSON_Dump(value, false).str();
    check(fetched && text == R"([[1,"bolt"],[2,"nut"]])", "rows to JSON: " + text);
  }

  // 3. Two threads, each with a connection of its own from the pool.
  {
    long long seen[2] = {-1, -1};
    std::thread a([&] { seen[0] = count_items(); });
    std::thread b([&] { seen[1] = count_items(); });
    a.join();
    b.join();
    check(seen[0] == 5 && seen[1] == 5, "two threads read five rows each");
  }

  // 4. Errors: nothing throws; the object that failed says why through errnum()/errmsg().
  {
    database::Connection_Ptr conn = manager->get_connection_r(DB);
    sql::Connection* c = sql::connection_of(conn);
    vevaded::Text_SQL wrong("SELECT colour FROM item");
    sql::Legacy_Cursor bad(*c, wrong, sql::Legacy_Cursor::MODE_ROWS);
    json_spirit::Value ignored;
    const bool refused = !bad.fetch(ignored);
    // errnum() is the server's own number; the kind is the same for every back end: a caller
    // decides on it (here: the statement is wrong, the connection is fine to reuse).
    const database::Error_Kind kind = c->error_kind(bad.errnum(), bad.errmsg());
    check(refused && bad.errnum() == 1054 && std::string(bad.errmsg()).find("Unknown column 'colour'") != std::string::npos &&
              kind == database::Error_Kind::NOT_FOUND,
          "wrong SQL: " + std::to_string(bad.errnum()) + " " + bad.errmsg() + " (" +
              database::error_kind_name(kind) + ")");
    check(c->ping() && c->errnum() == 0, "the next success clears the connection's error");
    check(c->execute("DROP TABLE item"), "table dropped");
  }
  {
    // A server that is down (nothing listens on port 1): no connection object exists to ask, so
    // the registration fails, errno says how and the pool's text says why, with the server's
    // address; the failed connect's kind (the server cannot be reached, as against a refused
    // login) is kept for this thread too.
    errno = 0;
    const bool registered = manager->register_database("tessark_embed_down",
                                                       "-c mysql -t 1 --host 127.0.0.1 --port 1 --config-path /dev/null");
    const int err = errno;
    const std::string why = database::Manager::last_connection_failure();
    const database::Error_Kind kind = database::Connector::last_connect_failure_kind();
    check(!registered && err != 0 && why.find("connecting failed") != std::string::npos &&
              kind == database::Error_Kind::CONNECTION_REFUSED,
          "server down: errno " + std::to_string(err) + ", " + why + " (" + database::error_kind_name(kind) + ")");
  }

  database::Manager::close_instance();
  return walk::finish("embed_mariadb");
}
