#ifndef CONNECTORS_SQLITE_SQLITE_CONNECTION_H
#define CONNECTORS_SQLITE_SQLITE_CONNECTION_H

#include <sqlite3.h>

#include <map>
#include <string>
#include <vector>

#include "models/database/sql/connection.h"
#include "models/database/sql/connector.h"
#include "models/database/sql/query.h"
#include "models/database/statement_log.h"

namespace plinth {
class Backup_Stream;
}

namespace database {
namespace sqlite {

class Connection;
class Query;

// The row source of one run of a statement, and its current row at the same time: the library
// reads a value through entry() and then asks errnum(), so one object saves an indirection on
// every value of a large result set.
// Query_Entry comes first: its accessors are called several times per value, the generator's
// operations once, so the entry's calls are the ones that go without a this-adjusting thunk.
class Row_Generator : public sql::Query_Entry, public sql::Query_Entry_Generator {
public:
  Row_Generator(Query& query, sqlite3* handle, sqlite3_stmt* stmt);
  ~Row_Generator() override;

  sql::Query_Entry& entry() override { return *this; }
  int errnum() override { return errnum_; }
  const char* errmsg() override { return errnum_ == 0 ? "OK" : errmsg_.c_str(); }
  int fetch() override;

  int column_count() override { return columns_; }
  sql::Column_Type column_type(int col) override;
  const char* column_name(int col) override;
  int value_length(int col) override;
  const char* string_value(int col) override;
  const unsigned char* binary_value(int col) override;
  double double_value(int col) override;
  long long integer_value(int col) override;

private:
  // False (with the error set) unless a row is current and `col` is one of its columns.
  bool readable(int col) {
    if (on_row_ && col >= 0 && col < columns_) return true;
    unreadable(col);
    return false;
  }
  void unreadable(int col);
  // The current row's value of a column. The library reads a value as type, then content, then
  // length: taking the value once spares the per-call locking and error bookkeeping of the
  // sqlite3_column_* family. Connections are used by one thread at a time, so the unprotected
  // value is safe to read.
  sqlite3_value* value(int col) {
    if (col != value_col_) {
      value_ = sqlite3_column_value(stmt_, col);
      value_col_ = col;
    }
    return value_;
  }
  void fail(int code, const char* text);
  // Ends the statement log's watch over this run (rows returned, or changed for a statement
  // without columns).
  void end_watch();

  friend class Query;
  Statement_Watch watch_;
  long long changes_before_ = 0;
  Query& query_;
  sqlite3* handle_;
  sqlite3_stmt* stmt_;
  int columns_;
  // Column names taken once the first row of a run is current: a statement that SQLite prepares
  // again (after a schema change) does so on that first step, and the names stay valid until the
  // statement is finalized.
  std::vector<const char*> names_;
  bool on_row_ = false;
  // 1 once the statement reported its end, -1 once it failed: SQLite would run a finished or
  // failed statement again on the next step, but a run never starts over by itself.
  int stopped_ = 0;
  sqlite3_value* value_ = nullptr;
  int value_col_ = -1;
  int errnum_ = 0;
  std::string errmsg_;
};

// One prepared statement with its values bound.
class Query : public sql::Query {
public:
  Query(const Database& db, unsigned long long flags, const database::Connection& conn, sqlite3* handle,
        sqlite3_stmt* stmt);
  ~Query() override;

  sql::Query_Iterator begin() override;
  sql::Query_Iterator end() override;

  sqlite3_stmt* statement() const { return stmt_; }
  // The bound values as the statement log writes them; set only while debug logging is on.
  const std::string& values() const { return values_; }
  void values(std::string v) { values_ = std::move(v); }

private:
  friend class Row_Generator;
  const database::Connection& conn_;
  std::string values_;
  sqlite3* handle_;
  sqlite3_stmt* stmt_;
  // The generator of the latest begin(); an older one still around no longer owns the statement.
  Row_Generator* current_ = nullptr;
};

// A connection to one database file.
class Connection : public sql::Connection {
public:
  explicit Connection(const Database& db);
  ~Connection() override;

  // Opens the file and applies the record's settings; false (logged) when it cannot be used.
  bool open();
  void close();
  sqlite3* handle() const { return handle_; }

  bool skip_metadata_init() override { return false; }
  long long revision(const std::string& name) override;
  bool revision(const std::string& name, long long rev) override;
  bool foreign_restriction(bool enable) override;
  bool remove_store() override;
  bool begin(bool immediate) override;
  bool commit() override;
  bool rollback() override;
  bool backup(plinth::Client_IO& io, const Backup_Option& option, Backup_Set_Info& info) override;
  bool restore(plinth::Client_IO& io, const Backup_Set_Info& info) override;
  int errnum() override { return errnum_; }
  const char* errmsg() override { return errnum_ == 0 ? "OK" : errmsg_.c_str(); }

  sql::Query* create_query(const std::string& sql, const std::map<std::string, sql::Binding_Value>* binds,
                           unsigned long long flags) override;
  sql::Query* create_query(const std::string& sql, const std::vector<sql::Binding_Value>* binds,
                           unsigned long long flags) override;
  bool execute(const std::string& sql) override;
  bool execute_counted(const std::string& sql, Statement_Report& report) override;
  // An immediate transaction: it takes the write lock at once, so of two processes opening a
  // new database the second waits (busy timeout) and then reads the finished schema step. SQLite
  // DDL is transactional, so a rolled-back step leaves nothing behind.
  bool begin_schema_step(const std::string& key) override;
  bool end_schema_step(const std::string& key, bool keep) override;
  bool schema_steps_atomic() override { return true; }
  long long last_insert_id() override;
  long long affected_rows() override;
  bool execute(const vevaded::SQL& sql) override;
  bool ping() override;
  std::string server_version() override;
  bool table_exists(const std::string& table) override;
  bool in_transaction() override;
  std::string quote_string(const std::string& text) override;
  long long total_changes() override;

  // The name under which the backup of `db_name` is stored: "<prefix>/<name>.sqlite", with
  // every byte outside [A-Za-z0-9_.-], and a leading dot, written as "%XX".
  static std::string backup_stream_name(const std::string& prefix, const std::string& db_name);
  // True when `mode` names a journal mode; `canonical` receives its lower-case form.
  static bool known_journal_mode(const std::string& mode, std::string& canonical);

  // Name of the table that keeps schema revisions.
  static const char* const REVISION_TABLE;

private:
  bool ok();
  bool fail(int code, const std::string& text);
  // Records the handle's current error (extended code and message).
  bool fail_sqlite(int code);
  bool require_open();
  // How long a statement waits for another connection's lock, in ms: busy_timeout() when set, else
  // connect_timeout() in ms when above 0, else Options::DEFAULT_BUSY_TIMEOUT_MSEC; 0 when negative.
  int busy_msec() const;
  // Open, and the whole text is what SQLite will read.
  bool runnable(const std::string& sql);
  // Prepares exactly one statement; null (error recorded) otherwise.
  sqlite3_stmt* prepare(const std::string& sql);
  // Steps a statement that returns no rows we want, until done; `values` for the statement log.
  bool run(sqlite3_stmt* stmt, const std::string& values = std::string());
  bool bind(sqlite3_stmt* stmt, int index, const sql::Binding_Value& value);
  // Wraps a bound statement; null (statement finalized) when out of memory.
  sql::Query* make_query(sqlite3_stmt* stmt, unsigned long long flags, std::string values);
  bool simple(const char* sql);

  // Copies between two handles with the online backup API; `pages` <= 0 copies all at once.
  // A paced copy that outside writes have started over three times copies the rest in one step,
  // so that a copy under a steady write load still ends.
  bool copy_database(sqlite3* from, sqlite3* to, long long pages, long long sleep_msec);
  // Removes what interrupted backups and restores left beside the database.
  void remove_stale_temps();
  // A new empty file beside the database for a transient copy; empty on failure.
  std::string temp_path();
  // Writes a consistent copy of the database into the (empty) file at `path`.
  bool snapshot(const std::string& path);
  // Copies a finished file into a backup stream (open, not finished).
  bool stream_file(const std::string& path, plinth::Backup_Stream& out);

  sqlite3* handle_ = nullptr;
  // The last multi-row INSERT prepared, kept for the next one of the same text (a bulk load sends
  // many full batches alike): finalized by close() and when another text comes.
  sqlite3_stmt* insert_stmt_ = nullptr;
  std::string insert_text_;
  int errnum_ = 0;
  std::string errmsg_;
};

// Checks the header of a database file against its size: a cut-off copy is refused before any
// page of it is read. Empty text on success, else the reason.
std::string check_backup_header(const std::string& path);

// Makes and frees connections to database files.
class Connector : public sql::Connector {
public:
  ~Connector() override;
  database::Connection* connect_i(const Database& db) override;
  void disconnect_i(database::Connection* conn) override;
};

// The kind of one of this connector's error codes with its text (sqlite_errors.cpp); every
// connection hands it to error_kinds(), and connect_i gives the kind of a failed connect.
Error_Kind error_kind_of(int code, const char* text);

}  // namespace sqlite
}  // namespace database

extern "C" __attribute__((visibility("default"))) database::Connector* _make_SQLite_Connector(void (**destroy)(void*));
// "SQLite <version of the loaded sqlite3 library>" (see models/database/version.h).
extern "C" __attribute__((visibility("default"))) const char* _tessark_connector_client_version();
// The integrity check of a backup copy (see models/database/version.h).
extern "C" __attribute__((visibility("default"))) int _tessark_connector_check_backup(const char* path, char* message,
                                                                                       unsigned long size);

#endif
