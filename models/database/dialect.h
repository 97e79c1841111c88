#ifndef MODELS_DATABASE_DIALECT_H
#define MODELS_DATABASE_DIALECT_H

// What one type of back end does differently, wherever the library itself writes SQL, plans a
// backup set, reads an update script or an error number: everything the core would otherwise
// have to ask the type for. The core never compares a type with a named value; it asks
// Dialect::of(type).
//
// Each back end's dialect is defined in its connector's folder (connectors/<name>/
// <name>_dialect.cpp) and registered there with a Dialect_Registration. Those files are part of
// the database library, not of the plug-in, so DDL text, script filters and backup plans are
// right before (and without) loading the plug-in. A type of Database::Type without a
// registered dialect fails the dialect test that walks every type.
//
// A Dialect is plain data and function pointers, defined once and never changed: read it from
// any thread.

#include <string>

#include "models/database/database.h"
#include "platform/vevaded/sql.h"

namespace database {

struct Dialect {
  // How the back end binds values: by name (":name" stays in the text) or by position ("?").
  enum Parameters { NAMED = 0, POSITIONAL = 1 };
  // The four kinds of column the tools move data through (Dialect::column_kind classifies a
  // declared type).
  enum Column_Kind { INTEGER_COLUMN = 0, REAL_COLUMN = 1, TEXT_COLUMN = 2, BLOB_COLUMN = 3, COLUMN_KINDS = 4 };

  Database::Type type = Database::NONE;
  Database::Kind kind = Database::KIND_NONE;
  // The factory the connector's plug-in ("database_<type name>") exports, for
  // Manager::load_connector. Null: the type has no plug-in of this project.
  const char* connector_factory = nullptr;

  // --- The store (backups, registration) -----------------------------------------------------
  // What, beside host, port and path, tells this record's store from another's: two records with
  // the same host, port, path and part share one store, and a backup set holds it once. A server
  // back end whose backup holds only the record's own part of the server (a MySQL-family
  // database, a Redis key prefix) must answer that part, or every database after the first on
  // one server would be left out of the backup set. Required: the dialect test fails a dialect
  // without it.
  std::string (*storage_part)(const Database& db) = nullptr;
  // The store is the file path() names: a backup set is refused while that file is missing.
  bool file_store = false;
  // True for a record whose store lives in memory only (no file to copy): it takes no part in
  // backups. Null: never.
  bool (*in_memory)(const Database& db) = nullptr;
  // The store is reached at host and port (or a socket); a record with neither and no user is
  // warned about at registration.
  bool server_store = false;
  // path() names a local socket (said in that warning).
  bool path_is_socket = false;
  // Manager::init_db_config may fill a record of this type (host, port, user, password, name).
  bool server_config = false;

  // --- Statement text ---------------------------------------------------------------------------
  // Quotes identifiers in the DDL the library writes.
  char identifier_quote = '`';
  Parameters parameters = NAMED;
  // What hides a ":name" from the parameter finder (strings, comments).
  vevaded::Text_Rules text_rules;

  // --- DDL --------------------------------------------------------------------------------------
  // The type word of an "integer_id" column.
  const char* integer_id_type = "integer";
  // Written after "primary key" for an autoincrement column, with its leading blank ("" when the
  // back end has no such word).
  const char* autoincrement = "";
  // A column's reference becomes a table-level constraint of its own (",foreign key(`c`)")
  // before "references": for back ends that ignore an inline REFERENCES clause.
  bool table_foreign_keys = false;
  // An index column keeps its prefix length ("`c`(10)").
  bool index_prefix_lengths = false;
  // False when the server (variant) of `db` refuses descending index columns: they are written
  // ascending, with a warning. Null: descending columns are fine.
  bool (*descending_index)(const Database& db) = nullptr;
  // The column type the tools write for each Column_Kind.
  const char* column_types[COLUMN_KINDS] = {"integer", "real", "text", "blob"};
  // One column of names: the user's tables, in order. Null: the back end cannot list them.
  const char* list_tables_sql = nullptr;
  // Two columns, name and declared type, of table ":t" in column order. Null: cannot list.
  const char* table_columns_sql = nullptr;
  // CREATE TABLE runs inside a transaction and goes with its rollback (else it ends the open
  // transaction, and a table made goes only by a DROP of its own).
  bool transactional_ddl = false;
  // Rows in one multi-row INSERT of the tools (import, copy) unless told otherwise: a server
  // spends a round trip and a statement's preparation on each, a file-based engine little.
  unsigned insert_rows = 100;

  // --- Update scripts ---------------------------------------------------------------------------
  // The word of `db`'s variant in the marker of versioned comment blocks ("/*WORD*//*!12345 ...")
  // that turns the block into a plain comment for it: letters only. Null: no marker.
  const char* (*script_marker)(const Database& db) = nullptr;
  // The back end does not run versioned comments itself: the blocks still enabled are unwrapped.
  bool unwrap_versioned_comments = false;

  // --- Errors and display -----------------------------------------------------------------------
  // `errnum` says a CREATE failed because what it makes exists already. Null: never.
  bool (*exists_error)(int errnum) = nullptr;
  // `errnum` says the back end rolled the transaction back whole over a conflict with another
  // one (a deadlock, a lost certification): running it again is safe. Null: never.
  bool (*conflict_error)(int errnum) = nullptr;
  // The name of `db`'s server variant for display ("MariaDB"). Null: the type has no variants.
  const char* (*variant_name)(const Database& db) = nullptr;

  // The dialect of `type`: the one registered for it, else the neutral one (type NONE, no kind,
  // standard SQL, no words of its own).
  static const Dialect& of(Database::Type type);
  static const Dialect& of(const Database& db) { return of(db.type()); }
  // True when a dialect was registered for `type`.
  static bool registered(Database::Type type);

  // The column type the tools write for `k`.
  const char* column_type(Column_Kind k) const { return column_types[k < COLUMN_KINDS ? k : TEXT_COLUMN]; }
  // The Column_Kind of a declared type ("varchar(128)", "BIGINT UNSIGNED", "datetime"): one
  // classification for every back end. False when the type is none of them.
  static bool column_kind(const std::string& declared, Column_Kind& out);
  static const char* column_kind_name(Column_Kind k);
  // "integer", "real", "text", "blob" back to the kind; false for any other word.
  static bool column_kind_of_name(const std::string& name, Column_Kind& out);
};

// Registers a dialect for its type at the library's start: one static object per back end, in
// its dialect file. A second registration for one type, a type outside Database::Type or a
// dialect without storage_part is refused (logged, and the dialect test fails).
class Dialect_Registration {
public:
  explicit Dialect_Registration(const Dialect& dialect);
  bool ok() const { return ok_; }

private:
  bool ok_ = false;
};

}  // namespace database

#endif
