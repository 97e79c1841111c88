/*
 * Collects column pairs and cascade flags, then writes one table-level foreign key clause.
 */
#include "models/database/sql/foreign_key.h"

namespace database {
namespace sql {

Foreign_Key::Foreign_Key(const char* table, unsigned int flags) : table_(table) {
  // Both flags (3) give " on delete cascade on update cascade", delete always first.
  if ((flags & DELETE_CASCADE) != 0) actions_ += " on delete cascade";
  if ((flags & UPDATE_CASCADE) != 0) actions_ += " on update cascade";
}

void Foreign_Key::add_key(const char* column, const char* foreign_column) {
  keys_.emplace_back(column, foreign_column);
}

// A null or empty table makes the key empty, so get_sql writes nothing.
bool Foreign_Key::empty() const { return keys_.empty() || table_ == nullptr || *table_ == '\0'; }

void Foreign_Key::get_sql(std::ostringstream& os) const {
  if (empty()) return;
  // Pairs (a,x),(b,y) on table t give: foreign key(a,b) references t(x,y).
  os << "foreign key(";
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    if (i > 0) os << ',';
    if (keys_[i].first != nullptr) os << keys_[i].first;
  }
  os << ") references " << table_ << '(';
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    if (i > 0) os << ',';
    if (keys_[i].second != nullptr) os << keys_[i].second;
  }
  os << ')' << actions_;
}

}  // namespace sql
}  // namespace database
