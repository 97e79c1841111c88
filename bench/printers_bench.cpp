// Output rate of the stream printers: 1,000,000 rows of (integer, double, short text, null)
// sent straight to a printer in row-array shape, into a memory stream.

#include <benchmark/benchmark.h>

#include <cstring>
#include <functional>
#include <memory>

#include <yajl/yajl_gen.h>

#include "models/database/sql/printers/query_result_csv_printer.h"
#include "models/database/sql/printers/query_result_uof_printer.h"
#include "models/database/sql/printers/query_result_xml_printer.h"
#include "models/database/sql/printers/query_result_yajl_printer.h"
#include "platform/zudedoder/io_base.h"

using namespace database::sql;

namespace {

// Every printer writes the same million rows, so the four figures compare directly.
constexpr long long ROWS = 1000000;

// Sixteen entries, so i & 15 picks one per row without a division. Row 17, for example, gets
// TEXTS[1], "bravo".
const char* const TEXTS[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel",
                             "india", "juliett", "kilo", "lima", "mike", "november", "oscar", "papa"};

// Each row sits in its own Printer_Array_Guard, nested in one guard for the whole document. The
// function returns false at the first print call that fails.
bool print_rows(Query_Result_Printer& p) {
  Printer_Array_Guard doc(p);
  for (long long i = 0; i < ROWS; ++i) {
    Printer_Array_Guard row(p);
    const char* text = TEXTS[i & 15];
    // Values change with i so no printer sees a constant. For example, i = 2 gives id 15838 and
    // ratio 0.865.
    if (!p.print_int(0, "id", i * 7919) || !p.print_double(1, "ratio", static_cast<double>(i) * 0.37 + 0.125) ||
        !p.print_cstr(2, "name", text, std::strlen(text)) || !p.print_null(3, "note"))
      return false;
  }
  return true;
}

// Runs one whole export per iteration; the stream keeps its memory between iterations, so the
// figure is the printer's, not the allocator's.
void run(benchmark::State& state, const std::function<bool(plinth::Memory_IO&)>& export_all) {
  plinth::Memory_IO io;
  // One untimed export sizes the stream's buffer.
  export_all(io);
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Clearing before each export makes bytes the size of one export, not a running total.
    io.clear();
    // A printer that returns false marks the benchmark as skipped with an error.
    if (!export_all(io)) state.SkipWithError("printer failed");
    bytes = io.data().size();
    benchmark::DoNotOptimize(io.data().data());
  }
  // Bytes come from the last export; every export writes identical rows.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * ROWS);
  // Divided by 1e6, so these are decimal megabytes.
  state.counters["output_MB"] = static_cast<double>(bytes) / 1e6;
}

void BM_CSV(benchmark::State& state) {
  run(state, [](plinth::Memory_IO& io) {
    Query_Result_CSV_Printer p(io);
    return print_rows(p);
  });
}

void BM_XML(benchmark::State& state) {
  run(state, [](plinth::Memory_IO& io) {
    Query_Result_XML_Printer p(io, "result", "row", 2);
    return print_rows(p);
  });
}

void BM_UOF(benchmark::State& state) {
  run(state, [](plinth::Memory_IO& io) {
    Query_Result_UOF_Printer p(io, 1);
    return print_rows(p);
  });
}

void BM_YAJL(benchmark::State& state) {
  run(state, [](plinth::Memory_IO& io) {
    // unique_ptr with yajl_gen_free as deleter frees the generator when each export returns,
    // whether it succeeded or not.
    std::unique_ptr<yajl_gen_t, void (*)(yajl_gen)> gen(yajl_gen_alloc(nullptr), yajl_gen_free);
    // The explicit cast to IO_Base* makes the void* point at the IO_Base subobject before it is
    // handed to the print callback.
    yajl_gen_config(gen.get(), yajl_gen_print_callback, &plinth::IO_Base::yajl_print,
                    static_cast<void*>(static_cast<plinth::IO_Base*>(&io)));
    Query_Result_YAJL_Printer p(gen.get());
    // Write errors land on the stream, so io.failed() is checked after printing too.
    return print_rows(p) && !io.failed();
  });
}

}  // namespace

BENCHMARK(BM_CSV)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XML)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UOF)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_YAJL)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
