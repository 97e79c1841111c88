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
// reader following RFC 4180 splits them correctly. Text cells starting with - + = @ are guarded
// against being run as spreadsheet formulas: written quoted with a space in front of the text
// (" -5"), inner double quotes doubled and every other byte kept, so a reader following RFC 4180
// gets the text back with only that space added.
//
// The defaults (byte order mark, formula guard) suit a spreadsheet. A program that reads the
// data wants the text as stored: the flags below turn them off and can quote the way the sqlite3
// shell's CSV mode does.
//
// A JSON cell is gathered in memory and written whole when its outermost container closes, so
// that close is where a refused write shows; the calls inside the cell report only the
// generator's status.
class Query_Result_CSV_Printer : public Query_Result_YAJL_Printer {
public:
  // `separator` (not owned, must outlive the printer) defaults to ",". Writes the byte order
  // mark at once.
  explicit Query_Result_CSV_Printer(plinth::IO_Base& io, const char* separator = nullptr);

  enum Flags : unsigned {
    // No byte order mark in front of the first line.
    NO_BYTE_ORDER_MARK = 1,
    // Texts starting with - + = @ are written like any other text.
    NO_FORMULA_GUARD = 2,
    // Besides what RFC 4180 needs, quote every text and name that is empty or holds a space, a
    // single quote, a control character, DEL or a byte above 0x7F (the rule of the sqlite3
    // shell's CSV mode). An empty text then reads as "" and stays apart from an empty null
    // cell (null_text("")).
    QUOTE_WIDELY = 4,
    // The close of a document (a container holding lines) writes no line end of its own, so
    // the text ends with its last line's instead of an empty line.
    NO_DOCUMENT_END_LINE = 8,
  };
  // The same with a combination of Flags; 0 gives the defaults of the constructor above.
  Query_Result_CSV_Printer(plinth::IO_Base& io, const char* separator, unsigned flags);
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
  bool print_number(int index, const char* name, const char* text, unsigned long long len) override;

  // The cell written for a null value at line level (default "null"): quoted like a column name
  // when it holds the separator, a quote, CR or LF, never formula-guarded (it is the caller's
  // text, not stored data); empty gives an empty cell. Nulls inside a JSON cell stay JSON nulls.
  void null_text(const std::string& text) { null_text_ = text; }
  const std::string& null_text() const { return null_text_; }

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
  bool put_quoted(const char* text, std::size_t len, const char* prefix = "");
  // Writes the gathered JSON cell (its separator is already out) and empties the buffer.
  bool put_json_cell();
  // A JSON-cell call's outcome: the generator's status, and no bytes refused by the buffer.
  bool json_ok(bool status) const { return status && !json_.failed(); }

  int depth_ = -2;  // -2 outside everything, -1 in the document, 0 in a line, 1+ in a JSON cell
  plinth::IO_Base* io_;
  bool line_start_ = true;
  const char* separator_;
  std::size_t separator_len_;
  bool guard_;               // the formula guard is on
  bool quote_empty_;         // QUOTE_WIDELY: empty texts and names are written ""
  bool document_end_line_;   // the close of a document writes "\n" (no NO_DOCUMENT_END_LINE)
  bool lines_inside_ = false;  // the container open at depth -1 has held lines: a document
  std::string null_text_ = "null";
  bool round_trip_ = false;
  std::string cell_;         // assembly area reused for every cell that needs one
  plinth::Memory_IO json_;   // the open JSON cell's text; the generator's print target
  bool special_[256] = {};   // bytes that may make a text cell need quotes
};

}  // namespace sql
}  // namespace database

#endif
