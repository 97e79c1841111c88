/*
 * Runs one prepared SQLite statement for the library. Query owns the statement and finalizes it;
 * each begin() resets it and makes a new Row_Generator that steps it and serves the current row's
 * values. Only the generator recorded in the query's current_ may step, so an older generator's
 * fetch fails with a misuse error. The value readers share one cached sqlite3_value for the last
 * column read, and every step clears that cache. When the statement log watches a run, its end
 * reports the rows read or, for a statement without columns, how many rows the run changed.
 */
#include <cerrno>
#include <cstring>
#include <new>

#include "connectors/sqlite/sqlite_connection.h"

namespace database {
namespace sqlite {

namespace {
// sqlite3_column_blob() answers null for an empty blob; the library reads a null pointer as a
// failure, so an empty value points here instead.
const unsigned char empty_bytes[1] = {0};
}  // namespace

Row_Generator::Row_Generator(Query& query, sqlite3* handle, sqlite3_stmt* stmt)
    : sql::Query_Entry(Database::SQLITE),
      sql::Query_Entry_Generator(query.db()),
      query_(query),
      handle_(handle),
      stmt_(stmt),
      columns_(sqlite3_column_count(stmt)) {}

Row_Generator::~Row_Generator() {
  // Stopped before its end: the run is over all the same.
  if (watch_.running()) end_watch();
  if (query_.current_ == this) {
    // Ends the statement's read transaction now rather than when the query goes.
    sqlite3_reset(stmt_);
    query_.current_ = nullptr;
  }
}

int Row_Generator::fetch() {
  if (query_.current_ != this) {
    fail(SQLITE_MISUSE, "the statement was restarted by a later run");
    return -1;
  }
  // Once a run has finished or failed, fetch answers 1 or -1 again instead of stepping, because
  // stepping would start the statement over.
  if (stopped_ != 0) return stopped_;
  // The cached value belongs to the previous row, and the step below invalidates it.
  value_col_ = -1;
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) {
    on_row_ = true;
    // Names are taken once per generator, after the first successful step.
    if (names_.empty() && columns_ > 0) {
      names_.resize(static_cast<std::size_t>(columns_));
      for (int col = 0; col < columns_; ++col) names_[static_cast<std::size_t>(col)] = sqlite3_column_name(stmt_, col);
    }
    return 0;
  }
  on_row_ = false;
  if (rc == SQLITE_DONE) {
    if (watch_.running()) end_watch();
    // fetch gives 0 for a row, 1 at the end and -1 on failure.
    return stopped_ = 1;
  }
  fail(sqlite3_extended_errcode(handle_), sqlite3_errmsg(handle_));
  if (watch_.running()) end_watch();
  return stopped_ = -1;
}

void Row_Generator::end_watch() {
  const char* text = sqlite3_sql(stmt_);
  const std::size_t length = text != nullptr ? std::strlen(text) : 0;
  if (columns_ > 0) {
    watch_.finish(query_.conn_, text, length, query_.values_, index() + 1, true);
  } else {
    // The change count is the rise in total changes since begin(): for example 40 at begin and 43
    // now reports 3.
    watch_.finish(query_.conn_, text, length, query_.values_, sqlite3_total_changes64(handle_) - changes_before_, false);
  }
}

void Row_Generator::fail(int code, const char* text) {
  // A zero code is still recorded as SQLITE_ERROR, so errmsg() never answers "OK" after a failure.
  errnum_ = code != 0 ? code : SQLITE_ERROR;
  errmsg_ = text != nullptr ? text : sqlite3_errstr(errnum_);
}

void Row_Generator::unreadable(int col) {
  if (!on_row_) {
    fail(SQLITE_MISUSE, "no current row");
  } else if (col < 0 || col >= columns_) {
    fail(SQLITE_RANGE, "column index out of range");
  }
}

sql::Column_Type Row_Generator::column_type(int col) {
  // Unlike the other readers, an unreadable column here only gives CT_INVALID and records no
  // error.
  if (!on_row_ || col < 0 || col >= columns_) return sql::CT_INVALID;
  switch (sqlite3_value_type(value(col))) {
    case SQLITE_INTEGER: return sql::CT_INTEGER;
    case SQLITE_FLOAT: return sql::CT_DOUBLE;
    case SQLITE_TEXT: return sql::CT_STRING;
    case SQLITE_BLOB: return sql::CT_BINARY;
    case SQLITE_NULL: return sql::CT_NULL;
    default: return sql::CT_INVALID;
  }
}

const char* Row_Generator::column_name(int col) {
  // Names come from the statement, so they are there before the first row and after the last.
  if (col < 0 || col >= columns_) return nullptr;
  if (!names_.empty()) return names_[static_cast<std::size_t>(col)];
  return sqlite3_column_name(stmt_, col);
}

int Row_Generator::value_length(int col) {
  if (!readable(col)) return 0;
  return sqlite3_value_bytes(value(col));
}

const char* Row_Generator::string_value(int col) {
  if (!readable(col)) return nullptr;
  const unsigned char* p = sqlite3_value_text(value(col));
  if (p == nullptr) {
    // A null text means either a failed conversion for lack of memory or a value with no text,
    // such as SQL NULL; only the first is a failure.
    if (sqlite3_errcode(handle_) == SQLITE_NOMEM) {
      fail(SQLITE_NOMEM, sqlite3_errstr(SQLITE_NOMEM));
      return nullptr;
    }
    return reinterpret_cast<const char*>(empty_bytes);
  }
  return reinterpret_cast<const char*>(p);
}

const unsigned char* Row_Generator::binary_value(int col) {
  if (!readable(col)) return nullptr;
  const void* p = sqlite3_value_blob(value(col));
  if (p == nullptr) {
    // Same rule as for text: only a memory failure counts, and an empty or NULL blob gives the
    // shared empty bytes.
    if (sqlite3_errcode(handle_) == SQLITE_NOMEM) {
      fail(SQLITE_NOMEM, sqlite3_errstr(SQLITE_NOMEM));
      return nullptr;
    }
    return empty_bytes;
  }
  return static_cast<const unsigned char*>(p);
}

double Row_Generator::double_value(int col) {
  if (!readable(col)) return 0;
  return sqlite3_value_double(value(col));
}

long long Row_Generator::integer_value(int col) {
  if (!readable(col)) return 0;
  return sqlite3_value_int64(value(col));
}

Query::Query(const Database& db, unsigned long long flags, const database::Connection& conn, sqlite3* handle,
             sqlite3_stmt* stmt)
    : sql::Query(db, flags), conn_(conn), handle_(handle), stmt_(stmt) {}

Query::~Query() { sqlite3_finalize(stmt_); }

sql::Query_Iterator Query::begin() {
  // A second run starts over with the same bindings.
  sqlite3_reset(stmt_);
  // The older generator loses its row, so its readers fail instead of reading the restarted
  // statement.
  if (current_ != nullptr) current_->on_row_ = false;
  current_ = new (std::nothrow) Row_Generator(*this, handle_, stmt_);
  if (current_ == nullptr) {
    // On allocation failure the iterator gets a null generator, with errno set to ENOMEM.
    errno = ENOMEM;
  } else {
    // The iterator takes the first step: the run starts here.
    current_->watch_.start(conn_);
    // This is the baseline that end_watch subtracts for a statement without columns.
    if (current_->watch_.running()) current_->changes_before_ = sqlite3_total_changes64(handle_);
  }
  Row_Generator* generator = current_;
  return sql::Query_Iterator(this, generator);
}

// A null generator marks the end of a run.
sql::Query_Iterator Query::end() { return sql::Query_Iterator(this, nullptr); }

}  // namespace sqlite
}  // namespace database
