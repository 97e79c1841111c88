// SQLite's result codes as the library's error kinds: the one place this connector classifies
// its failures. Connections turn extended result codes on, so the primary code is the low byte.

#include <sqlite3.h>

#include <cstring>

#include "connectors/sqlite/sqlite_connection.h"

namespace database {
namespace sqlite {

Error_Kind error_kind_of(int code, const char* text) {
  if (text == nullptr) text = "";
  switch (code & 0xff) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
      return Error_Kind::NONE;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_PROTOCOL:
      return Error_Kind::BUSY;
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH:
      return Error_Kind::CONSTRAINT;
    case SQLITE_READONLY:
      return Error_Kind::READ_ONLY;
    case SQLITE_NOMEM:
    case SQLITE_FULL:
    case SQLITE_TOOBIG:
      return Error_Kind::RESOURCE;
    case SQLITE_CANTOPEN:
    case SQLITE_NOTFOUND:
      return Error_Kind::NOT_FOUND;
    case SQLITE_AUTH:
      return Error_Kind::AUTHENTICATION;
    case SQLITE_RANGE:
      // A parameter without a value, or a count of values that does not match.
      return Error_Kind::SYNTAX;
    case SQLITE_MISUSE:
      // The connector's own refusals: of a closed connection, and of statement text it cannot run.
      if (std::strstr(text, "closed") != nullptr) return Error_Kind::CONNECTION_LOST;
      if (std::strstr(text, "statement") != nullptr || std::strstr(text, "SQL text") != nullptr ||
          std::strstr(text, "query text") != nullptr) {
        return Error_Kind::SYNTAX;
      }
      return Error_Kind::OTHER;
    case SQLITE_ERROR:
      // SQLite's catch-all: its text tells a statement it cannot parse from one that names
      // something missing.
      if (std::strstr(text, "syntax error") != nullptr || std::strstr(text, "incomplete input") != nullptr ||
          std::strstr(text, "unrecognized token") != nullptr) {
        return Error_Kind::SYNTAX;
      }
      if (std::strncmp(text, "no such ", 8) == 0 || std::strstr(text, "has no column named") != nullptr) {
        return Error_Kind::NOT_FOUND;
      }
      return Error_Kind::OTHER;
    default:
      return Error_Kind::OTHER;
  }
}

}  // namespace sqlite
}  // namespace database
