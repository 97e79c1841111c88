#include "models/database/sql/printers/query_result_yajl_printer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

#include "models/database/sql/printers/printer_text.h"
#include "platform/zudedoder/text_util.h"

namespace database {
namespace sql {

namespace {

// JSON text is UTF-8: text that is not (a column of another encoding, a truncated character) has
// each stray byte replaced by U+FFFD, so that every reader accepts the document.
inline yajl_gen_status gen_text(yajl_gen gen, const void* text, unsigned long long len) {
  if (!text) len = 0;
  static const unsigned char empty = 0;
  const char* p = text ? static_cast<const char*>(text) : reinterpret_cast<const char*>(&empty);
  if (plinth::is_valid_utf8(p, static_cast<std::size_t>(len))) {
    return yajl_gen_string(gen, reinterpret_cast<const unsigned char*>(p), static_cast<size_t>(len));
  }
  const std::string valid = plinth::to_valid_utf8(p, static_cast<std::size_t>(len));
  return yajl_gen_string(gen, reinterpret_cast<const unsigned char*>(valid.data()), valid.size());
}

inline yajl_gen_status gen_name(yajl_gen gen, const char* name) {
  return gen_text(gen, name, name ? std::strlen(name) : 0);
}

template <class Integer>
yajl_gen_status gen_integer(yajl_gen gen, Integer value) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  return yajl_gen_number(gen, buf, static_cast<size_t>(r.ptr - buf));
}

}  // namespace

Query_Result_YAJL_Printer::Query_Result_YAJL_Printer(yajl_gen_t* gen, plinth::IO_Base* out) : gen_(gen), out_(out) {
  // The generator answers with its buffer only when it has no print callback.
  const unsigned char* buf = nullptr;
  size_t len = 0;
  drain_ = out_ != nullptr && gen_ != nullptr && yajl_gen_get_buf(gen_, &buf, &len) == yajl_gen_status_ok;
}

bool Query_Result_YAJL_Printer::drain(bool all) {
  if (refused_) return false;
  const unsigned char* buf = nullptr;
  size_t len = 0;
  if (yajl_gen_get_buf(gen_, &buf, &len) != yajl_gen_status_ok) return false;
  if (len == 0 || (!all && len < DRAIN_SIZE)) return true;
  const bool written = out_->write(buf, len);
  // Written or not, these bytes are done with: keeping them would only repeat the refusal.
  yajl_gen_clear(gen_);
  refused_ = !written;
  return written;
}

bool Query_Result_YAJL_Printer::flush() {
  if (!drain_) return out_ == nullptr || !out_->failed();
  return drain(true);
}

bool Query_Result_YAJL_Printer::start_map() { return gen_ && done(yajl_gen_map_open(gen_)); }
bool Query_Result_YAJL_Printer::end_map() { return gen_ && done(yajl_gen_map_close(gen_)); }
bool Query_Result_YAJL_Printer::start_array() { return gen_ && done(yajl_gen_array_open(gen_)); }
bool Query_Result_YAJL_Printer::end_array() { return gen_ && done(yajl_gen_array_close(gen_)); }

bool Query_Result_YAJL_Printer::print_key(int, const char* key) { return gen_ && done(gen_name(gen_, key)); }
bool Query_Result_YAJL_Printer::print_name(int, const char* name) { return gen_ && done(gen_name(gen_, name)); }

bool Query_Result_YAJL_Printer::print_int(int, const char*, long long value) {
  return gen_ && done(gen_integer(gen_, value));
}

bool Query_Result_YAJL_Printer::print_uint(int, const char*, unsigned long long value) {
  // Values above the signed range keep their exact digits rather than wrapping to negative
  // numbers through the signed call; readers that parse big integers get them back.
  return gen_ && done(gen_integer(gen_, value));
}

bool Query_Result_YAJL_Printer::print_null(int, const char*) { return gen_ && done(yajl_gen_null(gen_)); }

bool Query_Result_YAJL_Printer::print_double(int, const char*, double value) {
  if (!gen_) return false;
  if (!std::isfinite(value)) return false;
  char buf[40];
  char* end = std::to_chars(buf, buf + sizeof buf - 2, value).ptr;
  if (std::find_if(buf, end, [](char c) { return c == '.' || c == 'e'; }) == end) {
    *end++ = '.';
    *end++ = '0';
  }
  return done(yajl_gen_number(gen_, buf, static_cast<size_t>(end - buf)));
}

bool Query_Result_YAJL_Printer::print_bool(int, const char*, bool value) {
  return gen_ && done(yajl_gen_bool(gen_, value ? 1 : 0));
}

bool Query_Result_YAJL_Printer::print_cstr(int, const char*, const char* str, unsigned long long len) {
  return gen_ && done(gen_text(gen_, str, len));
}

bool Query_Result_YAJL_Printer::print_custr(int, const char*, const unsigned char* data, unsigned long long len) {
  // Bytes are not text: written in the binary form every printer uses, x'<hexadecimal>', as a
  // JSON string.
  if (!gen_) return false;
  std::string text = "x'";
  if (data != nullptr) plinth::append_hex(text, data, static_cast<std::size_t>(len));
  text += '\'';
  return done(yajl_gen_string(gen_, reinterpret_cast<const unsigned char*>(text.data()), text.size()));
}

bool Query_Result_YAJL_Printer::print_json(int, const char*, const json_spirit::Value& value) {
  return gen_ && done(json_spirit::yajl_gen_value(gen_, value));
}

bool Query_Result_YAJL_Printer::print_number(int, const char*, const char* text, unsigned long long len) {
  if (!gen_) return false;
  // A number token carries any number of digits; text that is not a number stays a string.
  if (printer_text::is_number_text(text, static_cast<std::size_t>(len))) {
    return done(yajl_gen_number(gen_, text, static_cast<size_t>(len)));
  }
  return done(gen_text(gen_, text, len));
}

}  // namespace sql
}  // namespace database
