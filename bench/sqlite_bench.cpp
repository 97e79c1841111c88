// Streaming a large SQLite result set through the library beside the bare C interface over the
// same statement in the same program, and an online backup of a large database.
//
// The files are made once per run in $TESSARK_BENCH_DIR (default: a folder under $TMPDIR or
// /tmp) and removed at exit unless TESSARK_BENCH_KEEP is set; TESSARK_BENCH_BACKUP_DB names an
// existing database to back up instead of making one (scripts/bench uses that).
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <ace/Log_Msg.h>
#include <benchmark/benchmark.h>

#include "models/database/connection.h"
#include "models/database/sql/connection.h"
#include "models/database/sql/connector.h"
#include "models/database/sql/legacy_cursor.h"
#include "models/database/sql/printers/query_result_printer.h"
#include "platform/zudedoder/client_io.h"
#include "plinth/dll_object_entry_t.h"

namespace {

namespace sql = database::sql;

const int row_count = 1000000;
const char* const select_sql = "SELECT id, price, name, note FROM big";

// Touches every value the way an output format would (its length and its first byte) and
// throws it away.
struct Sink {
  unsigned long long total = 0;
  void integer(long long v) { total += static_cast<unsigned long long>(v); }
  void real(double v) { total += static_cast<unsigned long long>(v); }
  void bytes(const void* p, unsigned long long len) {
    total += len;
    if (len > 0) total += *static_cast<const unsigned char*>(p);
  }
  void null() { ++total; }
};

class Discarding_Printer : public sql::Query_Result_Printer {
public:
  Sink sink;
  bool start_map() override { return true; }
  bool end_map() override { return true; }
  bool start_array() override { return true; }
  bool end_array() override { return true; }
  bool print_key(int, const char*) override { return true; }
  bool print_name(int, const char*) override { return true; }
  bool print_int(int, const char*, long long v) override { sink.integer(v); return true; }
  bool print_uint(int, const char*, unsigned long long v) override { sink.integer(static_cast<long long>(v)); return true; }
  bool print_null(int, const char*) override { sink.null(); return true; }
  bool print_double(int, const char*, double v) override { sink.real(v); return true; }
  bool print_bool(int, const char*, bool v) override { sink.integer(v); return true; }
  bool print_cstr(int, const char*, const char* s, unsigned long long len) override { sink.bytes(s, len); return true; }
  bool print_custr(int, const char*, const unsigned char* d, unsigned long long len) override {
    sink.bytes(d, len);
    return true;
  }
  bool print_json(int, const char*, const json_spirit::Value&) override { return true; }
};

std::string bench_dir() {
  static std::string dir;
  if (!dir.empty()) return dir;
  if (const char* d = std::getenv("TESSARK_BENCH_DIR")) {
    dir = d;
    ::mkdir(dir.c_str(), 0700);
    return dir;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/sqlite-bench-XXXXXX";
  dir = ::mkdtemp(&templ[0]) != nullptr ? templ : "/tmp";
  return dir;
}

void run_sql(const std::string& path, const char* text) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  char* err = nullptr;
  if (sqlite3_exec(db, text, nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "setup failed: %s\n", err != nullptr ? err : "?");
    std::exit(1);
  }
  sqlite3_close(db);
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// (integer, double, 20-byte text, text that is null every other row)
const std::string& rows_db() {
  static const std::string path = bench_dir() + "/rows.db";
  if (!exists(path)) {
    run_sql(path,
            "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; BEGIN;"
            "CREATE TABLE big(id INTEGER PRIMARY KEY, price REAL, name TEXT, note TEXT);"
            "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 1000000) "
            "INSERT INTO big SELECT i, i / 3.0, printf('%020d', i), CASE WHEN i % 2 THEN 'note ' || i END FROM c;"
            "COMMIT;");
  }
  return path;
}

// About 200 MB of rows.
const std::string& backup_db() {
  static std::string path;
  if (!path.empty()) return path;
  if (const char* given = std::getenv("TESSARK_BENCH_BACKUP_DB")) return path = given;
  path = bench_dir() + "/backup.db";
  if (!exists(path)) {
    run_sql(path,
            "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; BEGIN;"
            "CREATE TABLE blob(id INTEGER PRIMARY KEY, data BLOB);"
            "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 200000) "
            "INSERT INTO blob SELECT i, randomblob(1000) FROM c;"
            "COMMIT;");
  }
  return path;
}

using Connector_Entry = plinth::DLL_Object_Entry_T2<database::Connector>;

sql::Connector* connector() {
  static Connector_Entry entry(std::string(TESSARK_PLUGIN_DIR) + "/libdatabase_sqlite.so", "_make_SQLite_Connector");
  return dynamic_cast<sql::Connector*>(entry.object());
}

database::Connection_Ptr connect(const std::string& path, long long pages = 1000) {
  database::Database db;
  db.name("bench");
  db.type(database::Database::SQLITE);
  db.path(path);
  db.backup_pages_number(pages);
  db.backup_sleep_msec(0);
  sql::Connector* c = connector();
  return database::Connection_Ptr(c != nullptr ? c->connect(db) : nullptr);
}

// The floor: the C interface alone, reading each value by the type SQLite reports.
void BM_Bare_C_Loop(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(rows_db().c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, select_sql, -1, &stmt, nullptr);
  Sink sink;
  long long rows = 0;
  for (auto _ : state) {
    sqlite3_reset(stmt);
    rows = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      const int n = sqlite3_column_count(stmt);
      for (int col = 0; col < n; ++col) {
        switch (sqlite3_column_type(stmt, col)) {
          case SQLITE_INTEGER: sink.integer(sqlite3_column_int64(stmt, col)); break;
          case SQLITE_FLOAT: sink.real(sqlite3_column_double(stmt, col)); break;
          case SQLITE_TEXT: {
            const unsigned char* p = sqlite3_column_text(stmt, col);
            sink.bytes(p, sqlite3_column_bytes(stmt, col));
            break;
          }
          case SQLITE_BLOB: {
            const void* p = sqlite3_column_blob(stmt, col);
            sink.bytes(p, sqlite3_column_bytes(stmt, col));
            break;
          }
          default: sink.null(); break;
        }
      }
      ++rows;
    }
  }
  benchmark::DoNotOptimize(sink.total);
  if (rows != row_count) state.SkipWithError("wrong row count");
  state.SetItemsProcessed(state.iterations() * rows);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

void BM_Connection_Query_Rows(benchmark::State& state) {
  database::Connection_Ptr handle = connect(rows_db());
  sql::Connection* conn = dynamic_cast<sql::Connection*>(handle.get());
  if (conn == nullptr) {
    state.SkipWithError("no connection");
    return;
  }
  Discarding_Printer printer;
  long long rows = 0;
  for (auto _ : state) {
    if (!conn->query(select_sql, static_cast<const std::map<std::string, sql::Binding_Value>*>(nullptr), printer,
                     sql::Connection::GEN_ROWS, nullptr, &rows)) {
      state.SkipWithError(conn->errmsg());
      return;
    }
  }
  benchmark::DoNotOptimize(printer.sink.total);
  if (rows != row_count) state.SkipWithError("wrong row count");
  state.SetItemsProcessed(state.iterations() * rows);
}

void BM_Legacy_Cursor_Rows(benchmark::State& state) {
  database::Connection_Ptr handle = connect(rows_db());
  sql::Connection* conn = dynamic_cast<sql::Connection*>(handle.get());
  if (conn == nullptr) {
    state.SkipWithError("no connection");
    return;
  }
  vevaded::Text_SQL text(select_sql);
  Discarding_Printer printer;
  long long rows = 0;
  for (auto _ : state) {
    sql::Legacy_Cursor cursor(*conn, text, sql::Legacy_Cursor::MODE_ROWS);
    if (!cursor.generate(printer)) {
      state.SkipWithError(cursor.errmsg());
      return;
    }
    rows = cursor.out_rows_count();
  }
  benchmark::DoNotOptimize(printer.sink.total);
  if (rows != row_count) state.SkipWithError("wrong row count");
  state.SetItemsProcessed(state.iterations() * rows);
}

// Many small statements, where what the library adds per statement shows (the statement log's
// test, the clock for the counters): a point query by key, prepared, bound, stepped and
// finalized each time. The bare loop does the same through the C interface.
const int point_statements = 20000;
const char* const point_sql = "SELECT name FROM big WHERE id = :id";

void BM_Bare_C_Point_Statements(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(rows_db().c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  Sink sink;
  for (auto _ : state) {
    for (int i = 1; i <= point_statements; ++i) {
      sqlite3_stmt* stmt = nullptr;
      sqlite3_prepare_v2(db, point_sql, -1, &stmt, nullptr);
      sqlite3_bind_int64(stmt, sqlite3_bind_parameter_index(stmt, ":id"), i * 37 % row_count + 1);
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        sink.bytes(sqlite3_column_text(stmt, 0), static_cast<unsigned long long>(sqlite3_column_bytes(stmt, 0)));
      }
      sqlite3_finalize(stmt);
    }
  }
  benchmark::DoNotOptimize(sink.total);
  state.SetItemsProcessed(state.iterations() * point_statements);
  sqlite3_close(db);
}

// arg 0: the debug priority off (the statement log's test only); 1: on, every statement
// formatted with its value and written to a log that goes nowhere.
void BM_Connection_Point_Statements(benchmark::State& state) {
  database::Connection_Ptr handle = connect(rows_db());
  sql::Connection* conn = dynamic_cast<sql::Connection*>(handle.get());
  if (conn == nullptr) {
    state.SkipWithError("no connection");
    return;
  }
  ACE_Log_Msg* log = ACE_LOG_MSG;
  const u_long process = log->priority_mask(ACE_Log_Msg::PROCESS);
  const u_long thread = log->priority_mask(ACE_Log_Msg::THREAD);
  const u_long debug = static_cast<u_long>(LM_DEBUG);
  log->priority_mask(state.range(0) != 0 ? (process | debug) : (process & ~debug), ACE_Log_Msg::PROCESS);
  log->priority_mask(state.range(0) != 0 ? (thread | debug) : (thread & ~debug), ACE_Log_Msg::THREAD);
  const unsigned long flags = log->flags();
  if (state.range(0) != 0) log->clr_flags(ACE_Log_Msg::STDERR);
  Discarding_Printer printer;
  std::map<std::string, sql::Binding_Value> binds;
  for (auto _ : state) {
    for (int i = 1; i <= point_statements; ++i) {
      binds["id"] = sql::Binding_Value(static_cast<long long>(i) * 37 % row_count + 1);
      if (!conn->query(point_sql, &binds, printer, sql::Connection::GEN_FIRST_VALUE)) {
        state.SkipWithError(conn->errmsg());
        break;
      }
    }
  }
  log->set_flags(flags);
  log->priority_mask(process, ACE_Log_Msg::PROCESS);
  log->priority_mask(thread, ACE_Log_Msg::THREAD);
  benchmark::DoNotOptimize(printer.sink.total);
  state.SetItemsProcessed(state.iterations() * point_statements);
}

// A folder channel that does not tell where its streams live, as a channel of the host that
// stores them elsewhere would: the backup is copied to a transient file and streamed.
class Stream_Only_IO : public plinth::Client_IO {
public:
  using plinth::Client_IO::Client_IO;
  std::string local_path(const std::string&) override { return std::string(); }
};

// Online backup of the whole file in one step into a backup channel folder: written straight
// into the folder (arg 0), or through a stream (arg 1).
void BM_Backup_All_Pages(benchmark::State& state) {
  database::Connection_Ptr conn = connect(backup_db(), -1);
  if (!conn) {
    state.SkipWithError("no connection");
    return;
  }
  const std::string out = bench_dir() + "/channel";
  plinth::Client_IO folder(out);
  Stream_Only_IO streamed(out);
  plinth::Client_IO& io = state.range(0) == 0 ? folder : streamed;
  database::Connection::Backup_Option option;
  option.prefix = "dbs";
  long long bytes = 0;
  for (auto _ : state) {
    // Each run writes a new file, as the shell's side does: dropping the last run's copy is
    // not part of a backup.
    state.PauseTiming();
    ::unlink((out + "/dbs/bench.sqlite").c_str());
    state.ResumeTiming();
    database::Connection::Backup_Set_Info info;
    if (!conn->backup(io, option, info)) {
      state.SkipWithError(conn->errmsg());
      return;
    }
    bytes = info.number;
  }
  state.SetBytesProcessed(state.iterations() * bytes);
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
}

BENCHMARK(BM_Bare_C_Loop)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Connection_Query_Rows)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Legacy_Cursor_Rows)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Bare_C_Point_Statements)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Connection_Point_Statements)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);
// "min" sits beside the script's best run of the shell.
BENCHMARK(BM_Backup_All_Pages)
    ->ArgName("streamed")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });

struct Cleanup {
  ~Cleanup() {
    if (std::getenv("TESSARK_BENCH_KEEP") != nullptr || std::getenv("TESSARK_BENCH_DIR") != nullptr) return;
    const std::string dir = bench_dir();
    for (const char* f : {"/rows.db", "/backup.db", "/channel/dbs/bench.sqlite"}) ::unlink((dir + f).c_str());
    ::rmdir((dir + "/channel/dbs").c_str());
    ::rmdir((dir + "/channel").c_str());
    ::rmdir(dir.c_str());
  }
};

}  // namespace

int main(int argc, char** argv) {
  Cleanup cleanup;
  // Measured with the debug priority off (the statement log's test only), as a host runs; a
  // benchmark that wants it on says so.
  ACE_LOG_MSG->priority_mask(ACE_LOG_MSG->priority_mask(ACE_Log_Msg::PROCESS) & ~static_cast<u_long>(LM_DEBUG),
                             ACE_Log_Msg::PROCESS);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
