#ifndef MODELS_DATABASE_SQL_TABLE_H
#define MODELS_DATABASE_SQL_TABLE_H

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "models/database/sql/column.h"
#include "models/database/sql/foreign_key.h"

namespace database {

class Database;

namespace sql {

// A table of a schema: columns, unique constraints and foreign keys, and the DDL for them.
// The `char const*` texts handed in are kept, not copied: they must outlive the table.
class Table {
public:
  Table();
  explicit Table(const std::string& name);
  ~Table();
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  const std::string& name() const { return name_; }

  // Appends a column; see Column for the options grammar. On allocation failure errno is ENOMEM
  // and nothing is appended.
  void add_column(const char* name, const char* type, const char* options);
  // `columns` is the inside of one unique(...) constraint.
  void add_unique(const char* columns);
  void add_foreign(const Foreign_Key& key);

  const std::vector<std::unique_ptr<Column>>& columns() const { return columns_; }
  const std::vector<const char*>& uniques() const { return uniques_; }
  const std::vector<Foreign_Key>& foreigns() const { return foreigns_; }

  // CREATE TABLE under the table's own name; nothing when the name is empty.
  void get_sql(const Database& db, std::ostringstream& os) const;
  // The same statement under `table_name`, for tables made from a template at run time.
  void get_template_sql(const Database& db, const std::string& table_name, std::ostringstream& os) const;
  void get_sql_i(const Database& db, const std::string& table_name, std::ostringstream& os) const;
  void get_drop_sql(const Database& db, std::ostringstream& os) const;

private:
  std::string name_;
  std::vector<std::unique_ptr<Column>> columns_;
  std::vector<const char*> uniques_;
  std::vector<Foreign_Key> foreigns_;
};

}  // namespace sql
}  // namespace database

#endif
