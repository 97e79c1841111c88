#include "models/database/sql/printers/query_result_yajl_printer.h"

#include <charconv>
#include <climits>
#include <cstring>

namespace database {
namespace sql {

namespace {

inline bool ok(yajl_gen_status s) { return s == yajl_gen_status_ok; }

inline bool gen_text(yajl_gen gen, const void* text, unsigned long long len) {
  if (!gen) return false;
  if (!text) len = 0;
  static const unsigned char empty = 0;
  return ok(yajl_gen_string(gen, text ? static_cast<const unsigned char*>(text) : &empty,
                            static_cast<size_t>(len)));
}

inline bool gen_name(yajl_gen gen, const char* name) {
  return gen_text(gen, name, name ? std::strlen(name) : 0);
}

}  // namespace

bool Query_Result_YAJL_Printer::start_map() { return gen_ && ok(yajl_gen_map_open(gen_)); }
bool Query_Result_YAJL_Printer::end_map() { return gen_ && ok(yajl_gen_map_close(gen_)); }
bool Query_Result_YAJL_Printer::start_array() { return gen_ && ok(yajl_gen_array_open(gen_)); }
bool Query_Result_YAJL_Printer::end_array() { return gen_ && ok(yajl_gen_array_close(gen_)); }

bool Query_Result_YAJL_Printer::print_key(int, const char* key) { return gen_name(gen_, key); }
bool Query_Result_YAJL_Printer::print_name(int, const char* name) { return gen_name(gen_, name); }

bool Query_Result_YAJL_Printer::print_int(int, const char*, long long value) {
  return gen_ && ok(yajl_gen_integer(gen_, value));
}

bool Query_Result_YAJL_Printer::print_uint(int, const char*, unsigned long long value) {
  if (!gen_) return false;
  if (value <= static_cast<unsigned long long>(LLONG_MAX)) return ok(yajl_gen_integer(gen_, static_cast<long long>(value)));
  // Passing these through the signed call would print a negative number; the digits keep the
  // value exact for readers that parse big integers.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  return ok(yajl_gen_number(gen_, buf, static_cast<size_t>(r.ptr - buf)));
}

bool Query_Result_YAJL_Printer::print_null(int, const char*) { return gen_ && ok(yajl_gen_null(gen_)); }

bool Query_Result_YAJL_Printer::print_double(int, const char*, double value) {
  return gen_ && ok(yajl_gen_double(gen_, value));
}

bool Query_Result_YAJL_Printer::print_bool(int, const char*, bool value) {
  return gen_ && ok(yajl_gen_bool(gen_, value ? 1 : 0));
}

bool Query_Result_YAJL_Printer::print_cstr(int, const char*, const char* str, unsigned long long len) {
  return gen_text(gen_, str, len);
}

bool Query_Result_YAJL_Printer::print_custr(int, const char*, const unsigned char* data, unsigned long long len) {
  return gen_text(gen_, data, len);
}

bool Query_Result_YAJL_Printer::print_json(int, const char*, const json_spirit::Value& value) {
  return gen_ && ok(json_spirit::yajl_gen_value(gen_, value));
}

}  // namespace sql
}  // namespace database
