#include "models/database/sql/multi_rows_inserter.h"

namespace database {
namespace sql {

Multi_Rows_Inserter::Multi_Rows_Inserter(Connection& conn, const char* table, unsigned int batch)
    : vevaded::Insert_SQL(table), conn_(&conn), batch_(batch) {}

Multi_Rows_Inserter::~Multi_Rows_Inserter() = default;

bool Multi_Rows_Inserter::new_row() {
  const auto& rows = entries();
  if (!rows.empty()) {
    const unsigned long long values =
        (static_cast<unsigned long long>(rows.size()) + 1) * static_cast<unsigned long long>(rows.front().size());
    if (values >= batch_) {
      if (!conn_->execute(static_cast<const vevaded::SQL&>(*this))) return false;
      // The values set next begin the first row of the new batch.
      clear_entries();
      return true;
    }
  }
  if (!empty()) new_entry();
  return true;
}

}  // namespace sql
}  // namespace database
