#ifndef MODELS_DATABASE_SQL_SCRIPT_FILTER_H
#define MODELS_DATABASE_SQL_SCRIPT_FILTER_H

#include <string>

namespace database {

class Database;

namespace sql {

// Turns the versioned comment blocks marked for `db`'s server variant into plain comments and,
// for SQLite, unwraps the versioned blocks that are left. Changes `text` in place.
void filter_dialect_comments(const Database& db, std::string& text);

// Replaces "{{logical}}" by the database's actual table name for each entry of
// Database::table_names(). Changes `text` in place.
void expand_table_names(const Database& db, std::string& text);

}  // namespace sql
}  // namespace database

#endif
