#ifndef MODELS_DATABASE_SQL_PRINTERS_QUERY_RESULT_UOF_PRINTER_H
#define MODELS_DATABASE_SQL_PRINTERS_QUERY_RESULT_UOF_PRINTER_H

#include <cstddef>
#include <string>
#include <vector>

#include "models/database/sql/printers/query_result_yajl_printer.h"
#include "platform/zudedoder/io_base.h"

namespace database {
namespace sql {

// Writes a result stream as a UOF (2003) spreadsheet document: the whole result is one
// worksheet, the second container level gives the rows, every value one cell; anything nested
// deeper inside a row is one cell of compact JSON. The head is written at construction and the
// tail at destruction, so the document is complete once the printer is gone; between them any
// number of worksheet contents may be opened and closed.
//
// Cell text is escaped and characters XML cannot carry become U+FFFD, so the document is
// well-formed and reads back to the values written.
class Query_Result_UOF_Printer : public Query_Result_YAJL_Printer {
public:
  // Writes the XML declaration and opens document, spreadsheet, body and worksheet. `indent`
  // spaces per nesting level; 0 writes neither indentation nor line breaks.
  Query_Result_UOF_Printer(plinth::IO_Base& io, int indent);
  // Ends an unfinished cell and every element still open.
  ~Query_Result_UOF_Printer() override;
  Query_Result_UOF_Printer(const Query_Result_UOF_Printer&) = delete;
  Query_Result_UOF_Printer& operator=(const Query_Result_UOF_Printer&) = delete;

  bool start_map() override;
  bool end_map() override;
  bool start_array() override;
  bool end_array() override;
  // A worksheet has no place for keys: false outside a JSON cell.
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

  // Doubles are written with six decimals ("%f": 1e-9 becomes 0.000000) unless round-trip
  // doubles are on: then in the shortest form that reads back to the same double.
  void round_trip_doubles(bool on) { round_trip_ = on; }
  bool round_trip_doubles() const { return round_trip_; }

  // Start tag of `name` (with `attributes` when not null) at the current indentation.
  bool print_prefix(const char* name, const char* attributes, bool line_break);
  // End tag of `name`, indented first when asked for.
  bool print_suffix(const char* name, bool indent_first, bool line_break);
  bool print_indent();
  // Opens a cell with the current column number, down to its text run.
  bool print_unit_prefix();
  // Ends the text run and the cell; the next cell gets the next column.
  bool print_unit_suffix();
  // One whole cell holding `len` bytes of text.
  bool print_val(const char* text, unsigned long long len);
  // A fresh generator for one JSON cell, printing escaped into the output; false when none
  // could be allocated (the cell's JSON calls then fail).
  bool init_yajl();
  void free_yajl();

private:
  // Writes what it is given as XML character data into the printer's stream: the JSON text of
  // a cell goes through it.
  class XML_Text_IO : public plinth::IO_Base {
  public:
    void target(plinth::IO_Base* io) { target_ = io; }
    bool write(const void* data, unsigned long long len) override;

  private:
    plinth::IO_Base* target_ = nullptr;
    std::string buf_;
  };

  bool open_container(bool map);
  bool close_container(bool map);
  // A JSON-cell call's outcome: the generator's status, and no bytes refused by the stream.
  bool json_ok(bool status) const { return status && !json_io_.failed(); }
  void append_indent(std::size_t levels);
  void append_unit_prefix();
  void append_unit_suffix(std::size_t cell_level);
  // Cell assembled in buf_ between the two.
  void begin_unit();
  bool end_unit();
  bool flush();

  int indent_;
  std::string name_;                   // the next structural element to open
  std::vector<std::string> elements_;  // open elements, outermost first
  unsigned int column_ = 1;
  unsigned int json_depth_ = 0;  // nesting inside a JSON cell; 0 outside
  plinth::IO_Base* io_;
  std::string buf_;  // the bytes of one operation, written at once
  bool run_open_ = false;  // a JSON cell's text run has been started and not ended
  bool round_trip_ = false;
  XML_Text_IO json_io_;  // escapes the JSON text of a cell into io_
};

}  // namespace sql
}  // namespace database

#endif
