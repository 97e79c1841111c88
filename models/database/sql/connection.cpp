/*
 * Turns the rows of an SQL query into printer calls. The query entry points build or take a Query,
 * open its iterator with begin() before end(), and dispatch on Gen_Mode. The generators emit
 * column names, whole rows (arrays, or maps keyed by name in the ORM forms), the first row, the
 * first column or the first value. Every value passes through val_from_grid, which reads it by
 * column type. An optional Query_Result_Handler may keep, skip, rename or copy each column name
 * and may take over any value before the printer's default output.
 */
#include "models/database/sql/connection.h"

#include <cerrno>
#include <memory>
#include <new>

#include <ace/Log_Msg.h>

#include "models/database/sql/cursor.h"
#include "models/database/sql/printers/query_result_printer.h"
#include "models/database/sql/query_result_handler.h"

namespace database {
namespace sql {

namespace {

// The handler and printer take 64-bit lengths; a back end's int length keeps its sign.
inline unsigned long long widen(int len) { return static_cast<unsigned long long>(static_cast<long long>(len)); }

// The per-value steps live here, file-local, so that the row loops reach them by direct calls
// rather than through the shared library's symbol table; the public members forward to them.
bool val_from_grid(Connection& conn, const char* name, const Query_Iterator& it, int col,
                   Query_Result_Handler* handler, Query_Result_Printer& printer, bool skip) {
  Query_Entry& entry = *it;
  const int type = entry.column_type(col);
  // Type codes above CT_DECIMAL count as success with nothing printed. A code that reaches the
  // switch but matches no case fails the value.
  if (type > CT_DECIMAL) return true;
  switch (type) {
    case CT_INTEGER: {
      const long long v = entry.integer_value(col);
      // Each read is followed by the iterator's error check. A non-zero errnum fails the value,
      // and with it the row and the whole generation.
      if (it.errnum() != 0) return false;
      if (handler != nullptr) {
        // In skip mode, the handler's skip hook alone decides the result and the printer is not
        // called. Otherwise, a handle hook returning true means the handler dealt with the value
        // itself, and false falls through to the printer.
        if (skip) return handler->skip_integer(conn, col, name, v);
        if (handler->handle_integer(conn, col, name, v, printer)) return true;
      }
      return printer.print_int(col, name, v);
    }
    case CT_DOUBLE: {
      const double v = entry.double_value(col);
      if (it.errnum() != 0) return false;
      if (handler != nullptr) {
        if (skip) return handler->skip_double(conn, col, name, v);
        if (handler->handle_double(conn, col, name, v, printer)) return true;
      }
      return printer.print_double(col, name, v);
    }
    case CT_STRING: {
      const char* p = entry.string_value(col);
      if (it.errnum() != 0) return false;
      // The length is widened with its sign kept: a back-end length of -1 reaches the hooks and
      // the printer as 18446744073709551615, not 4294967295.
      const unsigned long long len = widen(entry.value_length(col));
      if (it.errnum() != 0) return false;
      if (handler != nullptr) {
        if (skip) return handler->skip_string(conn, col, name, p, len);
        if (handler->handle_string(conn, col, name, p, len, printer)) return true;
      }
      return printer.print_cstr(col, name, p, len);
    }
    case CT_BINARY: {
      const unsigned char* p = entry.binary_value(col);
      if (it.errnum() != 0) return false;
      const unsigned long long len = widen(entry.value_length(col));
      if (it.errnum() != 0) return false;
      if (handler != nullptr) {
        if (skip) return handler->skip_binary(conn, col, name, p, len);
        if (handler->handle_binary(conn, col, name, p, len, printer)) return true;
      }
      return printer.print_custr(col, name, p, len);
    }
    case CT_DECIMAL: {
      const char* p = entry.string_value(col);
      if (it.errnum() != 0) return false;
      const unsigned long long len = widen(entry.value_length(col));
      if (it.errnum() != 0) return false;
      // The handler's hooks see a decimal as the text it is; what they leave is printed as a
      // number.
      if (handler != nullptr) {
        if (skip) return handler->skip_string(conn, col, name, p, len);
        if (handler->handle_string(conn, col, name, p, len, printer)) return true;
      }
      return printer.print_number(col, name, p, len);
    }
    // A NULL has no value to read, so it needs no error check.
    case CT_NULL:
      if (handler != nullptr) {
        if (skip) return handler->skip_null(conn, col, name);
        if (handler->handle_null(conn, col, name, printer)) return true;
      }
      return printer.print_null(col, name);
    default:  // CT_INVALID, or a negative code
      return false;
  }
}

// Emits one value with its key as the handler directs. KEY_KEEP prints the key (when with_keys is
// set) and the value. KEY_SKIP prints no key and sends the value to the skip hooks. KEY_RENAME
// starts over with the new name, which goes through handle_key again. KEY_COPY emits the value
// under the original name and then again under the new one. For example, copying "id" to "uid" in
// a map row gives an "id" entry, followed by whatever handle_key decides for "uid".
bool row_val(Connection& conn, Query_Result_Printer& printer, Query_Result_Handler* handler, const char* name,
             const Query_Iterator& it, int col, bool with_keys) {
  if (handler == nullptr) {
    if (with_keys && !printer.print_key(col, name)) return false;
    return val_from_grid(conn, name, it, col, nullptr, printer, false);
  }
  const char* new_name = nullptr;
  switch (handler->handle_key(name, new_name)) {
    case Connection::KEY_KEEP:
      if (with_keys && !printer.print_key(col, name)) return false;
      return val_from_grid(conn, name, it, col, handler, printer, false);
    case Connection::KEY_SKIP:
      return val_from_grid(conn, name, it, col, handler, printer, true);
    case Connection::KEY_RENAME:
      return row_val(conn, printer, handler, new_name, it, col, with_keys);
    case Connection::KEY_COPY:
      if (with_keys && !printer.print_key(col, name)) return false;
      if (!val_from_grid(conn, name, it, col, handler, printer, false)) return false;
      return row_val(conn, printer, handler, new_name, it, col, with_keys);
    default:
      return false;
  }
}

}  // namespace

Connection::Connection(const Database& db) : database::Connection(db) { sql_layer_ = true; }

Connection::~Connection() = default;

// The default resets the report to its defaults before running the statement through execute. A
// caller therefore gets a reset report even when execution fails.
bool Connection::execute_counted(const std::string& sql, Statement_Report& report) {
  report = Statement_Report();
  return execute(sql);
}

// The schema-step hooks default to no-ops that succeed, and schema_steps_atomic answers false.
bool Connection::begin_schema_step(const std::string&) { return true; }

bool Connection::end_schema_step(const std::string&, bool) { return true; }

bool Connection::schema_steps_atomic() { return false; }

database::Cursor* Connection::create_cursor(database::Cursor::Type type) {
  // Only SQL cursors are made here. Any other type gets null with errno left as it was; an
  // allocation failure gets null with errno set to ENOMEM.
  if (type != database::Cursor::SQL) return nullptr;
  database::Cursor* cursor = new (std::nothrow) sql::Cursor(this);
  if (cursor == nullptr) errno = ENOMEM;
  return cursor;
}

void Connection::destroy_cursor(database::Cursor* cursor) { delete cursor; }

bool Connection::query(const std::string& sql, const std::map<std::string, Binding_Value>* binds,
                       Query_Result_Printer& printer, Gen_Mode mode, Query_Result_Handler* handler,
                       long long* count) {
  // The unique_ptr owns the Query and deletes it once generation returns. A null from create_query
  // goes on to the Query* form, which logs it and fails.
  std::unique_ptr<Query> q(create_query(sql, binds, 0));
  return query(q.get(), printer, mode, handler, count);
}

bool Connection::query(const std::string& sql, const std::vector<Binding_Value>* binds,
                       Query_Result_Printer& printer, Gen_Mode mode, Query_Result_Handler* handler,
                       long long* count) {
  std::unique_ptr<Query> q(create_query(sql, binds, 0));
  return query(q.get(), printer, mode, handler, count);
}

bool Connection::query(Query* q, Query_Result_Printer& printer, Gen_Mode mode, Query_Result_Handler* handler,
                       long long* count) {
  if (q == nullptr) {
    // Logs at emergency priority with the source file and line, then returns false.
    ACE_ERROR_RETURN((LM_EMERGENCY, ACE_TEXT("Unexpected error in %N:%l, qry is NULL:\n%?\n")), false);
  }
  Query_Iterator it = q->begin();
  Query_Iterator end = q->end();
  return query(it, end, printer, mode, handler, count);
}

bool Connection::query(Query_Iterator& it, const Query_Iterator& end, Query_Result_Printer& printer, Gen_Mode mode,
                       Query_Result_Handler* handler, long long* count) {
  // The count is zeroed first, so it stays 0 after a failure before any row and in modes that
  // never count rows.
  if (count != nullptr) *count = 0;
  // The default handler that callers such as the legacy cursor pass when the user set none would
  // otherwise be asked about every name and value for answers known in advance.
  if (handler != nullptr && handler->is_inert()) handler = nullptr;
  // Only the row modes receive count. GEN_COL_NAMES needs only the iterator, because the names
  // come from the current entry.
  switch (mode) {
    case GEN_ROWS_WITH_COL_NAMES:
      return gen_rows_with_col_names(it, end, printer, handler, count);
    case GEN_COL_NAMES:
      return gen_col_names(it, printer, handler);
    case GEN_FIRST_ROW:
      return gen_first_row(it, end, printer, handler);
    case GEN_FIRST_COL:
      return gen_first_col(it, end, printer, handler);
    case GEN_FIRST_VALUE:
      return gen_first_value(it, end, printer, handler);
    case GEN_ORM_FIRST_ROW:
      return gen_orm_first_row(it, end, printer, handler);
    case GEN_ROWS:
      return gen_rows(it, end, printer, handler, count);
    case GEN_ORM_ROWS:
      return gen_orm_rows(it, end, printer, handler, count);
  }
  // A mode value outside the listed ones fails.
  return false;
}

// The Query* forms: begin() runs the statement, and it must come before end().
#define TESSARK_GEN_FROM_QUERY(call)    \
  Query_Iterator it = q->begin();       \
  Query_Iterator end = q->end();        \
  return call

bool Connection::gen_first_row(Query* q, Query_Result_Printer& printer, Query_Result_Handler* handler) {
  TESSARK_GEN_FROM_QUERY(gen_first_row(it, end, printer, handler));
}

bool Connection::gen_first_col(Query* q, Query_Result_Printer& printer, Query_Result_Handler* handler) {
  TESSARK_GEN_FROM_QUERY(gen_first_col(it, end, printer, handler));
}

bool Connection::gen_first_value(Query* q, Query_Result_Printer& printer, Query_Result_Handler* handler) {
  TESSARK_GEN_FROM_QUERY(gen_first_value(it, end, printer, handler));
}

bool Connection::gen_orm_first_row(Query* q, Query_Result_Printer& printer, Query_Result_Handler* handler) {
  TESSARK_GEN_FROM_QUERY(gen_orm_first_row(it, end, printer, handler));
}

bool Connection::gen_rows(Query* q, Query_Result_Printer& printer, Query_Result_Handler* handler, long long* count) {
  TESSARK_GEN_FROM_QUERY(gen_rows(it, end, printer, handler, count));
}

bool Connection::gen_rows_with_col_names(Query* q, Query_Result_Printer& printer, Query_Result_Handler* handler,
                                         long long* count) {
  TESSARK_GEN_FROM_QUERY(gen_rows_with_col_names(it, end, printer, handler, count));
}

bool Connection::gen_orm_rows(Query* q, Query_Result_Printer& printer, Query_Result_Handler* handler,
                              long long* count) {
  TESSARK_GEN_FROM_QUERY(gen_orm_rows(it, end, printer, handler, count));
}

#undef TESSARK_GEN_FROM_QUERY

bool Connection::gen_val_from_grid(const char* name, const Query_Iterator& it, int col,
                                   Query_Result_Handler* handler, Query_Result_Printer& printer, bool skip) {
  return val_from_grid(*this, name, it, col, handler, printer, skip);
}

// Passes a column name through the handler. In preview mode, the handler's preview_name gets the
// name instead of the printer, and without a handler preview does nothing. KEY_SKIP emits nothing
// and KEY_RENAME repeats the decision for the new name. KEY_COPY emits the original name and then
// the new name's outcome, failing if either fails.
bool Connection::handle_name(Query_Result_Printer& printer, Query_Result_Handler* handler, int col,
                             const char* name, bool preview) {
  if (handler == nullptr) return preview ? true : printer.print_name(col, name);
  const char* new_name = nullptr;
  switch (handler->handle_key(name, new_name)) {
    case KEY_KEEP:
      return preview ? handler->preview_name(col, name) : printer.print_name(col, name);
    case KEY_SKIP:
      return true;
    case KEY_RENAME:
      return handle_name(printer, handler, col, new_name, preview);
    case KEY_COPY: {
      const bool ok = preview ? handler->preview_name(col, name) : printer.print_name(col, name);
      return ok && handle_name(printer, handler, col, new_name, preview);
    }
    default:
      return false;
  }
}

bool Connection::handle_row_val(Query_Result_Printer& printer, Query_Result_Handler* handler, const char* name,
                                const Query_Iterator& it, int col, bool with_keys) {
  return row_val(*this, printer, handler, name, it, col, with_keys);
}

// Prints the current entry's column names as one array without advancing the iterator.
// handle_pre_end_names runs before the array is closed, so a handler can add names. Any failure
// returns at once, before end_array.
bool Connection::gen_col_names(const Query_Iterator& it, Query_Result_Printer& printer,
                               Query_Result_Handler* handler) {
  // Without a generator there is no statement to ask for its columns.
  if (it.generator() == nullptr) return false;
  Query_Entry& entry = *it;
  printer.start_array();
  for (int col = 0; col < entry.column_count(); ++col) {
    const char* name = entry.column_name(col);
    if (name == nullptr) return false;
    const bool ok = handler != nullptr ? handle_name(printer, handler, col, name, false)
                                       : printer.print_name(col, name);
    if (!ok) return false;
  }
  if (handler != nullptr && !handler->handle_pre_end_names(*this, printer)) return false;
  printer.end_array();
  return true;
}

// Walks the rows until end, printing each as an array, or as a map keyed by column name when orm
// is set. With a handler, the first row also previews each column's name. Each row ends with
// handle_pre_end_row inside its container, and handle_pre_end_rows runs once after the last row.
bool Connection::gen_rows_i(Query_Iterator& it, const Query_Iterator& end, Query_Result_Printer& printer,
                            Query_Result_Handler* handler, long long* count, bool orm) {
  bool first = true;
  while (it && it != end) {
    Query_Entry& entry = *it;
    if (orm)
      printer.start_map();
    else
      printer.start_array();
    for (int col = 0; col < entry.column_count(); ++col) {
      const char* name = entry.column_name(col);
      if (name == nullptr) return false;
      if (handler != nullptr) {
        // The handler sees each column's translated name once, right before its first value.
        if (first && !handle_name(printer, handler, col, name, true)) return false;
        if (!row_val(*this, printer, handler, name, it, col, orm)) return false;
      } else {
        if (orm && !printer.print_key(col, name)) return false;
        if (!val_from_grid(*this, name, it, col, nullptr, printer, false)) return false;
      }
    }
    if (handler != nullptr && !handler->handle_pre_end_row(*this, orm, printer)) return false;
    if (orm)
      printer.end_map();
    else
      printer.end_array();
    // Only a row whose values and closing all succeeded is counted, so three complete rows give 3.
    if (count != nullptr) ++*count;
    ++it;
    first = false;
  }
  // The loop also stops when the iterator turns false. Stopping anywhere but end fails the whole
  // result.
  if (it != end) return false;
  return handler != nullptr ? handler->handle_pre_end_rows(*this, orm, printer) : true;
}

bool Connection::gen_rows(Query_Iterator& it, const Query_Iterator& end, Query_Result_Printer& printer,
                          Query_Result_Handler* handler, long long* count) {
  return gen_rows_i(it, end, printer, handler, count, false);
}

bool Connection::gen_orm_rows(Query_Iterator& it, const Query_Iterator& end, Query_Result_Printer& printer,
                              Query_Result_Handler* handler, long long* count) {
  return gen_rows_i(it, end, printer, handler, count, true);
}

bool Connection::gen_rows_with_col_names(Query_Iterator& it, const Query_Iterator& end,
                                         Query_Result_Printer& printer, Query_Result_Handler* handler,
                                         long long* count) {
  // The names come from the first entry, and gen_col_names leaves the iterator on it, so that
  // first row is printed as well. The names array comes before the row arrays.
  if (!it) return false;
  if (!gen_col_names(it, printer, handler)) return false;
  return gen_rows_i(it, end, printer, handler, count, false);
}

// Prints only the current row's values, with keys when orm is set, and wraps them in no array or
// map of its own. An empty result succeeds with nothing printed and no hook called. No name
// preview is made.
bool Connection::gen_first_row_i(Query_Iterator& it, const Query_Iterator& end, Query_Result_Printer& printer,
                                 Query_Result_Handler* handler, bool orm) {
  if (!it) return false;
  if (it == end) return true;
  Query_Entry& entry = *it;
  for (int col = 0; col < entry.column_count(); ++col) {
    const char* name = entry.column_name(col);
    if (name == nullptr) return false;
    if (!row_val(*this, printer, handler, name, it, col, orm)) return false;
  }
  return handler != nullptr ? handler->handle_pre_end_row(*this, orm, printer) : true;
}

bool Connection::gen_first_row(Query_Iterator& it, const Query_Iterator& end, Query_Result_Printer& printer,
                               Query_Result_Handler* handler) {
  return gen_first_row_i(it, end, printer, handler, false);
}

bool Connection::gen_orm_first_row(Query_Iterator& it, const Query_Iterator& end, Query_Result_Printer& printer,
                                   Query_Result_Handler* handler) {
  return gen_first_row_i(it, end, printer, handler, true);
}

// Prints column 0 of every remaining row, with no key. handle_key is asked once for the whole
// column: KEY_SKIP prints nothing and leaves the rows unread, and KEY_RENAME uses the new name for
// every value.
bool Connection::gen_first_col(Query_Iterator& it, const Query_Iterator& end, Query_Result_Printer& printer,
                               Query_Result_Handler* handler) {
  if (!it) return false;
  if (it == end) return true;
  Query_Entry& entry = *it;
  if (entry.column_count() < 1) return false;
  const char* name = entry.column_name(0);
  if (name == nullptr) return false;
  if (handler == nullptr) return gen_cols_ii(it, 0, end, name, printer, nullptr);
  const char* new_name = nullptr;
  switch (handler->handle_key(name, new_name)) {
    case KEY_SKIP:
      return true;
    case KEY_RENAME:
      return gen_cols_ii(it, 0, end, new_name, printer, handler);
    case KEY_KEEP:
    case KEY_COPY:  // one column of values has room for one name only
      return gen_cols_ii(it, 0, end, name, printer, handler);
    default:
      return false;
  }
}

// Prints one column's value from each row, advancing the iterator. It returns true once the loop
// stops, whether at end or because the iterator turned false.
bool Connection::gen_cols_ii(Query_Iterator& it, int col, const Query_Iterator& end, const char* name,
                             Query_Result_Printer& printer, Query_Result_Handler* handler) {
  while (it && it != end) {
    if (!val_from_grid(*this, name, it, col, handler, printer, false)) return false;
    ++it;
  }
  return true;
}

// Prints column 0 of the first row. The name is read before the end test, so an empty result
// prints a null under the column's name without asking the handler.
bool Connection::gen_first_value(Query_Iterator& it, const Query_Iterator& end, Query_Result_Printer& printer,
                                 Query_Result_Handler* handler) {
  if (!it) return false;
  const char* name = it->column_name(0);
  if (name == nullptr) return false;
  if (it == end) return printer.print_null(0, name);
  if (handler == nullptr) return val_from_grid(*this, name, it, 0, nullptr, printer, false);
  const char* new_name = nullptr;
  switch (handler->handle_key(name, new_name)) {
    case KEY_SKIP:
      return true;
    case KEY_RENAME:
      return val_from_grid(*this, new_name, it, 0, handler, printer, false);
    case KEY_KEEP:
    case KEY_COPY:
      return val_from_grid(*this, name, it, 0, handler, printer, false);
    default:
      return false;
  }
}

// Prints the current row's values without advancing the iterator and without the row hooks.
// with_keys decides whether each value is preceded by its key.
bool Connection::query_one(const Query_Iterator& it, Query_Result_Printer& printer, Query_Result_Handler* handler,
                           bool with_keys) {
  if (it.generator() == nullptr) return false;
  Query_Entry& entry = *it;
  for (int col = 0; col < entry.column_count(); ++col) {
    const char* name = entry.column_name(col);
    // A nameless column cannot become a key; stop rather than hand the printer a null key.
    if (name == nullptr) return false;
    if (!row_val(*this, printer, handler, name, it, col, with_keys)) return false;
  }
  return true;
}

// Null when the held connection is not an sql::Connection, and also when it holds none.
Connection* connection_of(const ACE_Intrusive_Auto_Ptr<database::Connection>& conn) {
  return dynamic_cast<Connection*>(conn.get());
}

}  // namespace sql
}  // namespace database
