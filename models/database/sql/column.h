#ifndef MODELS_DATABASE_SQL_COLUMN_H
#define MODELS_DATABASE_SQL_COLUMN_H

#include <sstream>
#include <string>
#include <vector>

namespace database {

class Database;

namespace sql {

class Table;

// One column definition of a table. Only Table::add_column creates one, and the table owns it.
// `name` and `type` point at the caller's text (string literals), which must outlive the column.
class Column {
public:
  const char* name() const { return name_; }
  const char* type() const { return type_; }
  int size() const { return size_; }
  bool not_null() const { return not_null_; }
  const std::string& default_value() const { return default_; }
  bool primary() const { return primary_; }
  bool autoincrement() const { return autoincrement_; }
  bool unique() const { return unique_; }
  const std::string& references() const { return references_; }
  const std::vector<std::string>& actions() const { return actions_; }
  const std::string& collate() const { return collate_; }

  // Appends the column's text inside a CREATE TABLE statement for `db`.
  void get_sql(const Database& db, std::ostringstream& os) const;

private:
  friend class Table;

  // `options`: "name[=value]" items separated by ";" (size, not_null, default, primary, unique,
  // foreigner, collate, autoincrement). Unknown names are logged and skipped.
  Column(const char* name, const char* type, const char* options);
  void parse_options(const char* options);

  const char* name_;
  const char* type_;
  int size_ = 0;
  bool not_null_ = false;
  std::string default_;
  bool primary_ = false;
  bool autoincrement_ = false;
  bool unique_ = false;
  std::string references_;
  std::vector<std::string> actions_;
  std::string collate_;
};

}  // namespace sql
}  // namespace database

#endif
