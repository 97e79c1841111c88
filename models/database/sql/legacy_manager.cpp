/*
 * Hands out connections of the SQL layer by asking the process-wide Manager and narrowing what it
 * returns to sql::Connection. Every getter returns an empty pointer when the Manager instance is
 * null or the connection is of another type.
 */
#include "models/database/sql/legacy_manager.h"

#include <cerrno>

#include "models/database/manager.h"

namespace database {
namespace sql {

namespace {

// The manager's handle goes out of scope here: a connection of another layer returns to its
// pool.
ACE_Intrusive_Auto_Ptr<Connection> to_sql(const ACE_Intrusive_Auto_Ptr<database::Connection>& conn) {
  // dynamic_cast gives null for a connection of another class, so the result is then empty while
  // the caller's argument still holds its reference.
  return ACE_Intrusive_Auto_Ptr<Connection>(dynamic_cast<Connection*>(conn.get()));
}

}  // namespace

Legacy_Manager* Legacy_Manager::instance() {
  Legacy_Manager* manager = Singleton::instance();
  // Only the null case touches errno, so a caller should test the pointer before reading errno.
  if (manager == nullptr) errno = ENOMEM;
  return manager;
}

void Legacy_Manager::close_instance() { Singleton::close(); }

ACE_Intrusive_Auto_Ptr<Connection> Legacy_Manager::get_connection(const std::string& name) {
  Manager* manager = Manager::instance();
  if (manager == nullptr) return ACE_Intrusive_Auto_Ptr<Connection>();
  return to_sql(manager->get_connection(name));
}

ACE_Intrusive_Auto_Ptr<Connection> Legacy_Manager::get_connection_r(const std::string& name) {
  Manager* manager = Manager::instance();
  if (manager == nullptr) return ACE_Intrusive_Auto_Ptr<Connection>();
  return to_sql(manager->get_connection_r(name));
}

ACE_Intrusive_Auto_Ptr<Connection> Legacy_Manager::create_connection(const Database& db) {
  Manager* manager = Manager::instance();
  if (manager == nullptr) return ACE_Intrusive_Auto_Ptr<Connection>();
  return to_sql(manager->create_connection(db));
}

}  // namespace sql
}  // namespace database
