/*
 * Builds one column definition from its option string and writes it into CREATE TABLE text.
 * parse_options runs once, from the constructor, and fills the fields. get_sql then reads those
 * fields and asks the database's Dialect for the identifier quote, the integer id type, the
 * autoincrement text and whether foreign keys must be table-level.
 */
#include "models/database/sql/column.h"

#include <climits>
#include <cstring>

#include <ace/Log_Msg.h>

#include "models/database/database.h"
#include "models/database/dialect.h"

namespace database {
namespace sql {

namespace {

// An exact match: the item's name must have the option's length and bytes, so "sizes" or "siz"
// matches nothing.
bool is_option(const char* name, std::size_t length, const char* option) {
  return std::strlen(option) == length && std::memcmp(name, option, length) == 0;
}

// The value's leading decimal digits; no digits (or a sign) give 0.
int leading_int(const std::string& value) {
  // Digits accumulate until the first other character: "32abc" gives 32 and "-5" gives 0. The
  // result is INT_MAX as soon as the value passes it, so n never grows further.
  long long n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') break;
    n = n * 10 + (c - '0');
    if (n > INT_MAX) return INT_MAX;
  }
  return static_cast<int>(n);
}

}  // namespace

Column::Column(const char* name, const char* type, const char* options) : name_(name), type_(type) {
  parse_options(options);
}

void Column::parse_options(const char* options) {
  if (options == nullptr) return;
  const char* p = options;
  const char* end = options + std::strlen(options);
  // Each ';'-separated item is "name" or "name=value", and an item without '=' gets an empty
  // value. An empty item, as in "a;;b", has a zero-length name and is logged as unknown.
  while (p < end) {
    const char* semi = static_cast<const char*>(std::memchr(p, ';', end - p));
    if (semi == nullptr) semi = end;
    const char* eq = static_cast<const char*>(std::memchr(p, '=', semi - p));
    const char* name_end = eq != nullptr ? eq : semi;
    std::size_t name_len = name_end - p;
    std::string value = eq != nullptr ? std::string(eq + 1, semi) : std::string();

    if (is_option(p, name_len, "size")) {
      size_ = leading_int(value);
    } else if (is_option(p, name_len, "not_null")) {
      not_null_ = true;
    } else if (is_option(p, name_len, "default")) {
      default_ = value;
    } else if (is_option(p, name_len, "primary")) {
      primary_ = true;
    } else if (is_option(p, name_len, "unique")) {
      unique_ = true;
    } else if (is_option(p, name_len, "foreigner")) {
      // The first comma-separated part of the value is the reference target; the rest are actions.
      // "parent(id),delete cascade" gives references_ "parent(id)" and one action "delete
      // cascade", which get_sql prints as " on delete cascade".
      std::string::size_type start = 0;
      std::string::size_type comma = value.find(',');
      references_ = value.substr(0, comma);
      while (comma != std::string::npos) {
        start = comma + 1;
        comma = value.find(',', start);
        actions_.push_back(value.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      }
    } else if (is_option(p, name_len, "collate")) {
      collate_ = value;
    } else if (is_option(p, name_len, "autoincrement")) {
      autoincrement_ = true;
    } else {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Unknown column option: %.*s\n"), static_cast<int>(name_len), p));
    }
    p = semi + 1;
  }
}

void Column::get_sql(const Database& db, std::ostringstream& os) const {
  const Dialect& dialect = Dialect::of(db);
  const char q = dialect.identifier_quote;
  if (name_ != nullptr) os << q << name_ << q;
  if (type_ != nullptr) {
    os << ' ';
    // The type name integer_id becomes the dialect's own integer id type; any other type is
    // written as given.
    if (std::strcmp(type_, "integer_id") == 0)
      os << dialect.integer_id_type;
    else
      os << type_;
  }
  // Only a positive size is written, right after the type, as in varchar(64).
  if (size_ > 0) os << '(' << size_ << ')';
  if (!collate_.empty()) os << " collate " << collate_;
  if (primary_) os << " primary key";
  if (autoincrement_) os << dialect.autoincrement;
  if (not_null_) os << " not null";
  if (!default_.empty()) os << " default " << default_;
  if (unique_) os << " unique";
  if (!references_.empty()) {
    // A back end that ignores an inline REFERENCES clause gets a table-level constraint of the
    // column's own right after it.
    if (dialect.table_foreign_keys) os << ",foreign key(" << q << (name_ != nullptr ? name_ : "") << q << ')';
    os << " references " << references_;
    for (const std::string& action : actions_) os << " on " << action;
  }
}

}  // namespace sql
}  // namespace database
