/*
 * Builds SQL-layer cursors, each tagged with the base SQL cursor type.
 */
#include "models/database/sql/cursor.h"

namespace database {
namespace sql {

Cursor::Cursor(database::Connection* conn) : database::Cursor(database::Cursor::SQL, conn) {}

Cursor::~Cursor() = default;

}  // namespace sql
}  // namespace database
