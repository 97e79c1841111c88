#ifndef TESTS_SUPPORT_SCRIPTED_SQL_H
#define TESTS_SUPPORT_SCRIPTED_SQL_H

// A scripted SQL back end for tests: a database::sql::Connection whose queries serve rows the
// test gives, records what it was asked to prepare and execute, and fails where it is told to.
// Also a printer that records every call as text, for exact comparisons of generated output.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "models/database/database.h"
#include "models/database/sql/connection.h"
#include "models/database/sql/connector.h"
#include "models/database/sql/printers/query_result_printer.h"
#include "models/database/sql/query.h"

namespace test_support {

// One value of a scripted row. `type` may be any code, also CT_INVALID or one above CT_NULL.
struct Scripted_Value {
  int type = database::sql::CT_NULL;
  long long integer = 0;
  double real = 0;
  std::string bytes;  // text or binary value
  bool fail = false;  // the value accessor reports an error (errnum() set)

  static Scripted_Value Int(long long v);
  static Scripted_Value Real(double v);
  static Scripted_Value Text(std::string v);
  static Scripted_Value Blob(std::string v);
  static Scripted_Value Decimal(std::string text);  // CT_DECIMAL
  static Scripted_Value Null();
  static Scripted_Value Typed(int type);           // e.g. CT_INVALID or 7
  static Scripted_Value Failing(Scripted_Value v);  // same value, accessor fails
};

// A result set: column names (nullopt: column_name() yields null), rows, and where fetching
// fails.
struct Scripted_Result {
  std::vector<std::optional<std::string>> names;
  std::vector<std::vector<Scripted_Value>> rows;
  // Number of the fetch that fails (0: the first, n: the one after n rows); -1: none. A failed
  // generator keeps failing.
  int fail_fetch = -1;
  int errnum = 42;
  std::string errmsg = "scripted failure";
};

class Scripted_Connection;

// Query_Entry and generator in one: the current row of a scripted result.
class Scripted_Generator : public database::sql::Query_Entry_Generator, public database::sql::Query_Entry {
public:
  Scripted_Generator(const database::Database& db, std::shared_ptr<const Scripted_Result> result);
  ~Scripted_Generator() override;

  database::sql::Query_Entry& entry() override { return *this; }
  int errnum() override { return errnum_; }
  const char* errmsg() override { return errnum_ != 0 ? result_->errmsg.c_str() : "OK"; }
  int fetch() override;

  int column_count() override { return static_cast<int>(result_->names.size()); }
  database::sql::Column_Type column_type(int col) override;
  const char* column_name(int col) override;
  int value_length(int col) override;
  const char* string_value(int col) override;
  const unsigned char* binary_value(int col) override;
  double double_value(int col) override;
  long long integer_value(int col) override;

  static long alive();  // generators not yet destroyed, across all queries

private:
  const Scripted_Value* value(int col);
  const Scripted_Value* access(int col);  // value() plus the steered failure

  std::shared_ptr<const Scripted_Result> result_;
  long row_ = -1;
  int fetches_ = 0;
  bool failed_ = false;
  int errnum_ = 0;
  std::string text_;  // string form of a numeric value
};

class Scripted_Query : public database::sql::Query {
public:
  Scripted_Query(Scripted_Connection& conn, std::shared_ptr<const Scripted_Result> result,
                 unsigned long long flags);
  ~Scripted_Query() override;

  database::sql::Query_Iterator begin() override;
  database::sql::Query_Iterator end() override;

  static long alive();

private:
  std::shared_ptr<const Scripted_Result> result_;
};

class Scripted_Connection : public database::sql::Connection {
public:
  // What create_query was asked.
  struct Prepared {
    std::string sql;
    bool named = false;
    std::map<std::string, vevaded::Binding_Value> named_binds;
    std::vector<vevaded::Binding_Value> positional_binds;
    unsigned long long flags = 0;
  };

  explicit Scripted_Connection(const database::Database& db);
  // A connection on a fresh record of that type, named "scripted".
  explicit Scripted_Connection(database::Database::Type type = database::Database::SQLITE);
  ~Scripted_Connection() override;

  static database::Database make_database(database::Database::Type type, const std::string& name = "scripted");

  // Serves `result` to every query prepared from exactly `sql`.
  void script(const std::string& sql, Scripted_Result result);
  // Serves `result` to queries whose text has no script of its own.
  void script_default(Scripted_Result result);
  // create_query of `sql` fails (null).
  void fail_prepare(const std::string& sql) { unpreparable_.insert(sql); }

  // Steering.
  bool skip_metadata = false;      // skip_metadata_init()
  int fail_executes = 0;           // the next N execute() calls fail
  std::function<bool(const std::string&)> execute_hook;  // when set, decides each execute()
  bool fail_revision_read = false;  // revision(name) answers -1
  bool fail_revision_write = false;
  bool fail_foreign_restriction = false;
  bool fail_begin = false;
  bool fail_commit = false;
  std::map<std::string, long long> revisions;  // a name without entry has revision 0

  // Observations.
  std::vector<Prepared> prepared;
  std::vector<std::string> executed;  // texts of execute(), in order (SQL objects rendered)
  std::vector<std::map<std::string, vevaded::Binding_Value>> executed_binds;  // one per execute()
  std::vector<std::string> calls;     // other operations: "begin(1)", "commit", "revision(k,3)", ...

  database::sql::Query* create_query(const std::string& sql,
                                     const std::map<std::string, vevaded::Binding_Value>* binds,
                                     unsigned long long flags) override;
  database::sql::Query* create_query(const std::string& sql, const std::vector<vevaded::Binding_Value>* binds,
                                     unsigned long long flags) override;
  bool execute(const std::string& sql) override;
  long long last_insert_id() override { return 0; }
  long long affected_rows() override { return 0; }
  bool execute(const vevaded::SQL& sql) override;
  bool ping() override { return true; }
  std::string server_version() override { return "scripted"; }
  bool table_exists(const std::string&) override { return false; }
  bool in_transaction() override { return in_transaction_; }
  std::string quote_string(const std::string& text) override;
  long long total_changes() override { return 0; }

  bool skip_metadata_init() override { return skip_metadata; }
  long long revision(const std::string& name) override;
  bool revision(const std::string& name, long long rev) override;
  bool foreign_restriction(bool enable) override;
  bool remove_store() override;
  bool begin(bool flag) override;
  bool commit() override;
  bool rollback() override;
  bool backup(plinth::Client_IO&, const Backup_Option&, Backup_Set_Info&) override { return false; }
  bool restore(plinth::Client_IO&, const Backup_Set_Info&) override { return false; }
  int errnum() override { return errnum_; }
  const char* errmsg() override { return errmsg_.c_str(); }

  void set_error(int errnum, const std::string& errmsg) {
    errnum_ = errnum;
    errmsg_ = errmsg;
  }

private:
  database::sql::Query* make_query(const std::string& sql, unsigned long long flags);
  bool run(const std::string& text, std::map<std::string, vevaded::Binding_Value> binds);

  std::map<std::string, std::shared_ptr<const Scripted_Result>> scripts_;
  std::shared_ptr<const Scripted_Result> default_;
  std::set<std::string> unpreparable_;
  bool in_transaction_ = false;
  int errnum_ = 0;
  std::string errmsg_;
};

// A connector whose connect_i is given by the test; records what it closes.
class Scripted_Connector : public database::sql::Connector {
public:
  std::function<database::Connection*(const database::Database&)> make;
  std::vector<database::Connection*> disconnected;

  database::Connection* connect_i(const database::Database& db) override { return make ? make(db) : nullptr; }
  void disconnect_i(database::Connection* conn) override {
    disconnected.push_back(conn);
    delete conn;
  }
};

// Records every call as one line of text, e.g. "start_array", "print_int(0,id,1)",
// "print_cstr(1,name,a,1)" (text as given, then its length), "print_custr(0,b,6869,2)" (bytes in
// hex), "print_json(0,j,{...})", "print_number(0,d,-0.5)". A step can be told to fail.
class Recording_Printer : public database::sql::Query_Result_Printer {
public:
  std::vector<std::string> calls;
  // The call with this number (0-based, counted over all calls) returns false; -1: none.
  int fail_at = -1;
  // Every call whose text starts with this prefix returns false.
  std::string fail_prefix;

  bool start_map() override { return record("start_map"); }
  bool end_map() override { return record("end_map"); }
  bool start_array() override { return record("start_array"); }
  bool end_array() override { return record("end_array"); }
  bool print_key(int index, const char* key) override;
  bool print_name(int index, const char* name) override;
  bool print_int(int index, const char* name, long long value) override;
  bool print_uint(int index, const char* name, unsigned long long value) override;
  bool print_null(int index, const char* name) override;
  bool print_double(int index, const char* name, double value) override;
  bool print_bool(int index, const char* name, bool value) override;
  bool print_cstr(int index, const char* name, const char* str, unsigned long long len) override;
  bool print_custr(int index, const char* name, const unsigned char* data, unsigned long long len) override;
  bool print_json(int index, const char* name, const json_spirit::Value& value) override;
  bool print_number(int index, const char* name, const char* text, unsigned long long len) override;

  std::string joined(const char* separator = "; ") const;

private:
  bool record(std::string text);
};

}  // namespace test_support

#endif
