/*
 * Checks a database's key prefix before handing the record to the back end's connect_i, and passes
 * disconnection straight to disconnect_i.
 */
#include "models/database/kv/connector.h"

#include <cerrno>

#include <ace/Log_Msg.h>

#include "models/database/database.h"
#include "models/database/kv/connection.h"

namespace database {
namespace kv {

Connector::~Connector() = default;

database::Connection* Connector::connect(const Database& db) {
  const std::string& prefix = db.options().key_prefix;
  // This runs before connect_i, so no back end opens a connection whose stored names would fall
  // among the reserved records.
  if (reserved_key_prefix(prefix)) {
    ACE_ERROR((LM_ERROR,
               ACE_TEXT("Failed to connect to database '%C': key prefix '%C' is reserved for the library's own "
                        "records ('%C', and every prefix starting with '%C-').\n"),
               db.name().c_str(), prefix.c_str(), RESERVED_KEY_PREFIX, RESERVED_KEY_PREFIX));
    connect_failed("key prefix '" + prefix + "' is reserved for the library's own records", Error_Kind::OTHER);
    errno = EINVAL;
    return nullptr;
  }
  database::Connection* conn = connect_i(db);
  // A null from connect_i is returned as it is, with no connector set.
  if (conn != nullptr) conn->connector(this);
  return conn;
}

void Connector::disconnect(database::Connection* conn) { disconnect_i(conn); }

}  // namespace kv
}  // namespace database
