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

  // The back end's part of connect(): a new, open sql::Connection to `db` (allocated however the
  // back end likes), or null with the reason logged and errno set where there is one
  // (ENOMEM). May run on several threads at once. `db` outlives the connection only through the
  // copy database::Connection keeps: hold no pointer into it.
  virtual database::Connection* connect_i(const Database& db) = 0;
  // Ends a connection made by connect_i of this connector (delete, for most back ends).
  virtual void disconnect_i(database::Connection* conn) = 0;
};

}  // namespace sql
}  // namespace database

#endif
