/*
 * Builds the KV cursor and keeps its connection's key-value view; the cast yields null for other
 * layers.
 */
#include "models/database/kv/cursor.h"

#include "models/database/kv/connection.h"

namespace database {
namespace kv {

Cursor::Cursor(database::Connection* conn)
    : database::Cursor(database::Cursor::KV, conn), kv_(dynamic_cast<Connection*>(conn)) {}

Cursor::~Cursor() = default;

}  // namespace kv
}  // namespace database
