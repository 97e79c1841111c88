/*
 * Links against the installed library, prints the SQLite type's name and a default Database's pool
 * limit, and exits 1 when no name comes back.
 */
#include <cstdio>

#include "models/database/database.h"

int main() {
  database::Database db;
  // A null name prints as "(none)" and makes the check fail.
  const char* name = database::Database::type_value_to_name(database::Database::SQLITE);
  std::printf("install check: type 2 is %s, default pool limit %llu\n", name ? name : "(none)",
              db.max_conn_number());
  return name ? 0 : 1;
}
