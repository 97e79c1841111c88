/*
 * Builds the CREATE INDEX statement for one index, either under its own name and table or, for a
 * template, under a name derived from a given table. Columns come either as one raw text that
 * replaces the column list or as entries of name, prefix length and direction. The database's
 * Dialect decides the identifier quote, whether prefix lengths are written and whether DESC is
 * honoured.
 */
#include "models/database/sql/index.h"

#include <ace/ACE.h>
#include <ace/Log_Msg.h>

#include "models/database/database.h"
#include "models/database/dialect.h"

namespace database {
namespace sql {

Index::Index() = default;

Index::Index(const std::string& name) : name_(name) {}

void Index::add_column(const std::string& name, int length, bool desc) {
  columns_.push_back(Column{name, length, desc});
}

void Index::add_columns(const char* columns, bool copy) {
  // With copy the text lives in column_text_copy_ and column_text_ points into it; a null pointer
  // goes to the else branch and clears the text.
  if (copy && columns != nullptr) {
    column_text_copy_ = columns;
    column_text_ = column_text_copy_.c_str();
  } else {
    column_text_ = columns;
  }
}

void Index::get_sql(const Database& db, std::ostringstream& os) const {
  if (name_.empty() || table_.empty()) return;
  get_sql_i(db, name_, table_, os);
}

void Index::get_template_sql(const Database& db, const std::string& table_name, std::ostringstream& os) const {
  if (table_name.empty()) return;
  // Table "users" with own name "email" gives idx_users_email; an unnamed index gives idx_users.
  std::string index_name = "idx_" + table_name;
  if (!name_.empty()) index_name += "_" + name_;
  get_sql_i(db, index_name, table_name, os);
}

void Index::get_sql_i(const Database& db, const std::string& index_name, const std::string& table_name,
                      std::ostringstream& os) const {
  const Dialect& dialect = Dialect::of(db);
  const char q = dialect.identifier_quote;
  os << "CREATE ";
  if (unique_) os << "UNIQUE ";
  os << "INDEX " << q << index_name << q << " ON " << q << table_name << q << '(';
  // Raw column text takes the place of any added columns.
  if (column_text_ != nullptr) {
    os << column_text_ << ");";
    return;
  }
  // A dialect with no descending_index test is taken to support DESC.
  const bool descending = dialect.descending_index == nullptr || dialect.descending_index(db);
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    const Column& column = columns_[i];
    if (i > 0) os << ',';
    os << q << column.name << q;
    // The length is written only when the dialect allows it and it is positive, e.g. "name"(10).
    if (dialect.index_prefix_lengths && column.length > 0) os << '(' << column.length << ')';
    if (descending) {
      os << (column.desc ? " DESC" : " ASC");
    } else {
      os << " ASC";
      const char* variant = dialect.variant_name != nullptr ? dialect.variant_name(db) : "the server";
      if (column.desc && ACE::debug())
        ACE_ERROR((LM_WARNING,
                   ACE_TEXT("Failed to create desc index '%s' on column '%s' because it is not supported by ")
                       ACE_TEXT("%s, create asc index instead.\n"),
                   name_.c_str(), column.name.c_str(), variant));
    }
  }
  os << ");";
}

}  // namespace sql
}  // namespace database
