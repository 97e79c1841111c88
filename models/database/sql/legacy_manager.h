#ifndef MODELS_DATABASE_SQL_LEGACY_MANAGER_H
#define MODELS_DATABASE_SQL_LEGACY_MANAGER_H

#include <string>

#include <ace/Intrusive_Auto_Ptr.h>
#include <ace/Null_Mutex.h>
#include <ace/Singleton.h>

#include "models/database/database.h"
#include "models/database/sql/connection.h"

namespace database {
namespace sql {

// Entry point for SQL connections: forwards to the Manager and hands out only connections of the
// SQL layer. Stateless; the singleton is made without a real lock, at service start.
class Legacy_Manager {
public:
  using Singleton = ACE_Unmanaged_Singleton<Legacy_Manager, ACE_Null_Mutex>;

  // Null with errno ENOMEM when it cannot be allocated.
  static Legacy_Manager* instance();
  static void close_instance();

  // Empty when the Manager has no connection, or one of another layer (released again).
  ACE_Intrusive_Auto_Ptr<Connection> get_connection(const std::string& name);
  ACE_Intrusive_Auto_Ptr<Connection> get_connection_r(const std::string& name);
  ACE_Intrusive_Auto_Ptr<Connection> create_connection(const Database& db);
};

}  // namespace sql
}  // namespace database

#endif
