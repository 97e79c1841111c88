#include "models/database/sql/script_filter.h"

#include <boost/regex.hpp>

#include "models/database/database.h"
#include "platform/zudedoder/string_template.h"

namespace database {
namespace sql {

namespace {

// Compiled on first use (thread-safe static initialisation) and only read afterwards.
const boost::regex& sqlite_marker() {
  static const boost::regex re(R"re(/\*[0-9 A-Za-z,]{0,}SQLITE[0-9 A-Za-z,]{0,}\*//\*!\d{5})re");
  return re;
}
const boost::regex& mysql_marker() {
  static const boost::regex re(R"re(/\*[0-9 A-Za-z,]{0,}MYSQL[0-9 A-Za-z,]{0,}\*//\*!\d{5})re");
  return re;
}
const boost::regex& mariadb_marker() {
  static const boost::regex re(R"re(/\*[0-9 A-Za-z,]{0,}MARIADB[0-9 A-Za-z,]{0,}\*//\*!\d{5})re");
  return re;
}
const boost::regex& tidb_marker() {
  static const boost::regex re(R"re(/\*[0-9 A-Za-z,]{0,}TIDB[0-9 A-Za-z,]{0,}\*//\*!\d{5})re");
  return re;
}
const boost::regex& oceanbase_marker() {
  static const boost::regex re(R"re(/\*[0-9 A-Za-z,]{0,}OCEANBASE[0-9 A-Za-z,]{0,}\*//\*!\d{5})re");
  return re;
}
// The body class holds the range ")-_", which admits "*", "/", ":" and more, but no line break.
const boost::regex& versioned_block() {
  static const boost::regex re(R"re(/\*!\d{5}([0-9a-zA-Z,.()-_`@#%'"|;!=<> ]+)\*/)re");
  return re;
}

void replace_all(std::string& text, const boost::regex& re, const char* format) {
  text = boost::regex_replace(text, re, format);
}

}  // namespace

void filter_dialect_comments(const Database& db, std::string& text) {
  if (text.find("/*") == std::string::npos) return;
  switch (db.type()) {
  case Database::MYSQL:
    switch (db.subtype()) {
    case Database::MySQL: replace_all(text, mysql_marker(), "/*"); break;
    case Database::MariaDB: replace_all(text, mariadb_marker(), "/*"); break;
    case Database::TiDB: replace_all(text, tidb_marker(), "/*"); break;
    case Database::OceanBase: replace_all(text, oceanbase_marker(), "/*"); break;
    default: break;
    }
    break;
  case Database::SQLITE:
    replace_all(text, sqlite_marker(), "/*");
    // SQLite does not run versioned comments itself: unwrap the blocks still enabled for it.
    replace_all(text, versioned_block(), "$1");
    break;
  default:
    break;
  }
}

void expand_table_names(const Database& db, std::string& text) {
  const auto& names = db.table_names();
  if (names.empty()) return;
  plinth::String_Template tpl(text, "{{", "}}", 0);
  for (const auto& entry : names) tpl.set(entry.first, entry.second);
  text = tpl.render();
}

}  // namespace sql
}  // namespace database
