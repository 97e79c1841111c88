#ifndef MODELS_DATABASE_SQL_SCRIPT_FILTER_H
#define MODELS_DATABASE_SQL_SCRIPT_FILTER_H

#include <string>

namespace database {

class Database;

namespace sql {

// Turns the versioned comment blocks marked for `db`'s server variant (the dialect's
// script_marker, "/*WORD*//*!12345 ...*/") into plain comments and, for a back end that does
// not run versioned comments itself (SQLite), unwraps the versioned blocks that are left. A type
// without a marker leaves the text as it is. Changes `text` in place.
void filter_dialect_comments(const Database& db, std::string& text);

// Replaces "{{logical}}" by the database's actual table name for each entry of
// Database::table_names(). Changes `text` in place.
void expand_table_names(const Database& db, std::string& text);

}  // namespace sql
}  // namespace database

#endif
