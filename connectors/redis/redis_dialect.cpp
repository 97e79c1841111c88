// Redis's dialect (models/database/dialect.h): a key-value store, so only the store's part of
// it. Part of the database library, not of the plug-in.
#include "models/database/dialect.h"

namespace database {
namespace redis {
namespace {

// A record is the keys of its prefix on its server and database number: the backup holds only
// those keys.
std::string storage_part(const Database& db) { return "prefix:" + db.options().key_prefix; }

Dialect make() {
  Dialect d;
  d.type = Database::REDIS;
  d.kind = Database::KIND_KEY_VALUE;
  d.connector_factory = "_make_Redis_Connector";
  d.storage_part = storage_part;
  d.server_store = true;
  return d;
}

const Dialect k_dialect = make();
const Dialect_Registration k_registration(k_dialect);

}  // namespace
}  // namespace redis
}  // namespace database
