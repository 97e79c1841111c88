// Cost of streaming a result set through the generation code: 1,000,000 rows of four columns
// (integer, double, text, null) from an in-memory row source into a printer that discards,
// without handler and with a handler whose tables only hold rows for other columns.
//
//   sql_generation_bench                      Google Benchmark run; "per_value" is the time per value
//   sql_generation_bench --rss-rows=N [--handler]
//                                             one generation of N rows, then prints peak RSS (KiB)
//
// Peak RSS is compared between separate runs (e.g. N = 10000 and N = 1000000): the result set is
// never held in memory, so it must not grow with N.

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "models/database/sql/connection.h"
#include "models/database/sql/printers/query_result_printer.h"
#include "models/database/sql/query_result_handler.h"

namespace {

namespace sql = database::sql;

// Indexed by the column number that column_name receives: 0 to 3.
const char* const column_names[] = {"id", "ratio", "label", "nothing"};
// Every string and binary value points at this one literal. sizeof minus 1 drops the terminating
// null, so value_length is 24.
const char label_text[] = "value-of-moderate-length";

// Rows are made on the fly: nothing accumulates, as with a real cursor over a large table.
class Synthetic_Generator : public sql::Query_Entry_Generator, public sql::Query_Entry {
public:
  // The object is both the generator and the entry it yields. entry() returns the object itself,
  // and every value read reflects the current row_.
  Synthetic_Generator(const database::Database& db, long long rows)
      : Query_Entry_Generator(db), Query_Entry(db.type()), rows_(rows) {}

  sql::Query_Entry& entry() override { return *this; }
  int errnum() override { return 0; }
  const char* errmsg() override { return "OK"; }
  // row_ starts at -1, so the first fetch moves to row 0. It returns 0 while a row is available
  // and 1 after that: with rows_ = 2 the calls give 0, 0, 1, and with rows_ = 0 the first call
  // gives 1.
  int fetch() override { return ++row_ < rows_ ? 0 : 1; }

  int column_count() override { return 4; }
  // col must be 0 to 3. The types follow column_names in order: id integer, ratio double, label
  // string, nothing null.
  sql::Column_Type column_type(int col) override {
    static const sql::Column_Type types[] = {sql::CT_INTEGER, sql::CT_DOUBLE, sql::CT_STRING, sql::CT_NULL};
    return types[col];
  }
  const char* column_name(int col) override { return column_names[col]; }
  // Ignores the column: every column reports the label's length.
  int value_length(int) override { return static_cast<int>(sizeof label_text - 1); }
  const char* string_value(int) override { return label_text; }
  const unsigned char* binary_value(int) override { return reinterpret_cast<const unsigned char*>(label_text); }
  // Derived from the row so it changes per row; row 3 gives 1.5.
  double double_value(int) override { return static_cast<double>(row_) * 0.5; }
  long long integer_value(int) override { return row_; }

private:
  long long rows_;
  long long row_ = -1;
};

// Each begin() makes a fresh generator starting before row 0, so every run of the query yields all
// rows again. end() carries a null generator.
class Synthetic_Query : public sql::Query {
public:
  Synthetic_Query(const database::Database& db, long long rows) : Query(db, 0), rows_(rows) {}
  sql::Query_Iterator begin() override { return sql::Query_Iterator(this, new Synthetic_Generator(db(), rows_)); }
  sql::Query_Iterator end() override { return sql::Query_Iterator(this, nullptr); }

private:
  long long rows_;
};

// A connection with no server behind it. create_query returns rows synthetic rows whatever the SQL
// text or bindings, and the other overrides return fixed values, so the inherited query path is
// the only real work.
class Bench_Connection : public sql::Connection {
public:
  explicit Bench_Connection(const database::Database& db) : sql::Connection(db) {}
  // Must be set before query() is called, because create_query reads it when building the query.
  long long rows = 0;

  // Both binding overloads ignore all their arguments and behave the same.
  sql::Query* create_query(const std::string&, const std::map<std::string, sql::Binding_Value>*,
                           unsigned long long) override {
    return new Synthetic_Query(db(), rows);
  }
  sql::Query* create_query(const std::string&, const std::vector<sql::Binding_Value>*, unsigned long long) override {
    return new Synthetic_Query(db(), rows);
  }
  bool execute(const std::string&) override { return true; }
  long long last_insert_id() override { return 0; }
  long long affected_rows() override { return 0; }
  bool execute(const vevaded::SQL&) override { return true; }
  bool ping() override { return true; }
  std::string server_version() override { return ""; }
  bool table_exists(const std::string&) override { return false; }
  bool in_transaction() override { return false; }
  std::string quote_string(const std::string& s) override { return s; }
  long long total_changes() override { return 0; }
  bool skip_metadata_init() override { return true; }
  long long revision(const std::string&) override { return 0; }
  bool revision(const std::string&, long long) override { return true; }
  bool foreign_restriction(bool) override { return true; }
  bool remove_store() override { return true; }
  bool begin(bool) override { return true; }
  bool commit() override { return true; }
  bool rollback() override { return true; }
  bool backup(plinth::Client_IO&, const Backup_Option&, Backup_Set_Info&) override { return false; }
  bool restore(plinth::Client_IO&, const Backup_Set_Info&) override { return false; }
  int errnum() override { return 0; }
  const char* errmsg() override { return ""; }
};

// Accepts everything; keeps one checksum so that the calls cannot be optimised away.
class Discard_Printer : public sql::Query_Result_Printer {
public:
  // Passed to DoNotOptimize after the loop so the calls count as used.
  unsigned long long sum = 0;
  bool start_map() override { return true; }
  bool end_map() override { return true; }
  bool start_array() override { return true; }
  bool end_array() override { return true; }
  bool print_key(int i, const char*) override { return touch(i); }
  bool print_name(int i, const char*) override { return touch(i); }
  bool print_int(int, const char*, long long v) override { return touch(v); }
  bool print_uint(int, const char*, unsigned long long v) override { return touch(v); }
  bool print_null(int i, const char*) override { return touch(i); }
  // Doubles are truncated before summing; 2.5 adds 2.
  bool print_double(int, const char*, double v) override { return touch(static_cast<long long>(v)); }
  bool print_bool(int, const char*, bool v) override { return touch(v); }
  bool print_cstr(int, const char*, const char*, unsigned long long len) override { return touch(len); }
  bool print_custr(int, const char*, const unsigned char*, unsigned long long len) override { return touch(len); }
  bool print_json(int i, const char*, const json_spirit::Value&) override { return touch(i); }

private:
  // Always returns true, so no print call stops the generation early.
  bool touch(unsigned long long v) {
    sum += v;
    return true;
  }
};

using Key_Row = database::Key2_Value_T<sql::Query_Result_Handler::Key_Tran>;
using Val_Row = database::Key2_Value_T<sql::Query_Result_Handler::Val_Tran>;

// Rows for columns the result set does not have: every lookup scans and finds nothing.
const Key_Row other_keys[] = {
    {"password", 8, {nullptr, sql::Connection::KEY_SKIP, 0}},
    {"created", 7, {"created_at", sql::Connection::KEY_RENAME, 0}},
    {"owner", 5, {"owner_name", sql::Connection::KEY_COPY, 0}},
    {nullptr, 0, {nullptr, 0, 0}},
};
// Each length matches its name (secret 6, uuid 4, enabled 7, counter 7), and a null row ends the
// list. None of these names is one of the four generated columns.
const Val_Row other_vals[] = {
    {"secret", 6, {sql::Query_Result_Handler::VAL_DECRYPT, 0}},
    {"uuid", 4, {sql::Query_Result_Handler::VAL_UUID, 0}},
    {"enabled", 7, {sql::Query_Result_Handler::VAL_BOOL, 0}},
    {"counter", 7, {sql::Query_Result_Handler::VAL_DELTA, 0}},
    {nullptr, 0, {sql::Query_Result_Handler::VAL_NONE, 0}},
};

// Used by both the benchmarks and rss_run, so both build the same connection.
database::Database bench_db() {
  database::Database db;
  db.type(database::Database::SQLITE);
  db.name("bench");
  return db;
}

// state.range(0) gives the row count. The handler is built even when it is not passed, so both
// variants pay the same setup, outside the timed loop.
void run_generation(benchmark::State& state, bool with_handler, sql::Connection::Gen_Mode mode) {
  const database::Database db = bench_db();
  Bench_Connection conn(db);
  conn.rows = state.range(0);
  sql::Query_Result_Handler handler(other_keys, other_vals, 0xFFFFFFFFu, 0xFFFFFFFFu);
  Discard_Printer printer;
  long long count = 0;
  for (auto _ : state) {
    const bool ok = conn.query(std::string("select"), static_cast<const std::map<std::string, sql::Binding_Value>*>(nullptr),
                               printer, mode, with_handler ? &handler : nullptr, &count);
    // Requiring count to equal rows means a generation that stops early is reported, not timed as
    // fast.
    if (!ok || count != conn.rows) state.SkipWithError("generation failed");
  }
  benchmark::DoNotOptimize(printer.sum);
  // The counter value is rows × 4 values. With kIsIterationInvariantRate and kInvert it becomes
  // seconds per value. For example, 1,000,000 rows at 200 ms per iteration gives 0.2 / 4,000,000 =
  // 50 ns.
  state.counters["per_value"] =
      benchmark::Counter(static_cast<double>(conn.rows) * 4, benchmark::Counter::kIsIterationInvariantRate |
                                                                 benchmark::Counter::kInvert);
}

// The four variants cross row shape (GEN_ROWS, GEN_ORM_ROWS) with handler absent or present.
void BM_Rows_NoHandler(benchmark::State& state) { run_generation(state, false, sql::Connection::GEN_ROWS); }
void BM_Rows_NonMatchingHandler(benchmark::State& state) { run_generation(state, true, sql::Connection::GEN_ROWS); }
void BM_OrmRows_NoHandler(benchmark::State& state) { run_generation(state, false, sql::Connection::GEN_ORM_ROWS); }
void BM_OrmRows_NonMatchingHandler(benchmark::State& state) {
  run_generation(state, true, sql::Connection::GEN_ORM_ROWS);
}

// On a shared machine the least disturbed repetition is the best estimate: "min" is reported
// beside mean and median when run with --benchmark_repetitions=N.
double least(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }

// One argument of 1,000,000 rows. "min" is added to the statistics computed when repetitions are
// requested.
BENCHMARK(BM_Rows_NoHandler)->Arg(1000000)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", least);
BENCHMARK(BM_Rows_NonMatchingHandler)->Arg(1000000)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", least);
BENCHMARK(BM_OrmRows_NoHandler)->Arg(1000000)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", least);
BENCHMARK(BM_OrmRows_NonMatchingHandler)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", least);

// One generation outside Google Benchmark, always in GEN_ORM_ROWS shape. ru_maxrss is read after
// the query, so it covers the whole run. The exit code is 0 only when the query succeeded and
// every row was counted.
int rss_run(long long rows, bool with_handler) {
  const database::Database db = bench_db();
  Bench_Connection conn(db);
  conn.rows = rows;
  sql::Query_Result_Handler handler(other_keys, other_vals, 0xFFFFFFFFu, 0xFFFFFFFFu);
  Discard_Printer printer;
  long long count = 0;
  const bool ok = conn.query(std::string("select"), static_cast<const std::map<std::string, sql::Binding_Value>*>(nullptr),
                             printer, sql::Connection::GEN_ORM_ROWS, with_handler ? &handler : nullptr, &count);
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  std::printf("rows=%lld handler=%s ok=%d count=%lld peak_rss_kib=%ld\n", rows, with_handler ? "yes" : "no", ok ? 1 : 0,
              count, usage.ru_maxrss);
  return ok && count == rows ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    // 11 is the length of "--rss-rows=", so argv[i] + 11 is the number text.
    if (std::strncmp(argv[i], "--rss-rows=", 11) == 0) {
      // --handler is recognised only as the argument directly after --rss-rows=N.
      const bool with_handler = i + 1 < argc && std::strcmp(argv[i + 1], "--handler") == 0;
      return rss_run(std::atoll(argv[i] + 11), with_handler);
    }
  }
  // Without --rss-rows this is the normal benchmark run; unrecognised flags exit with 1.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
