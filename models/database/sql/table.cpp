/*
 * Builds the CREATE TABLE and DROP TABLE statements of one table from the columns, unique
 * constraints and foreign keys added to it, quoting the table name with the dialect's identifier
 * quote. get_sql and get_template_sql each give up on an empty name and otherwise hand over to
 * get_sql_i. That method writes the columns, then the uniques, then the non-empty foreign keys,
 * comma-separated inside one pair of parentheses.
 */
#include "models/database/sql/table.h"

#include <cerrno>
#include <new>

#include "models/database/database.h"
#include "models/database/dialect.h"

namespace database {
namespace sql {

Table::Table() = default;

Table::Table(const std::string& name) : name_(name) {}

Table::~Table() = default;

void Table::add_column(const char* name, const char* type, const char* options) {
  // The nothrow form yields a null pointer rather than an exception, so a failed allocation can be
  // tested and reported through errno.
  std::unique_ptr<Column> column(new (std::nothrow) Column(name, type, options));
  if (!column) {
    errno = ENOMEM;
    return;
  }
  columns_.push_back(std::move(column));
}

void Table::add_unique(const char* columns) { uniques_.push_back(columns); }

void Table::add_foreign(const Foreign_Key& key) { foreigns_.push_back(key); }

void Table::get_sql(const Database& db, std::ostringstream& os) const {
  if (name_.empty()) return;
  get_sql_i(db, name_, os);
}

void Table::get_template_sql(const Database& db, const std::string& table_name, std::ostringstream& os) const {
  if (table_name.empty()) return;
  get_sql_i(db, table_name, os);
}

void Table::get_sql_i(const Database& db, const std::string& table_name, std::ostringstream& os) const {
  const char q = Dialect::of(db).identifier_quote;
  os << "CREATE TABLE " << q << table_name << q << '(';
  bool first = true;
  // Puts a comma before every element but the first across all three lists, so a table with two
  // columns and one unique gets exactly two commas.
  auto separate = [&]() {
    if (!first) os << ',';
    first = false;
  };
  for (const auto& column : columns_) {
    separate();
    column->get_sql(db, os);
  }
  for (const char* unique : uniques_) {
    separate();
    // A null unique text is written as an empty "unique()" rather than dereferenced.
    os << "unique(" << (unique != nullptr ? unique : "") << ')';
  }
  for (const Foreign_Key& key : foreigns_) {
    // Empty foreign keys are skipped before separate() is called, so they leave no stray comma.
    if (key.empty()) continue;
    separate();
    key.get_sql(os);
  }
  os << ");";
}

void Table::get_drop_sql(const Database& db, std::ostringstream& os) const {
  if (name_.empty()) return;
  const char q = Dialect::of(db).identifier_quote;
  os << "DROP TABLE IF EXISTS " << q << name_ << q << ';';
}

}  // namespace sql
}  // namespace database
