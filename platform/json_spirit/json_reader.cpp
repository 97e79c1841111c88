/*
 * Turns JSON text into a Value through YAJL, with an extra byte check run before the parser sees
 * each chunk. Value_Builder owns the YAJL handle, and the C callbacks here forward each event to
 * it. Each chunk first goes through Text_Check::scan, then its accepted prefix goes to yajl_parse,
 * and finish() runs yajl_complete_parse. The builder keeps a stack of pointers to the containers
 * still open and adds each finished value to the innermost one. The calls must come in the order
 * open(), then any number of feed(), then finish(); the one-shot loads_json functions and
 * JSON_Reader both drive that sequence.
 */
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <new>

#include "platform/json_spirit/json_builder.h"
#include "platform/json_spirit/json_spirit.h"
#include "platform/zudedoder/file_util.h"

namespace json_spirit {
namespace detail {

namespace {

// The context pointer is the builder that open() passed to yajl_alloc.
Value_Builder* self(void* ctx) { return static_cast<Value_Builder*>(ctx); }

int on_null(void* ctx) { return self(ctx)->add(Value()); }
int on_boolean(void* ctx, int v) { return self(ctx)->add(Value(v != 0)); }
int on_number(void* ctx, const char* s, size_t len) { return self(ctx)->number(s, len); }
// The length is passed on, so a string with an embedded NUL keeps its full length.
int on_string(void* ctx, const unsigned char* s, size_t len) {
  return self(ctx)->add(Value(reinterpret_cast<const char*>(s), len));
}
int on_start_map(void* ctx) { return self(ctx)->open_container(true); }
int on_map_key(void* ctx, const unsigned char* s, size_t len) { return self(ctx)->key(s, len); }
// Serves as both the end-of-map and end-of-array callback, since closing either kind only pops the
// stack.
int on_end(void* ctx) { return self(ctx)->close_container(); }
int on_start_array(void* ctx) { return self(ctx)->open_container(false); }

// With a number callback YAJL hands over every number as text, so integers beyond the signed
// range can still be told apart from reals.
const yajl_callbacks callbacks = {
    on_null, on_boolean, nullptr, nullptr, on_number, on_string,
    on_start_map, on_map_key, on_end, on_start_array, on_end,
};

}  // namespace

// The state lives in the object, not in locals, so a sequence split between chunks resumes on the
// next call; for example, E2 82 in one chunk and AC in the next is accepted.
std::size_t Text_Check::scan(const unsigned char* p, std::size_t n, const char*& why) {
  static const char* const bad_space =
      "form feed or vertical tab between tokens (JSON whitespace is space, tab, LF, CR)";
  static const char* const bad_utf8 = "string holds bytes that are not well-formed UTF-8";
  static const char* const lone_high = "\\u escape of a high surrogate without a low one after it";
  static const char* const lone_low = "\\u escape of a low surrogate without a high one before it";
  static const char* const bad_hex = "\\u escape without four hexadecimal digits";
  auto refuse = [&why](const char* reason, std::size_t at) {
    why = reason;
    return at;
  };
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char c = p[i];
    switch (state_) {
      case OUTSIDE:
        // Everything else between tokens is for the parser to judge.
        if (c == '"') {
          state_ = STRING;
        } else if (c == '\f' || c == '\v') {
          return refuse(bad_space, i);
        }
        break;
      case STRING:
        if (c == '"') {
          state_ = OUTSIDE;
        } else if (c == '\\') {
          state_ = ESCAPE;
        } else if (c >= 0x80) {
          // Each lead byte starts from the full continuation range; only E0, ED, F0 and F4 narrow
          // it.
          lo_ = 0x80;
          hi_ = 0xBF;
          if (c >= 0xC2 && c <= 0xDF) {
            utf8_left_ = 1;
          } else if (c >= 0xE0 && c <= 0xEF) {
            utf8_left_ = 2;
            // E0 80 80 would encode U+0000 in three bytes, so after E0 the next byte must be
            // A0..BF.
            if (c == 0xE0) lo_ = 0xA0;  // overlong
            // After ED, the range 80..9F keeps out ED A0..BF, which would encode U+D800..DFFF.
            if (c == 0xED) hi_ = 0x9F;  // surrogates
          } else if (c >= 0xF0 && c <= 0xF4) {
            utf8_left_ = 3;
            if (c == 0xF0) lo_ = 0x90;  // overlong
            // After F4, the range 80..8F stops at U+10FFFF; F4 90 and above are refused.
            if (c == 0xF4) hi_ = 0x8F;  // beyond U+10FFFF
          } else {
            return refuse(bad_utf8, i);
          }
          state_ = UTF8;
        }
        break;
      case UTF8:
        if (c < lo_ || c > hi_) return refuse(bad_utf8, i);
        // Only the first continuation byte has a narrowed range, so the range widens again for the
        // rest.
        lo_ = 0x80;
        hi_ = 0xBF;
        if (--utf8_left_ == 0) state_ = STRING;
        break;
      case ESCAPE:
        if (c == 'u') {
          state_ = HEX;
          hex_left_ = 4;
          unit_ = 0;
        } else {
          // A backslash followed by a quote lands here, so the escaped quote does not end the
          // string.
          state_ = STRING;  // the parser checks the other escapes
        }
        break;
      case HEX: {
        int digit = -1;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        if (digit < 0) return refuse(bad_hex, i);
        // Digits accumulate big-endian, so "D83D" gives 0xD83D after the fourth digit.
        unit_ = unit_ * 16 + static_cast<unsigned>(digit);
        if (--hex_left_ > 0) break;
        const bool high = unit_ >= 0xD800 && unit_ <= 0xDBFF;
        const bool low = unit_ >= 0xDC00 && unit_ <= 0xDFFF;
        if (low_due_) {
          if (!low) return refuse(lone_high, i);
          low_due_ = false;
          state_ = STRING;
        } else if (high) {
          low_due_ = true;
          state_ = WANT_BACKSLASH;
        } else if (low) {
          return refuse(lone_low, i);
        } else {
          state_ = STRING;
        }
        break;
      }
      case WANT_BACKSLASH:
        if (c != '\\') return refuse(lone_high, i);
        state_ = WANT_U;
        break;
      case WANT_U:
        if (c != 'u') return refuse(lone_high, i);
        state_ = HEX;
        hex_left_ = 4;
        unit_ = 0;
        break;
    }
  }
  return n;
}

Value_Builder::Value_Builder() = default;

Value_Builder::~Value_Builder() { close(); }

void Value_Builder::close() {
  if (handle_) {
    yajl_free(handle_);
    handle_ = nullptr;
  }
}

bool Value_Builder::open() {
  // Frees any handle from an earlier document, so one builder can parse several documents in turn.
  close();
  root_ = Value();
  stack_.clear();
  key_.clear();
  complete_ = false;
  failed_ = false;
  error_.clear();
  fed_ = 0;
  error_offset_ = 0;
  check_.reset();
  // The builder itself is the callback context, so it must not move while the handle exists;
  // copying is deleted for this reason.
  handle_ = yajl_alloc(&callbacks, nullptr, this);
  if (!handle_) {
    failed_ = true;
    error_ = "out of memory";
    return false;
  }
  // YAJL's UTF-8 check is looser than the rules (it takes overlong forms and encoded
  // surrogates); Text_Check applies the rules instead.
  yajl_config(handle_, yajl_dont_validate_strings, 1);
  return true;
}

void Value_Builder::record_error(yajl_status status, const char* fallback) {
  failed_ = true;
  if (handle_) {
    // YAJL has consumed the byte it stopped at; the error is placed on that byte.
    const std::size_t consumed = yajl_get_bytes_consumed(handle_);
    // The offset is relative to the current chunk, so fed_ is added: with fed_ 100 and 5 bytes
    // consumed, the error lies at byte 104.
    error_offset_ = fed_ + (consumed > 0 ? consumed - 1 : 0);
  }
  // A callback that returns 0 (the depth limit or a bad number) has already set error_, and that
  // message is kept in place of YAJL's generic one.
  if (!error_.empty()) return;  // a callback already said why
  if (status != yajl_status_ok && handle_) {
    unsigned char* msg = yajl_get_error(handle_, 0, nullptr, 0);
    if (msg) {
      error_ = reinterpret_cast<const char*>(msg);
      yajl_free_error(handle_, msg);
    }
  }
  while (!error_.empty() && (error_.back() == '\n' || error_.back() == ' ')) error_.pop_back();
  if (error_.empty()) error_ = fallback;
}

bool Value_Builder::feed(const char* text, std::size_t len) {
  if (failed_ || !handle_) return false;
  // An empty chunk changes nothing, not even fed_.
  if (len == 0) return true;
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text);
  const char* why = nullptr;
  const std::size_t good = check_.scan(bytes, len, why);
  // The bytes before a broken rule still go to the parser, which may have found a fault sooner.
  if (good > 0) {
    // Only the prefix that the check accepted goes to the parser; with good == 0, YAJL never sees
    // the offending byte.
    yajl_status st = yajl_parse(handle_, bytes, good);
    if (st != yajl_status_ok) {
      record_error(st, "parse error");
      return false;
    }
  }
  if (why != nullptr) {
    failed_ = true;
    error_ = why;
    // The offending byte is at good within this chunk.
    error_offset_ = fed_ + good;
    return false;
  }
  // fed_ moves on only after the whole chunk is accepted, so offsets in later errors stay
  // absolute.
  fed_ += len;
  return true;
}

bool Value_Builder::finish() {
  if (failed_ || !handle_) {
    close();
    root_ = Value();
    return false;
  }
  yajl_status st = yajl_complete_parse(handle_);
  // YAJL can report ok for text that ends inside a container, so the builder's own completion
  // state is checked as well.
  bool ok = st == yajl_status_ok && complete_ && stack_.empty();
  if (!ok) {
    record_error(st, "incomplete JSON text");
    // This overrides the offset set by record_error: a document that ends early is reported at its
    // end.
    error_offset_ = fed_;  // the text ended too early
    root_ = Value();
  }
  close();
  stack_.clear();
  return ok;
}

int Value_Builder::add(Value&& v) {
  if (stack_.empty()) {
    // A second top-level value is refused here as well as by YAJL.
    if (complete_) return 0;  // YAJL refuses a second document; this is a second line of defence
    root_ = std::move(v);
    complete_ = true;
    return 1;
  }
  Value* top = stack_.back();
  if (top->type() == obj_type) {
    // With a repeated member name the later value replaces the earlier one, since the map keeps
    // one entry per key.
    top->get_obj()[key_] = std::move(v);
  } else {
    top->get_array().push_back(std::move(v));
  }
  return 1;
}

int Value_Builder::open_container(bool object) {
  // Opening the 128th level, when 127 containers are already open, is refused with this message.
  if (stack_.size() >= max_depth) {
    error_ = "nesting deeper than " + std::to_string(max_depth) + " levels";
    return 0;
  }
  Value* slot;
  if (stack_.empty()) {
    if (complete_) return 0;
    slot = &root_;
  } else if (stack_.back()->type() == obj_type) {
    // Map nodes never move, and the parent is not touched again until this child closes, so the
    // pointer stays valid for as long as it is on the stack.
    Value& member = stack_.back()->get_obj()[key_];
    // A repeated key may already hold a value, so the slot is reset before it becomes a container.
    member = Value();
    slot = &member;
  } else {
    Array& a = stack_.back()->get_array();
    a.emplace_back();
    // This pointer is taken after emplace_back, and later pushes go only into the child, so a
    // reallocation cannot move it while it is on the stack.
    slot = &a.back();
  }
  if (object) {
    slot->to_new_object();
  } else {
    slot->to_new_array();
  }
  stack_.push_back(slot);
  return 1;
}

int Value_Builder::close_container() {
  if (stack_.empty()) return 0;
  stack_.pop_back();
  // Closing the outermost container finishes the document.
  if (stack_.empty()) complete_ = true;
  return 1;
}

int Value_Builder::key(const unsigned char* s, std::size_t len) {
  key_.assign(reinterpret_cast<const char*>(s), len);
  return 1;
}

int Value_Builder::number(const char* s, std::size_t len) {
  std::string text(s, len);  // YAJL's text is not NUL-terminated
  // With no '.', 'e' or 'E', the text goes to the integer path; "-0" therefore becomes an int 0.
  bool integral = text.find_first_of(".eE") == std::string::npos;
  if (integral) {
    char* end = nullptr;
    errno = 0;
    if (text[0] == '-') {
      long long v = std::strtoll(text.c_str(), &end, 10);
      // "-9223372036854775809" sets ERANGE and falls through to strtod.
      if (errno == 0 && end && *end == '\0') return add(Value(v));
    } else {
      unsigned long long v = std::strtoull(text.c_str(), &end, 10);
      if (errno == 0 && end && *end == '\0') {
        // Non-negative values that fit are stored as signed, so 9223372036854775807 is an int
        // while 18446744073709551615 is a uint.
        if (v <= static_cast<unsigned long long>(LLONG_MAX)) return add(Value(static_cast<long long>(v)));
        return add(Value(v));
      }
    }
    // Beyond 64 bits: keep the magnitude as a real rather than refuse the document.
  }
  char* end = nullptr;
  errno = 0;
  double d = std::strtod(text.c_str(), &end);
  if (!end || *end != '\0') {
    error_ = "invalid number";
    return 0;
  }
  // "1e400" overflows to infinity and is refused; "1e-400" underflows without infinity and is
  // kept.
  if (errno == ERANGE && std::isinf(d)) {
    error_ = "numeric overflow";
    return 0;
  }
  return add(Value(d));
}

}  // namespace detail

bool loads_json(const char* text, std::size_t len, Value& value, int /*option*/) {
  // The value is cleared first, so on any failure it is left null.
  value = Value();
  if (!text) return false;
  detail::Value_Builder builder;
  // The calls short-circuit, so finish() is skipped after a failed feed; the builder's destructor
  // still frees the handle.
  if (!builder.open() || !builder.feed(text, len) || !builder.finish()) return false;
  value = std::move(builder.result());
  return true;
}

bool loads_json(const std::string& text, Value& value, int option) {
  return loads_json(text.data(), text.size(), value, option);
}

bool loads_json(const std::string& text, Value& value, std::string& error) {
  value = Value();
  error.clear();
  detail::Value_Builder builder;
  if (builder.open() && builder.feed(text.data(), text.size()) && builder.finish()) {
    value = std::move(builder.result());
    return true;
  }
  const std::size_t at = std::min(builder.error_offset(), text.size());
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < at; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  error = "line " + std::to_string(line) + ", column " + std::to_string(column) + ": " +
          (builder.error().empty() ? std::string("parse error") : builder.error());
  return false;
}

bool load_json(const std::string& path, Value& value, int option) {
  value = Value();
  // Regular files of bounded size only, as every configuration file is read.
  std::string text;
  // When the file cannot be read, the result is false and the value stays null.
  if (!plinth::read_all(path, text)) return false;
  return loads_json(text, value, option);
}

struct JSON_Reader::Impl {
  detail::Value_Builder builder;
};

JSON_Reader::JSON_Reader(JSON_Parser& parser) : parser_(parser) {}

JSON_Reader::~JSON_Reader() = default;

bool JSON_Reader::open() {
  error_.clear();
  parser_.result_ = Value();
  // Impl is created once and reused across later open() calls; nothrow new turns allocation
  // failure into a false result.
  if (!impl_) impl_.reset(new (std::nothrow) Impl);
  if (!impl_ || !impl_->builder.open()) {
    error_ = impl_ ? impl_->builder.error() : "out of memory";
    return false;
  }
  return true;
}

bool JSON_Reader::read(const char* text, std::size_t len) {
  if (!impl_ || !impl_->builder.is_open()) {
    // An error from an earlier failed open() is kept instead of this generic one.
    if (error_.empty()) error_ = "reader is not open";
    return false;
  }
  if (!impl_->builder.feed(text, len)) {
    error_ = impl_->builder.error();
    return false;
  }
  return true;
}

bool JSON_Reader::read_end() {
  if (!impl_ || !impl_->builder.is_open()) {
    if (error_.empty()) error_ = "reader is not open";
    return false;
  }
  if (!impl_->builder.finish()) {
    error_ = impl_->builder.error();
    // A failed document leaves the parser's result null, as the one-shot readers do.
    parser_.result_ = Value();
    return false;
  }
  // The result moves into the parser only when the whole document succeeded.
  parser_.result_ = std::move(impl_->builder.result());
  return true;
}

}  // namespace json_spirit
