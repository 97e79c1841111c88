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
//   library's) error number and text. A transaction rolled back by a conflict (error 1213: a
//   deadlock, or on a cluster a write that lost certification to another node's) says so in
//   its text, and that running it again is safe.
// - Several servers in one record: "host" may list them, "h1:p1,h2:p2,[::1]:p3" (an entry
//   without a port takes the record's port). A connection is made to the first that answers
//   and is ready, starting with the one that last worked; one that refuses, does not finish
//   the handshake within the connector's handshake timeout, or is a cluster node not ready for
//   clients, is passed over. A node that stops being usable under an open connection (its
//   server gone, or error 1047: a cluster node that lost its quorum or is not yet synced)
//   fails that connection for good, like a lost server, and the next connection starts with
//   the host after it.
// - On a cluster node (wsrep on) a connection is handed out only when the node is synced and
//   in the primary component, and only after the node has applied every write the cluster
//   acknowledged before it connected: a process that moves to another node reads what it wrote.

#include <mysql.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "models/database/sql/connection.h"
#include "models/database/sql/connector.h"
#include "models/database/sql/query.h"
#include "platform/zudedoder/io_base.h"
#include "models/database/statement_log.h"

namespace database {
namespace mysql {

class Connection;
class Connector;
class Query;

// One server of a record's host list.
struct Endpoint {
  std::string host;  // empty: the client library's default (localhost, or the record's socket)
  unsigned int port = 0;  // 0: the client library's default
};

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
  // Ends the statement log's watch over this run: `rows` returned (a result set) or changed.
  void end_watch(long long rows, bool returned);

  friend class Query;
  Statement_Watch watch_;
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
  // `text` and `described` (its values as the statement log writes them, or empty) are kept
  // for the log.
  Query(const Database& db, unsigned long long flags, Connection* conn, MYSQL_STMT* stmt,
        std::vector<sql::Binding_Value> values, std::string text, std::string described);
  ~Query() override;

  sql::Query_Iterator begin() override;
  sql::Query_Iterator end() override;

  // Binds the values to the statement; false with the connection's error set.
  bool bind_params();
  // The same statement with other values (and their text for the log): bound at once. No values
  // only lets go of the old ones (nothing is bound; run the statement only after binding again).
  bool rebind(std::vector<sql::Binding_Value> values, std::string described);
  // Runs the statement to its end, reading nothing (execute of an SQL object).
  bool run();
  MYSQL_STMT* statement() const { return stmt_; }
  Connection* connection() const { return conn_; }
  // The connection is closing: the statement is freed with it.
  void orphan();
  void described(std::string d) { described_ = std::move(d); }

private:
  friend class Row_Generator;
  Connection* conn_;
  MYSQL_STMT* stmt_;
  std::vector<sql::Binding_Value> values_;
  std::string text_;
  std::string described_;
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
  // `owner` (may be null) keeps which host of the record's list to try first.
  explicit Connection(const Database& db, Connector* owner = nullptr);
  ~Connection() override;

  // Connects with the record's settings, creating its database when missing; false (logged)
  // when it cannot be used. The server variant found is written into the connection's copy of
  // the record and into `record` (the one connect was given), for the schema filter.
  bool open(const Database& record);
  void close();
  MYSQL* handle() const { return handle_; }
  // The server of the host list this connection reached (valid after open()).
  const Endpoint& endpoint() const { return endpoint_; }
  // Whether the server is a cluster node (wsrep on).
  bool cluster_node() const { return cluster_; }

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
  // that a second process waits and then reads the finished step. GET_LOCK holds on one server
  // only: on a cluster node the step also takes a row of SCHEMA_LOCK_TABLE that holds across
  // the cluster (of two nodes inserting it at once one commits, the other's insert fails and
  // waits). A row left by a holder that died is taken over when that can be told: its holder
  // was on this node (it would hold the node's GET_LOCK), or its node restarted or left the
  // cluster; otherwise the wait ends with an error that names the holder. DDL commits by itself
  // on these servers: a failed step cannot be undone, so the drop script cleans up after a
  // failed creation.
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
  // The statements of a script, cut at each ';' that is outside quotes and comments (a versioned
  // comment is cut at each ';' inside it and opened again); pieces of nothing but blanks and
  // comments are left out. The one reading the restore of a dump uses too (dump::Splitter).
  static std::vector<std::string> split_statements(const std::string& text);
  // Backquoted identifier, backquotes doubled.
  static std::string quote_identifier(const std::string& name);
  // The servers of a record's host list and port; false (with `why`) for a malformed list.
  static bool parse_hosts(const std::string& hosts, unsigned int port, std::vector<Endpoint>& out, std::string& why);
  // "host:port" ("[v6]:port"; without ":port" when it is 0).
  static std::string endpoint_text(const Endpoint& e);

  static const char* const REVISION_TABLE;
  static const char* const SCHEMA_LOCK_TABLE;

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
  // simple() without the statement log's watch; sums what it changed in last_changed_.
  bool simple_run(const std::string& sql);
  // Prepares and binds; null (error recorded) on failure.
  // `described`: the values as the statement log writes them (describe_values), or empty.
  Query* prepare(const std::string& sql, std::vector<sql::Binding_Value> values, unsigned long long flags,
                 std::string described = std::string());
  // The first column of the first row of a bound statement as text; `found` false without a row.
  bool scalar(const std::string& sql, std::vector<sql::Binding_Value> values, std::string& out, bool& found);
  // `name` as a server-wide lock name (GET_LOCK): as it is up to the server's 64 characters,
  // else its SHA-256 in hex.
  static std::string server_lock_name(const std::string& name);

private:
  static bool lost(int code, const char* text);
  // The server-wide name of the schema lock of this database and `key`.
  std::string schema_lock_name(const std::string& key) const;
  bool set_options();
  bool use_database();
  // Connects to one server of the list and checks that it is ready; false with the error set
  // and the handle closed.
  bool connect_to(const Endpoint& e);
  // A cluster node is synced, in the primary component, and has applied what the cluster
  // acknowledged; any other server is ready as it answers. False with the error set.
  bool node_ready();
  // The rows of a SHOW statement (name, value); false with the error set.
  bool show(const std::string& sql, std::map<std::string, std::string>& out);
  // Takes and gives back the cluster-wide schema lock row (see begin_schema_step).
  bool take_cluster_lock(const std::string& key, long long wait_seconds);
  bool release_cluster_lock(const std::string& key);
  // Whether the holder of a schema lock row is gone for sure (see begin_schema_step).
  bool holder_gone(const std::string& holder);
  // The client addresses of the cluster's members, and this node's among them (empty when it
  // cannot be told); false with the error set.
  bool cluster_members(std::vector<std::string>& members, std::string& self);

  Connector* owner_;
  Endpoint endpoint_;
  // The place of endpoint_ in the record's list, and the list's size.
  std::size_t endpoint_index_ = 0;
  std::size_t endpoint_count_ = 1;
  bool cluster_ = false;
  // This node's identity in the cluster ("<group uuid>@<client address>"), for the lock row.
  std::string node_id_;
  // What the lock row of a step this connection holds says (empty: none held).
  std::string lock_holder_;
  MYSQL* handle_ = nullptr;
  // Set once the server is gone: the error every later call reports.
  bool broken_ = false;
  // Set when the server rolled a transaction back (1213) until the next statement goes through.
  bool rolled_back_ = false;
  int errnum_ = 0;
  std::string errmsg_;
  Row_Generator* wire_owner_ = nullptr;
  std::vector<Query*> queries_;
  // The last multi-row INSERT an SQL object ran, kept prepared for the next batch of the same
  // text (import and copy send thousands): the server parses it once. Dropped when a run fails
  // and before the handle closes.
  std::unique_ptr<Query> kept_insert_;
  std::string kept_insert_text_;
  // Rows changed by the last simple_run(), all its results together.
  unsigned long long last_changed_ = 0;
  long long affected_ = 0;
  long long total_changes_ = 0;
  long long insert_id_ = 0;
};

// Checks a dump read from `in` without a server, as a restore's first pass checks it: header,
// every statement of a form the writer produces, trailer and digest. 1 when it is sound (`text`:
// the trailer's counts), 0 when it is damaged and -1 when it cannot be read (`text`: why).
int verify_dump(plinth::IO_Base& in, std::string& text);

// Makes and frees connections to MySQL-family servers.
//
// The record's args: "--handshake-timeout S" bounds, per server tried, the TCP connect and the
// wait for the server's greeting (default 5 s; the record's connect timeout is the pool's wait,
// and no longer bounds this). A server that accepts the connection and then hangs (a stopped
// process, a node stuck in a state transfer) costs at most that long, once: the next connection
// starts with the host after it.
class Connector : public sql::Connector {
public:
  ~Connector() override;
  int init(int argc, char** argv) override;
  database::Connection* connect_i(const Database& db) override;
  void disconnect_i(database::Connection* conn) override;

  unsigned int handshake_timeout() const { return handshake_timeout_; }
  // The place in the host list `hosts` of `count` servers to start from.
  std::size_t first_host(const std::string& hosts, std::size_t count);
  // Server `index` of `hosts` worked, or failed (the next connection starts after it).
  void host_worked(const std::string& hosts, std::size_t index);
  void host_failed(const std::string& hosts, std::size_t index, std::size_t count);

private:
  // Written by init() alone, before any connection.
  unsigned int handshake_timeout_ = 5;
  // Guards first_: connections are made and fail on any thread.
  std::mutex hosts_mutex_;
  // Per host list (its text and port), the place to start from.
  std::map<std::string, std::size_t> first_;
};

// The kind of one of this connector's error codes with its text (mysql_errors.cpp); every
// connection hands it to error_kinds(), and connect_i gives the kind of a failed connect.
Error_Kind error_kind_of(int code, const char* text);

}  // namespace mysql
}  // namespace database

extern "C" __attribute__((visibility("default"))) database::Connector* _make_MySQL_Connector(void (**destroy)(void*));
// "MariaDB Connector/C <version of the loaded client library>" (see models/database/version.h).
extern "C" __attribute__((visibility("default"))) const char* _tessark_connector_client_version();
// The check of a dump (see models/database/version.h and verify_dump).
extern "C" __attribute__((visibility("default"))) int _tessark_connector_check_backup(const char* path, char* message,
                                                                                    unsigned long size);

#endif
