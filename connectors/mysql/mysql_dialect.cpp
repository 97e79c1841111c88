// The MySQL family's dialect (models/database/dialect.h). Part of the database library, not of
// the plug-in: it holds only data and names no client library.
#include "models/database/dialect.h"

namespace database {
namespace mysql {
namespace {

// A record is one database of its server: the server's backup holds only that database.
std::string storage_part(const Database& db) { return db.name(); }

// OceanBase refuses descending index columns.
bool descending_index(const Database& db) { return db.subtype() != Database::OceanBase; }

const char* script_marker(const Database& db) {
  switch (db.subtype()) {
    case Database::MySQL: return "MYSQL";
    case Database::MariaDB: return "MARIADB";
    case Database::TiDB: return "TIDB";
    case Database::OceanBase: return "OCEANBASE";
  }
  return nullptr;
}

const char* variant_name(const Database& db) {
  switch (db.subtype()) {
    case Database::MySQL: return "MySQL";
    case Database::MariaDB: return "MariaDB";
    case Database::TiDB: return "TiDB";
    case Database::OceanBase: return "OceanBase";
  }
  return "unknown";
}

// "Table '...' already exists" (1050) and "Duplicate key name" (1061).
bool exists_error(int errnum) { return errnum == 1050 || errnum == 1061; }

// A deadlock, or on a cluster a write that lost certification to another node's: 1213 both.
bool conflict_error(int errnum) { return errnum == 1213; }

Dialect make() {
  Dialect d;
  d.type = Database::MYSQL;
  d.kind = Database::KIND_SQL;
  d.connector_factory = "_make_MySQL_Connector";
  d.storage_part = storage_part;
  d.server_store = true;
  d.path_is_socket = true;
  d.server_config = true;
  d.parameters = Dialect::POSITIONAL;
  d.text_rules.backslash_escapes = true;
  d.text_rules.hash_comments = true;
  d.text_rules.dash_comment_needs_blank = true;
  d.text_rules.bracket_identifiers = false;
  d.integer_id_type = "bigint";
  d.autoincrement = " auto_increment";
  // The server ignores an inline REFERENCES clause.
  d.table_foreign_keys = true;
  d.index_prefix_lengths = true;
  d.descending_index = descending_index;
  d.column_types[Dialect::INTEGER_COLUMN] = "bigint";
  d.column_types[Dialect::REAL_COLUMN] = "double";
  d.column_types[Dialect::TEXT_COLUMN] = "longtext";
  d.column_types[Dialect::BLOB_COLUMN] = "longblob";
  d.insert_rows = 1000;
  d.list_tables_sql =
      "SELECT table_name FROM information_schema.tables WHERE table_schema = DATABASE() "
      "AND table_type = 'BASE TABLE' ORDER BY table_name";
  d.table_columns_sql =
      "SELECT column_name, column_type FROM information_schema.columns WHERE table_schema = "
      "DATABASE() AND table_name = :t ORDER BY ordinal_position";
  d.script_marker = script_marker;
  d.exists_error = exists_error;
  d.conflict_error = conflict_error;
  d.variant_name = variant_name;
  return d;
}

const Dialect k_dialect = make();
const Dialect_Registration k_registration(k_dialect);

}  // namespace
}  // namespace mysql
}  // namespace database
