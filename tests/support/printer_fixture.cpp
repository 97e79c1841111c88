/*
 * Test helpers that drive a Query_Result_Printer from an in-memory Table and collect or generate
 * data for checks. Limited_IO is a byte sink that accepts writes until a size limit and then
 * refuses all later ones. The gen_* functions walk a table's names and rows and stop at the first
 * printer call that returns false, passing that false up to the caller. The remaining helpers run
 * a shell command, hex-encode bytes and build random byte strings.
 */
#include "support/printer_fixture.h"

#include <cstdio>

namespace test_support {

using database::sql::Query_Result_Printer;

// A write that would pass the limit appends nothing and latches refused_, so even small later
// writes fail. For example, with limit 10 and 8 bytes held, a 3-byte write is refused.
bool Limited_IO::write(const void* data, unsigned long long len) {
  if (refused_ || data_.size() + len > limit_) {
    refused_ = true;
    return false;
  }
  data_.append(static_cast<const char*>(data), len);
  return true;
}

bool gen_value(Query_Result_Printer& p, int col, const char* name, const Cell& c) {
  switch (c.kind) {
    case Cell::INT: return p.print_int(col, name, c.i);
    case Cell::DOUBLE: return p.print_double(col, name, c.d);
    case Cell::TEXT: return p.print_cstr(col, name, c.s.data(), c.s.size());
    case Cell::BINARY:
      // Binary cells hand their bytes over as unsigned char.
      return p.print_custr(col, name, reinterpret_cast<const unsigned char*>(c.s.data()), c.s.size());
    case Cell::NUL: return p.print_null(col, name);
  }
  return false;
}

bool gen_col_names(Query_Result_Printer& p, const Table& t) {
  p.start_array();
  for (std::size_t c = 0; c < t.names.size(); ++c)
    if (!p.print_name(static_cast<int>(c), t.names[c].c_str())) return false;
  p.end_array();
  return true;
}

// When orm is set, each row is a map keyed by column name; otherwise it is a plain array. Cells
// are indexed into t.names, so a row needs no more cells than there are names.
bool gen_rows(Query_Result_Printer& p, const Table& t, bool orm) {
  for (const auto& row : t.rows) {
    if (orm) p.start_map();
    else p.start_array();
    for (std::size_t c = 0; c < row.size(); ++c) {
      const char* name = t.names[c].c_str();
      if (orm && !p.print_key(static_cast<int>(c), name)) return false;
      if (!gen_value(p, static_cast<int>(c), name, row[c])) return false;
    }
    if (orm) p.end_map();
    else p.end_array();
  }
  return true;
}

bool gen_rows_with_col_names(Query_Result_Printer& p, const Table& t) {
  // Because of short-circuiting, no rows are printed if printing the names fails.
  return gen_col_names(p, t) && gen_rows(p, t, false);
}

std::string run_command(const std::string& command, int& status) {
  std::string out;
  FILE* f = popen(command.c_str(), "r");
  if (!f) {
    status = -1;
    return out;
  }
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  // status receives pclose's wait status, or -1 when popen failed.
  status = pclose(f);
  return out;
}

std::string to_hex(const std::string& s) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    // The high nibble is written first: byte 0xA3 becomes "a3".
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string random_bytes(std::mt19937& rng, std::size_t max) {
  std::string s;
  // The length falls in [0, max), so max 16 gives 0 to 15 bytes. max must be nonzero.
  std::size_t len = rng() % max;
  for (std::size_t k = 0; k < len; ++k) s.push_back(static_cast<char>(rng() & 0xFF));
  return s;
}

}  // namespace test_support
