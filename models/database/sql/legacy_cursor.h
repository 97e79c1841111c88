#ifndef MODELS_DATABASE_SQL_LEGACY_CURSOR_H
#define MODELS_DATABASE_SQL_LEGACY_CURSOR_H

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <ace/Intrusive_Auto_Ptr.h>

#include "models/database/key2_value.h"
#include "models/database/sql/connection.h"
#include "models/database/sql/query.h"
#include "models/database/sql/query_result_handler.h"
#include "platform/json_spirit/json_spirit.h"
#include "platform/vevaded/sql.h"
#include "platform/zudedoder/json_generator.h"
#include "platform/zudedoder/secure_allocator.h"

struct yajl_gen_t;

namespace database {
namespace sql {

class Query_Result_Printer;
class Query_Result_Pipe_Printer;

// Runs a statement described by an SQL object and offers its result as output in one of the
// named modes (any printer, or JSON through a YAJL generator), as a JSON value, or as a typed
// stream read column by column with >>. Belongs to one thread; the caller keeps the connection
// (and an SQL object given by reference) alive.
class Legacy_Cursor : public plinth::JSON_Generator {
public:
  enum Mode : int {
    MODE_NONE = 0,
    MODE_NAMES = 1,
    MODE_FIRST_ROW = 2,
    MODE_FIRST_COL = 3,
    MODE_FIRST_VAL = 4,
    MODE_ORM_FIRST_ROW = 5,
    MODE_ROWS = 6,
    MODE_NAME_ROWS = 7,
    MODE_ORM_ROWS = 8,
    MODE_TOTAL = 9,
    MODE_HEADER = 10,
    MODE_RB_STD = 11,
    MODE_RB_ORM = 12,
    MODE_RB_ORM_TOTAL = 13,
    MODE_RB_ORM_ROWS = 14,
  };

  // The selectable modes by name, closed by a row whose key is null.
  static const Key2_Value_T<Mode> mode_names[];

  Legacy_Cursor(Connection& conn, ACE_Intrusive_Auto_Ptr<vevaded::SQL> sql, Mode mode,
                unsigned long long flags = 0);
  Legacy_Cursor(Connection& conn, const vevaded::SQL& sql, Mode mode, unsigned long long flags = 0);
  Legacy_Cursor(Connection& conn, const vevaded::SQL& sql, Mode mode, Query_Result_Handler& handler,
                unsigned long long flags = 0);
  ~Legacy_Cursor() override;
  Legacy_Cursor(const Legacy_Cursor&) = delete;
  Legacy_Cursor& operator=(const Legacy_Cursor&) = delete;

  // Each setter drops the current query, so the next use initialises again.
  void conn(Connection* conn);
  void sql(const vevaded::SQL* sql);
  void sql(ACE_Intrusive_Auto_Ptr<vevaded::SQL> sql);
  void mode(Mode mode);
  void flags(unsigned long long flags);
  Connection* conn() const { return conn_; }
  Mode mode() const { return mode_; }
  unsigned long long flags() const { return flags_; }
  const std::string& sql_text() const { return sql_text_; }

  // Null: back to the cursor's own handler. Returns the handler now in use.
  Query_Result_Handler* result_handler(Query_Result_Handler* handler);
  Query_Result_Handler* result_handler(std::unique_ptr<Query_Result_Handler>&& handler);
  Query_Result_Handler* result_handler() const { return handler_; }
  // Routes JSON output through a pipe printer (null: directly).
  void result_printer(Query_Result_Pipe_Printer* printer) { printer_ = printer; }
  void result_printer(std::unique_ptr<Query_Result_Pipe_Printer>&& printer);
  Query_Result_Pipe_Printer* result_printer() const { return printer_; }
  void key_trans(const Query_Result_Handler::Key_Table* table);
  void val_trans(const Query_Result_Handler::Val_Table* table);

  // Null for a mode without a name.
  static const char* mode_to_name(Mode mode);
  // `len` 0: up to the terminating NUL. Case-sensitive; MODE_NONE when unknown. generate()
  // refuses MODE_NONE (and any value outside the enumeration) before it runs the statement or
  // calls the printer; a printer that writes when it is made (the CSV printer's byte order mark)
  // has written that already, so test the answer before making the printer.
  static Mode name_to_mode(const char* name, unsigned long long len = 0);

  // Renders the statement for the connection's database type and runs it.
  bool init();
  // The same with the row-count statement.
  bool init_gen_total();
  // True when a column can be read at the current position.
  bool check();
  void next();
  // Makes the current row readable again from its first column (or moves past a failed row).
  bool clear_row();
  bool eof();
  explicit operator bool() const { return !failed_; }
  // Why the cursor failed: the back end's code and text when its statement could not be
  // prepared or run (wrong SQL, an unknown column) or a row could not be fetched; EINVAL with
  // the library's text when the cursor refused before the back end saw anything (no connection
  // or statement, a :parameter without a value, which the text names, a mode without a name).
  // 0 and "OK" while nothing failed.
  int errnum() const;
  const char* errmsg() const;
  long long out_rows_count() const { return rows_count_; }

  bool generate(Query_Result_Printer& printer);
  bool generate(yajl_gen_t* gen) override;
  bool fetch(json_spirit::Value& value);

  bool generate_names(Query_Result_Printer& printer);
  bool generate_first_row(Query_Result_Printer& printer);
  bool generate_first_col(Query_Result_Printer& printer);
  bool generate_first_value(Query_Result_Printer& printer);
  bool generate_orm_first_row(Query_Result_Printer& printer);
  bool generate_rows(Query_Result_Printer& printer);
  bool generate_name_rows(Query_Result_Printer& printer);
  bool generate_orm_rows(Query_Result_Printer& printer);
  bool generate_total(Query_Result_Printer& printer);
  bool generate_header(Query_Result_Printer& printer);
  bool generate_row_base_standard(Query_Result_Printer& printer);
  bool generate_row_base_orm(Query_Result_Printer& printer);
  bool generate_row_base_orm_total(Query_Result_Printer& printer);
  bool generate_row_base_orm_rows(Query_Result_Printer& printer);

  void log_output_error(const char* type_name);

  // The typed reads, column by column and then row by row: each reads the current column into
  // its target and moves on to the next column, and past a row's last column to the next row.
  // The first read runs the statement when init() has not. A null column gives the target's
  // empty value (0, false, an empty string, a JSON null). Text that is not JSON read into a
  // json_spirit::Value gives null, and that read succeeds.
  // A read fails and does not move when the statement cannot run or there is no column left
  // (past the last row): the target is left as it was. It also fails when the value cannot be
  // read as the target's type (logged): a text target is then left as it was, a number holds
  // what the back end answered. After a failure every later read fails too and the cursor
  // tests false (`if (!(cursor >> a >> b))`), until clear_row().
  // The row reads (a printer, a map by column name, a vector of values) take the whole current
  // row, as key/value calls without container for a printer, and move to the next row; a map or
  // vector is emptied when that fails.
  Legacy_Cursor& operator>>(double& value);
  Legacy_Cursor& operator>>(std::string& value);
  Legacy_Cursor& operator>>(plinth::secure_string& value);
  Legacy_Cursor& operator>>(std::basic_string<unsigned char>& value);
  Legacy_Cursor& operator>>(plinth::secure_ustring& value);
  Legacy_Cursor& operator>>(json_spirit::Value& value);
  Legacy_Cursor& operator>>(short& value);
  Legacy_Cursor& operator>>(unsigned short& value);
  Legacy_Cursor& operator>>(int& value);
  Legacy_Cursor& operator>>(long& value);
  Legacy_Cursor& operator>>(long long& value);
  Legacy_Cursor& operator>>(bool& value);
  Legacy_Cursor& operator>>(Query_Result_Printer& printer);
  Legacy_Cursor& operator>>(std::map<std::string, json_spirit::Value>& row);
  Legacy_Cursor& operator>>(std::vector<json_spirit::Value>& row);

private:
  bool init_i(bool total);
  // Records why the cursor refused or failed (see errnum()); returns false.
  bool fail(int errnum, std::string message);
  // False (failed_ set) when the rows just generated were cut short by a fetch error.
  bool rows_complete();
  void drop_query();
  bool run(Query_Result_Printer& printer, Connection::Gen_Mode mode, long long* count);
  template <class T>
  Legacy_Cursor& read_column(T& value, const char* type_name, bool (*read)(const Query_Iterator&, int, T&));

  Connection* conn_;
  ACE_Intrusive_Auto_Ptr<vevaded::SQL> sql_holder_;
  const vevaded::SQL* sql_;
  Mode mode_;
  unsigned long long flags_;
  std::string sql_text_;
  std::map<std::string, Binding_Value> named_binds_;
  std::vector<Binding_Value> positional_binds_;
  std::unique_ptr<Query> query_;
  Query_Iterator cur_;
  int col_ = 0;
  Query_Iterator end_;
  bool failed_ = true;
  // The cursor's own failure, answered while its iterator has none to tell.
  int errnum_ = 0;
  std::string errmsg_;
  long long rows_count_ = 0;
  std::unique_ptr<Query_Result_Handler> own_handler_;
  Query_Result_Handler* handler_;
  std::unique_ptr<Query_Result_Pipe_Printer> own_printer_;
  Query_Result_Pipe_Printer* printer_ = nullptr;
};

}  // namespace sql
}  // namespace database

#endif
