#ifndef MODELS_DATABASE_SQL_CURSOR_H
#define MODELS_DATABASE_SQL_CURSOR_H

#include "models/database/connection.h"

namespace database {
namespace sql {

// The cursor of the SQL layer: a counted handle that keeps its connection alive.
class Cursor : public database::Cursor {
public:
  explicit Cursor(database::Connection* conn);
  ~Cursor() override;
};

}  // namespace sql
}  // namespace database

#endif
