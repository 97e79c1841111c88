#ifndef MODELS_DATABASE_SQL_PRINTERS_QUERY_RESULT_XML_PRINTER_H
#define MODELS_DATABASE_SQL_PRINTERS_QUERY_RESULT_XML_PRINTER_H

#include <cstddef>
#include <string>
#include <vector>

#include "models/database/sql/printers/query_result_printer.h"
#include "platform/zudedoder/io_base.h"

namespace database {
namespace sql {

// Writes a result stream as generic XML: every container is an element, every value an element
// holding its text. Element names come from the keys; the outermost container is named by the
// root name and an element without a key by the row name.
//
// The output is well-formed and reads back to the values written: text is escaped, characters
// XML cannot carry become U+FFFD, and a key that is not a valid XML name is made one (invalid
// characters become "_", a leading "_" where the name could not start otherwise). The document
// is complete when the caller opens exactly one outermost container.
class Query_Result_XML_Printer : public Query_Result_Printer {
public:
  // Writes the XML declaration. `indent` spaces per nesting level; 0 writes neither
  // indentation nor line breaks. The names are copied (made valid names).
  Query_Result_XML_Printer(plinth::IO_Base& io, const char* root_name, const char* row_name, int indent);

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

  // Start tag of `name` at the current indentation, with a line break when asked for.
  bool print_prefix(const char* name, bool line_break);
  // End tag of `name`, indented first when asked for, with a line break when asked for.
  bool print_suffix(const char* name, bool indent_first, bool line_break);
  // The indentation of the current nesting level.
  bool print_indent();

private:
  // The name of the element an operation writes: the current key, else the row name.
  const std::string& element() const { return key_.empty() ? row_ : key_; }
  void append_indent();
  bool open();
  bool close();
  // One element holding `len` bytes of text; begin/end frame a value assembled in buf_.
  bool print_value(const char* text, std::size_t len);
  void begin_value();
  bool end_value();
  bool flush();

  int indent_;
  std::string key_;                // current key, already a valid name; empty: none
  std::vector<std::string> keys_;  // the key current when each open container opened
  plinth::IO_Base* io_;
  std::string root_;  // root name made a valid name
  std::string row_;   // row name made a valid name
  std::string buf_;   // the bytes of one operation, written at once
  bool round_trip_ = false;
};

}  // namespace sql
}  // namespace database

#endif
