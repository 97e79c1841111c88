#ifndef PLATFORM_VEVADED_SQL_H
#define PLATFORM_VEVADED_SQL_H

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <ace/Atomic_Op.h>
#include <ace/Thread_Mutex.h>

namespace vevaded {

// One bound value: null, 64-bit integer, double, text or blob. Values are always bound, never
// spliced into statement text.
class Binding_Value {
public:
  enum Type { NULL_VALUE = 0, INTEGER = 1, DOUBLE = 2, TEXT = 3, BLOB = 4 };

  Binding_Value() = default;  // null
  Binding_Value(int v) : type_(INTEGER), i_(v) {}
  Binding_Value(long v) : type_(INTEGER), i_(v) {}
  Binding_Value(long long v) : type_(INTEGER), i_(v) {}
  Binding_Value(double v) : type_(DOUBLE), d_(v) {}
  Binding_Value(const char* s) : type_(s ? TEXT : NULL_VALUE), s_(s ? s : "") {}
  Binding_Value(std::string s) : type_(TEXT), s_(std::move(s)) {}
  static Binding_Value null() { return Binding_Value(); }
  static Binding_Value blob(const void* data, std::size_t len);
  static Binding_Value blob(std::string bytes);
  // Text that is a secret (a password, a token): bound like any text, but the statement log
  // never writes it, whatever the parameter or column is called.
  static Binding_Value password(std::string text);
  static Binding_Value password(const char* data, std::size_t len);

  Type type() const { return type_; }
  bool is_null() const { return type_ == NULL_VALUE; }
  long long integer() const { return i_; }
  double real() const { return d_; }
  // Text or blob bytes.
  const std::string& text() const { return s_; }
  // Bound through password(): never written to a log. Not part of the value (==).
  bool secret() const { return secret_; }

  bool operator==(const Binding_Value& o) const;
  bool operator!=(const Binding_Value& o) const { return !(*this == o); }

private:
  Type type_ = NULL_VALUE;
  bool secret_ = false;
  long long i_ = 0;
  double d_ = 0;
  std::string s_;
};

// How a back end reads statement text, as far as finding ":name" parameters goes: what hides a
// ':' from the parameter finder besides '...', "...", `...` (a doubled quote stands for itself)
// and /* */ comments. The default is standard SQL.
struct Text_Rules {
  bool backslash_escapes = false;         // '\' escapes the next character inside '...' and "..."
  bool hash_comments = false;             // '#' starts a comment to the end of the line
  bool dash_comment_needs_blank = false;  // "--" starts a comment only before a blank, a control character or the end
  bool bracket_identifiers = true;        // [name] is a quoted identifier
};

// Keyed by parameter name without its ':' (":w0" in the text is "w0" here).
using Named_Binds = std::map<std::string, Binding_Value>;
using Positional_Binds = std::vector<Binding_Value>;

// A statement description that renders its text and bindings for a database type.
// Reference counted for ACE_Intrusive_Auto_Ptr<SQL>.
class SQL {
public:
  // A back end's number (database::Database::Type). The builder knows nothing of any back end:
  // a number only selects the Text_Rules its dialect defined for it (define_text_rules), and
  // standard SQL for a number nobody defined. The named values are kept for older callers.
  enum Database_Type { DB_NONE = 0, DB_MYSQL = 1, DB_SQLITE = 2 };

  SQL();
  virtual ~SQL();
  SQL(const SQL&) = delete;
  SQL& operator=(const SQL&) = delete;

  virtual void clear() = 0;
  virtual bool empty() const = 0;
  // Statement text with ":name" parameters and their values; false when nothing can be built.
  virtual bool get_sql_i(Database_Type type, std::string& text, Named_Binds& binds,
                         unsigned long long& flags) const = 0;
  // The matching row-count statement; the default wraps get_sql_i's text:
  // "SELECT COUNT(*) FROM (<text>\n) AS t".
  virtual bool get_count_sql_i(Database_Type type, std::string& text, Named_Binds& binds,
                               unsigned long long& flags) const;
  // The positional form ("?" parameters, values in order); the default renders get_sql_i and
  // turns its names into "?". A statement of many values may build it straight.
  virtual bool get_positional_i(Database_Type type, std::string& text, Positional_Binds& binds,
                                unsigned long long& flags) const;

  // Named form (back ends that bind by name): the text keeps ":name" parameters. Returns the
  // text, empty on failure.
  const std::string& get_sql(Database_Type type, std::string& text, Named_Binds& binds) const;
  // Positional form (back ends that bind by position): ":name" parameters become "?" and
  // `binds` lists their values in order of appearance. Returns the text, empty on failure (an
  // unbound name fails).
  const std::string& get_sql(Database_Type type, std::string& text, Positional_Binds& binds) const;
  const std::string& get_count_sql(Database_Type type, std::string& text, Named_Binds& binds) const;
  const std::string& get_count_sql(Database_Type type, std::string& text, Positional_Binds& binds) const;

  // Why get_sql failed for a parameter: the first ":name" of the statement that has no value
  // (the name without its mark). Empty when every parameter has a value or no text can be built.
  std::string unbound_parameter(Database_Type type) const;

  // Turns ":name" parameters of `text` (outside quoted strings and comments, read with
  // backslash escapes and '#' and "-- " comments) into "?" and appends their values to `out`.
  // False when a name has no value.
  static bool to_positional(std::string& text, const Named_Binds& binds, Positional_Binds& out);
  // Quotes an identifier with backquotes, doubling backquotes inside it.
  static std::string quote_identifier(const std::string& name);

  // The rules `type`'s parameters are found by. define_text_rules keeps the pointer (the rules
  // must outlive every statement built); numbers from 0 to 15 can be defined, others stay
  // standard. Meant for a library's start (a dialect's registration); safe with threads that
  // build statements meanwhile.
  static const Text_Rules& text_rules(Database_Type type);
  static bool define_text_rules(Database_Type type, const Text_Rules* rules);

  static void intrusive_add_ref(SQL* p);
  static void intrusive_remove_ref(SQL* p);

private:
  ACE_Atomic_Op<ACE_Thread_Mutex, long> refcount_;
};

// A statement given as text with ":name" parameters.
class Text_SQL : public SQL {
public:
  Text_SQL() = default;
  explicit Text_SQL(std::string text) : text_(std::move(text)) {}

  Text_SQL& text(std::string text) { text_ = std::move(text); return *this; }
  const std::string& text() const { return text_; }
  // `name` with or without its leading ':'.
  Text_SQL& bind(const std::string& name, Binding_Value value);
  const Named_Binds& binds() const { return binds_; }

  void clear() override;
  bool empty() const override;
  bool get_sql_i(Database_Type type, std::string& text, Named_Binds& binds,
                 unsigned long long& flags) const override;

private:
  std::string text_;
  Named_Binds binds_;
};

// SELECT columns FROM table [WHERE column = :value AND ...] [ORDER BY ...] [LIMIT n].
class Select_SQL : public SQL {
public:
  explicit Select_SQL(std::string table) : table_(std::move(table)) {}

  Select_SQL& column(std::string name);
  Select_SQL& where_equal(std::string column, Binding_Value value);
  Select_SQL& order_by(std::string column, bool desc = false);
  Select_SQL& limit(long long n);

  void clear() override;
  bool empty() const override;
  bool get_sql_i(Database_Type type, std::string& text, Named_Binds& binds,
                 unsigned long long& flags) const override;

private:
  std::string table_;
  std::vector<std::string> columns_;
  std::vector<std::pair<std::string, Binding_Value>> where_;
  std::vector<std::pair<std::string, bool>> order_;
  long long limit_ = -1;
};

// A (multi-row) INSERT with bound values. Rows are collected one after the other: set() fills
// the current row, new_entry() starts the next. The columns are those of the first row (followed
// by any that only a later row sets); a row that lacks a column binds null for it.
class Insert_SQL : public SQL {
public:
  // One row: column name and value, in the order set.
  using Entry = std::vector<std::pair<std::string, Binding_Value>>;

  explicit Insert_SQL(const char* table);

  // Sets a column of the current row (replacing a value set before for that column); the first
  // set() on an empty collection starts the first row.
  Insert_SQL& set(const std::string& column, Binding_Value value);
  Insert_SQL& operator()(const std::string& column, Binding_Value value) { return set(column, std::move(value)); }
  // Appends an empty row; rows left empty are not rendered.
  void new_entry();
  void clear_entries();
  const std::vector<Entry>& entries() const { return entries_; }
  const std::string& table() const { return table_; }

  void clear() override;
  // True when no value has been set in any row.
  bool empty() const override;
  bool get_sql_i(Database_Type type, std::string& text, Named_Binds& binds,
                 unsigned long long& flags) const override;
  // Straight to "?" parameters: no names are made and looked up for thousands of values.
  bool get_positional_i(Database_Type type, std::string& text, Positional_Binds& binds,
                        unsigned long long& flags) const override;

private:
  // The columns in order of first appearance (see the class comment).
  std::vector<const std::string*> columns() const;

  std::string table_;
  std::vector<Entry> entries_;  // entries_.back() is the row being filled
};

}  // namespace vevaded

#endif
