// Prepared statements and their unbuffered result sets (binary protocol).
#include <errmsg.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <system_error>

#include "connectors/mysql/mysql_connection.h"

namespace database {
namespace mysql {

namespace {

// Starting size of each text, binary or decimal column buffer; fetch grows a buffer once a value
// is longer than it.
const std::size_t initial_buffer = 64;

// The double that reads as the float's shortest text: a FLOAT column holding 0.1 gives the
// double 0.1, whose shortest text is again "0.1", not the widened 0.10000000149011612. Both
// stand for the same float.
double float_as_double(float f) {
  // NaN and infinities are widened directly; only finite values take the text round trip below.
  if (!std::isfinite(f)) return static_cast<double>(f);
  char buf[32];
  // std::to_chars for a float with no format gives the shortest text that reads back as the same
  // float, so reading that text as a double yields 0.1f as 0.1.
  const auto text = std::to_chars(buf, buf + sizeof buf, f);
  double d = 0;
  std::from_chars(buf, text.ptr, d);
  return d;
}

// How a column's values are handed out. Integers are read as 64-bit integers (BIGINT UNSIGNED
// above the signed range as its exact digits, CT_DECIMAL), DOUBLE as a double, FLOAT as the
// double of its shortest text (0.1, not 0.10000000149011612), DECIMAL as the server's exact
// digits (CT_DECIMAL), dates and times as the server's text; bytes without a character set as
// binary.
Row_Generator::Kind kind_of(const MYSQL_FIELD& f) {
  // YEAR and the integer types up to 32 bits fit a signed 64-bit buffer; only BIGINT can need the
  // unsigned kind. Types not listed, such as dates and times, fall to text.
  switch (f.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_YEAR:
      return Row_Generator::K_SIGNED;
    case MYSQL_TYPE_LONGLONG:
      return (f.flags & UNSIGNED_FLAG) != 0 ? Row_Generator::K_UNSIGNED : Row_Generator::K_SIGNED;
    case MYSQL_TYPE_FLOAT:
      return Row_Generator::K_FLOAT;
    case MYSQL_TYPE_DOUBLE:
      return Row_Generator::K_DOUBLE;
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL:
      return Row_Generator::K_DECIMAL;
    case MYSQL_TYPE_NULL:
      return Row_Generator::K_NONE;
    case MYSQL_TYPE_BIT:
    case MYSQL_TYPE_GEOMETRY:
      return Row_Generator::K_BINARY;
    case MYSQL_TYPE_STRING:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB:
      // Character set 63 is "binary": BINARY, VARBINARY and BLOB columns.
      return f.charsetnr == 63 ? Row_Generator::K_BINARY : Row_Generator::K_TEXT;
    default:
      return Row_Generator::K_TEXT;
  }
}

}  // namespace

// Shares the query's prepared statement; the query points back at this generator through current_,
// which begin() sets.
Row_Generator::Row_Generator(Query& query)
    : sql::Query_Entry(Database::MYSQL), sql::Query_Entry_Generator(query.db()), query_(&query), stmt_(query.stmt_) {}

Row_Generator::~Row_Generator() {
  // Only the query's current generator is still attached. One replaced by a later begin() or run()
  // was already detached there, and one whose query was destroyed has query_ cleared.
  if (query_ != nullptr && query_->current_ == this) {
    detach();
    query_->current_ = nullptr;
  }
  // A run still being timed, because the generator is destroyed mid-stream, is finished here with
  // index()+1 rows, the same figure fetch reports at the end.
  if (watch_.running()) end_watch(index() + 1, true);
  if (meta_ != nullptr) mysql_free_result(meta_);
}

void Row_Generator::fail(int code, const std::string& text) {
  // A zero code becomes CR_UNKNOWN_ERROR, so errnum_ is non-zero after every failure; detach
  // relies on that to keep the first error.
  errnum_ = code != 0 ? code : CR_UNKNOWN_ERROR;
  errmsg_ = text;
}

void Row_Generator::fail_stmt() {
  // With a connection, the error is recorded there first and then copied from it, so both sides
  // hold the same code and text.
  Connection* conn = query_ != nullptr ? query_->conn_ : nullptr;
  if (conn != nullptr) {
    conn->fail_stmt(stmt_);
    fail(conn->errnum(), conn->errmsg());
  } else {
    fail(static_cast<int>(mysql_stmt_errno(stmt_)), mysql_stmt_error(stmt_));
  }
}

void Row_Generator::release_wire() {
  Connection* conn = query_ != nullptr ? query_->conn_ : nullptr;
  // Only the generator that start() registered as wire owner drains and releases the connection;
  // any other call does nothing, so repeated calls are harmless.
  if (conn == nullptr || conn->wire_owner() != this) return;
  // A CALL ends with a status result of its own; it has to be read before the next command.
  while (mysql_stmt_more_results(stmt_)) {
    // An error on the next result ends the drain, but ownership is still released below so the
    // connection can take commands.
    if (mysql_stmt_next_result(stmt_) != 0) break;
    mysql_stmt_free_result(stmt_);
  }
  conn->wire_owner(nullptr);
}

void Row_Generator::end_watch(long long rows, bool returned) {
  Connection* conn = query_ != nullptr ? query_->conn_ : nullptr;
  // Without a connection there is nowhere to report the run, so the watch is only reset to a
  // fresh, not-running one.
  if (conn == nullptr) {
    watch_ = Statement_Watch();
    return;
  }
  watch_.finish(*conn, query_->text_, query_->described_, rows, returned);
}

bool Row_Generator::start() {
  // Each failure sets stopped_ to -1, so the first fetch returns -1 without touching the statement
  // and the error stays readable.
  Connection* conn = query_->conn_;
  if (conn == nullptr || stmt_ == nullptr) {
    fail(CR_UNKNOWN_ERROR, "the connection is closed");
    stopped_ = -1;
    return false;
  }
  if (!conn->ready()) {
    fail(conn->errnum(), conn->errmsg());
    stopped_ = -1;
    return false;
  }
  watch_.start(*conn);
  if (mysql_stmt_execute(stmt_) != 0) {
    fail_stmt();
    stopped_ = -1;
    if (watch_.running()) end_watch(-1, false);
    return false;
  }
  meta_ = mysql_stmt_result_metadata(stmt_);
  // Null metadata with a non-zero field count is a failure. With zero fields the statement gave no
  // result set (an INSERT, say): its affected rows and insert id go to the connection, and
  // columns_ stays empty, so fetch reports the end at once.
  if (meta_ == nullptr) {
    if (mysql_stmt_field_count(stmt_) != 0) {
      fail_stmt();
      stopped_ = -1;
      if (watch_.running()) end_watch(-1, false);
      return false;
    }
    if (watch_.running()) end_watch(static_cast<long long>(mysql_stmt_affected_rows(stmt_)), false);
    conn->changed(mysql_stmt_affected_rows(stmt_), mysql_stmt_insert_id(stmt_));
    conn->ok();
    return true;
  }
  const unsigned int n = mysql_num_fields(meta_);
  const MYSQL_FIELD* fields = mysql_fetch_fields(meta_);
  // The binds hold addresses inside each Column (is_null, length, error, the numeric slots), so
  // columns_ must not be resized while the result is bound.
  columns_.resize(n);
  binds_.assign(n, MYSQL_BIND());
  for (unsigned int i = 0; i < n; ++i) {
    Column& c = columns_[i];
    MYSQL_BIND& b = binds_[i];
    std::memset(&b, 0, sizeof b);
    c.name = fields[i].name;
    c.kind = kind_of(fields[i]);
    b.is_null = &c.is_null;
    b.length = &c.length;
    b.error = &c.error;
    // DECIMAL falls to the default branch with text: the server's exact digits are read as a
    // string.
    switch (c.kind) {
      case K_SIGNED:
      case K_UNSIGNED:
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &c.i;
        b.is_unsigned = c.kind == K_UNSIGNED;
        break;
      case K_FLOAT:
        // The stored float itself: a double buffer would have the client widen it (or round it
        // through text to the column's decimals).
        b.buffer_type = MYSQL_TYPE_FLOAT;
        b.buffer = &c.f;
        break;
      case K_DOUBLE:
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &c.d;
        break;
      case K_NONE:
        b.buffer_type = MYSQL_TYPE_NULL;
        break;
      default:
        c.buf.resize(initial_buffer);
        b.buffer_type = c.kind == K_BINARY ? MYSQL_TYPE_BLOB : MYSQL_TYPE_STRING;
        b.buffer = c.buf.data();
        b.buffer_length = c.buf.size();
        break;
    }
  }
  // The result is freed on a failed bind so the pending rows do not block the next command; wire
  // ownership is taken only after a successful bind.
  if (mysql_stmt_bind_result(stmt_, binds_.data()) != 0) {
    fail_stmt();
    mysql_stmt_free_result(stmt_);
    stopped_ = -1;
    if (watch_.running()) end_watch(-1, false);
    return false;
  }
  // Until the rows end or are dropped, the connection treats this generator as owner of the wire;
  // release_wire hands it back.
  conn->wire_owner(this);
  conn->ok();
  return true;
}

int Row_Generator::fetch() {
  // A generator left behind by a later begin() or run(), or by a destroyed or orphaned query, must
  // not fetch from the shared statement.
  if (query_ == nullptr || query_->current_ != this) {
    fail(CR_NO_STMT_METADATA, "the statement was run again or closed");
    on_row_ = false;
    return -1;
  }
  // stopped_ is sticky: 1 after the last row, -1 after an error, returned unchanged by every later
  // call.
  if (stopped_ != 0) return stopped_;
  // With stopped_ still 0, no columns means start() found no result set, reported as the end.
  if (columns_.empty()) return stopped_ = 1;
  const int rc = mysql_stmt_fetch(stmt_);
  // MYSQL_DATA_TRUNCATED is accepted because truncated text, binary and decimal values are read
  // again in full below.
  if (rc == 0 || rc == MYSQL_DATA_TRUNCATED) {
    bool grown = false;
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      Column& c = columns_[i];
      // c.length holds the value's full length even when the buffer took less; a 100-byte value in
      // the 64-byte buffer passes this test.
      if ((c.kind != K_TEXT && c.kind != K_BINARY && c.kind != K_DECIMAL) || c.is_null || c.length <= c.buf.size()) {
        continue;
      }
      // Longer than the buffer: the rest of the value is read now, into room for the next ones too.
      c.buf.resize(c.length + c.length / 2);
      MYSQL_BIND& b = binds_[i];
      b.buffer = c.buf.data();
      b.buffer_length = c.buf.size();
      if (mysql_stmt_fetch_column(stmt_, &b, static_cast<unsigned int>(i), 0) != 0) {
        fail_stmt();
        on_row_ = false;
        release_wire();
        return stopped_ = -1;
      }
      grown = true;
    }
    // The grown buffers are bound again so the next mysql_stmt_fetch writes into them and not into
    // the replaced ones.
    if (grown && mysql_stmt_bind_result(stmt_, binds_.data()) != 0) {
      fail_stmt();
      on_row_ = false;
      return stopped_ = -1;
    }
    on_row_ = true;
    // Clears the cached unsigned text so string_value formats the new row's value.
    big_len_ = -1;
    return 0;
  }
  on_row_ = false;
  // MYSQL_NO_DATA is the normal end: the wire is released, which drains a CALL's status result,
  // and the timing is finished.
  if (rc == MYSQL_NO_DATA) {
    release_wire();
    if (watch_.running()) end_watch(index() + 1, true);
    return stopped_ = 1;
  }
  fail_stmt();
  release_wire();
  if (watch_.running()) end_watch(index() + 1, true);
  return stopped_ = -1;
}

bool Row_Generator::buffer_rest() {
  // Nothing is left on the wire when the rows have ended or failed, were already stored, or there
  // was no result set; releasing is then all that is needed.
  if (stopped_ != 0 || buffered_ || columns_.empty()) {
    release_wire();
    return true;
  }
  // mysql_stmt_store_result reads the remaining rows into client memory, so the connection can run
  // other commands while fetch keeps returning the stored rows.
  if (mysql_stmt_store_result(stmt_) != 0) {
    fail_stmt();
    stopped_ = -1;
    on_row_ = false;
    release_wire();
    return false;
  }
  buffered_ = true;
  release_wire();
  return true;
}

void Row_Generator::detach() {
  // Stopped before its end: the run is over all the same.
  if (watch_.running()) end_watch(index() + 1, true);
  on_row_ = false;
  // Rows are freed only while the stream is unfinished and a result set exists; after the end or
  // an error nothing is left to drop.
  if (stopped_ == 0 && !columns_.empty() && stmt_ != nullptr) {
    // Rows nobody will read are dropped from the wire.
    mysql_stmt_free_result(stmt_);
  }
  release_wire();
  // A detached generator counts as failed: later fetches return -1 at once.
  if (stopped_ == 0) stopped_ = -1;
  // An earlier error is kept; only a generator with none gets this message.
  if (errnum_ == 0) fail(CR_NO_STMT_METADATA, "the statement was run again or closed");
}

bool Row_Generator::readable(int col) {
  // Fails with CR_NO_DATA before the first row, after the last, or after detach, and with
  // CR_INVALID_PARAMETER_NO for an index outside the columns.
  if (on_row_ && col >= 0 && col < static_cast<int>(columns_.size())) return true;
  if (!on_row_) {
    fail(CR_NO_DATA, "no current row");
  } else {
    fail(CR_INVALID_PARAMETER_NO, "column index out of range");
  }
  return false;
}

sql::Column_Type Row_Generator::column_type(int col) {
  // Unlike the value getters, an unreadable column gives CT_INVALID without recording an error.
  if (!on_row_ || col < 0 || col >= static_cast<int>(columns_.size())) return sql::CT_INVALID;
  const Column& c = columns_[static_cast<std::size_t>(col)];
  if (c.is_null || c.kind == K_NONE) return sql::CT_NULL;
  switch (c.kind) {
    case K_SIGNED: return sql::CT_INTEGER;
    // BIGINT UNSIGNED is fetched into the signed slot, so a value above INT64_MAX shows as
    // negative there (18446744073709551615 as -1) and is reported as CT_DECIMAL, exact only as
    // text.
    case K_UNSIGNED: return c.i < 0 ? sql::CT_DECIMAL : sql::CT_INTEGER;
    case K_FLOAT:
    case K_DOUBLE: return sql::CT_DOUBLE;
    case K_DECIMAL: return sql::CT_DECIMAL;
    case K_TEXT: return sql::CT_STRING;
    case K_BINARY: return sql::CT_BINARY;
    default: return sql::CT_INVALID;
  }
}

const char* Row_Generator::column_name(int col) {
  // Names need no current row: they come from the result metadata, which lasts until the
  // destructor frees meta_.
  if (col < 0 || col >= static_cast<int>(columns_.size())) return nullptr;
  return columns_[static_cast<std::size_t>(col)].name;
}

int Row_Generator::value_length(int col) {
  if (!readable(col)) return 0;
  const Column& c = columns_[static_cast<std::size_t>(col)];
  // An unsigned column's length is that of its decimal digits, which string_value formats and
  // caches in big_len_; the value 42 gives 2.
  if (c.kind == K_UNSIGNED) {
    if (string_value(col) == nullptr) return 0;
    return big_len_;
  }
  // The length must fit the int return type; a longer value fails instead of being cut.
  if (c.length > static_cast<unsigned long>(INT_MAX)) {
    fail(CR_OUT_OF_MEMORY, "value longer than 2 GiB");
    return 0;
  }
  return static_cast<int>(c.length);
}

const char* Row_Generator::string_value(int col) {
  if (!readable(col)) return nullptr;
  Column& c = columns_[static_cast<std::size_t>(col)];
  // Every unsigned value is handed out as text, whatever its size, formatted once per row and then
  // reused from big_.
  if (c.kind == K_UNSIGNED) {
    // Above the signed range: the exact digits as text.
    if (big_len_ < 0) {
      big_len_ = std::snprintf(big_, sizeof big_, "%llu", static_cast<unsigned long long>(c.i));
    }
    return big_;
  }
  // Signed, float and double columns have no text form here; integer_value and double_value read
  // them.
  if (c.kind != K_TEXT && c.kind != K_BINARY && c.kind != K_DECIMAL) {
    fail(CR_UNSUPPORTED_PARAM_TYPE, "the value is not text");
    return nullptr;
  }
  return c.buf.data();
}

const unsigned char* Row_Generator::binary_value(int col) {
  // Same checks and buffer as string_value; only the pointer type differs.
  return reinterpret_cast<const unsigned char*>(string_value(col));
}

double Row_Generator::double_value(int col) {
  if (!readable(col)) return 0;
  const Column& c = columns_[static_cast<std::size_t>(col)];
  if (c.kind == K_DOUBLE) return c.d;
  if (c.kind == K_FLOAT) return float_as_double(c.f);
  if (c.kind == K_SIGNED) return static_cast<double>(c.i);
  // The stored bits are read as unsigned first, so a value above INT64_MAX converts with its true
  // magnitude.
  if (c.kind == K_UNSIGNED) return static_cast<double>(static_cast<unsigned long long>(c.i));
  // The decimal text must parse in full: "12.50" gives 12.5, while text out of a double's range
  // fails.
  if (c.kind == K_DECIMAL) {
    double d = 0;
    const char* end = c.buf.data() + c.length;
    const auto r = std::from_chars(c.buf.data(), end, d);
    if (r.ec == std::errc() && r.ptr == end) return d;
    fail(CR_UNSUPPORTED_PARAM_TYPE, "the decimal value is not a number a double can hold");
    return 0;
  }
  fail(CR_UNSUPPORTED_PARAM_TYPE, "the value is not a number");
  return 0;
}

long long Row_Generator::integer_value(int col) {
  if (!readable(col)) return 0;
  const Column& c = columns_[static_cast<std::size_t>(col)];
  if (c.kind == K_SIGNED) return c.i;
  if (c.kind == K_UNSIGNED) {
    // A negative slot means the unsigned value exceeds INT64_MAX and cannot be returned; the
    // message shows its exact digits.
    if (c.i >= 0) return c.i;
    fail(CR_UNSUPPORTED_PARAM_TYPE, "the value " + std::to_string(static_cast<unsigned long long>(c.i)) +
                                " does not fit a signed 64-bit integer");
    return 0;
  }
  if (c.kind == K_DOUBLE) return static_cast<long long>(c.d);
  if (c.kind == K_FLOAT) return static_cast<long long>(c.f);
  if (c.kind == K_DECIMAL) {
    // The whole part, exactly; a fraction is cut off as from a double.
    const char* begin = c.buf.data();
    const char* end = begin + c.length;
    // Only the digits before the point are parsed: "-12.75" gives -12 and "7" gives 7, while ".5",
    // whose whole part is empty, and a whole part beyond 64 bits fail.
    const char* point = std::find(begin, end, '.');
    long long v = 0;
    const auto r = std::from_chars(begin, point, v);
    if (r.ec == std::errc() && r.ptr == point && point != begin) return v;
    fail(CR_UNSUPPORTED_PARAM_TYPE, "the value " + std::string(begin, end) + " does not fit a signed 64-bit integer");
    return 0;
  }
  fail(CR_UNSUPPORTED_PARAM_TYPE, "the value is not an integer");
  return 0;
}

// Parameters are not bound here; bind_params, directly or through rebind, runs before the
// statement executes with values.
Query::Query(const Database& db, unsigned long long flags, Connection* conn, MYSQL_STMT* stmt,
             std::vector<sql::Binding_Value> values, std::string text, std::string described)
    : sql::Query(db, flags),
      conn_(conn),
      stmt_(stmt),
      values_(std::move(values)),
      text_(std::move(text)),
      described_(std::move(described)) {}

Query::~Query() {
  // The generator is detached and its query_ cleared so that its own destructor, run later by its
  // holder, does not reach back into this query.
  if (current_ != nullptr) {
    current_->detach();
    current_->query_ = nullptr;
    current_ = nullptr;
  }
  if (conn_ != nullptr) conn_->forget(this);
  if (stmt_ != nullptr) mysql_stmt_close(stmt_);
}

// The query outlives its connection: the statement is closed and conn_ cleared, so run() returns
// false and a new generator fails in start().
void Query::orphan() {
  if (current_ != nullptr) {
    current_->detach();
    current_ = nullptr;
  }
  if (stmt_ != nullptr) mysql_stmt_close(stmt_);
  stmt_ = nullptr;
  conn_ = nullptr;
}

bool Query::rebind(std::vector<sql::Binding_Value> values, std::string described) {
  // The bound buffers point into the values_ strings, so values_ must stay unchanged until the
  // statement runs.
  values_ = std::move(values);
  described_ = std::move(described);
  return bind_params();
}

bool Query::bind_params() {
  // A statement without placeholders has nothing to bind.
  if (values_.empty()) return true;
  // All four vectors are sized before the loop, so the addresses taken below stay valid until the
  // next binding.
  params_.assign(values_.size(), MYSQL_BIND());
  lengths_.assign(values_.size(), 0);
  numbers_.assign(values_.size(), 0);
  reals_.assign(values_.size(), 0);
  for (std::size_t i = 0; i < values_.size(); ++i) {
    MYSQL_BIND& b = params_[i];
    std::memset(&b, 0, sizeof b);
    const sql::Binding_Value& v = values_[i];
    switch (v.type()) {
      case vevaded::Binding_Value::NULL_VALUE:
        b.buffer_type = MYSQL_TYPE_NULL;
        break;
      case vevaded::Binding_Value::INTEGER:
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        numbers_[i] = v.integer();
        b.buffer = &numbers_[i];
        break;
      case vevaded::Binding_Value::DOUBLE:
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        reals_[i] = v.real();
        b.buffer = &reals_[i];
        break;
      case vevaded::Binding_Value::TEXT:
      case vevaded::Binding_Value::BLOB:
        b.buffer_type = v.type() == vevaded::Binding_Value::TEXT ? MYSQL_TYPE_STRING : MYSQL_TYPE_BLOB;
        b.buffer = const_cast<char*>(v.text().data());
        lengths_[i] = v.text().size();
        b.buffer_length = lengths_[i];
        b.length = &lengths_[i];
        break;
      default:
        // An unknown value type stops the binding with the connection's error set;
        // mysql_stmt_bind_param is then not called.
        if (conn_ != nullptr) conn_->fail(CR_UNSUPPORTED_PARAM_TYPE, "unknown type of bound value");
        return false;
    }
  }
  if (mysql_stmt_bind_param(stmt_, params_.data()) != 0) {
    if (conn_ != nullptr) conn_->fail_stmt(stmt_);
    return false;
  }
  return true;
}

bool Query::run() {
  // Running again detaches any live generator first, dropping its unread rows so the statement can
  // execute.
  if (current_ != nullptr) {
    current_->detach();
    current_ = nullptr;
  }
  if (conn_ == nullptr || stmt_ == nullptr) return false;
  if (!conn_->ready()) return false;
  Statement_Watch watch;
  watch.start(*conn_);
  if (mysql_stmt_execute(stmt_) != 0) {
    if (watch.running()) watch.finish(*conn_, text_, described_, -1, false);
    return conn_->fail_stmt(stmt_);
  }
  // A result set produced here is discarded unread; only the affected rows and insert id are kept.
  if (mysql_stmt_field_count(stmt_) != 0) mysql_stmt_free_result(stmt_);
  if (watch.running()) {
    watch.finish(*conn_, text_, described_, static_cast<long long>(mysql_stmt_affected_rows(stmt_)), false);
  }
  conn_->changed(mysql_stmt_affected_rows(stmt_), mysql_stmt_insert_id(stmt_));
  return conn_->ok();
}

sql::Query_Iterator Query::begin() {
  if (current_ != nullptr) {
    current_->detach();
    current_ = nullptr;
  }
  // Allocation failure is reported through errno and an end iterator instead of an exception.
  current_ = new (std::nothrow) Row_Generator(*this);
  if (current_ == nullptr) {
    errno = ENOMEM;
    return sql::Query_Iterator(this, nullptr);
  }
  // A failed start is not checked here: the generator carries its error and stopped_ = -1, so the
  // first fetch reports it.
  current_->start();
  Row_Generator* generator = current_;
  return sql::Query_Iterator(this, generator);
}

// A null generator is the end sentinel that iteration compares against.
sql::Query_Iterator Query::end() { return sql::Query_Iterator(this, nullptr); }

}  // namespace mysql
}  // namespace database
