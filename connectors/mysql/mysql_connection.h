#ifndef CONNECTORS_MYSQL_MYSQL_CONNECTION_H
#define CONNECTORS_MYSQL_MYSQL_CONNECTION_H

// The MySQL-family connector (MySQL, MariaDB, TiDB, OceanBase) over MariaDB Connector/C.
//
// What it refuses and how it fails:
// - Values are always bound to server-side prepared statements, never spliced; a statement
//   whose parameters and values do not match is refused before it reaches the server.
// - Rows are read unbuffered, as the printer takes them. While a result is being read the
//   server accepts no other command on the connection; any other command first buffers what is
//   left of that result, so an iterator still in use keeps its rows.
// - A connection whose server went away stays failed: every later operation fails with the
//   same error, errnum() stays non-zero, and the pool discards it on release. It never
//   reconnects by itself, which would lose the session's transaction and settings unseen.
// - Failures by result (false, null, -1); errnum()/errmsg() give the server's (or the client
//   library's) error number and text.

#include <mysql.h>

#include <map>
#include <string>
#include <vector>

#include "models/database/sql/connection.h"
#include "models/database/sql/connector.h"
#include "models/database/sql/query.h"

namespace database {
namespace mysql {

class Connection;
class Query;

// One run of a prepared statement, and its current row at the same time (as in the SQLite
// plug-in: the entry's accessors are the ones called per value, so they come first).
class Row_Generator : public sql::Query_Entry, public sql::Query_Entry_Generator {
public:
  Row_Generator(Query& query);
  ~Row_Generator() override;

  sql::Query_Entry& entry() override { return *this; }
  int errnum() override { return errnum_; }
  const char* errmsg() override { return errnum_ == 0 ? "OK" : errmsg_.c_str(); }
  int fetch() override;

  int column_count() override { return static_cast<int>(columns_.size()); }
  sql::Column_Type column_type(int col) override;
  const char* column_name(int col) override;
  int value_length(int col) override;
  const char* string_value(int col) override;
  const unsigned char* binary_value(int col) override;
  double double_value(int col) override;
  long long integer_value(int col) override;

  // Runs the statement and binds the result columns; false with the error recorded.
  bool start();
  // Reads what is left of the result into the client, so the connection is free for another
  // command while this run keeps its rows.
  bool buffer_rest();
  // The run is over for good (a later run of the statement, or the connection closed).
  void detach();

  enum Kind : unsigned char { K_NONE, K_SIGNED, K_UNSIGNED, K_FLOAT, K_DOUBLE, K_DECIMAL, K_TEXT, K_BINARY };

private:
  struct Column {
    Kind kind = K_NONE;
    const char* name = nullptr;
    long long i = 0;
    double d = 0;
    float f = 0;
    unsigned long length = 0;
    my_bool is_null = 0;
    my_bool error = 0;
    std::vector<char> buf;
  };
  bool readable(int col);
  void fail(int code, const std::string& text);
  void fail_stmt();
  // Lets the connection use the wire again; leaves no rows to read.
  void release_wire();

  friend class Query;
  Query* query_;
  MYSQL_STMT* stmt_;
  MYSQL_RES* meta_ = nullptr;
  std::vector<Column> columns_;
  std::vector<MYSQL_BIND> binds_;
  // A BIGINT UNSIGNED above the signed range is handed out as its decimal text.
  char big_[24];
  int big_len_ = 0;
  bool on_row_ = false;
  bool buffered_ = false;
  // 1 once the result reported its end, -1 once it failed.
  int stopped_ = 0;
  int errnum_ = 0;
  std::string errmsg_;
};

// One prepared statement with its values bound.
class Query : public sql::Query {
public:
  Query(const Database& db, unsigned long long flags, Connection* conn, MYSQL_STMT* stmt,
        std::vector<sql::Binding_Value> values);
  ~Query() override;

  sql::Query_Iterator begin() override;
  sql::Query_Iterator end() override;

  // Binds the values to the statement; false with the connection's error set.
  bool bind_params();
  // Runs the statement to its end, reading nothing (execute of an SQL object).
  bool run();
  MYSQL_STMT* statement() const { return stmt_; }
  Connection* connection() const { return conn_; }
  // The connection is closing: the statement is freed with it.
  void orphan();

private:
  friend class Row_Generator;
  Connection* conn_;
  MYSQL_STMT* stmt_;
  std::vector<sql::Binding_Value> values_;
  std::vector<MYSQL_BIND> params_;
  std::vector<unsigned long> lengths_;
  // The statement reads bound numbers from here when it runs.
  std::vector<long long> numbers_;
  std::vector<double> reals_;
  Row_Generator* current_ = nullptr;
};

// A session with one database on a MySQL-family server.
class Connection : public sql::Connection {
public:
  explicit Connection(const Database& db);
  ~Connection() override;

  // Connects with the record's settings, creating its database when missing; false (logged)
  // when it cannot be used. The server variant found is written into the connection's copy of
  // the record and into `record` (the one connect was given), for the schema filter.
  bool open(const Database& record);
  void close();
  MYSQL* handle() const { return handle_; }

  bool skip_metadata_init() override { return false; }
  long long revision(const std::string& name) override;
  bool revision(const std::string& name, long long rev) override;
  bool foreign_restriction(bool enable) override;
  bool remove_store() override;
  bool begin(bool consistent_snapshot) override;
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
  // A schema step holds a named server lock (GET_LOCK) over the database and the schema key, so
  // that a second process waits and then reads the finished step. DDL commits by itself on
  // these servers: a failed step cannot be undone, so the drop script cleans up after a failed
  // creation.
  bool begin_schema_step(const std::string& key) override;
  bool end_schema_step(const std::string& key, bool keep) override;
  bool schema_steps_atomic() override { return false; }
  long long last_insert_id() override;
  long long affected_rows() override;
  bool execute(const vevaded::SQL& sql) override;
  bool ping() override;
  std::string server_version() override;
  bool table_exists(const std::string& table) override;
  bool in_transaction() override;
  std::string quote_string(const std::string& text) override;
  long long total_changes() override;

  // The server variant that a version text names.
  static Database::Subtype subtype_of(const char* version);
  // The stream name of a database's dump: "<prefix>/<name>.sql", every byte outside
  // [A-Za-z0-9_.-], and a leading dot, written as "%XX".
  static std::string backup_stream_name(const std::string& prefix, const std::string& db_name);
  // The statements of a script, cut at each ';' that is outside quotes, comments and versioned
  // comments; pieces of nothing but blanks and comments are left out.
  static std::vector<std::string> split_statements(const std::string& text);
  // Backquoted identifier, backquotes doubled.
  static std::string quote_identifier(const std::string& name);

  static const char* const REVISION_TABLE;

  // --- for the queries, generators and the dump ---
  // Records the handle's error; a lost server makes the connection fail for good.
  bool fail_mysql();
  bool fail_stmt(MYSQL_STMT* stmt);
  bool fail(int code, const std::string& text);
  bool ok();
  // The server is gone for good: nothing more can be sent (the dump and the restore skip their
  // clean-up then).
  bool broken() const { return broken_; }
  // Puts the record's character set (and collation) back on the session after the dump or the
  // restore used their own.
  bool record_charset();
  // Ready for a new command: open, not failed for good, and no unread rows on the wire.
  bool ready();
  // A generator now owns the wire (null: nobody).
  void wire_owner(Row_Generator* gen) { wire_owner_ = gen; }
  Row_Generator* wire_owner() const { return wire_owner_; }
  void forget(Query* q);
  // Counts what a statement changed, for affected_rows, total_changes and last_insert_id.
  void changed(unsigned long long rows, unsigned long long id);
  // Runs one statement (text protocol) and drops its results.
  bool simple(const std::string& sql);
  // Prepares and binds; null (error recorded) on failure.
  Query* prepare(const std::string& sql, std::vector<sql::Binding_Value> values, unsigned long long flags);
  // The first column of the first row of a bound statement as text; `found` false without a row.
  bool scalar(const std::string& sql, std::vector<sql::Binding_Value> values, std::string& out, bool& found);

private:
  static bool lost(unsigned int code);
  // The server-wide name of the schema lock of this database and `key`.
  std::string schema_lock_name(const std::string& key) const;
  bool set_options();
  bool use_database();

  MYSQL* handle_ = nullptr;
  // Set once the server is gone: the error every later call reports.
  bool broken_ = false;
  int errnum_ = 0;
  std::string errmsg_;
  Row_Generator* wire_owner_ = nullptr;
  std::vector<Query*> queries_;
  long long affected_ = 0;
  long long total_changes_ = 0;
  long long insert_id_ = 0;
};

// Makes and frees connections to MySQL-family servers.
class Connector : public sql::Connector {
public:
  ~Connector() override;
  database::Connection* connect_i(const Database& db) override;
  void disconnect_i(database::Connection* conn) override;
};

}  // namespace mysql
}  // namespace database

extern "C" __attribute__((visibility("default"))) database::Connector* _make_MySQL_Connector(void (**destroy)(void*));
// "MariaDB Connector/C <version of the loaded client library>" (see models/database/version.h).
extern "C" __attribute__((visibility("default"))) const char* _tessark_connector_client_version();

#endif
