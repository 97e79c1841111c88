#include "models/database/kv/connector.h"

namespace database {
namespace kv {

Connector::~Connector() = default;

database::Connection* Connector::connect(const Database& db) {
  database::Connection* conn = connect_i(db);
  if (conn != nullptr) conn->connector(this);
  return conn;
}

void Connector::disconnect(database::Connection* conn) { disconnect_i(conn); }

}  // namespace kv
}  // namespace database
