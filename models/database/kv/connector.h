#ifndef MODELS_DATABASE_KV_CONNECTOR_H
#define MODELS_DATABASE_KV_CONNECTOR_H

#include "models/database/connection.h"

namespace database {
namespace kv {

// The connector of the key-value layer. Back ends implement connect_i and disconnect_i (slots 6
// and 7); connect() marks the new connection as this connector's.
class Connector : public database::Connector {
public:
  ~Connector() override;

  // What connect_i yields (null passes through), with its connector set. A record whose key
  // prefix is reserved (reserved_key_prefix) is refused before the back end is asked: null,
  // errno EINVAL, and one error line naming the database and the prefix.
  database::Connection* connect(const Database& db) override;
  void disconnect(database::Connection* conn) override;

  // A new connection (count 0) for the record, or null; the back end logs why.
  virtual database::Connection* connect_i(const Database& db) = 0;
  // Closes and frees a connection that connect_i made.
  virtual void disconnect_i(database::Connection* conn) = 0;
};

}  // namespace kv
}  // namespace database

#endif
