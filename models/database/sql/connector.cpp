#include "models/database/sql/connector.h"

#include <ace/Log_Msg.h>

#include "models/database/sql/metadata.h"

namespace database {
namespace sql {

Connector::~Connector() = default;

Connection* Connector::connect(const Database& db) {
  database::Connection* raw = connect_i(db);
  if (raw == nullptr) return nullptr;
  Connection* conn = dynamic_cast<Connection*>(raw);
  if (conn == nullptr) {
    // Nobody else holds the connection yet: returning null without closing it would leak it.
    disconnect_i(raw);
    connect_failed("the connector made a connection that is not an SQL one", Error_Kind::OTHER);
    return nullptr;
  }
  conn->connector(this);
  if (!conn->skip_metadata_init() && !init_metadata(*conn, db)) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to init metadata on database '%s'.\n"), db.name().c_str()));
  }
  return conn;
}

void Connector::disconnect(database::Connection* conn) { disconnect_i(conn); }

}  // namespace sql
}  // namespace database
