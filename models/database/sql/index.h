#ifndef MODELS_DATABASE_SQL_INDEX_H
#define MODELS_DATABASE_SQL_INDEX_H

#include <sstream>
#include <string>
#include <vector>

namespace database {

class Database;

namespace sql {

// An index of a schema and its CREATE INDEX text.
class Index {
public:
  struct Column {
    std::string name;
    int length = 0;  // prefix length, written for mysql only
    bool desc = false;
  };

  Index();
  explicit Index(const std::string& name);
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;

  const std::string& name() const { return name_; }
  void name(const std::string& v) { name_ = v; }
  const std::string& table() const { return table_; }
  void table(const std::string& v) { table_ = v; }
  bool unique() const { return unique_; }
  void unique(bool v) { unique_ = v; }

  void add_column(const std::string& name, int length, bool desc);
  // Column text that replaces the column list. Without `copy` the caller's pointer is kept and
  // must outlive the index.
  void add_columns(const char* columns, bool copy);

  const std::vector<Column>& columns() const { return columns_; }
  const char* column_text() const { return column_text_; }

  // CREATE INDEX under the index's own name and table; nothing when either is empty.
  void get_sql(const Database& db, std::ostringstream& os) const;
  // For an index of a template: named "idx_<table_name>[_<own name>]" on `table_name`.
  void get_template_sql(const Database& db, const std::string& table_name, std::ostringstream& os) const;
  void get_sql_i(const Database& db, const std::string& index_name, const std::string& table_name,
                 std::ostringstream& os) const;

private:
  std::string name_;
  std::string table_;
  bool unique_ = false;
  std::vector<Column> columns_;
  const char* column_text_ = nullptr;
  std::string column_text_copy_;
};

}  // namespace sql
}  // namespace database

#endif
