#include "connectors/sqlite/sqlite_connection.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include <sys/stat.h>

#include <filesystem>

#include <ace/Log_Msg.h>
#include <ace/OS_NS_unistd.h>
#include <unistd.h>

#include "models/database/options.h"
#include "models/database/version.h"
#include "platform/zudedoder/file_util.h"

namespace database {
namespace sqlite {

const char* const Connection::REVISION_TABLE = "_schema_revision";

namespace {

const char* const journal_modes[] = {"delete", "truncate", "persist", "memory", "wal", "off"};

// The folder part of a path; empty for a bare file name.
std::string parent_dir(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  if (slash == std::string::npos) return std::string();
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool in_memory(const std::string& path) { return path.empty() || path == ":memory:"; }

// The one folder the configuration says the library owns for data: the component's data folder,
// "$APPDATA/korvane/tessark/$COMPONENT/data". A missing folder of a database path is created
// only there (or below it); anywhere else a missing folder is a mistake in the path, and creating
// it would leave folders where nobody looks for them (a root-level one when run as root).
std::string owned_data_dir() { return plinth::join_path(database::Options::key_dir(), "data"); }

bool inside(const std::string& dir, const std::string& owner) {
  const std::filesystem::path rel =
      std::filesystem::path(dir).lexically_normal().lexically_relative(std::filesystem::path(owner).lexically_normal());
  return !rel.empty() && *rel.begin() != "..";
}

bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The named parameter of a statement that a map key stands for: keys are written with or
// without the ":" (or "@", "$") that the statement text carries.
int named_index(sqlite3_stmt* stmt, const std::string& key) {
  if (key.empty()) return 0;
  if (key[0] == ':' || key[0] == '@' || key[0] == '$') return sqlite3_bind_parameter_index(stmt, key.c_str());
  for (const char lead : {':', '@', '$'}) {
    const std::string name = lead + key;
    if (const int index = sqlite3_bind_parameter_index(stmt, name.c_str())) return index;
  }
  return 0;
}

}  // namespace

Connection::Connection(const Database& db) : sql::Connection(db) { error_kinds(error_kind_of); }

Connection::~Connection() { close(); }

bool Connection::known_journal_mode(const std::string& mode, std::string& canonical) {
  std::string lower;
  for (const char c : mode) lower += static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
  for (const char* known : journal_modes) {
    if (lower == known) {
      canonical = known;
      return true;
    }
  }
  return false;
}

int Connection::busy_msec() const {
  // A record without -t has a connect timeout of 0, which is no reason to fail at once on a lock
  // that another process holds for a few milliseconds (a writer's commit, a backup's read).
  long long msec = db().busy_timeout();
  if (msec == 0) {
    // Clamped before the product, which would overflow for a huge setting.
    const long long seconds = db().connect_timeout();
    msec = seconds <= 0 ? Options::DEFAULT_BUSY_TIMEOUT_MSEC : (seconds > INT_MAX / 1000 ? INT_MAX : seconds * 1000);
  }
  if (msec < 0) return 0;
  return msec > INT_MAX ? INT_MAX : static_cast<int>(msec);
}

bool Connection::open() {
  const std::string& path = db().path();
  const char* name = db().name().c_str();
  if (path.empty()) {
    fail(SQLITE_CANTOPEN, "no database file is configured");
    ACE_ERROR((LM_ERROR, ACE_TEXT("SQLite database '%s' has no path.\n"), name));
    return false;
  }
  if (!in_memory(path)) {
    const std::string dir = parent_dir(path);
    if (!dir.empty() && !is_directory(dir) && !inside(dir, owned_data_dir())) {
      fail(SQLITE_CANTOPEN, "folder '" + dir + "' does not exist (only the component's data folder '" +
                                owned_data_dir() + "' is created when missing)");
      ACE_ERROR((LM_ERROR, ACE_TEXT("Folder '%s' of SQLite database '%s' does not exist; only the component's data "
                                    "folder '%s' is created when missing.\n"),
                 dir.c_str(), name, owned_data_dir().c_str()));
      return false;
    }
    if (!dir.empty() && !plinth::mkdir_p(dir, 0700)) {
      const int err = errno;
      fail(SQLITE_CANTOPEN, std::string("cannot create directory: ") + std::strerror(err));
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to create directory '%s' for SQLite database '%s': %s\n"),
                 dir.c_str(), name, std::strerror(err)));
      return false;
    }
  }

  // READWRITE|CREATE never truncates: a file that is not a database stays as it is and is
  // refused below.
  const int rc = sqlite3_open_v2(path.c_str(), &handle_,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    fail(rc, handle_ != nullptr ? sqlite3_errmsg(handle_) : sqlite3_errstr(rc));
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to open SQLite database '%s' at '%s': %s\n"), name, path.c_str(),
               errmsg_.c_str()));
    close();
    return false;
  }
  sqlite3_extended_result_codes(handle_, 1);

  sqlite3_busy_timeout(handle_, busy_msec());

  // Opening is lazy: only a first read of the schema tells a database from any other file.
  if (!simple("SELECT count(*) FROM sqlite_master")) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to read SQLite database '%s' at '%s': %s\n"), name, path.c_str(),
               errmsg_.c_str()));
    close();
    return false;
  }

  if (!db().journal_mode().empty()) {
    std::string mode;
    if (!known_journal_mode(db().journal_mode(), mode)) {
      ACE_ERROR((LM_WARNING, ACE_TEXT("Unknown journal mode '%s' for SQLite database '%s', keeping the default.\n"),
                 db().journal_mode().c_str(), name));
    } else {
      // Only a name from the fixed list reaches the statement text.
      sqlite3_stmt* stmt = prepare("PRAGMA journal_mode=" + mode);
      int step = stmt != nullptr ? sqlite3_step(stmt) : SQLITE_ERROR;
      // Changing the mode needs the exclusive lock. When another process holds the reserved
      // lock (a schema step in its transaction) SQLite answers busy at once, without the busy
      // handler, to avoid a deadlock over this connection's shared lock: wait out the same
      // timeout here, 10 ms at a time, the statement reset between tries so no lock is held.
      for (int waited = 0; stmt != nullptr && (step & 0xff) == SQLITE_BUSY && waited < busy_msec(); waited += 10) {
        sqlite3_reset(stmt);
        ACE_OS::sleep(ACE_Time_Value(0, 10000));
        step = sqlite3_step(stmt);
      }
      std::string now;
      if (step == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(stmt, 0);
        if (text != nullptr) now = reinterpret_cast<const char*>(text);
      } else if (stmt != nullptr) {
        fail_sqlite(step);
      }
      sqlite3_finalize(stmt);
      if (step != SQLITE_ROW) {
        ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to set journal mode '%s' on SQLite database '%s': %s\n"),
                   mode.c_str(), name, errmsg_.c_str()));
        close();
        return false;
      }
      if (now != mode && !in_memory(path)) {
        ACE_ERROR((LM_WARNING, ACE_TEXT("SQLite database '%s' kept journal mode '%s' instead of '%s'.\n"), name,
                   now.c_str(), mode.c_str()));
      }
    }
  }

  if (!simple("PRAGMA foreign_keys=ON")) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to enable foreign keys on SQLite database '%s': %s\n"), name,
               errmsg_.c_str()));
    close();
    return false;
  }
  return ok();
}

void Connection::close() {
  sqlite3_finalize(insert_stmt_);
  insert_stmt_ = nullptr;
  insert_text_.clear();
  if (handle_ != nullptr) {
    // _v2 defers the real close until queries still alive are finalized.
    sqlite3_close_v2(handle_);
    handle_ = nullptr;
  }
}

bool Connection::ok() {
  errnum_ = 0;
  errmsg_.clear();
  return true;
}

bool Connection::fail(int code, const std::string& text) {
  errnum_ = code != 0 ? code : SQLITE_ERROR;
  errmsg_ = text;
  return false;
}

bool Connection::fail_sqlite(int code) {
  if (handle_ == nullptr) return fail(code, sqlite3_errstr(code));
  const int ext = sqlite3_extended_errcode(handle_);
  return fail(ext != SQLITE_OK ? ext : code, sqlite3_errmsg(handle_));
}

bool Connection::require_open() {
  if (handle_ != nullptr) return true;
  return fail(SQLITE_MISUSE, "the database connection is closed");
}

bool Connection::runnable(const std::string& sql) {
  if (!require_open()) return false;
  // SQLite reads statement text up to the first NUL byte: the rest would be dropped unseen.
  if (sql.find('\0') != std::string::npos) return fail(SQLITE_MISUSE, "the SQL text holds a NUL byte");
  return true;
}

sqlite3_stmt* Connection::prepare(const std::string& sql) {
  if (!runnable(sql)) return nullptr;
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(handle_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) {
    fail_sqlite(rc);
    return nullptr;
  }
  if (stmt == nullptr) {
    fail(SQLITE_MISUSE, "no statement in the query text");
    return nullptr;
  }
  // A query is one statement; a second one after it would silently never run.
  const char* const stop = sql.data() + sql.size();
  if (tail != nullptr && tail < stop) {
    sqlite3_stmt* next = nullptr;
    const int rc2 = sqlite3_prepare_v2(handle_, tail, static_cast<int>(stop - tail), &next, nullptr);
    if (rc2 != SQLITE_OK || next != nullptr) {
      sqlite3_finalize(next);
      sqlite3_finalize(stmt);
      fail(SQLITE_MISUSE, "the query text holds more than one statement");
      return nullptr;
    }
  }
  return stmt;
}

bool Connection::run(sqlite3_stmt* stmt, const std::string& values) {
  Statement_Watch watch;
  watch.start(*this);
  const long long before = watch.running() ? sqlite3_total_changes64(handle_) : 0;
  long long returned = 0;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) ++returned;
  if (watch.running()) {
    const char* text = sqlite3_sql(stmt);
    const bool rows = sqlite3_column_count(stmt) > 0;
    watch.finish(*this, text, text != nullptr ? std::strlen(text) : 0, values,
                 rows ? returned : sqlite3_total_changes64(handle_) - before, rows);
  }
  if (rc != SQLITE_DONE) {
    fail_sqlite(rc);
    sqlite3_reset(stmt);
    return false;
  }
  return ok();
}

bool Connection::simple(const char* sql) {
  sqlite3_stmt* stmt = prepare(sql);
  if (stmt == nullptr) return false;
  const bool result = run(stmt);
  sqlite3_finalize(stmt);
  return result;
}

bool Connection::bind(sqlite3_stmt* stmt, int index, const sql::Binding_Value& value) {
  int rc = SQLITE_OK;
  switch (value.type()) {
    case vevaded::Binding_Value::NULL_VALUE:
      rc = sqlite3_bind_null(stmt, index);
      break;
    case vevaded::Binding_Value::INTEGER:
      rc = sqlite3_bind_int64(stmt, index, value.integer());
      break;
    case vevaded::Binding_Value::DOUBLE:
      rc = sqlite3_bind_double(stmt, index, value.real());
      break;
    case vevaded::Binding_Value::TEXT:
      // Transient: the caller's values may go before the statement runs.
      rc = sqlite3_bind_text64(stmt, index, value.text().data(), value.text().size(), SQLITE_TRANSIENT,
                               SQLITE_UTF8);
      break;
    case vevaded::Binding_Value::BLOB:
      rc = sqlite3_bind_blob64(stmt, index, value.text().data(), value.text().size(), SQLITE_TRANSIENT);
      break;
    default:
      return fail(SQLITE_MISMATCH, "unknown type of bound value");
  }
  if (rc != SQLITE_OK) return fail_sqlite(rc);
  return true;
}

sql::Query* Connection::make_query(sqlite3_stmt* stmt, unsigned long long flags, std::string values) {
  Query* q = new (std::nothrow) Query(db(), flags, *this, handle_, stmt);
  if (q == nullptr) {
    sqlite3_finalize(stmt);
    errno = ENOMEM;
    fail(SQLITE_NOMEM, "out of memory");
    return nullptr;
  }
  q->values(std::move(values));
  ok();
  return q;
}

sql::Query* Connection::create_query(const std::string& sql,
                                     const std::map<std::string, sql::Binding_Value>* binds,
                                     unsigned long long flags) {
  sqlite3_stmt* stmt = prepare(sql);
  if (stmt == nullptr) return nullptr;
  const int params = sqlite3_bind_parameter_count(stmt);
  std::vector<bool> bound(params + 1, false);
  if (binds != nullptr) {
    // Keys the statement does not use are left alone: one map often serves a statement and its
    // row count.
    for (const auto& entry : *binds) {
      const int index = named_index(stmt, entry.first);
      if (index == 0) continue;
      if (!bind(stmt, index, entry.second)) {
        sqlite3_finalize(stmt);
        return nullptr;
      }
      bound[index] = true;
    }
  }
  for (int i = 1; i <= params; ++i) {
    if (bound[i]) continue;
    // An unbound parameter would silently compare with NULL.
    const char* pname = sqlite3_bind_parameter_name(stmt, i);
    fail(SQLITE_RANGE, std::string("no value bound for parameter ") + (pname != nullptr ? pname : "?"));
    sqlite3_finalize(stmt);
    return nullptr;
  }
  return make_query(stmt, flags, statement_debug() ? describe_values(db(), binds) : std::string());
}

sql::Query* Connection::create_query(const std::string& sql, const std::vector<sql::Binding_Value>* binds,
                                     unsigned long long flags) {
  sqlite3_stmt* stmt = prepare(sql);
  if (stmt == nullptr) return nullptr;
  const int params = sqlite3_bind_parameter_count(stmt);
  const std::size_t given = binds != nullptr ? binds->size() : 0;
  if (given != static_cast<std::size_t>(params)) {
    fail(SQLITE_RANGE, "the statement has " + std::to_string(params) + " parameters but " + std::to_string(given) +
                           " values are bound");
    sqlite3_finalize(stmt);
    return nullptr;
  }
  for (int i = 0; i < params; ++i) {
    if (!bind(stmt, i + 1, (*binds)[i])) {
      sqlite3_finalize(stmt);
      return nullptr;
    }
  }
  return make_query(stmt, flags, statement_debug() ? describe_values(db(), binds) : std::string());
}

bool Connection::execute(const std::string& sql) {
  Statement_Report report;
  return execute_counted(sql, report);
}

namespace {

// A failed statement as a log line shows it: trimmed, on one line, and not endless.
std::string statement_excerpt(const char* begin, const char* end) {
  while (begin < end && std::isspace(static_cast<unsigned char>(*begin))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(end[-1]))) --end;
  const std::size_t limit = 200;
  std::string text;
  for (const char* p = begin; p < end && text.size() < limit; ++p) {
    text += (*p == '\n' || *p == '\r' || *p == '\t') ? ' ' : *p;
  }
  if (static_cast<std::size_t>(end - begin) > limit) text += "...";
  return text;
}

// Where a statement that did not even prepare ends: at its first ';', as far as one can tell
// without parsing it.
const char* guess_statement_end(const char* begin, const char* end) {
  const char* semicolon = static_cast<const char*>(std::memchr(begin, ';', static_cast<std::size_t>(end - begin)));
  return semicolon != nullptr ? semicolon + 1 : end;
}

}  // namespace

bool Connection::execute_counted(const std::string& sql, Statement_Report& report) {
  report = Statement_Report();
  if (!runnable(sql)) return false;
  if (sql.size() > static_cast<std::size_t>(INT_MAX)) return fail(SQLITE_TOOBIG, "the SQL text is too long");
  // One statement at a time, as sqlite3_exec() runs them, so that a failure can name its
  // statement and the count of those that ran before it.
  const char* p = sql.data();
  const char* const stop = p + sql.size();
  while (p < stop) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v2(handle_, p, static_cast<int>(stop - p), &stmt, &tail);
    if (rc != SQLITE_OK) {
      fail_sqlite(rc);
      report.failed = report.completed + 1;
      report.statement = statement_excerpt(p, guess_statement_end(p, stop));
      return false;
    }
    if (stmt == nullptr) break;  // nothing but blanks and comments left
    Statement_Watch watch;
    watch.start(*this);
    const long long before = watch.running() ? sqlite3_total_changes64(handle_) : 0;
    long long returned = 0;
    int step;
    while ((step = sqlite3_step(stmt)) == SQLITE_ROW) ++returned;
    if (watch.running()) {
      const char* end = tail != nullptr ? tail : stop;
      const bool rows = sqlite3_column_count(stmt) > 0;
      watch.finish(*this, p, static_cast<std::size_t>(end - p), std::string(),
                   rows ? returned : sqlite3_total_changes64(handle_) - before, rows);
    }
    if (step != SQLITE_DONE) {
      fail_sqlite(step);
      report.failed = report.completed + 1;
      report.statement = statement_excerpt(p, tail != nullptr ? tail : stop);
      sqlite3_finalize(stmt);
      return false;
    }
    sqlite3_finalize(stmt);
    ++report.completed;
    if (tail == nullptr || tail <= p) break;
    p = tail;
  }
  return ok();
}

bool Connection::begin_schema_step(const std::string&) { return simple("BEGIN IMMEDIATE"); }

bool Connection::end_schema_step(const std::string&, bool keep) {
  // No transaction left: an error such as a full disk has rolled it back already (the step has
  // failed then), or a statement of the step ended it itself.
  if (handle_ == nullptr || sqlite3_get_autocommit(handle_) != 0) return true;
  if (keep && simple("COMMIT")) return true;
  // The error that ended the step (or the failed commit) is what the caller reports: keep it.
  const int err = errnum_;
  const std::string msg = errmsg_;
  const bool rolled_back = simple("ROLLBACK");
  if (err != 0) fail(err, msg);
  return !keep && rolled_back;
}

bool Connection::execute(const vevaded::SQL& sql) {
  std::string text;
  std::unique_ptr<sql::Query> q;
  if (dynamic_cast<const vevaded::Insert_SQL*>(&sql) != nullptr) {
    // A multi-row insert carries thousands of parameters. SQLite looks each name up in a list
    // (when the statement is parsed and again when a value is bound by name): quadratic in the
    // number of values. The builder's names are its own (no "@" or "$" forms, nothing inside
    // literals), so the statement goes as "?" parameters bound in order.
    vevaded::Positional_Binds values;
    sql.get_sql(vevaded::SQL::DB_SQLITE, text, values);
    if (text.empty()) return fail(SQLITE_MISUSE, "the statement could not be built");
    // The same text as the last one: its prepared statement again, with the new values.
    if (insert_stmt_ == nullptr || text != insert_text_) {
      sqlite3_finalize(insert_stmt_);
      insert_stmt_ = nullptr;
      insert_text_.clear();
      sqlite3_stmt* stmt = prepare(text);
      if (stmt == nullptr) return false;
      if (sqlite3_bind_parameter_count(stmt) != static_cast<int>(values.size())) {
        sqlite3_finalize(stmt);
        return fail(SQLITE_RANGE, "the statement's parameters and values differ in number");
      }
      insert_stmt_ = stmt;
      insert_text_.swap(text);
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (!bind(insert_stmt_, static_cast<int>(i) + 1, values[i])) {
        sqlite3_clear_bindings(insert_stmt_);
        return false;
      }
    }
    const bool done = run(insert_stmt_, statement_debug() ? describe_values(db(), sql, vevaded::SQL::DB_SQLITE)
                                                          : std::string());
    // Reset at once: a kept statement holds nothing between two loads.
    sqlite3_reset(insert_stmt_);
    sqlite3_clear_bindings(insert_stmt_);
    return done;
  }
  vevaded::Named_Binds binds;
  sql.get_sql(vevaded::SQL::DB_SQLITE, text, binds);
  if (text.empty()) return fail(SQLITE_MISUSE, "the statement could not be built");
  q.reset(create_query(text, &binds, 0));
  if (!q) return false;
  return run(static_cast<Query*>(q.get())->statement(), static_cast<Query*>(q.get())->values());
}

long long Connection::last_insert_id() {
  if (!require_open()) return -1;
  return sqlite3_last_insert_rowid(handle_);
}

long long Connection::affected_rows() {
  if (!require_open()) return -1;
  return sqlite3_changes64(handle_);
}

long long Connection::total_changes() {
  if (!require_open()) return -1;
  return sqlite3_total_changes64(handle_);
}

bool Connection::ping() { return simple("SELECT 1"); }

std::string Connection::server_version() { return sqlite3_libversion(); }

bool Connection::table_exists(const std::string& table) {
  sqlite3_stmt* stmt = prepare("SELECT 1 FROM sqlite_master WHERE type IN ('table','view') AND name=?1");
  if (stmt == nullptr) return false;
  if (sqlite3_bind_text64(stmt, 1, table.data(), table.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK) {
    fail_sqlite(SQLITE_ERROR);
    sqlite3_finalize(stmt);
    return false;
  }
  const int rc = sqlite3_step(stmt);
  bool exists = false;
  if (rc == SQLITE_ROW) {
    exists = true;
    ok();
  } else if (rc == SQLITE_DONE) {
    ok();
  } else {
    fail_sqlite(rc);
  }
  sqlite3_finalize(stmt);
  return exists;
}

bool Connection::in_transaction() { return handle_ != nullptr && sqlite3_get_autocommit(handle_) == 0; }

std::string Connection::quote_string(const std::string& text) {
  // A literal cannot carry a NUL byte; the text ends there, as it would as a C string.
  const std::string::size_type nul = text.find('\0');
  std::string out = "'";
  for (std::string::size_type i = 0; i < text.size() && i != nul; ++i) {
    if (text[i] == '\'') out += '\'';
    out += text[i];
  }
  out += '\'';
  return out;
}

long long Connection::revision(const std::string& name) {
  // Reading never creates the table: a database without it simply has no revision yet.
  if (!table_exists(REVISION_TABLE)) return errnum_ == 0 ? 0 : -1;
  sqlite3_stmt* stmt = prepare(std::string("SELECT revision FROM \"") + REVISION_TABLE + "\" WHERE name=?1");
  if (stmt == nullptr) return -1;
  long long rev = -1;
  if (sqlite3_bind_text64(stmt, 1, name.data(), name.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK) {
    fail_sqlite(SQLITE_ERROR);
  } else {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
      rev = sqlite3_column_int64(stmt, 0);
      ok();
    } else if (rc == SQLITE_DONE) {
      rev = 0;
      ok();
    } else {
      fail_sqlite(rc);
    }
  }
  sqlite3_finalize(stmt);
  return rev;
}

bool Connection::revision(const std::string& name, long long rev) {
  if (!simple((std::string("CREATE TABLE IF NOT EXISTS \"") + REVISION_TABLE +
               "\"(name TEXT PRIMARY KEY NOT NULL, revision INTEGER NOT NULL)")
                  .c_str())) {
    return false;
  }
  sqlite3_stmt* stmt = prepare(std::string("INSERT INTO \"") + REVISION_TABLE +
                               "\"(name, revision) VALUES(?1, ?2) "
                               "ON CONFLICT(name) DO UPDATE SET revision=excluded.revision");
  if (stmt == nullptr) return false;
  bool result = false;
  if (sqlite3_bind_text64(stmt, 1, name.data(), name.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK ||
      sqlite3_bind_int64(stmt, 2, rev) != SQLITE_OK) {
    fail_sqlite(SQLITE_ERROR);
  } else {
    result = run(stmt);
  }
  sqlite3_finalize(stmt);
  return result;
}

bool Connection::foreign_restriction(bool enable) {
  if (!simple(enable ? "PRAGMA foreign_keys=ON" : "PRAGMA foreign_keys=OFF")) return false;
  // The pragma is silently ignored inside a transaction; report that rather than pretend.
  sqlite3_stmt* stmt = prepare("PRAGMA foreign_keys");
  if (stmt == nullptr) return false;
  const int rc = sqlite3_step(stmt);
  const bool now = rc == SQLITE_ROW && sqlite3_column_int(stmt, 0) != 0;
  if (rc != SQLITE_ROW) fail_sqlite(rc);
  sqlite3_finalize(stmt);
  if (rc != SQLITE_ROW) return false;
  if (now != enable) return fail(SQLITE_MISUSE, "foreign key enforcement cannot change inside a transaction");
  return ok();
}

bool Connection::begin(bool immediate) { return simple(immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED"); }

bool Connection::commit() { return simple("COMMIT"); }

bool Connection::rollback() { return simple("ROLLBACK"); }

bool Connection::remove_store() {
  close();
  const std::string& path = db().path();
  if (in_memory(path)) return ok();
  bool result = true;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    const std::string file = path + suffix;
    if (ACE_OS::unlink(file.c_str()) != 0 && errno != ENOENT) {
      const int err = errno;
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to remove '%s' of SQLite database '%s': %s\n"), file.c_str(),
                 db().name().c_str(), std::strerror(err)));
      fail(SQLITE_IOERR, "cannot remove " + file + ": " + std::strerror(err));
      result = false;
    }
  }
  return result ? ok() : false;
}

Connector::~Connector() = default;

database::Connection* Connector::connect_i(const Database& db) {
  Connection* conn = new (std::nothrow) Connection(db);
  if (conn == nullptr) {
    errno = ENOMEM;
    connect_failed("out of memory", Error_Kind::RESOURCE);
    return nullptr;
  }
  if (!conn->open()) {
    connect_failed(conn->errmsg(), conn->error_kind());
    delete conn;
    return nullptr;
  }
  return conn;
}

void Connector::disconnect_i(database::Connection* conn) { delete conn; }

}  // namespace sqlite
}  // namespace database

namespace {
void destroy_connector(void* p) { delete static_cast<database::Connector*>(p); }
}  // namespace

extern "C" database::Connector* _make_SQLite_Connector(void (**destroy)(void*)) {
  database::Connector* connector = new (std::nothrow) database::sqlite::Connector;
  if (connector == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  if (destroy != nullptr) *destroy = destroy_connector;
  return connector;
}

extern "C" const char* _tessark_connector_client_version() {
  // Built once: the loaded library answers, which may be newer than the headers built against.
  static const std::string text = std::string("SQLite ") + sqlite3_libversion();
  return text.c_str();
}

using database::check_backup_result;

extern "C" int _tessark_connector_check_backup(const char* path, char* message, unsigned long size) {
  if (path == nullptr) return check_backup_result(-1, "no file", message, size);
  // What a restore refuses first: a file cut short, or none that is a database at all.
  if (::access(path, R_OK) != 0) return check_backup_result(-1, std::strerror(errno), message, size);
  const std::string bad = database::sqlite::check_backup_header(path);
  if (!bad.empty()) return check_backup_result(0, bad, message, size);
  sqlite3* db = nullptr;
  // Read-only, and no journal or WAL file is looked for or made beside the copy.
  std::string uri = "file:";
  for (const char* p = path; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '%' || c == '?' || c == '#' || c < 0x20) {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      uri += buf;
    } else {
      uri += *p;
    }
  }
  uri += "?immutable=1";
  int rc = sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  if (rc != SQLITE_OK) {
    std::string why = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return check_backup_result(-1, why, message, size);
  }
  sqlite3_stmt* stmt = nullptr;
  rc = sqlite3_prepare_v2(db, "PRAGMA integrity_check(5)", -1, &stmt, nullptr);
  std::string problems;
  int result = 1;
  if (rc != SQLITE_OK) {
    // A file that is not a database fails here ("file is not a database").
    problems = sqlite3_errmsg(db);
    result = 0;
  } else {
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      const unsigned char* line = sqlite3_column_text(stmt, 0);
      std::string text = line != nullptr ? reinterpret_cast<const char*>(line) : "";
      if (text == "ok") continue;
      if (!problems.empty()) problems += "; ";
      problems += text;
      result = 0;
    }
    if (rc != SQLITE_DONE) {
      if (!problems.empty()) problems += "; ";
      problems += sqlite3_errmsg(db);
      result = 0;
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_close_v2(db);
  return check_backup_result(result, problems, message, size);
}
