/*
 * Forwards a database record's Options to the Manager instance; false when there is none or
 * registration fails.
 */
#include "models/database/registrar.h"

#include "models/database/manager.h"

namespace database {

bool Registrar::register_database(const Options& options) {
  Manager* manager = Manager::instance();
  return manager != nullptr && manager->register_database(options);
}

}  // namespace database
