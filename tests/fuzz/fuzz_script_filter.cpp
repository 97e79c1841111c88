// The dialect and placeholder filters of schema scripts (filter_dialect_comments,
// expand_table_names). Input: one byte for the back end and variant, then the script; a "%%"
// line, then LOGICAL=ACTUAL table names, one per line.
//
// Checks: a script without comment openings passes the dialect filter unchanged, one without
// "{{" passes the placeholder filter unchanged; neither grows a script without both.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "models/database/database.h"
#include "models/database/sql/script_filter.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::init_process();
  if (size == 0) return 0;
  const std::vector<std::string> parts = fuzz::split_parts(data + 1, size - 1, 2);
  database::Database db;
  const int which = data[0] % 5;
  db.type(which == 0 ? database::Database::SQLITE : database::Database::MYSQL);
  db.subtype(static_cast<database::Database::Subtype>(which == 0 ? 0 : which - 1));
  std::istringstream lines(parts[1]);
  std::string line;
  while (std::getline(lines, line)) {
    const std::size_t eq = line.find('=');
    if (eq != std::string::npos) db.table_name(line.substr(0, eq), line.substr(eq + 1));
  }

  std::string text = parts[0];
  database::sql::filter_dialect_comments(db, text);
  if (parts[0].find("/*") == std::string::npos) {
    fuzz::check(text == parts[0], "the dialect filter changed a script without comments", parts[0]);
  }
  const std::string filtered = text;
  database::sql::expand_table_names(db, text);
  if (filtered.find("{{") == std::string::npos) {
    fuzz::check(text == filtered, "the placeholder filter changed a script without placeholders", filtered);
  }
  return 0;
}
