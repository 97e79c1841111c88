#ifndef MODELS_DATABASE_SQL_CONNECTOR_H
#define MODELS_DATABASE_SQL_CONNECTOR_H

#include "models/database/connection.h"
#include "models/database/sql/connection.h"

namespace database {
namespace sql {

// The connector of the SQL layer. Back ends implement connect_i and disconnect_i; connect()
// checks that the connection belongs to this layer and brings the schema up to date.
class Connector : public database::Connector {
public:
  ~Connector() override;

  // Null when the back end cannot connect or returns a connection of another layer (which is then
  // released through disconnect_i).
  Connection* connect(const Database& db) override;
  void disconnect(database::Connection* conn) override;

  virtual database::Connection* connect_i(const Database& db) = 0;
  virtual void disconnect_i(database::Connection* conn) = 0;
};

}  // namespace sql
}  // namespace database

#endif
