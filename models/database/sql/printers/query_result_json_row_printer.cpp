/*
 * Turns printer calls into a JSON value in memory. open() places a new empty object or array
 * according to position: in the root when nothing is open, under the pending key in a map, or
 * appended to an array. It pushes that slot on stack_, and select_top() caches the innermost
 * container as obj_ or arr_. Scalars go through put(); close() pops and reselects. print_number
 * picks the most exact value type for number text.
 */
#include "models/database/sql/printers/query_result_json_row_printer.h"

#include <charconv>
#include <system_error>
#include <utility>

#include "models/database/sql/printers/printer_text.h"

namespace database {
namespace sql {

bool Query_Result_JSON_Row_Printer::open(bool map) {
  json_spirit::Value* slot;
  if (stack_.empty()) {
    // Nothing open: the new container overwrites whatever an earlier top-level container left in
    // the root.
    slot = &root_;
  } else if (obj_) {
    // A container opened inside a map without a key lands under the empty name rather than
    // reusing a key whose text may no longer be alive.
    slot = &(*obj_)[cur_key_ ? cur_key_ : ""];
  } else {
    // The slot is taken after the append, so it is the new element's address.
    arr_->emplace_back();
    slot = &arr_->back();
  }
  // Cleared so a keyless container opened inside the new map does not pick up this outer key.
  cur_key_ = nullptr;
  if (map) slot->to_new_object();
  else slot->to_new_array();
  stack_.push_back(slot);
  select_top();
  return true;
}

bool Query_Result_JSON_Row_Printer::close() {
  // An extra close is ignored; once the outermost container is popped, obj_ and arr_ are null and
  // later values are dropped.
  if (!stack_.empty()) stack_.pop_back();
  select_top();
  return true;
}

void Query_Result_JSON_Row_Printer::select_top() {
  obj_ = nullptr;
  arr_ = nullptr;
  if (stack_.empty()) return;
  json_spirit::Value* top = stack_.back();
  // Exactly one of obj_ and arr_ is set while a container is open; open() and put() branch on
  // which.
  if (top->type() == json_spirit::obj_type) obj_ = &top->get_obj();
  else arr_ = &top->get_array();
}

bool Query_Result_JSON_Row_Printer::put(const char* name, json_spirit::Value&& value) {
  if (obj_) (*obj_)[name ? name : ""] = std::move(value);
  else if (arr_) arr_->push_back(std::move(value));
  // With no container open the value is discarded, and the call still succeeds.
  return true;
}

bool Query_Result_JSON_Row_Printer::start_map() { return open(true); }
bool Query_Result_JSON_Row_Printer::end_map() { return close(); }
bool Query_Result_JSON_Row_Printer::start_array() { return open(false); }
bool Query_Result_JSON_Row_Printer::end_array() { return close(); }

bool Query_Result_JSON_Row_Printer::print_key(int, const char* key) {
  cur_key_ = key;
  return true;
}

bool Query_Result_JSON_Row_Printer::print_name(int, const char* name) {
  cur_key_ = name;
  return true;
}

bool Query_Result_JSON_Row_Printer::print_int(int, const char* name, long long value) {
  return put(name, json_spirit::Value(value));
}

bool Query_Result_JSON_Row_Printer::print_uint(int, const char* name, unsigned long long value) {
  return put(name, json_spirit::Value(value));
}

bool Query_Result_JSON_Row_Printer::print_null(int, const char* name) { return put(name, json_spirit::Value()); }

bool Query_Result_JSON_Row_Printer::print_double(int, const char* name, double value) {
  return put(name, json_spirit::Value(value));
}

bool Query_Result_JSON_Row_Printer::print_bool(int, const char* name, bool value) {
  return put(name, json_spirit::Value(value));
}

bool Query_Result_JSON_Row_Printer::print_cstr(int, const char* name, const char* str, unsigned long long len) {
  // A null `str` gets length 0, so the text is never read through a null pointer.
  return put(name, json_spirit::Value(str, str ? static_cast<std::size_t>(len) : 0));
}

bool Query_Result_JSON_Row_Printer::print_custr(int, const char* name, const unsigned char* data,
                                                unsigned long long len) {
  return put(name, json_spirit::Value(reinterpret_cast<const char*>(data), data ? static_cast<std::size_t>(len) : 0));
}

bool Query_Result_JSON_Row_Printer::print_json(int, const char* name, const json_spirit::Value& value) {
  return put(name, json_spirit::Value(value));
}

bool Query_Result_JSON_Row_Printer::print_number(int index, const char* name, const char* text,
                                                 unsigned long long len) {
  // A value holds a 64-bit integer or a double: a whole number that fits stays exact, anything
  // else becomes the nearest double. Text that is not a number stays text.
  const std::size_t n = static_cast<std::size_t>(len);
  if (!printer_text::is_number_text(text, n)) return print_cstr(index, name, text, len);
  const char* end = text + n;
  long long i = 0;
  // "-5" fits a long long. "18446744073709551615" overflows it and parses as unsigned. "1.5" and
  // "1e3" stop early at "." or "e" and fall through to the double parse.
  auto r = std::from_chars(text, end, i);
  if (r.ec == std::errc() && r.ptr == end) return put(name, json_spirit::Value(i));
  unsigned long long u = 0;
  r = std::from_chars(text, end, u);
  if (r.ec == std::errc() && r.ptr == end) return put(name, json_spirit::Value(u));
  double d = 0;
  // from_chars reports a value beyond the double range as an error instead of giving an infinity.
  r = std::from_chars(text, end, d);
  // Beyond the range of a double (1e400): text, not an infinity.
  if (r.ec != std::errc() || r.ptr != end) return print_cstr(index, name, text, len);
  return put(name, json_spirit::Value(d));
}

}  // namespace sql
}  // namespace database
