#include "models/database/sql/script_filter.h"

#include <map>
#include <memory>
#include <mutex>

#include <boost/regex.hpp>

#include "models/database/database.h"
#include "models/database/dialect.h"
#include "platform/zudedoder/string_template.h"

namespace database {
namespace sql {

namespace {

// The pattern of a variant's marker, "/*...WORD...*//*!12345", compiled on first use for each
// word and kept: the words are the dialects' (a handful), read under the lock.
const boost::regex& marker(const char* word) {
  static std::mutex lock;
  static std::map<std::string, std::unique_ptr<boost::regex>> compiled;
  std::lock_guard<std::mutex> guard(lock);
  std::unique_ptr<boost::regex>& re = compiled[word];
  if (!re) {
    re.reset(new boost::regex(std::string(R"re(/\*[0-9 A-Za-z,]{0,})re") + word +
                              R"re([0-9 A-Za-z,]{0,}\*//\*!\d{5})re"));
  }
  return *re;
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
  const Dialect& dialect = Dialect::of(db);
  const char* word = dialect.script_marker != nullptr ? dialect.script_marker(db) : nullptr;
  if (word == nullptr) return;
  replace_all(text, marker(word), "/*");
  // A back end that does not run versioned comments itself: unwrap the blocks still enabled.
  if (dialect.unwrap_versioned_comments) replace_all(text, versioned_block(), "$1");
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
