// SQLite's dialect (models/database/dialect.h). Part of the database library, not of the
// plug-in: it holds only data and names no client library.
#include "models/database/dialect.h"

namespace database {
namespace sqlite {
namespace {

// The file alone names the store: records of one path share it.
std::string storage_part(const Database&) { return std::string(); }

// ":memory:", or a "file:" URI naming memory.
bool in_memory(const Database& db) {
  const std::string& p = db.path();
  if (p == ":memory:") return true;
  return p.compare(0, 5, "file:") == 0 &&
         (p.compare(0, 13, "file::memory:") == 0 || p.find("mode=memory") != std::string::npos);
}

const char* script_marker(const Database&) { return "SQLITE"; }

Dialect make() {
  Dialect d;
  d.type = Database::SQLITE;
  d.kind = Database::KIND_SQL;
  d.connector_factory = "_make_SQLite_Connector";
  d.storage_part = storage_part;
  d.file_store = true;
  d.in_memory = in_memory;
  d.parameters = Dialect::NAMED;
  d.integer_id_type = "integer";
  d.autoincrement = " autoincrement";
  d.list_tables_sql =
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' "
      "ESCAPE '\\' ORDER BY name";
  d.table_columns_sql = "SELECT name, type FROM pragma_table_info(:t) ORDER BY cid";
  d.transactional_ddl = true;
  d.script_marker = script_marker;
  // SQLite does not run versioned comments itself.
  d.unwrap_versioned_comments = true;
  return d;
}

const Dialect k_dialect = make();
const Dialect_Registration k_registration(k_dialect);

}  // namespace
}  // namespace sqlite
}  // namespace database
