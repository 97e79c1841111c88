#ifndef MODELS_DATABASE_SQL_MULTI_ROWS_INSERTER_H
#define MODELS_DATABASE_SQL_MULTI_ROWS_INSERTER_H

#include "models/database/sql/connection.h"
#include "platform/vevaded/sql.h"

namespace database {
namespace sql {

// Inserts many rows into one table with few statements: rows collect in the insert statement and
// are sent as one multi-row INSERT whenever another row would bring rows x columns to the batch
// limit. The batch counts values, not rows: 600 with three columns sends 200 rows a statement.
// Call new_row() before every row, the first included (on an empty inserter it does nothing),
// then set() the row's columns. The rows collected after the last full batch are the caller's
// to execute (if (!ins.empty()) conn.execute(ins)); destroying the inserter discards them.
//
//   Multi_Rows_Inserter ins(conn, "item", 600);
//   for (const Item& it : items) {
//     if (!ins.new_row()) return false;
//     ins("id", it.id)("name", it.name);
//   }
//   return ins.empty() || conn.execute(ins);
class Multi_Rows_Inserter : public vevaded::Insert_SQL {
public:
  // The caller keeps `conn` alive for the inserter's lifetime.
  Multi_Rows_Inserter(Connection& conn, const char* table, unsigned int batch);
  ~Multi_Rows_Inserter() override;

  // Call before filling each further row. False when a full batch failed to execute: the rows
  // stay collected, and the next call tries the same batch again.
  bool new_row();

  unsigned int batch() const { return batch_; }

private:
  Connection* conn_;
  unsigned int batch_;
};

}  // namespace sql
}  // namespace database

#endif
