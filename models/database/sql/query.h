#ifndef MODELS_DATABASE_SQL_QUERY_H
#define MODELS_DATABASE_SQL_QUERY_H

#include <memory>

#include "models/database/database.h"

namespace database {
namespace sql {

// Type of the current row's value in one column. A code above CT_DECIMAL is not an error: the
// value is passed over without output.
enum Column_Type : int {
  CT_INVALID = 0,
  CT_INTEGER = 1,
  CT_DOUBLE = 2,
  CT_STRING = 3,
  CT_BINARY = 4,
  CT_NULL = 5,
  // A number no integer or double carries exactly, as its decimal text: an optional "-", digits,
  // optionally "." and digits, optionally an exponent ("-0.5", a DECIMAL(65) value, an unsigned
  // integer above the signed range). string_value and value_length give the text; integer_value
  // gives the value when it is a whole number that fits (a fraction is cut off, as from a
  // double; anything else fails), double_value the nearest double. Printed as a number in
  // every format (Query_Result_Printer::print_number).
  CT_DECIMAL = 6,
};

// The current row of a result set. Failures of the value accessors show through the generator's
// errnum() right after the call. Returned pointers stay valid until the row moves on.
class Query_Entry {
public:
  explicit Query_Entry(Database::Type type) : type_(type) {}
  virtual ~Query_Entry();

  virtual int column_count() = 0;
  virtual Column_Type column_type(int col) = 0;
  // Null when the name cannot be had.
  virtual const char* column_name(int col) = 0;
  virtual int value_length(int col) = 0;
  // Not necessarily NUL-terminated: read together with value_length(). Null on failure.
  virtual const char* string_value(int col) = 0;
  virtual const unsigned char* binary_value(int col) = 0;
  virtual double double_value(int col) = 0;
  virtual long long integer_value(int col) = 0;

  Database::Type type() const { return type_; }

private:
  Database::Type type_;
};

// A back end's row source.
class Query_Entry_Generator {
public:
  explicit Query_Entry_Generator(const Database& db) : db_(db) {}
  virtual ~Query_Entry_Generator();
  Query_Entry_Generator(const Query_Entry_Generator&) = delete;
  Query_Entry_Generator& operator=(const Query_Entry_Generator&) = delete;

  // Also answers column_count and column_name when the generator is at its end.
  virtual Query_Entry& entry() = 0;
  // Error of the last fetch or value access; 0 when there was none.
  virtual int errnum() = 0;
  virtual const char* errmsg() = 0;
  // 0: a next row is current; 1: no further row; anything else: error.
  virtual int fetch() = 0;

  // Fetches the next row: true when one is current. False at the end (end() becomes true) and
  // on error (end() stays false).
  bool next();
  bool end() const { return end_; }
  int index() const { return index_; }
  const Database& db() const { return db_; }

private:
  const Database& db_;
  int index_ = -1;
  bool end_ = false;
};

class Query;

// Copyable iterator over a result set. Copies share one generator and therefore its position;
// only the validity is per copy. A failed fetch compares equal to the end iterator, so a loop
// "while (it && it != end)" stops at the end of data and after an error alike.
class Query_Iterator {
public:
  // Takes ownership of `generator` (shared with every copy) and moves it onto the first row.
  explicit Query_Iterator(Query* query = nullptr, Query_Entry_Generator* generator = nullptr);

  Query_Iterator& operator++();
  // Both require a generator: test the iterator first.
  Query_Entry& operator*() const { return generator_->entry(); }
  Query_Entry* operator->() const { return &generator_->entry(); }
  bool operator==(const Query_Iterator& other) const;
  bool operator!=(const Query_Iterator& other) const { return !(*this == other); }
  explicit operator bool() const { return valid_ && generator_; }

  int index() const { return generator_ ? generator_->index() : -1; }
  int errnum() const { return generator_ ? generator_->errnum() : 0; }
  const char* errmsg() const { return generator_ ? generator_->errmsg() : "OK"; }

  Query* query() const { return query_; }
  Query_Entry_Generator* generator() const { return generator_.get(); }

private:
  Query* query_;
  std::shared_ptr<Query_Entry_Generator> generator_;
  bool valid_ = false;
};

// One prepared statement with its bindings, made by a connection from SQL text. Every iterator of
// a query is destroyed before the query.
class Query {
public:
  Query(const Database& db, unsigned long long flags) : db_(db), flags_(flags) {}
  virtual ~Query();
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  // Runs the statement: Query_Iterator(this, new generator), already on the first row.
  virtual Query_Iterator begin() = 0;
  // Query_Iterator(this, nullptr).
  virtual Query_Iterator end() = 0;

  const Database& db() const { return db_; }
  unsigned long long flags() const { return flags_; }

private:
  const Database& db_;
  unsigned long long flags_;
};

}  // namespace sql
}  // namespace database

#endif
