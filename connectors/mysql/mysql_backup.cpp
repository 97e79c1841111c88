// Logical backup and restore. A dump is SQL text: a header line, the definitions of every base
// table (SHOW CREATE TABLE), then their rows as multi-row INSERT statements of bounded size in
// primary-key order, every value escaped by the client library (binary strings with the binary
// introducer, BIT and geometry values in hex), then a trailer line with the table and row counts
// and the SHA-256 of everything before it. Views are defined after the tables; triggers and
// routines are not part of a dump. Rows are read unbuffered and
// written as they come, so memory stays flat whatever the table size. A restore checks the whole
// stream against its trailer before it touches the database, then drops what the database holds,
// creates the tables and loads every row in one transaction, with foreign key checks off.
#include <errmsg.h>
#include <mysqld_error.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include <ace/Log_Msg.h>

#include "connectors/mysql/mysql_connection.h"
#include "platform/zudedoder/client_io.h"
#include "platform/zudedoder/file_util.h"
#include "platform/zudedoder/io_base.h"

namespace database {
namespace mysql {

namespace {

using plinth::Temp_File;

const char* const header_line = "-- tessark mysql dump 1\n";
const char* const trailer_start = "-- end of dump: ";
// An INSERT statement is cut after the row that takes it past this size.
const std::size_t statement_limit = 1 << 20;
const std::size_t write_chunk = 1 << 20;

class Digest {
public:
  Digest() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ != nullptr) EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr);
  }
  ~Digest() { EVP_MD_CTX_free(ctx_); }
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;
  bool good() const { return ctx_ != nullptr; }
  void update(const char* p, std::size_t n) {
    if (ctx_ != nullptr && n > 0) EVP_DigestUpdate(ctx_, p, n);
  }
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (ctx_ == nullptr || EVP_DigestFinal_ex(ctx_, md, &n) != 1) return std::string();
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < n; ++i) {
      out += digits[md[i] >> 4];
      out += digits[md[i] & 15];
    }
    return out;
  }

private:
  EVP_MD_CTX* ctx_;
};

// Buffers the dump, keeps its digest and hands it to the stream in large writes.
class Dump_Writer {
public:
  explicit Dump_Writer(plinth::IO_Base& out) : out_(out) { buf_.reserve(write_chunk * 2); }
  bool put(const char* p, std::size_t n) {
    buf_.append(p, n);
    return buf_.size() < write_chunk || drain();
  }
  bool put(const std::string& s) { return put(s.data(), s.size()); }
  bool drain() {
    if (buf_.empty()) return true;
    digest_.update(buf_.data(), buf_.size());
    errno = 0;
    const bool good = out_.write(buf_.data(), buf_.size());
    if (!good) error_ = errno;
    buf_.clear();
    return good;
  }
  // The trailer: counts and the digest of everything before it.
  bool finish(long long tables, long long rows) {
    if (!drain()) return false;
    const std::string trailer = std::string(trailer_start) + "tables " + std::to_string(tables) + " rows " +
                                std::to_string(rows) + " sha256 " + digest_.hex() + "\n";
    errno = 0;
    const bool good = out_.write(trailer.data(), trailer.size()) && out_.flush() && !out_.failed();
    if (!good) error_ = errno;
    return good;
  }
  std::string& buffer() { return buf_; }
  // What a failed write said, with the system's reason when it gave one (a full or read-only
  // file system, a file-size limit): the part a person can act on.
  std::string failure(const std::string& stream_name) const {
    std::string text = "cannot write backup stream '" + stream_name + "'";
    if (error_ != 0) text += std::string(": ") + std::strerror(error_);
    return text;
  }

private:
  plinth::IO_Base& out_;
  std::string buf_;
  Digest digest_;
  int error_ = 0;
};

// Cuts a dump into statements: ';' outside quotes ends one; whole "--" comment lines between
// statements are dropped. Quotes may hold backslash escapes or doubled quotes.
class Splitter {
public:
  // Appends `n` bytes; complete statements go to `emit` (false stops).
  template <class Emit>
  bool feed(const char* p, std::size_t n, Emit&& emit) {
    for (std::size_t i = 0; i < n; ++i) {
      const char c = p[i];
      if (comment_) {
        if (c == '\n') comment_ = false;
        continue;
      }
      if (dash_) {
        dash_ = false;
        if (c == '-') {
          comment_ = true;
          continue;
        }
        stmt_ += '-';
      } else if (quote_ == 0 && stmt_.empty()) {
        if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
        if (c == '-') {
          dash_ = true;
          continue;
        }
      }
      if (quote_ != 0) {
        stmt_ += c;
        if (escape_) {
          escape_ = false;
        } else if (c == '\\' && quote_ != '`') {
          escape_ = true;
        } else if (c == quote_) {
          quote_ = 0;
        }
        continue;
      }
      if (c == '\'' || c == '"' || c == '`') {
        quote_ = c;
        stmt_ += c;
        continue;
      }
      if (c == ';') {
        if (!emit(stmt_)) return false;
        stmt_.clear();
        continue;
      }
      stmt_ += c;
    }
    return true;
  }
  // True when nothing but whitespace and comments is left over.
  bool clean() const { return stmt_.empty() && quote_ == 0 && !dash_; }

private:
  std::string stmt_;
  char quote_ = 0;
  bool escape_ = false;
  bool comment_ = false;
  bool dash_ = false;
};

bool starts_with(const std::string& s, const char* prefix) { return s.compare(0, std::strlen(prefix), prefix) == 0; }

void hex_literal(std::string& out, const char* p, unsigned long n) {
  if (n == 0) {
    out += "''";
    return;
  }
  static const char digits[] = "0123456789ABCDEF";
  out += "0x";
  for (unsigned long i = 0; i < n; ++i) {
    const unsigned char u = static_cast<unsigned char>(p[i]);
    out += digits[u >> 4];
    out += digits[u & 15];
  }
}

// Written without quotes: the server's text of a number is exact.
bool numeric(const MYSQL_FIELD& f) {
  switch (f.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE:
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL:
    case MYSQL_TYPE_YEAR:
      return true;
    default:
      return false;
  }
}

bool binary(const MYSQL_FIELD& f) {
  switch (f.type) {
    case MYSQL_TYPE_BIT:
    case MYSQL_TYPE_GEOMETRY:
      return true;
    case MYSQL_TYPE_STRING:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB:
      return f.charsetnr == 63;
    default:
      return false;
  }
}

// SHOW CREATE VIEW names the account that made the view; restored by another account it
// would need privileges over accounts, so the restoring account becomes the definer.
std::string without_definer(const std::string& create) {
  const std::string::size_type at = create.find(" DEFINER=");
  if (at == std::string::npos) return create;
  std::string::size_type i = at + 9;
  for (int part = 0; part < 2 && i < create.size(); ++part) {
    if (create[i] == '`') {
      for (++i; i < create.size(); ++i) {
        if (create[i] == '`') {
          if (i + 1 < create.size() && create[i + 1] == '`') {
            ++i;
          } else {
            ++i;
            break;
          }
        }
      }
    } else {
      while (i < create.size() && create[i] != '@' && create[i] != ' ') ++i;
    }
    if (part == 0 && i < create.size() && create[i] == '@') ++i;
  }
  return create.substr(0, at) + create.substr(i);
}

bool is_view_definition(const std::string& stmt) {
  return (starts_with(stmt, "CREATE ALGORITHM=") || starts_with(stmt, "CREATE SQL SECURITY ") ||
          starts_with(stmt, "CREATE VIEW ")) &&
         stmt.find(" VIEW `") != std::string::npos;
}

}  // namespace

std::string Connection::backup_stream_name(const std::string& prefix, const std::string& db_name) {
  return plinth::Client_IO::stream_name(prefix, db_name, ".sql");
}

namespace {

// Small results read whole through the text protocol: table and column lists.
bool text_rows(Connection& conn, const std::string& sql, std::vector<std::vector<std::string>>& rows) {
  rows.clear();
  if (!conn.ready()) return false;
  MYSQL* h = conn.handle();
  if (mysql_real_query(h, sql.data(), sql.size()) != 0) return conn.fail_mysql();
  MYSQL_RES* res = mysql_store_result(h);
  if (res == nullptr) return mysql_field_count(h) == 0 ? conn.ok() : conn.fail_mysql();
  const unsigned int n = mysql_num_fields(res);
  while (MYSQL_ROW row = mysql_fetch_row(res)) {
    const unsigned long* lengths = mysql_fetch_lengths(res);
    std::vector<std::string> r;
    for (unsigned int i = 0; i < n; ++i) r.emplace_back(row[i] != nullptr ? std::string(row[i], lengths[i]) : "");
    rows.push_back(std::move(r));
  }
  mysql_free_result(res);
  return conn.ok();
}

}  // namespace

bool Connection::backup(plinth::Client_IO& io, const Backup_Option& option, Backup_Set_Info& info) {
  const char* name = db().name().c_str();
  const std::string stream_name = backup_stream_name(option.prefix, db().name());
  const bool single = !db().options().is_set(Options::NO_SINGLE_TRANSACTION);
  long long rows_total = 0;
  long long tables_total = 0;

  // Into a transient file of the channel's folder, published whole only when complete, so a
  // failed backup never spoils the stream of an earlier one; otherwise straight into a stream.
  Temp_File temp(io.local_temp(stream_name));
  std::unique_ptr<plinth::IO_Base> out;
  if (!temp.path().empty()) {
    std::unique_ptr<plinth::File_IO> file(new (std::nothrow) plinth::File_IO);
    if (file && file->open_write(temp.path(), 0600)) out = std::move(file);
  } else {
    out = io.open_write(stream_name);
  }
  bool good = ready();
  if (good && !out) good = fail(CR_UNKNOWN_ERROR, "cannot open backup stream '" + stream_name + "': " + std::strerror(errno));
  bool in_snapshot = false;
  bool mode_saved = false;
  if (good) {
    // Backslash escapes whatever the session's mode: the restore reads them so.
    good = simple("SET @tessark_sql_mode = @@SESSION.sql_mode, SESSION sql_mode = ''");
    mode_saved = good;
  }
  if (good && single) {
    good = simple("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ") &&
           simple("START TRANSACTION WITH CONSISTENT SNAPSHOT");
    in_snapshot = good;
  }
  std::vector<std::vector<std::string>> tables;
  std::vector<std::vector<std::string>> views;
  if (good) {
    good = text_rows(*this,
                     "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND "
                     "TABLE_TYPE = 'BASE TABLE' ORDER BY TABLE_NAME",
                     tables) &&
           text_rows(*this,
                     "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND "
                     "TABLE_TYPE = 'VIEW' ORDER BY TABLE_NAME",
                     views);
  }
  std::unique_ptr<Dump_Writer> w(good ? new Dump_Writer(*out) : nullptr);
  if (good) good = w->put(header_line, std::strlen(header_line)) || fail(CR_UNKNOWN_ERROR, w->failure(stream_name));

  // Every definition first: the restore creates all tables, then loads all rows in one go.
  for (std::size_t t = 0; good && t < tables.size(); ++t) {
    std::vector<std::vector<std::string>> create;
    const std::string table = quote_identifier(tables[t][0]);
    good = text_rows(*this, "SHOW CREATE TABLE " + table, create);
    if (good && (create.empty() || create[0].size() < 2)) good = fail(CR_UNKNOWN_ERROR, "no definition of table " + table);
    if (good) {
      good = w->put("DROP TABLE IF EXISTS " + table + ";\n" + create[0][1] + ";\n") ||
             fail(CR_UNKNOWN_ERROR, w->failure(stream_name));
    }
  }

  for (std::size_t v = 0; good && v < views.size(); ++v) {
    std::vector<std::vector<std::string>> create;
    const std::string view = quote_identifier(views[v][0]);
    good = text_rows(*this, "SHOW CREATE VIEW " + view, create);
    if (good && (create.empty() || create[0].size() < 2)) good = fail(CR_UNKNOWN_ERROR, "no definition of view " + view);
    if (good) {
      good = w->put("DROP VIEW IF EXISTS " + view + ";\n" + without_definer(create[0][1]) + ";\n") ||
             fail(CR_UNKNOWN_ERROR, w->failure(stream_name));
    }
  }

  for (std::size_t t = 0; good && t < tables.size(); ++t) {
    const std::string& raw = tables[t][0];
    const std::string table = quote_identifier(raw);
    std::vector<std::vector<std::string>> columns;
    std::vector<std::vector<std::string>> keys;
    // Generated columns are computed again on restore; the server refuses values for them.
    const std::string where =
        " WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = " + quote_string(raw);
    good = text_rows(*this,
                     "SELECT COLUMN_NAME FROM information_schema.COLUMNS" + where +
                         " AND EXTRA NOT LIKE '%GENERATED%' ORDER BY ORDINAL_POSITION",
                     columns) &&
           text_rows(*this,
                     "SELECT COLUMN_NAME FROM information_schema.KEY_COLUMN_USAGE" + where +
                         " AND CONSTRAINT_NAME = 'PRIMARY' ORDER BY ORDINAL_POSITION",
                     keys);
    if (!good) break;
    ++tables_total;
    if (columns.empty()) continue;
    std::string list;
    for (const auto& c : columns) list += (list.empty() ? "" : ",") + quote_identifier(c[0]);
    std::string order;
    for (const auto& k : keys) order += (order.empty() ? " ORDER BY " : ",") + quote_identifier(k[0]);
    const std::string select = "SELECT " + list + " FROM " + table + order;
    const std::string insert = "INSERT INTO " + table + " (" + list + ") VALUES\n";

    if (mysql_real_query(handle_, select.data(), select.size()) != 0) {
      good = fail_mysql();
      break;
    }
    MYSQL_RES* res = mysql_use_result(handle_);
    if (res == nullptr) {
      good = fail_mysql();
      break;
    }
    const unsigned int n = mysql_num_fields(res);
    const MYSQL_FIELD* fields = mysql_fetch_fields(res);
    std::vector<char> kinds(n);
    // Binary strings go escaped with the binary introducer: hex would double a large value and
    // could take its INSERT past the server's packet limit on restore. BIT and geometry values
    // are short and go as hex.
    for (unsigned int i = 0; i < n; ++i) {
      const MYSQL_FIELD& f = fields[i];
      kinds[i] = numeric(f) ? 'n' : (!binary(f) ? 't' : (f.type == MYSQL_TYPE_BIT || f.type == MYSQL_TYPE_GEOMETRY ? 'x' : 'b'));
    }
    std::string& buf = w->buffer();
    std::size_t statement_bytes = 0;
    std::vector<char> escaped;
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
      const unsigned long* lengths = mysql_fetch_lengths(res);
      const std::size_t before = buf.size();
      if (statement_bytes == 0) {
        buf += insert;
      } else {
        buf += ",\n";
      }
      buf += '(';
      for (unsigned int i = 0; i < n; ++i) {
        if (i != 0) buf += ',';
        if (row[i] == nullptr) {
          buf += "NULL";
        } else if (kinds[i] == 'n') {
          buf.append(row[i], lengths[i]);
        } else if (kinds[i] == 'x') {
          hex_literal(buf, row[i], lengths[i]);
        } else {
          if (escaped.size() < lengths[i] * 2 + 1) escaped.resize(lengths[i] * 2 + 1);
          const unsigned long m = mysql_real_escape_string(handle_, escaped.data(), row[i], lengths[i]);
          buf += kinds[i] == 'b' ? "_binary '" : "'";
          buf.append(escaped.data(), m);
          buf += '\'';
        }
      }
      buf += ')';
      statement_bytes += buf.size() - before;
      ++rows_total;
      if (statement_bytes >= statement_limit) {
        buf += ";\n";
        statement_bytes = 0;
      }
      if (buf.size() >= write_chunk && !w->drain()) {
        good = fail(CR_UNKNOWN_ERROR, w->failure(stream_name));
        break;
      }
    }
    if (good && mysql_errno(handle_) != 0) good = fail_mysql();
    if (!good && !broken_) {
      // The rest of the rows are read off the wire before anything else can be sent.
      while (mysql_fetch_row(res) != nullptr) {
      }
    }
    mysql_free_result(res);
    if (good && statement_bytes != 0) buf += ";\n";
  }

  if (good) good = w->finish(tables_total, rows_total) || fail(CR_UNKNOWN_ERROR, w->failure(stream_name));
  {
    // Clean-up keeps the first error: it is the one worth reporting.
    const int code = errnum_;
    const std::string text = errmsg_;
    // The snapshot only read: nothing to keep.
    if (in_snapshot && !simple("ROLLBACK")) good = false;
    if (mode_saved && !simple("SET SESSION sql_mode = @tessark_sql_mode")) good = false;
    if (code != 0 && !broken_) {
      errnum_ = code;
      errmsg_ = text;
    }
  }
  if (good && !temp.path().empty()) {
    plinth::File_IO* file = static_cast<plinth::File_IO*>(out.get());
    errno = 0;
    if (!file->close()) {
      const int err = errno;
      good = fail(CR_UNKNOWN_ERROR, "cannot write backup stream '" + stream_name + "'" +
                                        (err != 0 ? std::string(": ") + std::strerror(err) : std::string()));
    }
    if (good && !io.publish(temp.path(), stream_name)) {
      good = fail(CR_UNKNOWN_ERROR, "cannot write backup stream '" + stream_name + "': " + std::strerror(errno));
    }
    if (good) temp.keep();
  }
  out.reset();
  if (!good) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to back up MySQL database '%s': %s\n"), name, errmsg_.c_str()));
    return false;
  }
  info.name = stream_name;
  info.key.clear();
  info.number = rows_total;
  ACE_DEBUG((LM_INFO, ACE_TEXT("Backed up MySQL database '%s' to '%s' (%q rows).\n"), name, stream_name.c_str(),
             static_cast<ACE_INT64>(rows_total)));
  return ok();
}

namespace {

// Reads a dump once without running anything: its header, its trailer and the digest between.
bool verify_dump(plinth::IO_Base& in, std::string& why) {
  Digest digest;
  if (!digest.good()) {
    why = "out of memory";
    return false;
  }
  std::vector<char> chunk(write_chunk);
  // The last line is held back until the end: it is the trailer, outside the digest.
  std::string tail;
  std::string head;
  for (;;) {
    const long long n = in.read(chunk.data(), chunk.size());
    if (n < 0) {
      why = "cannot read the backup stream";
      return false;
    }
    if (n == 0) break;
    if (head.size() < std::strlen(header_line)) {
      head.append(chunk.data(), std::min<std::size_t>(static_cast<std::size_t>(n), std::strlen(header_line) - head.size()));
    }
    tail.append(chunk.data(), static_cast<std::size_t>(n));
    // Everything up to the last line break but one is certainly before the trailer.
    const std::size_t last = tail.size() >= 2 ? tail.rfind('\n', tail.size() - 2) : std::string::npos;
    if (last != std::string::npos) {
      digest.update(tail.data(), last + 1);
      tail.erase(0, last + 1);
    }
  }
  if (head != header_line) {
    why = "the backup is not a dump of this connector";
    return false;
  }
  if (tail.compare(0, std::strlen(trailer_start), trailer_start) != 0 || tail.empty() || tail.back() != '\n') {
    why = "the backup is truncated";
    return false;
  }
  const std::string::size_type at = tail.find(" sha256 ");
  if (at == std::string::npos || tail.substr(at + 8, tail.size() - at - 9) != digest.hex()) {
    why = "the backup is damaged (checksum mismatch)";
    return false;
  }
  return true;
}

}  // namespace

bool Connection::restore(plinth::Client_IO& io, const Backup_Set_Info& info) {
  const char* name = db().name().c_str();
  auto failed = [&]() {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to restore MySQL database '%s' from '%s': %s\n"), name, info.name.c_str(),
               errmsg_.c_str()));
    return false;
  };
  if (!ready()) return failed();
  {
    std::unique_ptr<plinth::IO_Base> in = io.open_read(info.name);
    if (!in) return fail(CR_UNKNOWN_ERROR, "cannot open backup stream: " + std::string(std::strerror(errno))), failed();
    std::string why;
    if (!verify_dump(*in, why)) return fail(CR_UNKNOWN_ERROR, why), failed();
  }
  std::unique_ptr<plinth::IO_Base> in = io.open_read(info.name);
  if (!in) return fail(CR_UNKNOWN_ERROR, "cannot open backup stream: " + std::string(std::strerror(errno))), failed();

  bool good = simple(
      "SET @tessark_sql_mode = @@SESSION.sql_mode, @tessark_fk = @@SESSION.foreign_key_checks, "
      "@tessark_uc = @@SESSION.unique_checks, SESSION sql_mode = 'NO_AUTO_VALUE_ON_ZERO', "
      "SESSION foreign_key_checks = 0, SESSION unique_checks = 0");
  const bool settings_saved = good;

  // What the database holds now goes: the restored database is the one of the dump, nothing more.
  std::vector<std::vector<std::string>> existing;
  if (good) {
    good = text_rows(*this,
                     "SELECT TABLE_NAME, TABLE_TYPE FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE()",
                     existing);
  }
  for (std::size_t i = 0; good && i < existing.size(); ++i) {
    const bool view = existing[i][1] == "VIEW";
    good = simple(std::string(view ? "DROP VIEW IF EXISTS " : "DROP TABLE IF EXISTS ") + quote_identifier(existing[i][0]));
  }

  bool loading = false;
  long long statements = 0;
  Splitter splitter;
  // Only what a dump holds is run: a stream that says anything else is refused.
  // A view may name a view that comes later in name order: it is made once those exist.
  std::vector<std::string> pending_views;
  auto make_views = [&]() -> bool {
    while (!pending_views.empty()) {
      std::vector<std::string> still;
      for (const std::string& stmt : pending_views) {
        if (simple(stmt)) continue;
        if (broken_ || errnum_ != ER_NO_SUCH_TABLE) return false;
        still.push_back(stmt);
      }
      if (still.size() == pending_views.size()) return simple(still.front());
      pending_views.swap(still);
    }
    return ok();
  };
  auto run = [&](const std::string& stmt) -> bool {
    if (starts_with(stmt, "INSERT INTO `")) {
      if (!loading) {
        if (!make_views() || !simple("START TRANSACTION")) return false;
        loading = true;
      }
    } else if (loading || !(starts_with(stmt, "DROP TABLE IF EXISTS `") || starts_with(stmt, "CREATE TABLE `") ||
                            starts_with(stmt, "DROP VIEW IF EXISTS `") || is_view_definition(stmt))) {
      return fail(CR_UNKNOWN_ERROR, "the backup holds a statement a dump never holds: " + stmt.substr(0, 40));
    }
    ++statements;
    if (is_view_definition(stmt)) {
      pending_views.push_back(stmt);
      return true;
    }
    return simple(stmt);
  };
  std::vector<char> chunk(write_chunk);
  while (good) {
    const long long n = in->read(chunk.data(), chunk.size());
    if (n < 0) {
      good = fail(CR_UNKNOWN_ERROR, "cannot read the backup stream");
      break;
    }
    if (n == 0) break;
    good = splitter.feed(chunk.data(), static_cast<std::size_t>(n), run);
  }
  if (good && !splitter.clean()) good = fail(CR_UNKNOWN_ERROR, "the backup ends inside a statement");
  if (good && !loading) good = make_views();
  {
    const int code = good ? 0 : errnum_;
    const std::string text = errmsg_;
    if (loading && !simple(good ? "COMMIT" : "ROLLBACK")) good = false;
    if (settings_saved && !simple("SET SESSION sql_mode = @tessark_sql_mode, SESSION foreign_key_checks = @tessark_fk, "
                                  "SESSION unique_checks = @tessark_uc")) {
      good = false;
    }
    if (code != 0 && !broken_) {
      errnum_ = code;
      errmsg_ = text;
    }
  }
  if (!good) return failed();
  ACE_DEBUG((LM_INFO, ACE_TEXT("Restored MySQL database '%s' from '%s' (%q statements).\n"), name, info.name.c_str(),
             static_cast<ACE_INT64>(statements)));
  return ok();
}

}  // namespace mysql
}  // namespace database
