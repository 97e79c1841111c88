/*
 * Turns a vevaded::SQL statement into a back end query on a Connection and hands its results out
 * in three ways. generate() dispatches on the mode to Connection::query runs that write through a
 * Query_Result_Printer, or through a YAJL generator, optionally via a pipe printer. fetch()
 * collects the same output into a JSON value, and the >> operators read the current row column by
 * column. init_i renders the statement with positional or named binds as the dialect demands,
 * creates the query and places cur_ on its first row. failed_, errnum_ and the iterator's own
 * error together decide what errnum() and errmsg() report.
 */
#include "models/database/sql/legacy_cursor.h"

#include <cerrno>
#include <cstring>
#include <new>

#include <ace/Log_Msg.h>

#include "models/database/dialect.h"
#include "models/database/sql/printers/query_result_json_row_printer.h"
#include "models/database/sql/printers/query_result_pipe_printer.h"
#include "models/database/sql/printers/query_result_printer.h"
#include "models/database/sql/printers/query_result_yajl_printer.h"

namespace database {
namespace sql {

// Each row pairs a name with its length without the NUL, so "rows" gives 4; name_to_mode compares
// that length before memcmp.
#define TESSARK_MODE_NAME(text, mode) \
  { text, sizeof(text) - 1, Legacy_Cursor::mode }

// MODE_NONE and MODE_NAME_ROWS have no row here, so mode_to_name answers null for both.
const Key2_Value_T<Legacy_Cursor::Mode> Legacy_Cursor::mode_names[] = {
    TESSARK_MODE_NAME("names", MODE_NAMES),
    TESSARK_MODE_NAME("first_row", MODE_FIRST_ROW),
    TESSARK_MODE_NAME("first_col", MODE_FIRST_COL),
    TESSARK_MODE_NAME("first_val", MODE_FIRST_VAL),
    TESSARK_MODE_NAME("orm_first_row", MODE_ORM_FIRST_ROW),
    TESSARK_MODE_NAME("rows", MODE_ROWS),
    TESSARK_MODE_NAME("orm_rows", MODE_ORM_ROWS),
    TESSARK_MODE_NAME("total", MODE_TOTAL),
    TESSARK_MODE_NAME("header", MODE_HEADER),
    TESSARK_MODE_NAME("rb_std", MODE_RB_STD),
    TESSARK_MODE_NAME("rb_orm", MODE_RB_ORM),
    TESSARK_MODE_NAME("rb_orm_total", MODE_RB_ORM_TOTAL),
    TESSARK_MODE_NAME("rb_orm_rows", MODE_RB_ORM_ROWS),
    {nullptr, 0, MODE_NONE},
};

#undef TESSARK_MODE_NAME

// Ownership of the statement is shared through sql_holder_ while sql_ points at it. own_handler_
// is allocated without throwing, so handler_ can be null when memory runs out, which key_trans,
// val_trans and generate test.
Legacy_Cursor::Legacy_Cursor(Connection& conn, ACE_Intrusive_Auto_Ptr<vevaded::SQL> sql, Mode mode,
                             unsigned long long flags)
    : conn_(&conn),
      sql_holder_(sql),
      sql_(sql.get()),
      mode_(mode),
      flags_(flags),
      own_handler_(new (std::nothrow) Query_Result_Handler()),
      handler_(own_handler_.get()) {}

// The statement is only borrowed: sql_holder_ stays empty.
Legacy_Cursor::Legacy_Cursor(Connection& conn, const vevaded::SQL& sql, Mode mode, unsigned long long flags)
    : conn_(&conn),
      sql_(&sql),
      mode_(mode),
      flags_(flags),
      own_handler_(new (std::nothrow) Query_Result_Handler()),
      handler_(own_handler_.get()) {}

// The caller's handler is used, yet an own handler is still made so that result_handler(nullptr)
// has one to fall back to.
Legacy_Cursor::Legacy_Cursor(Connection& conn, const vevaded::SQL& sql, Mode mode, Query_Result_Handler& handler,
                             unsigned long long flags)
    : conn_(&conn),
      sql_(&sql),
      mode_(mode),
      flags_(flags),
      own_handler_(new (std::nothrow) Query_Result_Handler()),
      handler_(&handler) {}

Legacy_Cursor::~Legacy_Cursor() = default;

void Legacy_Cursor::drop_query() {
  // The generator may still use the back end's statement: the iterators go first.
  cur_ = Query_Iterator();
  end_ = Query_Iterator();
  query_.reset();
}

void Legacy_Cursor::conn(Connection* conn) {
  conn_ = conn;
  drop_query();
}

void Legacy_Cursor::sql(const vevaded::SQL* sql) {
  sql_ = sql;
  drop_query();
}

void Legacy_Cursor::sql(ACE_Intrusive_Auto_Ptr<vevaded::SQL> sql) {
  // Unlike the pointer overload, the query goes first here, before replacing sql_holder_ can
  // release the previous statement.
  drop_query();
  sql_holder_ = sql;
  sql_ = sql_holder_.get();
}

void Legacy_Cursor::mode(Mode mode) {
  mode_ = mode;
  drop_query();
}

void Legacy_Cursor::flags(unsigned long long flags) {
  flags_ = flags;
  drop_query();
}

Query_Result_Handler* Legacy_Cursor::result_handler(Query_Result_Handler* handler) {
  handler_ = handler != nullptr ? handler : own_handler_.get();
  return handler_;
}

Query_Result_Handler* Legacy_Cursor::result_handler(std::unique_ptr<Query_Result_Handler>&& handler) {
  // The cursor now owns the handler; a null pointer leaves handler_ null rather than falling back
  // to the previous own handler.
  own_handler_ = std::move(handler);
  handler_ = own_handler_.get();
  return handler_;
}

void Legacy_Cursor::result_printer(std::unique_ptr<Query_Result_Pipe_Printer>&& printer) {
  // Any pipe printer owned before is destroyed here.
  own_printer_ = std::move(printer);
  printer_ = own_printer_.get();
}

void Legacy_Cursor::key_trans(const Query_Result_Handler::Key_Table* table) {
  if (handler_ != nullptr) handler_->key_trans(table);
}

void Legacy_Cursor::val_trans(const Query_Result_Handler::Val_Table* table) {
  if (handler_ != nullptr) handler_->val_trans(table);
}

const char* Legacy_Cursor::mode_to_name(Mode mode) {
  // Linear scan up to the null-key row; the first row with a matching value wins.
  for (const Key2_Value_T<Mode>* row = mode_names; row->key != nullptr; ++row) {
    if (row->value == mode) return row->key;
  }
  return nullptr;
}

Legacy_Cursor::Mode Legacy_Cursor::name_to_mode(const char* name, unsigned long long len) {
  if (name == nullptr) return MODE_NONE;
  // "rows" gives len 4 and matches MODE_ROWS below, while "row" (len 3) matches no row; an empty
  // string gives MODE_NONE.
  if (len == 0) len = std::strlen(name);
  if (len == 0) return MODE_NONE;
  for (const Key2_Value_T<Mode>* row = mode_names; row->key != nullptr; ++row) {
    if (row->len == len && std::memcmp(row->key, name, len) == 0) return row->value;
  }
  return MODE_NONE;
}

bool Legacy_Cursor::init() { return init_i(false); }

bool Legacy_Cursor::init_gen_total() { return init_i(true); }

int Legacy_Cursor::errnum() const {
  // The iterator's error takes precedence, so a fetch failure after a successful init is reported
  // even though errnum_ is 0.
  const int e = cur_.errnum();
  return e != 0 ? e : errnum_;
}

const char* Legacy_Cursor::errmsg() const {
  // Follows the same choice as errnum(): the iterator's text unless only the cursor recorded a
  // failure.
  if (cur_.errnum() != 0 || errnum_ == 0) return cur_.errmsg();
  return errmsg_.c_str();
}

bool Legacy_Cursor::fail(int errnum, std::string message) {
  errnum_ = errnum;
  errmsg_ = std::move(message);
  return false;
}

// The text the statement failed to build with, for the cursor's own error.
static std::string build_failure(const vevaded::SQL& sql, vevaded::SQL::Database_Type type) {
  // Names the parameter the builder reports as unbound, otherwise a generic reason; init_i records
  // either with EINVAL.
  const std::string name = sql.unbound_parameter(type);
  if (!name.empty()) return "no value bound for parameter :" + name;
  return "the statement cannot be built";
}

bool Legacy_Cursor::init_i(bool total) {
  // failed_ is set first and cleared only at the successful end, so every early return leaves the
  // cursor testing false; the previous own error is wiped so errnum() reflects this attempt only.
  failed_ = true;
  errnum_ = 0;
  errmsg_.clear();
  if (conn_ == nullptr) {
    fail(EINVAL, "the cursor has no connection");
    ACE_ERROR_RETURN((LM_EMERGENCY, ACE_TEXT("Unexpected error in %N:%l, conn_ is NULL:\n%?\n")), false);
  }
  if (sql_ == nullptr) {
    fail(EINVAL, "the cursor has no statement");
    ACE_ERROR_RETURN((LM_EMERGENCY, ACE_TEXT("Unexpected error in %N:%l, sql_ is NULL:\n%?\n")), false);
  }
  sql_text_.clear();
  const Database& db = conn_->db();
  const Dialect& dialect = Dialect::of(db);
  // Only a dialect of the SQL kind can render this statement; any other is refused with the
  // numeric type in the message.
  if (dialect.kind != Database::KIND_SQL) {
    fail(EINVAL, "unknown database type " + std::to_string(static_cast<int>(db.type())));
    ACE_ERROR_RETURN((LM_ERROR, ACE_TEXT("Unknown database type: %d.\n"), static_cast<int>(db.type())), false);
  }
  // The builder reads the text by the rules the dialect defined for this number.
  const vevaded::SQL::Database_Type number = static_cast<vevaded::SQL::Database_Type>(db.type());
  Query* query = nullptr;
  // The dialect decides between positional placeholders bound by a vector and named ones bound by
  // a map; both are cleared so no bind from an earlier init survives.
  const bool positional = dialect.parameters == Dialect::POSITIONAL;
  positional_binds_.clear();
  named_binds_.clear();
  // total selects the row-count form of the statement; either form writes into sql_text_, and the
  // returned text is only tested for emptiness.
  const std::string& text =
      positional ? (total ? sql_->get_count_sql(number, sql_text_, positional_binds_)
                          : sql_->get_sql(number, sql_text_, positional_binds_))
                 : (total ? sql_->get_count_sql(number, sql_text_, named_binds_)
                          : sql_->get_sql(number, sql_text_, named_binds_));
  if (text.empty()) {
    fail(EINVAL, build_failure(*sql_, number));
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to generate SQL for cursor.\n")));
    ACE_ERROR_RETURN((LM_ERROR, ACE_TEXT("Cursor statement refused: %s\n"), errmsg_.c_str()), false);
  }
  // The rendered text and the binds of the chosen placeholder style go to the connection together
  // with flags_; a null result means the back end refused.
  query = positional ? conn_->create_query(sql_text_, &positional_binds_, flags_)
                     : conn_->create_query(sql_text_, &named_binds_, flags_);

  // Clears the iterators of any previous query before query_.reset destroys that query, the order
  // drop_query keeps.
  drop_query();
  query_.reset(query);
  // A statement the back end refused leaves its reason on the connection only: keep it here,
  // where the caller asks the cursor.
  if (!query_) fail(conn_->errnum() != 0 ? conn_->errnum() : EINVAL, conn_->errmsg());
  if (query_) {
    cur_ = query_->begin();
    if (cur_) {
      col_ = 0;
      // Only a usable statement gets its end: after a failed first fetch the row modes then
      // report the failure instead of printing an empty result.
      end_ = query_->end();
      failed_ = false;
      return true;
    }
  }
  // Reached when create_query refused or the first fetch failed; the rendered statement text is
  // logged.
  ACE_ERROR((LM_ERROR, ACE_TEXT("Failed init query for cursor generation: %s\n"), sql_text_.c_str()));
  ACE_ERROR_RETURN((LM_ERROR, ACE_TEXT("Cursor statement failed: %d, %s\n"), errnum(), errmsg()), false);
}

bool Legacy_Cursor::check() {
  if (!query_ && !init()) return false;
  if (failed_) return false;
  // A column is readable only with a live iterator, a column index below the row's column count
  // and a row before the end; anything else marks the cursor failed, so one read past the end
  // fails every later read.
  if (cur_.generator() != nullptr && col_ < cur_->column_count() && cur_ != end_) return true;
  failed_ = true;
  return false;
}

void Legacy_Cursor::next() {
  // Before a successful initialisation there is no row to step over.
  if (cur_.generator() == nullptr) return;
  const int count = cur_->column_count();
  // With 3 columns, col_ 2 becomes 3, which reaches the count: the row advances and col_ returns
  // to 0.
  if (++col_ >= count) {
    ++cur_;
    col_ = 0;
  }
}

bool Legacy_Cursor::clear_row() {
  // A readable row is only restarted at its first column, and the failure is cleared.
  if (cur_) {
    col_ = 0;
    failed_ = false;
    return true;
  }
  // Otherwise the current row is unusable: it is stepped over, and the cursor is failed again if
  // the next row cannot be read either. At the end there is nothing to clear.
  if (cur_ != end_) {
    ++cur_;
    col_ = 0;
    failed_ = !cur_;
    return !failed_;
  }
  return false;
}

bool Legacy_Cursor::eof() {
  // Runs the statement on first use; a statement that cannot run counts as end of data.
  if (!query_ && !init()) return true;
  return cur_ == end_;
}

void Legacy_Cursor::log_output_error(const char* type_name) {
  // The column name is asked only while an iterator exists; null becomes an empty string in the
  // log.
  const char* column = cur_.generator() != nullptr ? cur_->column_name(col_) : nullptr;
  ACE_ERROR((LM_ERROR,
             ACE_TEXT("Failed to output %s at row %d, column %d(%s) in SQL[%s] query result set from database "
                      "'%s': %d, %s\n"),
             type_name, cur_.index(), col_, column != nullptr ? column : "", sql_text_.c_str(),
             conn_ != nullptr ? conn_->db().name().c_str() : "", cur_.errnum(), cur_.errmsg()));
}

namespace {

// How each target reads a column that is not null; false when the value could not be had. The
// numeric targets keep what the accessor answered even then.
template <class T>
bool read_integer(const Query_Iterator& it, int col, T& value) {
  // Narrowed by static_cast to T with no range check; only the iterator's error decides success.
  value = static_cast<T>(it->integer_value(col));
  return it.errnum() == 0;
}

bool read_bool(const Query_Iterator& it, int col, bool& value) {
  // Any nonzero integer reads as true.
  value = it->integer_value(col) != 0;
  return it.errnum() == 0;
}

bool read_double(const Query_Iterator& it, int col, double& value) {
  value = it->double_value(col);
  return it.errnum() == 0;
}

template <class S>
bool read_text(const Query_Iterator& it, int col, S& value) {
  const char* text = it->string_value(col);
  // Null text or a negative length fails the read without touching value; the explicit length
  // keeps embedded NUL bytes.
  if (text == nullptr) return false;
  const int len = it->value_length(col);
  if (len < 0) return false;
  value.assign(text, static_cast<std::size_t>(len));
  return true;
}

template <class S>
bool read_bytes(const Query_Iterator& it, int col, S& value) {
  // The same for binary columns, read through binary_value into an unsigned-char string.
  const unsigned char* data = it->binary_value(col);
  if (data == nullptr) return false;
  const int len = it->value_length(col);
  if (len < 0) return false;
  value.assign(data, static_cast<std::size_t>(len));
  return true;
}

bool read_json(const Query_Iterator& it, int col, json_spirit::Value& value) {
  const char* text = it->string_value(col);
  if (text == nullptr) return false;
  const int len = it->value_length(col);
  if (len < 0) return false;
  // Text that is not JSON leaves a null value; the read itself succeeded.
  json_spirit::loads_json(text, static_cast<std::size_t>(len), value, 1);
  return true;
}

}  // namespace

// Every typed read: nothing while no column can be read; a null column gives the target's empty
// value (0, false, an empty string, a JSON null); a failed read is logged, marks the cursor failed
// and does not advance.
template <class T>
Legacy_Cursor& Legacy_Cursor::read_column(T& value, const char* type_name,
                                          bool (*read)(const Query_Iterator&, int, T&)) {
  // check() runs the statement on the first read and refuses once the cursor has failed, leaving
  // value untouched.
  if (!check()) return *this;
  // A null column is not given to the accessor: value becomes T(), e.g. 0 for int or an empty
  // string.
  if (cur_->column_type(col_) == CT_NULL) {
    value = T();
  } else if (!read(cur_, col_, value)) {
    log_output_error(type_name);
    failed_ = true;
    return *this;
  }
  // Advances only after a successful or null read, so a failed column stays current.
  next();
  return *this;
}

Legacy_Cursor& Legacy_Cursor::operator>>(double& value) { return read_column(value, "double", read_double); }
Legacy_Cursor& Legacy_Cursor::operator>>(std::string& value) { return read_column(value, "string", read_text); }
Legacy_Cursor& Legacy_Cursor::operator>>(plinth::secure_string& value) {
  return read_column(value, "secure_string", read_text);
}
Legacy_Cursor& Legacy_Cursor::operator>>(std::basic_string<unsigned char>& value) {
  return read_column(value, "ustring", read_bytes);
}
Legacy_Cursor& Legacy_Cursor::operator>>(plinth::secure_ustring& value) {
  return read_column(value, "secure_ustring", read_bytes);
}
Legacy_Cursor& Legacy_Cursor::operator>>(json_spirit::Value& value) { return read_column(value, "json", read_json); }
Legacy_Cursor& Legacy_Cursor::operator>>(short& value) { return read_column(value, "integer", read_integer); }
Legacy_Cursor& Legacy_Cursor::operator>>(unsigned short& value) {
  return read_column(value, "integer", read_integer);
}
Legacy_Cursor& Legacy_Cursor::operator>>(int& value) { return read_column(value, "integer", read_integer); }
Legacy_Cursor& Legacy_Cursor::operator>>(long& value) { return read_column(value, "integer", read_integer); }
Legacy_Cursor& Legacy_Cursor::operator>>(long long& value) { return read_column(value, "integer", read_integer); }
Legacy_Cursor& Legacy_Cursor::operator>>(bool& value) { return read_column(value, "integer", read_bool); }

Legacy_Cursor& Legacy_Cursor::operator>>(Query_Result_Printer& printer) {
  if (!check()) return *this;
  // query_one writes the current row's columns to the printer through the handler; on failure the
  // row is not stepped over, so clear_row() can still skip it.
  if (!conn_->query_one(cur_, printer, handler_, true)) {
    ACE_ERROR((LM_ERROR,
               ACE_TEXT("Failed to output row %d in SQL[%s] query result set from database '%s': %d, %s\n"),
               cur_.index(), sql_text_.c_str(), conn_->db().name().c_str(), cur_.errnum(), cur_.errmsg()));
    failed_ = true;
    return *this;
  }
  // Moves to the next row; col_ is not changed here.
  ++cur_;
  return *this;
}

Legacy_Cursor& Legacy_Cursor::operator>>(std::map<std::string, json_spirit::Value>& row) {
  json_spirit::Value value;
  {
    // The guard opens a JSON object on the row printer and closes it when this block ends, before
    // value is inspected.
    Query_Result_JSON_Row_Printer printer(value);
    Printer_Map_Guard guard(printer);
    *this >> static_cast<Query_Result_Printer&>(printer);
  }
  // A failed read leaves value something other than an object, so the map is emptied rather than
  // left with old entries.
  if (value.type() == json_spirit::obj_type)
    row = std::move(value.get_obj());
  else
    row.clear();
  return *this;
}

Legacy_Cursor& Legacy_Cursor::operator>>(std::vector<json_spirit::Value>& row) {
  json_spirit::Value value;
  {
    Query_Result_JSON_Row_Printer printer(value);
    Printer_Array_Guard guard(printer);
    *this >> static_cast<Query_Result_Printer&>(printer);
  }
  // The same as the map read, with an array of the row's values in column order.
  if (value.type() == json_spirit::array_type)
    row = std::move(value.get_array());
  else
    row.clear();
  return *this;
}

bool Legacy_Cursor::generate(Query_Result_Printer& printer) {
  // An unknown mode is refused before the statement runs and before the printer hears of it.
  if (mode_to_name(mode_) == nullptr && mode_ != MODE_NAME_ROWS) {
    failed_ = true;
    // failed_ is set as well as the own error so the cursor tests false.
    fail(EINVAL, "unknown cursor mode " + std::to_string(static_cast<int>(mode_)));
    ACE_ERROR_RETURN((LM_ERROR, ACE_TEXT("Unknown cursor generation mode: %d.\n"), static_cast<int>(mode_)),
                     false);
  }
  if (handler_ != nullptr) handler_->clear_last_map();
  // MODE_TOTAL is handled before init because generate_total runs its own row-count statement
  // through init_gen_total, replacing any current query.
  if (mode_ == MODE_TOTAL) return generate_total(printer);
  // Every other mode uses the current query and initialises only when there is none, so output
  // continues from wherever cur_ stands after earlier >> reads.
  if (!query_ && !init()) return false;
  switch (mode_) {
    case MODE_NAMES:
      return generate_names(printer);
    case MODE_FIRST_ROW:
      return generate_first_row(printer);
    case MODE_FIRST_COL:
      return generate_first_col(printer);
    case MODE_FIRST_VAL:
      return generate_first_value(printer);
    case MODE_ORM_FIRST_ROW:
      return generate_orm_first_row(printer);
    case MODE_ROWS:
      return generate_rows(printer);
    case MODE_NAME_ROWS:
      return generate_name_rows(printer);
    case MODE_ORM_ROWS:
      return generate_orm_rows(printer);
    case MODE_HEADER:
      return generate_header(printer);
    case MODE_RB_STD:
      return generate_row_base_standard(printer);
    case MODE_RB_ORM:
      return generate_row_base_orm(printer);
    case MODE_RB_ORM_TOTAL:
      return generate_row_base_orm_total(printer);
    case MODE_RB_ORM_ROWS:
      return generate_row_base_orm_rows(printer);
    default:
      break;
  }
  ACE_ERROR_RETURN((LM_ERROR, ACE_TEXT("Unknown cursor generation mode: %d.\n"), static_cast<int>(mode_)), false);
}

bool Legacy_Cursor::run(Query_Result_Printer& printer, Connection::Gen_Mode mode, long long* count) {
  // Connection::query consumes from cur_ up to end_ in the given generation mode; for the row
  // modes count points at rows_count_, which out_rows_count() answers.
  if (conn_ == nullptr || !conn_->query(cur_, end_, printer, mode, handler_, count)) {
    ACE_ERROR_RETURN((LM_ERROR, ACE_TEXT("Failed to query database.\n")), false);
  }
  return true;
}

bool Legacy_Cursor::generate_names(Query_Result_Printer& printer) {
  return run(printer, Connection::GEN_COL_NAMES, nullptr);
}

bool Legacy_Cursor::generate_first_row(Query_Result_Printer& printer) {
  Printer_Array_Guard guard(printer);
  return run(printer, Connection::GEN_FIRST_ROW, nullptr);
}

bool Legacy_Cursor::generate_first_col(Query_Result_Printer& printer) {
  Printer_Array_Guard guard(printer);
  return run(printer, Connection::GEN_FIRST_COL, &rows_count_);
}

bool Legacy_Cursor::generate_first_value(Query_Result_Printer& printer) {
  return run(printer, Connection::GEN_FIRST_VALUE, nullptr);
}

bool Legacy_Cursor::generate_orm_first_row(Query_Result_Printer& printer) {
  Printer_Map_Guard guard(printer);
  return run(printer, Connection::GEN_ORM_FIRST_ROW, nullptr);
}

bool Legacy_Cursor::generate_rows(Query_Result_Printer& printer) {
  Printer_Array_Guard guard(printer);
  return run(printer, Connection::GEN_ROWS, &rows_count_);
}

bool Legacy_Cursor::generate_name_rows(Query_Result_Printer& printer) {
  Printer_Array_Guard guard(printer);
  // Both runs share cur_: the column names first, then the rows from the same iterator, all inside
  // one array.
  return run(printer, Connection::GEN_COL_NAMES, nullptr) && run(printer, Connection::GEN_ROWS, &rows_count_);
}

bool Legacy_Cursor::generate_orm_rows(Query_Result_Printer& printer) {
  Printer_Array_Guard guard(printer);
  return run(printer, Connection::GEN_ORM_ROWS, &rows_count_);
}

bool Legacy_Cursor::generate_total(Query_Result_Printer& printer) {
  if (!init_gen_total()) return false;
  // Stays -1 when check() refuses the read, which the return value tests; a null count reads as 0.
  long long total = -1;
  *this >> total;
  // Printed even when the read failed, then as -1.
  printer.print_int(-1, "total", total);
  return total != -1;
}

bool Legacy_Cursor::rows_complete() {
  // The row loop ends on a fetch error as on the end of data. The count statement that follows
  // would replace cur_ and with it the only record of the error: the result stops here instead,
  // so that errnum() and errmsg() still tell why (the caller logs them, as for every generation).
  if (cur_.errnum() == 0) return true;
  failed_ = true;
  return false;
}

bool Legacy_Cursor::generate_header(Query_Result_Printer& printer) {
  Printer_Map_Guard guard(printer);
  // Each key is printed before its value is generated; && stops at the first failing step and the
  // guard still closes the map.
  return printer.print_key(-1, "names") && generate_names(printer) && printer.print_key(-1, "total") &&
         generate_total(printer);
}

bool Legacy_Cursor::generate_row_base_standard(Query_Result_Printer& printer) {
  Printer_Map_Guard guard(printer);
  // generate_total replaces the row query with the count query, so the names and rows must come
  // first.
  return printer.print_key(-1, "names") && generate_names(printer) && printer.print_key(-1, "rows") &&
         generate_rows(printer) && rows_complete() && printer.print_key(-1, "total") && generate_total(printer);
}

bool Legacy_Cursor::generate_row_base_orm(Query_Result_Printer& printer) {
  Printer_Map_Guard guard(printer);
  return printer.print_key(-1, "rows") && generate_orm_rows(printer) && rows_complete() &&
         printer.print_key(-1, "total") && generate_total(printer);
}

bool Legacy_Cursor::generate_row_base_orm_total(Query_Result_Printer& printer) {
  Printer_Map_Guard guard(printer);
  return printer.print_key(-1, "total") && generate_total(printer);
}

bool Legacy_Cursor::generate_row_base_orm_rows(Query_Result_Printer& printer) {
  Printer_Map_Guard guard(printer);
  // Only the rows: no count statement is run in this mode.
  return printer.print_key(-1, "rows") && generate_orm_rows(printer);
}

bool Legacy_Cursor::generate(yajl_gen_t* gen) {
  if (conn_ == nullptr || sql_ == nullptr) {
    ACE_ERROR_RETURN((LM_ERROR, ACE_TEXT("Session or SQL is null.\n")), false);
  }
  if (handler_ != nullptr) handler_->clear_last_map();
  Query_Result_YAJL_Printer yajl_printer(gen);
  // Without a pipe the YAJL printer receives the output directly.
  if (printer_ == nullptr) return generate(yajl_printer);
  // The pipe must not keep pointing at a printer that lives only for this call.
  Query_Result_Printer* previous = printer_->target();
  printer_->reset(&yajl_printer);
  // Output goes into the pipe, which forwards to the YAJL printer for this call only.
  const bool ok = generate(*static_cast<Query_Result_Printer*>(printer_));
  printer_->reset(previous);
  return ok;
}

bool Legacy_Cursor::fetch(json_spirit::Value& value) {
  // value starts as a default value and is filled by the JSON printer while this cursor is written
  // as a JSON_Generator.
  value = json_spirit::Value();
  json_spirit::JSON_Printer printer(&value);
  const bool ok = json_spirit::JSON_Writer::write(*this, printer, false);
  // On failure the cursor's own errnum() and errmsg() are logged.
  if (!ok) ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to fetch result: %d, %s\n"), errnum(), errmsg()));
  return ok;
}

}  // namespace sql
}  // namespace database
