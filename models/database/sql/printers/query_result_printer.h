#ifndef MODELS_DATABASE_SQL_PRINTERS_QUERY_RESULT_PRINTER_H
#define MODELS_DATABASE_SQL_PRINTERS_QUERY_RESULT_PRINTER_H

#include <string>

#include "platform/json_spirit/json_spirit.h"

namespace database {
namespace sql {

// The sink every query result goes into, value by value. Each operation returns false when the
// printer failed (usually its output refused the bytes), which stops generation. `index` is the
// zero-based result column, or -1 for synthetic keys ("names", "rows", "total").
class Query_Result_Printer {
public:
  Query_Result_Printer() = default;
  virtual ~Query_Result_Printer();

  virtual bool start_map() = 0;
  virtual bool end_map() = 0;
  virtual bool start_array() = 0;
  virtual bool end_array() = 0;
  virtual bool print_key(int index, const char* key) = 0;
  virtual bool print_name(int index, const char* name) = 0;
  virtual bool print_int(int index, const char* name, long long value) = 0;
  virtual bool print_uint(int index, const char* name, unsigned long long value) = 0;
  virtual bool print_null(int index, const char* name) = 0;
  virtual bool print_double(int index, const char* name, double value) = 0;
  virtual bool print_bool(int index, const char* name, bool value) = 0;
  virtual bool print_cstr(int index, const char* name, const char* str, unsigned long long len) = 0;
  virtual bool print_str(int index, const char* name, const std::string& str) {
    return print_cstr(index, name, str.data(), str.size());
  }
  virtual bool print_custr(int index, const char* name, const unsigned char* data, unsigned long long len) = 0;
  virtual bool print_ustr(int index, const char* name, const std::basic_string<unsigned char>& data) {
    return print_custr(index, name, data.data(), data.size());
  }
  virtual bool print_json(int index, const char* name, const json_spirit::Value& value) = 0;
  // A number given as its exact decimal text (a CT_DECIMAL value: "-0.5", 65 digits, an
  // unsigned integer above the signed range), written as a number with every digit. The default
  // hands the text to print_cstr, so a printer that does not know numbers as text still gets
  // every character.
  virtual bool print_number(int index, const char* name, const char* text, unsigned long long len) {
    return print_cstr(index, name, text, len);
  }
};

// Open a container for a scope and close it at its end; results are ignored.
class Printer_Map_Guard {
public:
  explicit Printer_Map_Guard(Query_Result_Printer& p) : p_(p) { p_.start_map(); }
  ~Printer_Map_Guard() { p_.end_map(); }
  Printer_Map_Guard(const Printer_Map_Guard&) = delete;
  Printer_Map_Guard& operator=(const Printer_Map_Guard&) = delete;

private:
  Query_Result_Printer& p_;
};

class Printer_Array_Guard {
public:
  explicit Printer_Array_Guard(Query_Result_Printer& p) : p_(p) { p_.start_array(); }
  ~Printer_Array_Guard() { p_.end_array(); }
  Printer_Array_Guard(const Printer_Array_Guard&) = delete;
  Printer_Array_Guard& operator=(const Printer_Array_Guard&) = delete;

private:
  Query_Result_Printer& p_;
};

}  // namespace sql
}  // namespace database

#endif
