// Column option text (Column::parse_options, through Table::add_column) and the DDL made from
// it. Input: one column per line, "name<TAB>type<TAB>options"; a "%%" line, then the inside of
// a unique(...) constraint.
//
// Checks: no crash, no undefined behaviour, for every back end and variant; one column per line
// is kept.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "models/database/database.h"
#include "models/database/sql/column.h"
#include "models/database/sql/table.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::init_process();
  const std::vector<std::string> parts = fuzz::split_parts(data, size, 2);
  // The table keeps the caller's texts: they live in `fields` until the end.
  std::vector<std::vector<std::string>> fields;
  std::istringstream lines(parts[0]);
  std::string line;
  while (std::getline(lines, line) && fields.size() < 64) {
    std::vector<std::string> f(3);
    std::size_t at = 0;
    for (int i = 0; i < 3; ++i) {
      const std::size_t tab = i < 2 ? line.find('\t', at) : std::string::npos;
      f[static_cast<std::size_t>(i)] = line.substr(at, tab == std::string::npos ? std::string::npos : tab - at);
      if (tab == std::string::npos) break;
      at = tab + 1;
    }
    // The texts are C strings: a NUL ends them where the library would stop reading.
    for (std::string& s : f) s = s.c_str();
    fields.push_back(std::move(f));
  }
  const std::string unique = parts[1].c_str();

  database::sql::Table table("t");
  for (const std::vector<std::string>& f : fields) table.add_column(f[0].c_str(), f[1].c_str(), f[2].c_str());
  if (!unique.empty()) table.add_unique(unique.c_str());
  fuzz::check(table.columns().size() == fields.size(), "a column line was not kept");

  const struct {
    database::Database::Type type;
    int subtype;
  } targets[] = {{database::Database::SQLITE, 0}, {database::Database::MYSQL, 0}, {database::Database::MYSQL, 1},
                 {database::Database::MYSQL, 2}, {database::Database::MYSQL, 3}};
  for (const auto& target : targets) {
    database::Database db;
    db.type(target.type);
    db.subtype(static_cast<database::Database::Subtype>(target.subtype));
    std::ostringstream os;
    table.get_sql(db, os);
    table.get_template_sql(db, "t_1", os);
    table.get_drop_sql(db, os);
  }
  return 0;
}
