/*
 * Implements a SQL back end driven by test scripts. A Scripted_Connection maps exact statement
 * texts to shared, immutable results (with a default for unscripted texts), logs every prepare,
 * execute and transaction call, and fails on request. Each Scripted_Query hands out
 * Scripted_Generators that walk the rows of its result; fetch moves the row cursor, and the column
 * accessors read the current row and report errors through errnum. Global counters of live queries
 * and generators let tests check that everything was destroyed. Recording_Printer turns each
 * printer call into one text line and can be told to fail chosen calls.
 */
#include "support/scripted_sql.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "platform/json_spirit/json_spirit.h"
#include "platform/vevaded/sql.h"

namespace test_support {

using database::sql::Column_Type;

namespace {

// Generators and queries constructed but not yet destroyed, read by alive(); atomic so increments
// and decrements from different threads are not lost.
std::atomic<long> g_generators{0};
std::atomic<long> g_queries{0};

// Two lower-case hex digits per byte, high nibble first; the bytes 0x68 0x69 give "6869", and a
// length of 0 gives an empty string.
std::string hex(const unsigned char* data, unsigned long long len) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned long long i = 0; i < len; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

// Renders a null pointer as "<null>" so a recorded call tells null apart from empty text.
std::string text_or_null(const char* s) { return s != nullptr ? s : "<null>"; }

}  // namespace

Scripted_Value Scripted_Value::Int(long long v) {
  Scripted_Value r;
  r.type = database::sql::CT_INTEGER;
  r.integer = v;
  return r;
}

Scripted_Value Scripted_Value::Real(double v) {
  Scripted_Value r;
  r.type = database::sql::CT_DOUBLE;
  r.real = v;
  return r;
}

Scripted_Value Scripted_Value::Text(std::string v) {
  Scripted_Value r;
  r.type = database::sql::CT_STRING;
  r.bytes = std::move(v);
  return r;
}

Scripted_Value Scripted_Value::Blob(std::string v) {
  Scripted_Value r;
  r.type = database::sql::CT_BINARY;
  r.bytes = std::move(v);
  return r;
}

Scripted_Value Scripted_Value::Decimal(std::string text) {
  Scripted_Value r;
  r.type = database::sql::CT_DECIMAL;
  r.bytes = std::move(text);
  return r;
}

// A default-constructed value already has type CT_NULL and no payload.
Scripted_Value Scripted_Value::Null() { return Scripted_Value(); }

Scripted_Value Scripted_Value::Typed(int type) {
  Scripted_Value r;
  r.type = type;
  return r;
}

// Keeps type and payload, and only marks the accessor to fail.
Scripted_Value Scripted_Value::Failing(Scripted_Value v) {
  v.fail = true;
  return v;
}

// --- generator ---

Scripted_Generator::Scripted_Generator(const database::Database& db, std::shared_ptr<const Scripted_Result> result)
    : Query_Entry_Generator(db), Query_Entry(db.type()), result_(std::move(result)) {
  ++g_generators;
}

Scripted_Generator::~Scripted_Generator() { --g_generators; }

long Scripted_Generator::alive() { return g_generators.load(); }

// Returns 0 when it moved to a row, 1 at the end, 2 on failure. number counts earlier fetches:
// with 3 rows and fail_fetch 2, fetches 0 and 1 land on rows 0 and 1, fetch 2 fails, and every
// later fetch also returns 2 because failed_ stays set. With no rows the first fetch returns 1;
// after the last row, row_ stays on it.
int Scripted_Generator::fetch() {
  const int number = fetches_++;
  if (failed_ || number == result_->fail_fetch) {
    failed_ = true;
    errnum_ = result_->errnum;
    return 2;
  }
  errnum_ = 0;
  if (row_ + 1 < static_cast<long>(result_->rows.size())) {
    ++row_;
    return 0;
  }
  return 1;
}

// Null before the first successful fetch (row_ is -1) and for a column past the end of this row,
// since rows may be shorter than names.
const Scripted_Value* Scripted_Generator::value(int col) {
  if (row_ < 0 || row_ >= static_cast<long>(result_->rows.size())) return nullptr;
  const auto& row = result_->rows[static_cast<std::size_t>(row_)];
  if (col < 0 || col >= static_cast<int>(row.size())) return nullptr;
  return &row[static_cast<std::size_t>(col)];
}

// A missing value and a value marked fail both set the result's errnum and yield null; any other
// access clears errnum.
const Scripted_Value* Scripted_Generator::access(int col) {
  const Scripted_Value* v = value(col);
  if (v == nullptr || v->fail) {
    errnum_ = result_->errnum;
    return nullptr;
  }
  errnum_ = 0;
  return v;
}

// Passes the scripted code through unchanged, even one outside the enum; it bypasses access, so
// the fail mark and errnum are untouched.
Column_Type Scripted_Generator::column_type(int col) {
  const Scripted_Value* v = value(col);
  return v != nullptr ? static_cast<Column_Type>(v->type) : database::sql::CT_INVALID;
}

const char* Scripted_Generator::column_name(int col) {
  if (col < 0 || col >= static_cast<int>(result_->names.size())) return nullptr;
  const auto& name = result_->names[static_cast<std::size_t>(col)];
  return name ? name->c_str() : nullptr;
}

// Numbers report the length of their text form, produced by string_value into text_: Int(-12)
// renders "-12", length 3. A failing access gives 0 with errnum set.
int Scripted_Generator::value_length(int col) {
  const Scripted_Value* v = access(col);
  if (v == nullptr) return 0;
  if (v->type == database::sql::CT_INTEGER || v->type == database::sql::CT_DOUBLE) {
    string_value(col);
    return static_cast<int>(text_.size());
  }
  return static_cast<int>(v->bytes.size());
}

// text_ is overwritten by the next numeric string_value or value_length call on this generator,
// which invalidates the pointer returned earlier.
const char* Scripted_Generator::string_value(int col) {
  const Scripted_Value* v = access(col);
  if (v == nullptr) return nullptr;
  // Numbers read as text the way a database renders them.
  if (v->type == database::sql::CT_INTEGER) {
    text_ = std::to_string(v->integer);
    return text_.c_str();
  }
  if (v->type == database::sql::CT_DOUBLE) {
    char buf[64];
    // %.17g keeps enough digits to round-trip a double: 0.1 renders as 0.10000000000000001.
    std::snprintf(buf, sizeof buf, "%.17g", v->real);
    text_ = buf;
    return text_.c_str();
  }
  return v->bytes.data();
}

const unsigned char* Scripted_Generator::binary_value(int col) {
  const Scripted_Value* v = access(col);
  if (v == nullptr) return nullptr;
  // The pointer refers into the shared result, so it stays valid while that result is held.
  return reinterpret_cast<const unsigned char*>(v->bytes.data());
}

// Integers are converted, strings are parsed with strtod (Text("2.5") gives 2.5; text without a
// leading number gives 0), and every other type, Decimal included, returns the real field.
double Scripted_Generator::double_value(int col) {
  const Scripted_Value* v = access(col);
  if (v == nullptr) return 0;
  if (v->type == database::sql::CT_INTEGER) return static_cast<double>(v->integer);
  if (v->type == database::sql::CT_STRING) return std::strtod(v->bytes.c_str(), nullptr);
  return v->real;
}

long long Scripted_Generator::integer_value(int col) {
  const Scripted_Value* v = access(col);
  if (v == nullptr) return 0;
  // The cast truncates toward zero: Real(2.9) gives 2 and Real(-2.9) gives -2.
  if (v->type == database::sql::CT_DOUBLE) return static_cast<long long>(v->real);
  if (v->type == database::sql::CT_STRING) return std::strtoll(v->bytes.c_str(), nullptr, 10);
  return v->integer;
}

// --- query ---

Scripted_Query::Scripted_Query(Scripted_Connection& conn, std::shared_ptr<const Scripted_Result> result,
                               unsigned long long flags)
    : Query(conn.db(), flags), result_(std::move(result)) {
  ++g_queries;
}

Scripted_Query::~Scripted_Query() { --g_queries; }

long Scripted_Query::alive() { return g_queries.load(); }

// Every begin creates a new generator positioned before the first row, so iterating the same query
// twice replays the rows; all generators share one result.
database::sql::Query_Iterator Scripted_Query::begin() {
  return database::sql::Query_Iterator(this, new Scripted_Generator(db(), result_));
}

// A null generator marks the end position.
database::sql::Query_Iterator Scripted_Query::end() { return database::sql::Query_Iterator(this, nullptr); }

// --- connection ---

database::Database Scripted_Connection::make_database(database::Database::Type type, const std::string& name) {
  database::Database db;
  db.type(type);
  db.name(name);
  return db;
}

// The initial default is an empty result, so an unscripted query ends on its first fetch.
Scripted_Connection::Scripted_Connection(const database::Database& db)
    : database::sql::Connection(db), default_(std::make_shared<Scripted_Result>()) {}

Scripted_Connection::Scripted_Connection(database::Database::Type type)
    : Scripted_Connection(make_database(type)) {}

Scripted_Connection::~Scripted_Connection() = default;

void Scripted_Connection::script(const std::string& sql, Scripted_Result result) {
  // Replaces any earlier script for the same text; results are shared and const, so queries made
  // before keep the old result.
  scripts_[sql] = std::make_shared<const Scripted_Result>(std::move(result));
}

void Scripted_Connection::script_default(Scripted_Result result) {
  default_ = std::make_shared<const Scripted_Result>(std::move(result));
}

database::sql::Query* Scripted_Connection::make_query(const std::string& sql, unsigned long long flags) {
  // fail_prepare is checked first, so it wins over a script for the same text; the lookup below
  // needs an exact match.
  if (unpreparable_.count(sql) != 0) {
    set_error(1, "cannot prepare: " + sql);
    return nullptr;
  }
  auto found = scripts_.find(sql);
  return new Scripted_Query(*this, found != scripts_.end() ? found->second : default_, flags);
}

database::sql::Query* Scripted_Connection::create_query(const std::string& sql,
                                                        const std::map<std::string, vevaded::Binding_Value>* binds,
                                                        unsigned long long flags) {
  Prepared p;
  p.sql = sql;
  p.named = true;
  if (binds != nullptr) p.named_binds = *binds;
  p.flags = flags;
  // The request is logged before make_query can fail, so refused prepares appear in prepared as
  // well.
  prepared.push_back(std::move(p));
  return make_query(sql, flags);
}

database::sql::Query* Scripted_Connection::create_query(const std::string& sql,
                                                        const std::vector<vevaded::Binding_Value>* binds,
                                                        unsigned long long flags) {
  Prepared p;
  p.sql = sql;
  if (binds != nullptr) p.positional_binds = *binds;
  p.flags = flags;
  prepared.push_back(std::move(p));
  return make_query(sql, flags);
}

bool Scripted_Connection::run(const std::string& text, std::map<std::string, vevaded::Binding_Value> binds) {
  // Text and binds are logged before the outcome is decided. fail_executes takes precedence over
  // the hook and counts down: with 2, the first two calls fail and the third asks execute_hook;
  // without a hook, calls succeed.
  executed.push_back(text);
  executed_binds.push_back(std::move(binds));
  bool ok = true;
  if (fail_executes > 0) {
    --fail_executes;
    ok = false;
  } else if (execute_hook) {
    ok = execute_hook(text);
  }
  if (ok)
    set_error(0, "");
  else
    set_error(1, "scripted execute failure");
  return ok;
}

bool Scripted_Connection::execute(const std::string& sql) { return run(sql, {}); }

bool Scripted_Connection::execute(const vevaded::SQL& sql) {
  std::string text;
  std::map<std::string, vevaded::Binding_Value> binds;
  // Renders in MySQL syntax for MYSQL databases and SQLite syntax for every other type; an empty
  // rendering fails without being logged in executed.
  const vevaded::SQL::Database_Type type =
      db().type() == database::Database::MYSQL ? vevaded::SQL::DB_MYSQL : vevaded::SQL::DB_SQLITE;
  if (sql.get_sql(type, text, binds).empty()) {
    set_error(1, "no statement");
    return false;
  }
  return run(text, std::move(binds));
}

std::string Scripted_Connection::quote_string(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    // Each single quote is doubled: it's becomes 'it''s'.
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

long long Scripted_Connection::revision(const std::string& name) {
  // Logged before the failure check, so failed reads are observable; a name absent from revisions
  // reads 0.
  calls.push_back("revision(" + name + ")");
  if (fail_revision_read) {
    set_error(1, "scripted revision failure");
    return -1;
  }
  auto found = revisions.find(name);
  return found != revisions.end() ? found->second : 0;
}

bool Scripted_Connection::revision(const std::string& name, long long rev) {
  calls.push_back("revision(" + name + "," + std::to_string(rev) + ")");
  // A failed write leaves revisions unchanged.
  if (fail_revision_write) {
    set_error(1, "scripted revision failure");
    return false;
  }
  revisions[name] = rev;
  return true;
}

bool Scripted_Connection::foreign_restriction(bool enable) {
  calls.push_back(std::string("foreign_restriction(") + (enable ? "1" : "0") + ")");
  // Returns false by flag only, without setting an error.
  return !fail_foreign_restriction;
}

bool Scripted_Connection::remove_store() {
  calls.push_back("remove_store");
  return true;
}

bool Scripted_Connection::begin(bool flag) {
  calls.push_back(std::string("begin(") + (flag ? "1" : "0") + ")");
  // A failed begin leaves in_transaction_ as it was; flag is only logged.
  if (fail_begin) return false;
  in_transaction_ = true;
  return true;
}

bool Scripted_Connection::commit() {
  calls.push_back("commit");
  // A failed commit keeps in_transaction_ true, while rollback always clears it.
  if (fail_commit) return false;
  in_transaction_ = false;
  return true;
}

bool Scripted_Connection::rollback() {
  calls.push_back("rollback");
  in_transaction_ = false;
  return true;
}

// --- recording printer ---

bool Recording_Printer::record(std::string text) {
  // number is this call's 0-based position, taken before the push: fail_at 1 fails the second
  // call. A failing call is still logged, and a prefix such as "print_int" fails all of those
  // calls.
  const int number = static_cast<int>(calls.size());
  const bool fail = number == fail_at || (!fail_prefix.empty() && text.compare(0, fail_prefix.size(), fail_prefix) == 0);
  calls.push_back(std::move(text));
  return !fail;
}

bool Recording_Printer::print_key(int index, const char* key) {
  return record("print_key(" + std::to_string(index) + "," + text_or_null(key) + ")");
}

bool Recording_Printer::print_name(int index, const char* name) {
  return record("print_name(" + std::to_string(index) + "," + text_or_null(name) + ")");
}

bool Recording_Printer::print_int(int index, const char* name, long long value) {
  return record("print_int(" + std::to_string(index) + "," + text_or_null(name) + "," + std::to_string(value) + ")");
}

bool Recording_Printer::print_uint(int index, const char* name, unsigned long long value) {
  return record("print_uint(" + std::to_string(index) + "," + text_or_null(name) + "," + std::to_string(value) +
                ")");
}

bool Recording_Printer::print_null(int index, const char* name) {
  return record("print_null(" + std::to_string(index) + "," + text_or_null(name) + ")");
}

bool Recording_Printer::print_double(int index, const char* name, double value) {
  char buf[64];
  // %g keeps six significant digits: 0.1 gives "0.1", 1234567.0 gives "1.23457e+06".
  std::snprintf(buf, sizeof buf, "%g", value);
  return record("print_double(" + std::to_string(index) + "," + text_or_null(name) + "," + buf + ")");
}

bool Recording_Printer::print_bool(int index, const char* name, bool value) {
  return record("print_bool(" + std::to_string(index) + "," + text_or_null(name) + "," + (value ? "true" : "false") +
                ")");
}

bool Recording_Printer::print_cstr(int index, const char* name, const char* str, unsigned long long len) {
  // The text goes in raw, so a length shorter than the string cuts it; for a null pointer "<null>"
  // appears but len is still written.
  return record("print_cstr(" + std::to_string(index) + "," + text_or_null(name) + "," +
                (str != nullptr ? std::string(str, static_cast<std::size_t>(len)) : "<null>") + "," +
                std::to_string(len) + ")");
}

bool Recording_Printer::print_custr(int index, const char* name, const unsigned char* data, unsigned long long len) {
  return record("print_custr(" + std::to_string(index) + "," + text_or_null(name) + "," +
                (data != nullptr ? hex(data, len) : "<null>") + "," + std::to_string(len) + ")");
}

bool Recording_Printer::print_json(int index, const char* name, const json_spirit::Value& value) {
  return record("print_json(" + std::to_string(index) + "," + text_or_null(name) + "," +
                json_spirit::JSON_Dump(value, false).str() + ")");
}

// Unlike print_cstr, no length is appended.
bool Recording_Printer::print_number(int index, const char* name, const char* text, unsigned long long len) {
  return record("print_number(" + std::to_string(index) + "," + text_or_null(name) + "," +
                (text != nullptr ? std::string(text, static_cast<std::size_t>(len)) : "<null>") + ")");
}

std::string Recording_Printer::joined(const char* separator) const {
  std::string out;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    // The separator goes only between entries; no calls yields an empty string.
    if (i) out += separator;
    out += calls[i];
  }
  return out;
}

}  // namespace test_support
