#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include <yajl/yajl_parse.h>

#include "models/database/database.h"
#include "models/database/dialect.h"
#include "models/database/sql/connection.h"
#include "models/database/sql/multi_rows_inserter.h"
#include "models/database/sql/table.h"
#include "platform/vevaded/sql.h"
#include "platform/zudedoder/text_util.h"
#include "tools/dbhost/cli.h"
#include "tools/dbhost/command_support.h"
#include "tools/dbhost/commands.h"

// dbhost import: rows of a CSV, JSON or JSON lines file into one table of an SQL database.
//
// The file is read in pieces and each row goes to the multi-row inserter as soon as it is
// complete, so memory stays flat whatever the file's size: what is held is one statement's rows
// (and, with --create, the first rows until the column types are chosen). Values are always
// bound; table and column names are quoted as identifiers. The whole file is one transaction
// (one per --batch rows with --commit-every): a refused row rolls back everything of it, unless
// --skip-bad sends refused rows to a file instead.

namespace dbhost {

namespace {

using vevaded::Binding_Value;

constexpr std::size_t READ_SIZE = 1 << 16;
// Bound values in one INSERT: below the SQLite limit (32766) and the server's (65535).
constexpr unsigned VALUES_PER_STATEMENT = 30000;
// Rows looked at to choose the column types of a table made by --create.
constexpr std::size_t SAMPLE_ROWS = 1000;

// One row of the file: its values, where it starts, and (with --skip-bad) its text.
struct Row {
  std::vector<Binding_Value> values;
  long long line = 0;
  std::string raw;
};

// ---- CSV cells ---------------------------------------------------------------------------------

bool canonical_integer(const std::string& s, long long& v) {
  std::size_t i = s[0] == '-' ? 1 : 0;
  if (i >= s.size() || s.size() - i > 19) return false;
  if (s[i] == '0' && (s.size() - i > 1 || i == 1)) return false;  // leading zeros, "-0"
  for (std::size_t k = i; k < s.size(); ++k) {
    if (s[k] < '0' || s[k] > '9') return false;
  }
  errno = 0;
  char* end = nullptr;
  v = std::strtoll(s.c_str(), &end, 10);
  return errno == 0 && end == s.c_str() + s.size();
}

// A number whose shortest exact text (the one the printers write) is the cell itself, so writing
// it back gives the same bytes: "1.5", "1e-09", "-0"; not "1.50" or "0x10", which stay text.
bool canonical_real(const std::string& s, double& v) {
  if (s.empty() || s.size() > 32) return false;
  const char* end = s.data() + s.size();
  auto parsed = std::from_chars(s.data(), end, v);
  if (parsed.ec != std::errc() || parsed.ptr != end || !std::isfinite(v)) return false;
  char buf[40];
  auto written = std::to_chars(buf, buf + sizeof buf, v);
  return written.ec == std::errc() && std::string::size_type(written.ptr - buf) == s.size() &&
         std::memcmp(buf, s.data(), s.size()) == 0;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool hex_blob(const std::string& s, std::string& bytes) {
  if (s.size() < 3 || (s[0] != 'x' && s[0] != 'X') || s[1] != '\'' || s.back() != '\'') return false;
  std::size_t n = s.size() - 3;
  if (n % 2 != 0) return false;
  bytes.clear();
  bytes.reserve(n / 2);
  for (std::size_t i = 2; i + 1 < s.size() - 1; i += 2) {
    int hi = hex_digit(s[i]), lo = hex_digit(s[i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes.push_back(static_cast<char>(hi * 16 + lo));
  }
  return true;
}

// What a CSV cell stands for. A quoted cell is always text. An unquoted one is null when empty
// (or equal to --null's text, which makes an empty cell an empty text), bytes when written
// x'<hex>', an integer or a real when it is the canonical text of one, and text otherwise.
Binding_Value csv_value(std::string& text, bool quoted, const std::string* null_text) {
  if (quoted) return Binding_Value(std::move(text));
  if (null_text != nullptr ? text == *null_text : text.empty()) return Binding_Value::null();
  if (text.empty()) return Binding_Value(std::string());
  long long i = 0;
  if (canonical_integer(text, i)) return Binding_Value(i);
  double d = 0;
  if (canonical_real(text, d)) return Binding_Value(d);
  std::string bytes;
  if (hex_blob(text, bytes)) return Binding_Value::blob(std::move(bytes));
  return Binding_Value(std::move(text));
}

// ---- JSON text of a refused row (for --skip-bad with a JSON array) ------------------------------

void json_string(std::string& out, const std::string& s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

std::string json_row(const std::vector<Binding_Value>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    const Binding_Value& v = values[i];
    char buf[40];
    switch (v.type()) {
      case Binding_Value::NULL_VALUE: out += "null"; break;
      case Binding_Value::INTEGER: out += std::to_string(v.integer()); break;
      case Binding_Value::DOUBLE:
        std::snprintf(buf, sizeof buf, "%.17g", v.real());
        out += buf;
        break;
      case Binding_Value::TEXT: json_string(out, v.text()); break;
      case Binding_Value::BLOB: {
        std::string hex = "x'";
        plinth::append_hex(hex, v.text().data(), v.text().size());
        json_string(out, hex + "'");
        break;
      }
    }
  }
  return out + "]";
}

// ---- the table side ------------------------------------------------------------------------------

struct Import_Options {
  std::string table;
  bool create = false;
  bool replace = false;
  bool commit_every = false;
  long long batch = 0;  // 0: the dialect's insert_rows
  std::unordered_map<std::string, std::string> types;  // --type col=TYPE
  std::FILE* skip = nullptr;                           // --skip-bad's file
  bool raw_rows = false;                               // keep each row's text for skip
};

// Column types the importer writes, by the database's dialect (text for any other word).
const char* column_type(database::Database::Type db, const std::string& kind) {
  database::Dialect::Column_Kind k = database::Dialect::TEXT_COLUMN;
  database::Dialect::column_kind_of_name(kind, k);
  return database::Dialect::of(db).column_type(k);
}

// Receives the rows in file order and writes them; the first refusal (without --skip-bad) ends
// the import with `error` set, and the caller calls abort().
class Importer {
public:
  Importer(database::sql::Connection& conn, const std::string& db_name, const Import_Options& opt)
      : conn_(conn), db_name_(db_name), opt_(opt) {}

  // The column names are known (from the header, --columns or the first JSON object).
  bool set_columns(std::vector<std::string> columns) {
    if (columns.empty()) return fail_with("the file names no columns");
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (columns[i].empty()) return fail_with("column " + std::to_string(i + 1) + " has no name");
      for (std::size_t k = 0; k < i; ++k) {
        if (columns[k] == columns[i]) return fail_with("column '" + columns[i] + "' is named twice");
      }
    }
    for (const auto& t : opt_.types) {
      bool known = false;
      for (const std::string& c : columns) known = known || c == t.first;
      if (!known) return fail_with("--type names column '" + t.first + "', which the file does not have");
    }
    columns_ = std::move(columns);
    exists_ = conn_.table_exists(opt_.table);
    if (!exists_ && conn_.errnum() != 0) return fail_with("cannot look for table '" + opt_.table + "'" + backend_reason(conn_));
    if (!exists_ && !opt_.create) return fail_with("table '" + opt_.table + "' does not exist (--create makes it)");
    if (exists_ && !opt_.types.empty()) return fail_with("--type is for a table that --create makes; '" + opt_.table + "' exists");
    sampling_ = !exists_;
    if (!sampling_) return begin();
    return true;
  }

  bool has_columns() const { return !columns_.empty(); }
  // For the readers: a failure of the file, and a row the file itself refuses.
  bool fail_message(const std::string& message) { return fail_with(message); }
  bool refuse_row(const Row& row, const std::string& why) { return refuse(row, why); }
  const std::vector<std::string>& columns() const { return columns_; }

  bool add(Row&& row) {
    if (row.values.size() != columns_.size()) {
      return refuse(row, "has " + std::to_string(row.values.size()) + " value" + (row.values.size() == 1 ? "" : "s") +
                             " for " + std::to_string(columns_.size()) + " column" + (columns_.size() == 1 ? "" : "s"));
    }
    if (sampling_) {
      sample_.push_back(std::move(row));
      return sample_.size() < SAMPLE_ROWS || create_table();
    }
    return insert(std::move(row));
  }

  bool finish() {
    if (columns_.empty()) return fail_with("the file holds no rows and names no columns");
    if (sampling_ && !create_table()) return false;
    if (!flush()) return false;
    if (!conn_.commit()) return fail_with("cannot commit" + backend_reason(conn_));
    return true;
  }

  // After a failure: nothing of this import's open transaction stays, nor a table it made.
  void abort() {
    if (conn_.in_transaction()) conn_.rollback();
    // A table it made goes too, unless --commit-every committed rows into it.
    if (created_ && committed_ == 0) {
      conn_.execute("DROP TABLE IF EXISTS " + vevaded::SQL::quote_identifier(opt_.table));
    }
  }

  const std::string& error() const { return error_; }
  long long imported() const { return imported_; }
  long long skipped() const { return skipped_; }
  long long committed() const { return committed_; }
  std::string where(long long line) const { return (line_word_ ? line_word_ : "line ") + std::to_string(line); }
  void line_word(const char* word) { line_word_ = word; }

private:
  bool fail_with(const std::string& message) {
    if (error_.empty()) error_ = message;
    return false;
  }

  // A row the file or the database refuses: to --skip-bad's file, or the end of the import.
  bool refuse(const Row& row, const std::string& why) {
    if (opt_.skip == nullptr) return fail_with(where(row.line) + ": the row " + why);
    const std::string& text = row.raw.empty() ? json_row(row.values) + "\n" : row.raw;
    if (std::fwrite(text.data(), 1, text.size(), opt_.skip) != text.size()) {
      return fail_with("cannot write the refused rows: " + std::string(std::strerror(errno)));
    }
    ++skipped_;
    return true;
  }

  // Opens the transaction (unless `open` is false: it is open already) and the inserter.
  bool begin(bool open = true) {
    if (open && !conn_.begin(false)) return fail_with("cannot start a transaction" + backend_reason(conn_));
    if (opt_.replace && !replaced_) {
      replaced_ = true;
      if (!conn_.execute("DELETE FROM " + vevaded::SQL::quote_identifier(opt_.table))) {
        return fail_with("cannot empty table '" + opt_.table + "'" + backend_reason(conn_));
      }
    }
    long long rows = opt_.batch;
    long long limit = VALUES_PER_STATEMENT / columns_.size();
    if (rows > limit) rows = limit;
    if (rows < 1) rows = 1;
    // The inserter sends its rows when one more would reach rows x columns values.
    inserter_.reset(new database::sql::Multi_Rows_Inserter(
        conn_, opt_.table.c_str(), static_cast<unsigned>((rows + 1) * static_cast<long long>(columns_.size()))));
    return true;
  }

  // Chooses the column types from the rows seen so far, makes the table and writes them.
  bool create_table() {
    sampling_ = false;
    // Identifier quoting of the schema layer is a backquote on each side: names are written
    // with their backquotes doubled so that any name stays one identifier.
    std::vector<std::string> names, types;
    for (std::size_t c = 0; c < columns_.size(); ++c) {
      std::string kind;
      auto given = opt_.types.find(columns_[c]);
      if (given != opt_.types.end()) {
        kind = given->second;
      } else {
        bool any = false, ints = true, reals = true, blobs = true;
        for (const Row& r : sample_) {
          Binding_Value::Type t = r.values[c].type();
          if (t == Binding_Value::NULL_VALUE) continue;
          any = true;
          ints = ints && t == Binding_Value::INTEGER;
          reals = reals && (t == Binding_Value::INTEGER || t == Binding_Value::DOUBLE);
          blobs = blobs && t == Binding_Value::BLOB;
        }
        kind = !any ? "text" : ints ? "integer" : reals ? "real" : blobs ? "blob" : "text";
      }
      std::string quoted = vevaded::SQL::quote_identifier(columns_[c]);
      names.push_back(quoted.substr(1, quoted.size() - 2));
      types.push_back(column_type(conn_.db().type(), kind));
    }
    std::string table_quoted = vevaded::SQL::quote_identifier(opt_.table);
    database::sql::Table table(table_quoted.substr(1, table_quoted.size() - 2));
    for (std::size_t c = 0; c < names.size(); ++c) table.add_column(names[c].c_str(), types[c].c_str(), nullptr);
    std::ostringstream ddl;
    table.get_sql(conn_.db(), ddl);
    // Where CREATE TABLE is transactional the table is made inside the import's transaction and
    // goes with it, even when the process dies half-way.
    const bool ddl_in_transaction = database::Dialect::of(conn_.db()).transactional_ddl;
    if (ddl_in_transaction && !conn_.begin(false)) return fail_with("cannot start a transaction" + backend_reason(conn_));
    if (!conn_.execute(ddl.str())) return fail_with("cannot create table '" + opt_.table + "'" + backend_reason(conn_));
    created_ = true;
    if (!begin(!ddl_in_transaction)) return false;
    std::vector<Row> rows;
    rows.swap(sample_);
    for (Row& r : rows) {
      if (!insert(std::move(r))) return false;
    }
    return true;
  }

  bool insert(Row&& row) {
    database::sql::Multi_Rows_Inserter& ins = *inserter_;
    std::size_t bytes = 0;
    for (const Binding_Value& v : row.values) bytes += insert_value_bytes(v);
    if (!pending_.empty() && pending_bytes_ + bytes > INSERT_STATEMENT_BYTES && !flush()) return false;
    std::size_t before = ins.entries().size();
    if (!ins.new_row()) {
      if (!resolve()) return false;
    } else if (before > 0 && ins.entries().empty()) {
      imported_ += static_cast<long long>(pending_.size());
      pending_.clear();
      pending_bytes_ = 0;
    }
    pending_bytes_ += bytes;
    for (std::size_t c = 0; c < columns_.size(); ++c) ins.set(columns_[c], std::move(row.values[c]));
    row.values.clear();
    pending_.push_back(std::move(row));
    if (opt_.commit_every && ++in_transaction_ >= opt_.batch) {
      if (!flush()) return false;
      if (!conn_.commit()) return fail_with("cannot commit" + backend_reason(conn_));
      committed_ = imported_;
      in_transaction_ = 0;
      return begin();
    }
    return true;
  }

  // Writes the rows still collected.
  bool flush() {
    database::sql::Multi_Rows_Inserter& ins = *inserter_;
    if (!ins.empty() && !conn_.execute(ins)) return resolve();
    imported_ += static_cast<long long>(pending_.size());
    pending_.clear();
    pending_bytes_ = 0;
    ins.clear_entries();
    return true;
  }

  // The statement of the collected rows was refused: each row is tried alone to find those the
  // database refuses and its reason.
  bool resolve() {
    database::sql::Multi_Rows_Inserter& ins = *inserter_;
    const auto& entries = ins.entries();
    for (std::size_t i = 0, r = 0; i < entries.size() && r < pending_.size(); ++i) {
      if (entries[i].empty()) continue;
      Row& row = pending_[r++];
      vevaded::Insert_SQL one(opt_.table.c_str());
      for (const auto& cell : entries[i]) one.set(cell.first, cell.second);
      if (conn_.execute(one)) {
        ++imported_;
        continue;
      }
      std::string reason = backend_reason(conn_);
      if (!conn_.in_transaction()) return fail_with(where(row.line) + ": the row was refused" + reason + " and the transaction ended");
      if (opt_.skip == nullptr) return fail_with(where(row.line) + ": the row was refused" + reason);
      // The row's values went to the inserter: the text is written as it was read, or
      // rebuilt from the statement's values.
      if (row.raw.empty()) {
        row.values.clear();
        for (const auto& cell : entries[i]) row.values.push_back(cell.second);
      }
      if (!refuse(row, "was refused" + reason)) return false;
    }
    pending_.clear();
    pending_bytes_ = 0;
    ins.clear_entries();
    return true;
  }

  database::sql::Connection& conn_;
  std::string db_name_;
  const Import_Options& opt_;
  std::vector<std::string> columns_;
  std::unique_ptr<database::sql::Multi_Rows_Inserter> inserter_;
  std::vector<Row> pending_;  // the rows in the inserter, in order
  std::size_t pending_bytes_ = 0;  // their values' bytes
  std::vector<Row> sample_;   // --create: the first rows, until the types are chosen
  bool exists_ = false;
  bool sampling_ = false;
  bool created_ = false;
  bool replaced_ = false;
  long long in_transaction_ = 0;
  long long imported_ = 0;
  long long skipped_ = 0;
  long long committed_ = 0;
  const char* line_word_ = nullptr;
  std::string error_;
};

// ---- readers ---------------------------------------------------------------------------------------

// Reads the file in pieces and hands each to `take`; false (errno set) when reading fails.
bool read_pieces(int fd, const std::function<bool(const char*, std::size_t)>& take, bool& stopped) {
  std::vector<char> buf(READ_SIZE);
  stopped = false;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    if (!take(buf.data(), static_cast<std::size_t>(n))) {
      stopped = true;
      return true;
    }
  }
}

// RFC 4180: fields separated by the separator, records by CRLF or LF; a quoted field holds
// separators, line breaks and doubled quotes. A UTF-8 byte order mark in front is skipped.
class Csv_Reader {
public:
  Csv_Reader(Importer& imp, char sep, bool header, const std::vector<std::string>& columns, const std::string* null_text,
             bool keep_raw)
      : imp_(imp), sep_(sep), header_(header), columns_(columns), null_text_(null_text), keep_raw_(keep_raw) {}

  bool feed(const char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      char c = p[i];
      if (bom_ < 3) {
        static const char BOM[] = "\xEF\xBB\xBF";
        if (bom_ >= 0 && c == BOM[bom_]) {
          ++bom_;
          continue;
        }
        // Not a byte order mark: what was taken for its start is data.
        int seen = bom_ > 0 ? bom_ : 0;
        bom_ = 3;
        for (int k = 0; k < seen; ++k) {
          if (!byte(BOM[k])) return false;
        }
      }
      // A run of bytes that only add to the field goes in at once.
      const std::size_t run = plain_run(p + i, n - i);
      if (run > 0) {
        if (state_ == START) state_ = UNQUOTED;
        field_.append(p + i, run);
        if (keep_raw_) raw_.append(p + i, run);
        i += run - 1;
        continue;
      }
      if (!byte(c)) return false;
    }
    return true;
  }

  bool end() {
    if (state_ == QUOTED) return imp_.fail_message(imp_.where(record_line_) + ": a quoted field is not closed at the end of the file");
    if (state_ != START || !record_.empty() || !field_.empty()) {
      if (!end_field() || !end_record()) return false;
    }
    if (!imp_.has_columns()) {
      if (columns_.empty()) return imp_.fail_message("the file is empty: no header line");
      return imp_.set_columns(columns_);
    }
    return true;
  }

private:
  enum State { START, UNQUOTED, QUOTED, QUOTE_IN_QUOTED };

  bool byte(char c) {
    if (after_cr_) {
      after_cr_ = false;
      if (c == '\n') {
        if (keep_raw_) raw_ += c;
        return true;
      }
    }
    if (keep_raw_) raw_ += c;
    if (c == '\n') ++line_;
    switch (state_) {
      case START:
        if (c == '"') {
          state_ = QUOTED;
          quoted_ = true;
          return true;
        }
        state_ = UNQUOTED;
        return unquoted(c);
      case UNQUOTED:
        return unquoted(c);
      case QUOTED:
        if (c == '"') {
          state_ = QUOTE_IN_QUOTED;
        } else {
          field_ += c;
        }
        return true;
      case QUOTE_IN_QUOTED:
        if (c == '"') {
          field_ += '"';
          state_ = QUOTED;
          return true;
        }
        if (c == sep_) return end_field();
        if (c == '\n' || c == '\r') {
          after_cr_ = c == '\r';
          return end_field() && end_record();
        }
        return imp_.fail_message(imp_.where(line_) + ": a character follows the closing quote of a field");
    }
    return true;
  }

  // How many bytes from `p` byte() would only append to the field, one by one: inside an
  // unquoted field (or one that starts with something else than a quote) anything but the
  // separator and a line end; inside a quoted one anything but a quote and a line feed (which
  // counts a line). None right after a CR (its LF is skipped) or where a closing quote was seen.
  std::size_t plain_run(const char* p, std::size_t n) const {
    if (after_cr_ || state_ == QUOTE_IN_QUOTED || (state_ == START && n > 0 && *p == '"')) return 0;
    std::size_t k = 0;
    if (state_ == QUOTED) {
      while (k < n && p[k] != '"' && p[k] != '\n') ++k;
    } else {
      while (k < n && p[k] != sep_ && p[k] != '\n' && p[k] != '\r') ++k;
    }
    return k;
  }

  bool unquoted(char c) {
    if (c == sep_) return end_field();
    if (c == '\n' || c == '\r') {
      after_cr_ = c == '\r';
      return end_field() && end_record();
    }
    field_ += c;
    return true;
  }

  bool end_field() {
    record_.push_back(Field{std::move(field_), quoted_});
    field_.clear();
    quoted_ = false;
    state_ = START;
    return true;
  }

  bool end_record() {
    long long line = record_line_;
    record_line_ = line_ + (after_cr_ ? 1 : 0);
    if (after_cr_) ++line_;  // a line ended by CR alone, or the CR of CRLF (its LF is skipped)
    std::vector<Field> fields;
    fields.swap(record_);
    record_.reserve(fields.size());  // the next record is most likely as wide
    std::string raw;
    raw.swap(raw_);
    if (after_cr_ && keep_raw_) raw += '\n';
    if (!imp_.has_columns() && (header_ || !columns_.empty())) {
      if (header_) {
        if (!columns_.empty()) return imp_.set_columns(columns_);
        std::vector<std::string> names;
        for (Field& f : fields) names.push_back(std::move(f.text));
        return imp_.set_columns(std::move(names));
      }
      if (!imp_.set_columns(columns_)) return false;
    }
    // A line with nothing on it is no row, unless the table has one column: then it is a null
    // (but not the empty line a document may end with).
    const bool blank = fields.size() == 1 && !fields[0].quoted && fields[0].text.empty();
    if (blank && imp_.columns().size() != 1) return true;
    if (blank) {
      ++pending_blanks_;
      blank_line_ = line;
      return true;
    }
    if (!flush_blanks()) return false;
    Row row;
    row.line = line;
    row.raw = std::move(raw);
    row.values.reserve(fields.size());
    for (Field& f : fields) row.values.push_back(csv_value(f.text, f.quoted, null_text_));
    return imp_.add(std::move(row));
  }

  bool flush_blanks() {
    for (; pending_blanks_ > 0; --pending_blanks_) {
      Row row;
      row.line = blank_line_ - pending_blanks_ + 1;
      row.raw = keep_raw_ ? "\n" : "";
      row.values.push_back(Binding_Value::null());
      if (!imp_.add(std::move(row))) return false;
    }
    return true;
  }

  struct Field {
    std::string text;
    bool quoted;
  };

  Importer& imp_;
  char sep_;
  bool header_;
  std::vector<std::string> columns_;
  const std::string* null_text_;
  bool keep_raw_;
  int bom_ = 0;
  State state_ = START;
  bool quoted_ = false;
  bool after_cr_ = false;
  std::string field_;
  std::vector<Field> record_;
  std::string raw_;
  long long line_ = 1;
  long long record_line_ = 1;
  long long pending_blanks_ = 0;
  long long blank_line_ = 0;
};

// JSON: an array whose elements are rows, or (JSON lines) one row a line. A row is an object
// (its members by column name; a column it lacks is null) or an array (values in column order).
// The parser is fed piece by piece: rows go on as they close.
class Json_Reader {
public:
  Json_Reader(Importer& imp, bool lines, bool header, const std::vector<std::string>& columns, bool keep_raw)
      : imp_(imp), lines_(lines), header_(header), given_(columns), keep_raw_(keep_raw) {
    imp_.line_word(lines ? "line " : "row ");
  }
  ~Json_Reader() {
    if (handle_ != nullptr) yajl_free(handle_);
  }

  bool feed(const char* p, std::size_t n) {
    if (!lines_) return parse(reinterpret_cast<const unsigned char*>(p), n);
    // One document a line: each line is parsed by itself, so a broken line names its number.
    for (std::size_t i = 0; i < n; ++i) {
      if (p[i] != '\n') {
        line_text_ += p[i];
        continue;
      }
      if (!one_line()) return false;
    }
    return true;
  }

  bool end() {
    if (lines_) {
      if (!line_text_.empty() && !one_line()) return false;
    } else {
      if (handle_ == nullptr) return imp_.fail_message("the file is empty: a JSON array of rows was expected");
      if (yajl_complete_parse(handle_) != yajl_status_ok) return parse_error(nullptr, 0);
      if (!top_seen_) return imp_.fail_message("the file is empty: a JSON array of rows was expected");
    }
    if (!imp_.has_columns()) {
      if (given_.empty()) return imp_.fail_message("the file holds no rows and names no columns");
      return imp_.set_columns(given_);
    }
    return true;
  }

private:
  bool one_line() {
    ++line_;
    std::string text;
    text.swap(line_text_);
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (text.find_first_not_of(" \t") == std::string::npos) return true;
    if (handle_ != nullptr) yajl_free(handle_);
    handle_ = nullptr;
    depth_ = 0;
    raw_ = keep_raw_ ? text + "\n" : std::string();
    if (!parse(reinterpret_cast<const unsigned char*>(text.data()), text.size())) return false;
    if (yajl_complete_parse(handle_) != yajl_status_ok) return parse_error(nullptr, 0);
    return true;
  }

  bool parse(const unsigned char* p, std::size_t n) {
    if (handle_ == nullptr) {
      handle_ = yajl_alloc(&CALLBACKS, nullptr, this);
      if (handle_ == nullptr) return imp_.fail_message("out of memory");
    }
    if (yajl_parse(handle_, p, n) != yajl_status_ok) return parse_error(p, n);
    return true;
  }

  bool parse_error(const unsigned char* p, std::size_t n) {
    if (!imp_.error().empty()) return false;  // a callback stopped it with its reason
    unsigned char* why = yajl_get_error(handle_, 0, p, n);
    std::string text = why != nullptr ? reinterpret_cast<char*>(why) : "not JSON";
    if (why != nullptr) yajl_free_error(handle_, why);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    std::string at = lines_ ? "line " + std::to_string(line_) + ": " : "";
    return imp_.fail_message(at + "the JSON cannot be read: " + text);
  }

  // The depth at which values are a row's cells.
  int cell_depth() const { return lines_ ? 1 : 2; }

  bool value(Binding_Value v) {
    if (depth_ == cell_depth()) {
      if (row_is_object_) {
        auto at = index_.find(key_);
        if (at == index_.end() && !imp_.has_columns() && given_.empty()) {
          // The first object names the columns.
          at = index_.emplace(key_, first_names_.size()).first;
          first_names_.push_back(key_);
        }
        if (at == index_.end()) {
          row_error_ = "has a member '" + key_ + "' that is not a column";
          return true;
        }
        if (row_.values.size() <= at->second) row_.values.resize(at->second + 1);
        if (seen_.size() <= at->second) seen_.resize(at->second + 1, false);
        if (seen_[at->second]) row_error_ = "names member '" + key_ + "' twice";
        seen_[at->second] = true;
        row_.values[at->second] = std::move(v);
      } else {
        row_.values.push_back(std::move(v));
      }
      return true;
    }
    if (depth_ > cell_depth()) return true;  // inside a nested value: refused when it closes
    return imp_.fail_message(where() + ": a row must be a JSON object or array");
  }

  std::string where() const { return lines_ ? "line " + std::to_string(line_) : "row " + std::to_string(rows_ + 1); }

  bool open(bool object) {
    if (!lines_ && depth_ == 0) {
      if (object) return imp_.fail_message("the JSON document must be an array of rows");
      top_seen_ = true;
      depth_ = 1;
      return true;
    }
    if (depth_ == cell_depth() - 1) {
      row_is_object_ = object;
      row_ = Row();
      row_error_.clear();
      seen_.clear();
      if (object && imp_.has_columns() && index_.empty()) index_columns(imp_.columns());
      if (object && !imp_.has_columns() && !given_.empty() && index_.empty()) index_columns(given_);
    } else if (depth_ == cell_depth()) {
      row_error_ = "holds a nested object or array in column " + (row_is_object_ ? "'" + key_ + "'" : std::to_string(row_.values.size() + 1));
    }
    ++depth_;
    return true;
  }

  void index_columns(const std::vector<std::string>& names) {
    index_.clear();
    for (std::size_t i = 0; i < names.size(); ++i) index_.emplace(names[i], i);
  }

  bool close() {
    --depth_;
    if (depth_ != cell_depth() - 1) return true;
    ++rows_;
    if (!imp_.has_columns()) {
      if (!row_is_object_ && header_ && given_.empty()) {
        std::vector<std::string> names;
        for (const Binding_Value& v : row_.values) {
          if (v.type() != Binding_Value::TEXT) return imp_.fail_message(where() + ": the header row must hold names (strings)");
          names.push_back(v.text());
        }
        return imp_.set_columns(std::move(names));
      }
      bool skip_header = !row_is_object_ && header_;
      if (!given_.empty()) {
        if (!imp_.set_columns(given_)) return false;
      } else if (row_is_object_) {
        if (!imp_.set_columns(first_names_)) return false;
      } else {
        return imp_.fail_message("rows that are JSON arrays need --header (the first array names the columns) or --columns");
      }
      if (skip_header) return true;
    }
    Row row = std::move(row_);
    row.line = lines_ ? line_ : rows_;
    row.raw = raw_;
    if (row_is_object_) row.values.resize(imp_.columns().size());
    if (!row_error_.empty()) return imp_.refuse_row(row, row_error_);
    return imp_.add(std::move(row));
  }

  static Json_Reader* self(void* ctx) { return static_cast<Json_Reader*>(ctx); }
  static int on_null(void* ctx) { return self(ctx)->value(Binding_Value::null()); }
  static int on_boolean(void* ctx, int b) { return self(ctx)->value(Binding_Value(b ? 1 : 0)); }
  static int on_number(void* ctx, const char* s, size_t n) {
    std::string text(s, n);
    long long i = 0;
    if (text.find_first_of(".eE") == std::string::npos && parse_integer(text, i)) return self(ctx)->value(Binding_Value(i));
    return self(ctx)->value(Binding_Value(std::strtod(text.c_str(), nullptr)));
  }
  static int on_string(void* ctx, const unsigned char* s, size_t n) {
    return self(ctx)->value(Binding_Value(std::string(reinterpret_cast<const char*>(s), n)));
  }
  static int on_start_map(void* ctx) { return self(ctx)->open(true); }
  static int on_map_key(void* ctx, const unsigned char* s, size_t n) {
    self(ctx)->key_.assign(reinterpret_cast<const char*>(s), n);
    return 1;
  }
  static int on_end_map(void* ctx) { return self(ctx)->close(); }
  static int on_start_array(void* ctx) { return self(ctx)->open(false); }
  static int on_end_array(void* ctx) { return self(ctx)->close(); }
  static constexpr yajl_callbacks CALLBACKS = {on_null,      on_boolean, nullptr,        nullptr,         on_number,
                                               on_string,    on_start_map, on_map_key,  on_end_map,      on_start_array,
                                               on_end_array};

  Importer& imp_;
  bool lines_;
  bool header_;
  std::vector<std::string> given_;
  bool keep_raw_;
  yajl_handle handle_ = nullptr;
  int depth_ = 0;
  bool top_seen_ = false;
  bool row_is_object_ = false;
  Row row_;
  std::string row_error_;
  std::vector<bool> seen_;
  std::string key_;
  std::unordered_map<std::string, std::size_t> index_;
  std::vector<std::string> first_names_;
  std::string line_text_;
  std::string raw_;
  long long line_ = 0;
  long long rows_ = 0;
};

std::vector<std::string> split_columns(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = text.find(',', start);
    out.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

std::string rate_text(long long rows, double seconds) {
  char buf[64];
  if (seconds <= 0) seconds = 1e-6;
  std::snprintf(buf, sizeof buf, "%.2f s, %.0f rows/s", seconds, rows / seconds);
  return buf;
}

}  // namespace

int cmd_import(Context& ctx, const std::vector<std::string>& args, std::size_t from) {
  Parsed_Args parsed;
  int early = parse_or_exit("import", args, from,
                            {{"format", 'f', true},
                             {"header", 0, false},
                             {"columns", 0, true},
                             {"create", 0, false},
                             {"type", 0, true},
                             {"replace", 0, false},
                             {"append", 0, false},
                             {"batch", 0, true},
                             {"commit-every", 0, false},
                             {"null", 0, true},
                             {"separator", 0, true},
                             {"skip-bad", 0, true},
                             {"quiet", 'q', false}},
                            parsed);
  if (early >= 0) return early;
  if (parsed.positionals.size() != 3) {
    return usage_error("import", parsed.positionals.size() < 3 ? "import needs a database NAME, a TABLE and a FILE (- for standard input)"
                                                               : "unexpected argument '" + parsed.positionals[3] + "'");
  }
  const std::string& name = parsed.positionals[0];
  Import_Options opt;
  opt.table = parsed.positionals[1];
  const std::string& file = parsed.positionals[2];
  if (opt.table.empty()) return usage_error("import", "the TABLE name is empty");

  std::string format = parsed.value("format");
  if (format.empty()) {
    auto ends = [&file](const char* suffix) {
      std::size_t n = std::strlen(suffix);
      return file.size() > n && file.compare(file.size() - n, n, suffix) == 0;
    };
    format = ends(".jsonl") || ends(".ndjson") ? "jsonl" : ends(".json") ? "json" : "csv";
  }
  if (format != "csv" && format != "json" && format != "jsonl") {
    return usage_error("import", "unknown format '" + format + "' (csv, json or jsonl)");
  }
  const bool csv = format == "csv";
  if (!csv && (parsed.has("null") || parsed.has("separator"))) return usage_error("import", "--null and --separator are for --format csv");
  std::vector<std::string> columns;
  if (parsed.has("columns")) {
    columns = split_columns(parsed.value("columns"));
    for (const std::string& c : columns) {
      if (c.empty()) return usage_error("import", "--columns has an empty name");
    }
  }
  const bool header = parsed.has("header");
  if (csv && !header && columns.empty()) return usage_error("import", "csv needs --header (the first line names the columns) or --columns");
  if (parsed.has("replace") && parsed.has("append")) return usage_error("import", "--replace and --append exclude each other");
  opt.create = parsed.has("create");
  opt.replace = parsed.has("replace");
  opt.commit_every = parsed.has("commit-every");
  if (parsed.has("batch") && (!parse_integer(parsed.value("batch"), opt.batch) || opt.batch < 1)) {
    return usage_error("import", "--batch takes a number of rows, 1 or more");
  }
  for (const std::string& spec : parsed.values("type")) {
    std::size_t eq = spec.find('=');
    std::string kind = eq == std::string::npos ? "" : spec.substr(eq + 1);
    if (eq == std::string::npos || eq == 0 || (kind != "integer" && kind != "real" && kind != "text" && kind != "blob")) {
      return usage_error("import", "--type '" + spec + "': give COLUMN=integer, real, text or blob");
    }
    opt.types[spec.substr(0, eq)] = kind;
  }
  if (!opt.types.empty() && !opt.create) return usage_error("import", "--type is for --create");
  std::string separator = parsed.value("separator", ",");
  if (separator == "\\t") separator = "\t";
  if (separator.size() != 1 || separator[0] == '"' || separator[0] == '\n' || separator[0] == '\r') {
    return usage_error("import", "--separator is one character other than a quote or a line break");
  }
  std::string null_text = parsed.value("null");
  const bool quiet = parsed.has("quiet");

  int fd = STDIN_FILENO;
  if (file != "-") {
    fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(EXIT_FAILED, "cannot open '" + file + "': " + std::strerror(errno));
  }
  struct Closer {
    int fd;
    ~Closer() {
      if (fd != STDIN_FILENO) ::close(fd);
    }
  } closer{fd};

  std::unique_ptr<std::FILE, int (*)(std::FILE*)> skip(nullptr, std::fclose);
  const std::string skip_path = parsed.value("skip-bad");
  if (parsed.has("skip-bad")) {
    if (skip_path.empty()) return usage_error("import", "--skip-bad needs a FILE");
    skip.reset(std::fopen(skip_path.c_str(), "wb"));
    if (!skip) return fail(EXIT_FAILED, "cannot write '" + skip_path + "': " + std::strerror(errno));
    opt.skip = skip.get();
    opt.raw_rows = true;
  }

  int status = EXIT_OK;
  if ((status = ctx.start(Open::NAMED, name)) != EXIT_OK) return status;
  ACE_Intrusive_Auto_Ptr<database::sql::Connection> conn = sql_connection(name, status);
  if (conn.get() == nullptr) return status;
  if (opt.batch == 0) opt.batch = database::Dialect::of(conn->db()).insert_rows;

  const auto started = std::chrono::steady_clock::now();
  Importer imp(*conn, name, opt);
  bool ok;
  bool stopped = false;
  bool read_ok;
  if (csv) {
    Csv_Reader reader(imp, separator[0], header, columns, parsed.has("null") ? &null_text : nullptr, opt.raw_rows);
    read_ok = read_pieces(fd, [&reader](const char* p, std::size_t n) { return reader.feed(p, n); }, stopped);
    ok = read_ok && !stopped && reader.end();
  } else {
    Json_Reader reader(imp, format == "jsonl", header, columns, opt.raw_rows);
    read_ok = read_pieces(fd, [&reader](const char* p, std::size_t n) { return reader.feed(p, n); }, stopped);
    ok = read_ok && !stopped && reader.end();
  }
  if (ok) ok = imp.finish();
  const std::string failed = "import into '" + opt.table + "' of database '" + name + "' failed";
  if (!ok) {
    std::string why = !read_ok ? std::string("cannot read '") + file + "': " + std::strerror(errno) : imp.error();
    imp.abort();
    std::string kept = imp.committed() > 0 ? "; the " + std::to_string(imp.committed()) + " rows committed before it stay"
                                           : "; nothing was imported (rolled back)";
    return fail_explained(EXIT_FAILED, failed + ": " + why + kept);
  }
  if (skip && std::fflush(skip.get()) != 0) return fail(EXIT_FAILED, "cannot write '" + skip_path + "'");
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (!quiet) {
    std::string line = "imported " + std::to_string(imp.imported()) + " row" + (imp.imported() == 1 ? "" : "s") + " into '" +
                       opt.table + "' of '" + name + "' (" + rate_text(imp.imported(), seconds) + ")";
    if (skip) line += "; " + std::to_string(imp.skipped()) + " refused, written to '" + skip_path + "'";
    std::fprintf(stderr, "%s\n", line.c_str());
  }
  return EXIT_OK;
}

}  // namespace dbhost
