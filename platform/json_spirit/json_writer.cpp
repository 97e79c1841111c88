#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/json_spirit/json_builder.h"
#include "platform/json_spirit/json_spirit.h"
#include "platform/zudedoder/json_generator.h"
#include "platform/zudedoder/text_util.h"

namespace json_spirit {

namespace {

// The shortest text that reads back to the same double, so 0.1 stays "0.1" while every value
// still round-trips exactly. A real without a fraction or exponent gets ".0", so it reads back
// as a real and not as an integer.
std::size_t format_real(double d, char* buf, std::size_t size) {
  char* end = std::to_chars(buf, buf + size - 2, d).ptr;
  if (std::find_if(buf, end, [](char c) { return c == '.' || c == 'e'; }) == end) {
    *end++ = '.';
    *end++ = '0';
  }
  return static_cast<std::size_t>(end - buf);
}

// A string as JSON text must be UTF-8: each byte that is not part of a well-formed sequence is
// written as U+FFFD, as the printers do.
yajl_gen_status gen_text(yajl_gen gen, const std::string& s) {
  if (plinth::is_valid_utf8(s.data(), s.size())) {
    return yajl_gen_string(gen, reinterpret_cast<const unsigned char*>(s.data()), s.size());
  }
  const std::string valid = plinth::to_valid_utf8(s.data(), s.size());
  return yajl_gen_string(gen, reinterpret_cast<const unsigned char*>(valid.data()), valid.size());
}

template <class Integer>
yajl_gen_status gen_integer(yajl_gen gen, Integer value) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  return yajl_gen_number(gen, buf, static_cast<std::size_t>(r.ptr - buf));
}

}  // namespace

yajl_gen_status yajl_gen_value(yajl_gen gen, const Value& value) {
  switch (value.type()) {
    case null_type:
      return yajl_gen_null(gen);
    case bool_type:
      return yajl_gen_bool(gen, value.get_bool() ? 1 : 0);
    case int_type:
      return gen_integer(gen, value.get_int64());
    case uint_type:
      return gen_integer(gen, value.get_uint64());
    case real_type: {
      double d = value.get_real();
      // JSON has no spelling for NaN or infinity.
      if (!std::isfinite(d)) return yajl_gen_null(gen);
      char buf[40];
      return yajl_gen_number(gen, buf, format_real(d, buf, sizeof buf));
    }
    case str_type:
      return gen_text(gen, value.get_str());
    case obj_type: {
      yajl_gen_status st = yajl_gen_map_open(gen);
      for (const auto& member : value.get_obj()) {
        if (st != yajl_gen_status_ok) return st;
        st = gen_text(gen, member.first);
        if (st == yajl_gen_status_ok) st = yajl_gen_value(gen, member.second);
      }
      return st != yajl_gen_status_ok ? st : yajl_gen_map_close(gen);
    }
    case array_type: {
      yajl_gen_status st = yajl_gen_array_open(gen);
      for (const Value& element : value.get_array()) {
        if (st != yajl_gen_status_ok) return st;
        st = yajl_gen_value(gen, element);
      }
      return st != yajl_gen_status_ok ? st : yajl_gen_array_close(gen);
    }
  }
  return yajl_gen_in_error_state;
}

JSON_Dump::JSON_Dump(const Value& value, bool beautify) {
  yajl_gen gen = yajl_gen_alloc(nullptr);
  if (!gen) return;
  if (beautify) yajl_gen_config(gen, yajl_gen_beautify, 1);
  if (yajl_gen_value(gen, value) == yajl_gen_status_ok) {
    const unsigned char* buf = nullptr;
    std::size_t len = 0;
    if (yajl_gen_get_buf(gen, &buf, &len) == yajl_gen_status_ok) {
      text_.assign(reinterpret_cast<const char*>(buf), len);
      ok_ = true;
    }
  }
  yajl_gen_free(gen);
}

struct JSON_Printer::Impl {
  explicit Impl(Value* v) : target(v) {}
  Value* target;
  detail::Value_Builder builder;
};

JSON_Printer::JSON_Printer(Value* value) : impl_(new (std::nothrow) Impl(value)) {}

JSON_Printer::~JSON_Printer() = default;

bool JSON_Printer::feed(const char* text, std::size_t len) {
  if (!impl_) return false;
  // The first chunk after construction or after finish() starts a new document.
  if (!impl_->builder.is_open() && !impl_->builder.open()) return false;
  return impl_->builder.feed(text, len);
}

bool JSON_Printer::finish() {
  if (!impl_) return false;
  if (!impl_->builder.is_open() && !impl_->builder.open()) return false;
  bool ok = impl_->builder.finish();
  if (impl_->target) *impl_->target = ok ? std::move(impl_->builder.result()) : Value();
  return ok;
}

void JSON_Printer::discard() {
  if (!impl_) return;
  impl_->builder.open();
  impl_->builder.finish();
  if (impl_->target) *impl_->target = Value();
}

namespace {

// YAJL cannot be told that its output went nowhere; a failed chunk is latched by the printer's
// parser, and finish() reports it.
void print_to_printer(void* ctx, const char* text, std::size_t len) {
  static_cast<JSON_Printer*>(ctx)->feed(text, len);
}

}  // namespace

bool JSON_Writer::write(plinth::JSON_Generator& generator, JSON_Printer& printer, bool beautify) {
  yajl_gen gen = yajl_gen_alloc(nullptr);
  if (!gen) {
    printer.discard();
    return false;
  }
  if (beautify) yajl_gen_config(gen, yajl_gen_beautify, 1);
  yajl_gen_config(gen, yajl_gen_print_callback, print_to_printer, &printer);
  bool generated = generator.generate(gen);
  yajl_gen_free(gen);
  if (!generated) {
    printer.discard();
    return false;
  }
  return printer.finish();
}

}  // namespace json_spirit
