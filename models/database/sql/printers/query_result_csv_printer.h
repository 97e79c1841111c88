#ifndef MODELS_DATABASE_SQL_PRINTERS_QUERY_RESULT_CSV_PRINTER_H
#define MODELS_DATABASE_SQL_PRINTERS_QUERY_RESULT_CSV_PRINTER_H

#include <cstddef>
#include <string>

#include "models/database/sql/printers/query_result_yajl_printer.h"
#include "platform/zudedoder/io_base.h"

namespace database {
namespace sql {

// Writes a result stream as comma-separated text, after a UTF-8 byte order mark. The two
// outermost container levels are the document and its lines; every scalar value at line level
// is one cell; anything nested deeper inside a line is one cell of compact JSON.
//
// Text and JSON cells that hold the separator, a double quote, CR or LF are quoted so that a
// reader following RFC 4180 splits them correctly. Cells starting with - + = @ are guarded
// against being run as spreadsheet formulas (see print_cstr).
//
// A JSON cell is gathered in memory and written whole when its outermost container closes, so
// that close is where a refused write shows; the calls inside the cell report only the
// generator's status.
class Query_Result_CSV_Printer : public Query_Result_YAJL_Printer {
public:
  // `separator` (not owned, must outlive the printer) defaults to ",". Writes the byte order
  // mark at once.
  explicit Query_Result_CSV_Printer(plinth::IO_Base& io, const char* separator = nullptr);
  ~Query_Result_CSV_Printer() override;
  Query_Result_CSV_Printer(const Query_Result_CSV_Printer&) = delete;
  Query_Result_CSV_Printer& operator=(const Query_Result_CSV_Printer&) = delete;

  bool start_map() override;
  bool end_map() override;
  bool start_array() override;
  bool end_array() override;
  bool print_key(int index, const char* key) override;
  bool print_name(int index, const char* name) override;
  bool print_int(int index, const char* name, long long value) override;
  bool print_uint(int index, const char* name, unsigned long long value) override;
  bool print_null(int index, const char* name) override;
  bool print_double(int index, const char* name, double value) override;
  bool print_bool(int index, const char* name, bool value) override;
  bool print_cstr(int index, const char* name, const char* str, unsigned long long len) override;
  bool print_custr(int index, const char* name, const unsigned char* data, unsigned long long len) override;
  bool print_json(int index, const char* name, const json_spirit::Value& value) override;

  // Doubles are written with six decimals ("%f": 1e-9 becomes 0.000000) unless round-trip
  // doubles are on: then in the shortest form that reads back to the same double.
  void round_trip_doubles(bool on) { round_trip_ = on; }
  bool round_trip_doubles() const { return round_trip_; }

  // Writes the separator unless the next cell is the first of its line.
  bool print_sep();
  // A fresh generator for one JSON cell, printing into the cell buffer; false when none could
  // be allocated (the cell's JSON calls then fail).
  bool init_yajl();
  void free_yajl();
  // True for a text that a spreadsheet would take for a formula: first character - + = or @.
  static bool starts_with_invalid(const char* text);

private:
  // Outside a line a container only moves the depth; inside a line it opens (or nests in) a
  // JSON cell.
  bool open_container(bool map);
  bool close_container(bool map);
  // The separator (when due) and `len` bytes as one cell.
  bool put_cell(const char* data, std::size_t len);
  template <class Format>
  bool put_number(Format format);
  // Writes cell_, which starts with the separator when one is due.
  bool flush_cell();
  void begin_cell();
  bool needs_quotes(const char* text, std::size_t len) const;
  bool put_quoted(const char* text, std::size_t len);
  // Writes the gathered JSON cell (its separator is already out) and empties the buffer.
  bool put_json_cell();
  // A JSON-cell call's outcome: the generator's status, and no bytes refused by the buffer.
  bool json_ok(bool status) const { return status && !json_.failed(); }

  int depth_ = -2;  // -2 outside everything, -1 in the document, 0 in a line, 1+ in a JSON cell
  plinth::IO_Base* io_;
  bool line_start_ = true;
  const char* separator_;
  std::size_t separator_len_;
  bool round_trip_ = false;
  std::string cell_;         // assembly area reused for every cell that needs one
  plinth::Memory_IO json_;   // the open JSON cell's text; the generator's print target
  bool special_[256] = {};   // bytes that may make a text cell need quotes
};

}  // namespace sql
}  // namespace database

#endif
