#ifndef MODELS_DATABASE_SQL_FOREIGN_KEY_H
#define MODELS_DATABASE_SQL_FOREIGN_KEY_H

#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace database {
namespace sql {

// A table-level foreign key constraint. Column and table texts are the caller's (string
// literals) and are not copied.
class Foreign_Key {
public:
  enum Flag : unsigned int { UPDATE_CASCADE = 1, DELETE_CASCADE = 2 };

  Foreign_Key(const char* table, unsigned int flags);

  // Appends a (local column, referenced column) pair.
  void add_key(const char* column, const char* foreign_column);
  // True when there is no pair or no referenced table; such a key writes nothing.
  bool empty() const;
  void get_sql(std::ostringstream& os) const;

  const char* table() const { return table_; }
  const std::vector<std::pair<const char*, const char*>>& keys() const { return keys_; }
  const std::string& actions() const { return actions_; }

private:
  std::vector<std::pair<const char*, const char*>> keys_;
  const char* table_;
  std::string actions_;
};

}  // namespace sql
}  // namespace database

#endif
