/*
 * Renders statement descriptions into SQL text plus bound values, in a named form (":name"
 * parameters with a map) and a positional form ("?" parameters with values in order). Each
 * subclass supplies get_sql_i. The public get_sql and get_count_sql wrappers clear both outputs,
 * call that hook, require a value for every parameter, and leave text and binds empty on any
 * failure. find_parameters locates parameters while skipping literals and comments, following the
 * Text_Rules looked up by database type number in a table of atomic pointers that
 * define_text_rules fills. Insert_SQL writes "?" directly instead of converting names, and objects
 * are freed by intrusive_remove_ref when their count drops to zero.
 */
#include "platform/vevaded/sql.h"

#include <atomic>
#include <cctype>
#include <cstring>

namespace vevaded {

// A null pointer gives an empty blob whatever len says, so the string is never built from a null
// pointer with a nonzero length.
Binding_Value Binding_Value::blob(const void* data, std::size_t len) {
  return blob(std::string(static_cast<const char*>(data), data ? len : 0));
}

Binding_Value Binding_Value::blob(std::string bytes) {
  Binding_Value v;
  v.type_ = BLOB;
  v.s_ = std::move(bytes);
  return v;
}

Binding_Value Binding_Value::password(std::string text) {
  Binding_Value v(std::move(text));
  v.secret_ = true;
  return v;
}

Binding_Value Binding_Value::password(const char* data, std::size_t len) {
  // As with blob, a null pointer yields empty text and len is ignored.
  return password(std::string(data != nullptr ? data : "", data != nullptr ? len : 0));
}

// secret_ is not compared, so a password and plain text with the same characters are equal; a
// DOUBLE holding NaN is never equal, even to itself.
bool Binding_Value::operator==(const Binding_Value& o) const {
  if (type_ != o.type_) return false;
  switch (type_) {
    case NULL_VALUE: return true;
    case INTEGER: return i_ == o.i_;
    case DOUBLE: return d_ == o.d_;
    case TEXT:
    case BLOB: return s_ == o.s_;
  }
  // Reached only for a type_ value outside the enum.
  return false;
}

namespace {

bool is_name_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// For "id = :user_id", the match has pos 5, len 8 and name "user_id".
struct Parameter {
  std::size_t pos;  // of the ':'
  std::size_t len;  // ':' and name
  std::string name;
};

// Finds the ":name" parameters of a statement, skipping what the server would not read as a
// parameter either: string literals, quoted identifiers and comments, as `rules` has them.
std::vector<Parameter> find_parameters(const std::string& text, const Text_Rules& rules) {
  std::vector<Parameter> found;
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    char c = text[i];
    // The whole literal is consumed here, so a ':' inside it is never taken for a parameter;
    // backquoted identifiers never take backslash escapes.
    if (c == '\'' || c == '"' || c == '`') {
      const bool escapes = rules.backslash_escapes && c != '`';
      ++i;
      while (i < n) {
        // Skips the backslash and the character after it, so \' does not close the literal; i may
        // pass n, which simply ends both loops.
        if (escapes && text[i] == '\\') {
          i += 2;
        } else if (text[i] == c) {
          // A doubled quote stands for itself and does not end the literal.
          if (i + 1 < n && text[i + 1] == c) {
            // In 'it''s' the '' pair is skipped and scanning stays inside the literal; an
            // unterminated literal runs to the end of the text.
            i += 2;
          } else {
            ++i;
            break;
          }
        } else {
          ++i;
        }
      }
    } else if (c == '[' && rules.bracket_identifiers) {
      // An unclosed bracket hides the rest of the text.
      std::size_t close = text.find(']', i + 1);
      i = close == std::string::npos ? n : close + 1;
    } else if (c == '-' && i + 1 < n && text[i + 1] == '-' &&
               (!rules.dash_comment_needs_blank || i + 2 >= n || std::isspace(static_cast<unsigned char>(text[i + 2])) ||
                std::iscntrl(static_cast<unsigned char>(text[i + 2])))) {
      // The comment runs up to and including the newline; with dash_comment_needs_blank, "a--1" is
      // ordinary text, not a comment.
      std::size_t eol = text.find('\n', i);
      i = eol == std::string::npos ? n : eol + 1;
    } else if (c == '#' && rules.hash_comments) {
      std::size_t eol = text.find('\n', i);
      i = eol == std::string::npos ? n : eol + 1;
    } else if (c == '/' && i + 1 < n && text[i + 1] == '*') {
      std::size_t close = text.find("*/", i + 2);
      i = close == std::string::npos ? n : close + 2;
    } else if (c == ':') {
      // Skipping both colons keeps the second one from starting a parameter, so "x::int" yields
      // nothing.
      if (i + 1 < n && text[i + 1] == ':') {
        i += 2;  // "::" is an operator, not a parameter
      } else if (i + 1 < n && is_name_start(text[i + 1])) {
        // A name must start with a letter or '_', so ":1" or ": x" is not a parameter.
        std::size_t end = i + 2;
        while (end < n && is_name_char(text[end])) ++end;
        found.push_back(Parameter{i, end - i, text.substr(i + 1, end - i - 1)});
        i = end;
      } else {
        ++i;
      }
    } else {
      ++i;
    }
  }
  return found;
}

// Only missing names fail; binds that no parameter uses are allowed.
bool all_bound(const std::string& text, const Named_Binds& binds, const Text_Rules& rules) {
  for (const Parameter& p : find_parameters(text, rules)) {
    if (binds.find(p.name) == binds.end()) return false;
  }
  return true;
}

// The new text and values are built aside and committed only after every name resolves, so on
// failure both text and out are left untouched; "a=:x OR b=:x" becomes "a=? OR b=?" with x's value
// pushed twice.
bool positional(std::string& text, const Named_Binds& binds, Positional_Binds& out, const Text_Rules& rules) {
  std::vector<Parameter> params = find_parameters(text, rules);
  Positional_Binds values;
  values.reserve(params.size());
  std::string result;
  result.reserve(text.size());
  std::size_t copied = 0;
  for (const Parameter& p : params) {
    auto it = binds.find(p.name);
    if (it == binds.end()) return false;
    values.push_back(it->second);
    // Copies the text between the end of the previous parameter and this ':'.
    result.append(text, copied, p.pos - copied);
    result += '?';
    copied = p.pos + p.len;
  }
  result.append(text, copied, std::string::npos);
  text.swap(result);
  // Appends to out rather than replacing it.
  out.insert(out.end(), values.begin(), values.end());
  return true;
}

const Text_Rules k_standard_rules;

// The rules each number's dialect defined; null: standard SQL. Written at a library's start,
// read on every statement built: atomics, so a late definition never races a reader.
const int k_rule_slots = 16;
// All slots start null, which means standard rules.
std::atomic<const Text_Rules*> g_rules[k_rule_slots] = {};

// How to_positional has always read text: backslash escapes, '#' and "-- " comments.
Text_Rules to_positional_rules() {
  Text_Rules r;
  r.backslash_escapes = true;
  r.hash_comments = true;
  r.dash_comment_needs_blank = true;
  r.bracket_identifiers = false;
  return r;
}
const Text_Rules k_positional_rules = to_positional_rules();

}  // namespace

// A new object starts at zero references; the first intrusive_add_ref brings it to one.
SQL::SQL() : refcount_(0) {}

SQL::~SQL() = default;

bool SQL::get_count_sql_i(Database_Type type, std::string& text, Named_Binds& binds,
                          unsigned long long& flags) const {
  std::string inner;
  if (!get_sql_i(type, inner, binds, flags)) return false;
  // A subquery cannot end in a statement terminator.
  auto trim = [&inner] {
    while (!inner.empty() && std::isspace(static_cast<unsigned char>(inner.back()))) inner.pop_back();
  };
  // "SELECT a FROM t ; " trims to "SELECT a FROM t ;", loses the ';', and trims again to "SELECT a
  // FROM t"; only one terminator is removed.
  trim();
  if (!inner.empty() && inner.back() == ';') {
    inner.pop_back();
    trim();
  }
  // A statement of only blanks and a ';' cannot be wrapped.
  if (inner.empty()) return false;
  // The closing parenthesis on a line of its own: a statement ending in a "--" comment would
  // otherwise swallow it.
  text = "SELECT COUNT(*) FROM (" + inner + "\n) AS t";
  return true;
}

const std::string& SQL::get_sql(Database_Type type, std::string& text, Named_Binds& binds) const {
  text.clear();
  binds.clear();
  unsigned long long flags = 0;
  // The parameter check runs last, on the text the subclass built, using the type's rules.
  if (!get_sql_i(type, text, binds, flags) || text.empty() || !all_bound(text, binds, text_rules(type))) {
    text.clear();
    binds.clear();
  }
  return text;
}

bool SQL::get_positional_i(Database_Type type, std::string& text, Positional_Binds& binds,
                           unsigned long long& flags) const {
  Named_Binds named;
  // The named binds stay local; only the converted "?" values reach the caller.
  return get_sql_i(type, text, named, flags) && !text.empty() && positional(text, named, binds, text_rules(type));
}

const std::string& SQL::get_sql(Database_Type type, std::string& text, Positional_Binds& binds) const {
  text.clear();
  binds.clear();
  unsigned long long flags = 0;
  if (!get_positional_i(type, text, binds, flags) || text.empty()) {
    text.clear();
    binds.clear();
  }
  return text;
}

const std::string& SQL::get_count_sql(Database_Type type, std::string& text, Named_Binds& binds) const {
  text.clear();
  binds.clear();
  unsigned long long flags = 0;
  if (!get_count_sql_i(type, text, binds, flags) || text.empty() || !all_bound(text, binds, text_rules(type))) {
    text.clear();
    binds.clear();
  }
  return text;
}

const std::string& SQL::get_count_sql(Database_Type type, std::string& text, Positional_Binds& binds) const {
  text.clear();
  binds.clear();
  Named_Binds named;
  unsigned long long flags = 0;
  if (!get_count_sql_i(type, text, named, flags) || text.empty() ||
      !positional(text, named, binds, text_rules(type))) {
    text.clear();
    binds.clear();
  }
  return text;
}

// Reports names in order of appearance in the text; empty also when get_sql_i builds nothing.
std::string SQL::unbound_parameter(Database_Type type) const {
  std::string text;
  Named_Binds binds;
  unsigned long long flags = 0;
  if (!get_sql_i(type, text, binds, flags)) return std::string();
  for (const Parameter& p : find_parameters(text, text_rules(type))) {
    if (binds.find(p.name) == binds.end()) return p.name;
  }
  return std::string();
}

bool SQL::to_positional(std::string& text, const Named_Binds& binds, Positional_Binds& out) {
  // Always the fixed backslash and '#' rules, whatever back end the text is meant for.
  return positional(text, binds, out, k_positional_rules);
}

const Text_Rules& SQL::text_rules(Database_Type type) {
  const int n = static_cast<int>(type);
  // A number outside 0 to 15 has no slot and reads as standard SQL.
  if (n < 0 || n >= k_rule_slots) return k_standard_rules;
  // Acquire pairs with the release store in define_text_rules, so a reader that sees the pointer
  // also sees the Text_Rules fields written before it.
  const Text_Rules* rules = g_rules[n].load(std::memory_order_acquire);
  return rules != nullptr ? *rules : k_standard_rules;
}

bool SQL::define_text_rules(Database_Type type, const Text_Rules* rules) {
  const int n = static_cast<int>(type);
  if (n < 0 || n >= k_rule_slots) return false;
  // Only the pointer is stored, not a copy; storing nullptr restores standard rules.
  g_rules[n].store(rules, std::memory_order_release);
  return true;
}

// "a`b" becomes "`a``b`"; an empty name gives "``".
std::string SQL::quote_identifier(const std::string& name) {
  std::string quoted;
  quoted.reserve(name.size() + 2);
  quoted += '`';
  for (char c : name) {
    if (c == '`') quoted += '`';
    quoted += c;
  }
  quoted += '`';
  return quoted;
}

void SQL::intrusive_add_ref(SQL* p) {
  if (p) ++p->refcount_;
}

void SQL::intrusive_remove_ref(SQL* p) {
  // Deletes the object when the last reference goes; a null pointer is ignored.
  if (p && --p->refcount_ == 0) delete p;
}

// Text_SQL

Text_SQL& Text_SQL::bind(const std::string& name, Binding_Value value) {
  // Callers may spell the name as it stands in the text.
  std::string key = !name.empty() && name[0] == ':' ? name.substr(1) : name;
  // Binding a name again replaces its value; "id" and ":id" share one key.
  binds_[key] = std::move(value);
  return *this;
}

void Text_SQL::clear() {
  text_.clear();
  binds_.clear();
}

bool Text_SQL::empty() const { return text_.empty(); }

// The database type is ignored; the stored text and binds are returned as they are.
bool Text_SQL::get_sql_i(Database_Type, std::string& text, Named_Binds& binds, unsigned long long&) const {
  if (text_.empty()) return false;
  text = text_;
  binds = binds_;
  return true;
}

// Select_SQL

Select_SQL& Select_SQL::column(std::string name) {
  columns_.push_back(std::move(name));
  return *this;
}

Select_SQL& Select_SQL::where_equal(std::string column, Binding_Value value) {
  where_.emplace_back(std::move(column), std::move(value));
  return *this;
}

Select_SQL& Select_SQL::order_by(std::string column, bool desc) {
  order_.emplace_back(std::move(column), desc);
  return *this;
}

// A negative n leaves out the LIMIT clause; 0 is written as LIMIT 0.
Select_SQL& Select_SQL::limit(long long n) {
  limit_ = n;
  return *this;
}

// table_ is kept, so empty() still reports false afterwards.
void Select_SQL::clear() {
  columns_.clear();
  where_.clear();
  order_.clear();
  limit_ = -1;
}

bool Select_SQL::empty() const { return table_.empty(); }

// Table "users" with where_equal("id", 5), order_by("name", true) and limit(10) gives "SELECT *
// FROM `users` WHERE `id` = :w0 ORDER BY `name` DESC LIMIT 10" with w0 = 5.
bool Select_SQL::get_sql_i(Database_Type, std::string& text, Named_Binds& binds, unsigned long long&) const {
  if (table_.empty()) return false;
  std::string sql = "SELECT ";
  if (columns_.empty()) {
    sql += '*';
  } else {
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      if (i) sql += ',';
      sql += quote_identifier(columns_[i]);
    }
  }
  sql += " FROM " + quote_identifier(table_);
  Named_Binds values;
  for (std::size_t i = 0; i < where_.size(); ++i) {
    sql += i ? " AND " : " WHERE ";
    sql += quote_identifier(where_[i].first);
    // "= NULL" is never true; equality with null means "IS NULL" here.
    if (where_[i].second.is_null()) {
      sql += " IS NULL";
    } else {
      // Names follow the condition index, so after a null condition the next name skips a number:
      // (a null, b 3) gives "`b` = :w1".
      std::string name = "w" + std::to_string(i);
      sql += " = :" + name;
      values[name] = where_[i].second;
    }
  }
  for (std::size_t i = 0; i < order_.size(); ++i) {
    sql += i ? "," : " ORDER BY ";
    sql += quote_identifier(order_[i].first);
    if (order_[i].second) sql += " DESC";
  }
  if (limit_ >= 0) sql += " LIMIT " + std::to_string(limit_);
  text = std::move(sql);
  binds = std::move(values);
  return true;
}

// Insert_SQL

Insert_SQL::Insert_SQL(const char* table) : table_(table ? table : "") {}

// Column names are compared exactly; a repeated set() in the same row overwrites instead of adding
// a column.
Insert_SQL& Insert_SQL::set(const std::string& column, Binding_Value value) {
  if (entries_.empty()) entries_.emplace_back();
  Entry& row = entries_.back();
  for (auto& cell : row) {
    if (cell.first == column) {
      cell.second = std::move(value);
      return *this;
    }
  }
  row.emplace_back(column, std::move(value));
  return *this;
}

void Insert_SQL::new_entry() { entries_.emplace_back(); }

void Insert_SQL::clear_entries() { entries_.clear(); }

// Same as clear_entries; the table stays.
void Insert_SQL::clear() { entries_.clear(); }

// Rows created by new_entry but never filled still count as empty.
bool Insert_SQL::empty() const {
  for (const Entry& row : entries_) {
    if (!row.empty()) return false;
  }
  return true;
}

// The returned pointers point into entries_, so they are valid only until entries_ changes.
std::vector<const std::string*> Insert_SQL::columns() const {
  // Columns in order of first appearance: those of the first row, then any a later row adds, so
  // no value set is dropped. Rows lacking a column bind null for it.
  std::vector<const std::string*> columns;
  for (const Entry& row : entries_) {
    // Most rows set the same columns in the same order: nothing new in them.
    std::size_t same = 0;
    while (same < row.size() && same < columns.size() && row[same].first == *columns[same]) ++same;
    if (same == row.size()) continue;
    for (const auto& cell : row) {
      bool known = false;
      for (const std::string* c : columns) {
        if (*c == cell.first) {
          known = true;
          break;
        }
      }
      if (!known) columns.push_back(&cell.first);
    }
  }
  return columns;
}

// Columns a,b with rows {a=1,b=2} and {b=3} give "INSERT INTO `t`(`a`,`b`) VALUES(?,?),(?,?)" with
// binds 1, 2, null, 3.
bool Insert_SQL::get_positional_i(Database_Type, std::string& text, Positional_Binds& binds,
                                  unsigned long long&) const {
  if (table_.empty()) return false;
  const std::vector<const std::string*> columns = this->columns();
  if (columns.empty()) return false;
  text = "INSERT INTO " + quote_identifier(table_) + "(";
  for (std::size_t c = 0; c < columns.size(); ++c) {
    if (c) text += ',';
    text += quote_identifier(*columns[c]);
  }
  text += ") VALUES";
  std::string row_text = "(";
  for (std::size_t c = 0; c < columns.size(); ++c) row_text += c ? ",?" : "?";
  row_text += ')';
  text.reserve(text.size() + entries_.size() * (row_text.size() + 1));
  // Values are appended after whatever binds already holds; the public wrappers clear it first.
  binds.reserve(binds.size() + entries_.size() * columns.size());
  bool first = true;
  for (const Entry& row : entries_) {
    // Such a row adds neither text nor values, so the number of row groups stays in step with the
    // values.
    if (row.empty()) continue;  // a row started but never filled
    if (!first) text += ',';
    first = false;
    text += row_text;
    for (std::size_t c = 0; c < columns.size(); ++c) {
      // In place when the row sets its columns in the common order.
      if (c < row.size() && row[c].first == *columns[c]) {
        binds.push_back(row[c].second);
        continue;
      }
      const Binding_Value* found = nullptr;
      for (const auto& cell : row) {
        if (cell.first == *columns[c]) {
          found = &cell.second;
          break;
        }
      }
      binds.push_back(found != nullptr ? *found : Binding_Value());
    }
  }
  return true;
}

bool Insert_SQL::get_sql_i(Database_Type, std::string& text, Named_Binds& binds, unsigned long long&) const {
  if (table_.empty()) return false;
  const std::vector<const std::string*> columns = this->columns();
  if (columns.empty()) return false;

  std::string sql = "INSERT INTO " + quote_identifier(table_) + "(";
  for (std::size_t c = 0; c < columns.size(); ++c) {
    if (c) sql += ',';
    sql += quote_identifier(*columns[c]);
  }
  sql += ") VALUES";
  Named_Binds values;
  // r counts only rendered rows, so names stay dense: the second filled row gets v1_0, v1_1 even
  // if an empty row came between.
  std::size_t r = 0;
  for (const Entry& row : entries_) {
    if (row.empty()) continue;  // a row started but never filled
    sql += r ? ",(" : "(";
    for (std::size_t c = 0; c < columns.size(); ++c) {
      std::string name = "v" + std::to_string(r) + "_" + std::to_string(c);
      if (c) sql += ',';
      sql += ':' + name;
      // operator[] creates the slot as null, which is what a row lacking the column binds.
      Binding_Value& slot = values[name];
      for (const auto& cell : row) {
        if (cell.first == *columns[c]) {
          slot = cell.second;
          break;
        }
      }
    }
    sql += ')';
    ++r;
  }
  text = std::move(sql);
  binds = std::move(values);
  return true;
}

}  // namespace vevaded
