// Streaming a large MariaDB result through the connector and the SQL layer into a printer that
// discards every value. scripts/bench starts the server, fills the table and runs this
// beside the official client; run alone it needs TESSARK_TEST_MARIADB_* (as scripts/test sets
// them) and the database "tessark_bench" with the table t.
#include <cstdlib>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include "models/database/connection.h"
#include "models/database/sql/connection.h"
#include "models/database/sql/connector.h"
#include "models/database/sql/printers/query_result_printer.h"
#include "plinth/dll_object_entry_t.h"

namespace {

namespace sql = database::sql;

// Touches every value the way an output format would (its length and first byte) and drops it.
class Discarding_Printer : public sql::Query_Result_Printer {
public:
  // Running sum over every value the printer receives. It goes to DoNotOptimize after the loop, so
  // the per-value work below cannot be dropped as dead code.
  unsigned long long total = 0;
  bool start_map() override { return true; }
  bool end_map() override { return true; }
  bool start_array() override { return true; }
  bool end_array() override { return true; }
  bool print_key(int, const char*) override { return true; }
  bool print_name(int, const char*) override { return true; }
  // Signed values are converted to unsigned before adding, so a negative value wraps instead of
  // subtracting. The sum is only a sink and is never reported.
  bool print_int(int, const char*, long long v) override { total += static_cast<unsigned long long>(v); return true; }
  bool print_uint(int, const char*, unsigned long long v) override { total += v; return true; }
  bool print_null(int, const char*) override { ++total; return true; }
  bool print_double(int, const char*, double v) override { total += static_cast<unsigned long long>(v); return true; }
  bool print_bool(int, const char*, bool v) override { total += v; return true; }
  // Adds the length plus the first byte, read only when len is positive so an empty string never
  // dereferences s. For example, "abc" adds 3 + 97 = 100.
  bool print_cstr(int, const char*, const char* s, unsigned long long len) override {
    total += len + (len > 0 ? static_cast<unsigned char>(*s) : 0);
    return true;
  }
  bool print_custr(int, const char*, const unsigned char* d, unsigned long long len) override {
    total += len + (len > 0 ? *d : 0);
    return true;
  }
  // JSON values are accepted untouched and add nothing to total.
  bool print_json(int, const char*, const json_spirit::Value&) override { return true; }
};

// An unset variable comes back as an empty string, so callers test emptiness rather than null.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// Returns an empty pointer when the plug-in object is not an sql::Connector or the port variable
// is unset. The benchmark turns either case into a skip.
database::Connection_Ptr connect() {
  // Static, so the plug-in entry is constructed on the first call and reused by later calls.
  static plinth::DLL_Object_Entry_T2<database::Connector> entry(
      std::string(TESSARK_PLUGIN_DIR) + "/libdatabase_mysql.so", "_make_MySQL_Connector");
  sql::Connector* c = dynamic_cast<sql::Connector*>(entry.object());
  if (c == nullptr || env("TESSARK_TEST_MARIADB_PORT").empty()) return database::Connection_Ptr();
  database::Database db;
  // An empty or unset TESSARK_BENCH_DATABASE falls back to tessark_bench.
  db.name(env("TESSARK_BENCH_DATABASE").empty() ? "tessark_bench" : env("TESSARK_BENCH_DATABASE"));
  db.type(database::Database::MYSQL);
  db.host(env("TESSARK_TEST_MARIADB_HOST"));
  // atoi gives 0 for a port that is not numeric; the unset case was already handled above.
  db.port(static_cast<unsigned int>(std::atoi(env("TESSARK_TEST_MARIADB_PORT").c_str())));
  db.user(env("TESSARK_TEST_MARIADB_USER"));
  db.password(plinth::secure_string(env("TESSARK_TEST_MARIADB_PASSWORD").c_str()));
  db.connect_timeout(60);
  return database::Connection_Ptr(c->connect(db));
}

// Times one full SELECT of table t streamed into the discarding printer. The registration below
// fixes it to exactly one iteration, reported in milliseconds.
void BM_MySQL_Query_Rows(benchmark::State& state) {
  database::Connection_Ptr handle = connect();
  sql::Connection* conn = dynamic_cast<sql::Connection*>(handle.get());
  if (conn == nullptr) {
    state.SkipWithError("no MariaDB server (TESSARK_TEST_MARIADB_* unset) or no database tessark_bench");
    return;
  }
  Discarding_Printer printer;
  long long rows = 0;
  for (auto _ : state) {
    // The null binding map means no placeholders are bound, and no handler is passed. rows is
    // filled in by the call and later used as the row count.
    if (!conn->query("SELECT id, x, s, n FROM t", static_cast<const std::map<std::string, sql::Binding_Value>*>(nullptr),
                     printer, sql::Connection::GEN_ROWS, nullptr, &rows)) {
      // The connector's own message is reported, so a failed query is not timed as a fast one.
      state.SkipWithError(conn->errmsg());
      return;
    }
  }
  benchmark::DoNotOptimize(printer.total);
  // Items are iterations times the rows of the last query, which gives rows per second.
  state.SetItemsProcessed(state.iterations() * rows);
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_MySQL_Query_Rows)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
