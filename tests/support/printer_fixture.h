#ifndef TESTS_SUPPORT_PRINTER_FIXTURE_H
#define TESTS_SUPPORT_PRINTER_FIXTURE_H

// Helpers for the stream printer tests: a result table sent through the call sequences of the
// SQL layer's generation modes, a stream that refuses bytes past a limit, and small utilities
// for checking output with outside readers.

#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include "models/database/sql/printers/query_result_printer.h"
#include "platform/zudedoder/io_base.h"

namespace test_support {

// A stream that accepts `limit` bytes in all; a write that would pass the limit is refused
// whole, and so is every write after it.
class Limited_IO : public plinth::IO_Base {
public:
  explicit Limited_IO(std::size_t limit) : limit_(limit) {}
  bool write(const void* data, unsigned long long len) override;
  const std::string& data() const { return data_; }

private:
  std::size_t limit_;
  bool refused_ = false;
  std::string data_;
};

// A result column value as a query backend reports it.
struct Cell {
  enum Kind { INT, DOUBLE, TEXT, BINARY, NUL } kind;
  long long i = 0;
  double d = 0;
  std::string s;
  static Cell integer(long long v) { return Cell{INT, v, 0, {}}; }
  static Cell real(double v) { return Cell{DOUBLE, 0, v, {}}; }
  static Cell text(std::string v) { return Cell{TEXT, 0, 0, std::move(v)}; }
  static Cell binary(std::string v) { return Cell{BINARY, 0, 0, std::move(v)}; }
  static Cell null() { return Cell{NUL, 0, 0, {}}; }
};

struct Table {
  std::vector<std::string> names;
  std::vector<std::vector<Cell>> rows;
};

// The call sequences of the SQL layer's generation modes (no handler); false as soon as a key,
// name or value call fails, the container calls unchecked.
bool gen_value(database::sql::Query_Result_Printer& p, int col, const char* name, const Cell& c);
bool gen_col_names(database::sql::Query_Result_Printer& p, const Table& t);
// Rows as maps of key and value (`orm`) or as arrays of values.
bool gen_rows(database::sql::Query_Result_Printer& p, const Table& t, bool orm);
bool gen_rows_with_col_names(database::sql::Query_Result_Printer& p, const Table& t);

// Runs a shell command and returns what it wrote to stdout; `status` is pclose's result.
std::string run_command(const std::string& command, int& status);

// Lower-case hexadecimal digits of the bytes.
std::string to_hex(const std::string& s);

// Up to `max` - 1 arbitrary bytes.
std::string random_bytes(std::mt19937& rng, std::size_t max);

}  // namespace test_support

#endif
