#ifndef PLATFORM_JSON_SPIRIT_JSON_BUILDER_H
#define PLATFORM_JSON_SPIRIT_JSON_BUILDER_H

// Internal: a YAJL parser that builds a Value from text fed in chunks. Shared by the text readers
// and by JSON_Printer, which is fed a generator's output as it is produced.

#include <cstddef>
#include <string>
#include <vector>

#include <yajl/yajl_parse.h>

#include "platform/json_spirit/json_spirit.h"

namespace json_spirit {
namespace detail {

// What YAJL lets through and JSON does not allow: a form feed or vertical tab as whitespace,
// bytes in strings that are not well-formed UTF-8 (YAJL's own check takes overlong forms and
// encoded surrogates), and \u escapes of surrogates that do not form a pair (YAJL turns them
// into "?" or into an unrelated character). Fed the same chunks as the parser, so a UTF-8
// sequence or an escape may be split between chunks.
class Text_Check {
public:
  void reset() { *this = Text_Check(); }
  // The number of leading bytes of [p, p + n) that break no rule: n when all are fine,
  // otherwise the offset of the offending byte, with `why` saying what is wrong.
  std::size_t scan(const unsigned char* p, std::size_t n, const char*& why);

private:
  enum State : unsigned char { OUTSIDE, STRING, ESCAPE, HEX, WANT_BACKSLASH, WANT_U, UTF8 };
  State state_ = OUTSIDE;
  bool low_due_ = false;        // the \u escape being read must be a low surrogate
  int hex_left_ = 0;            // hexadecimal digits still to come in a \u escape
  unsigned unit_ = 0;           // the escape's code unit so far
  int utf8_left_ = 0;           // continuation bytes still to come
  unsigned char lo_ = 0x80;     // range of the next continuation byte
  unsigned char hi_ = 0xBF;
};

class Value_Builder {
public:
  static const std::size_t max_depth = JSON_MAX_DEPTH;

  Value_Builder();
  ~Value_Builder();
  Value_Builder(const Value_Builder&) = delete;
  Value_Builder& operator=(const Value_Builder&) = delete;

  // Starts a new document; false when YAJL could not allocate a parser.
  bool open();
  bool feed(const char* text, std::size_t len);
  // Ends the document; true when it was one complete value. The value is then in result().
  bool finish();
  bool is_open() const { return handle_ != nullptr; }

  Value& result() { return root_; }
  // The parser's description of the first failure, empty when there was none.
  const std::string& error() const { return error_; }
  // Where the first failure was found: bytes of the text fed before it.
  std::size_t error_offset() const { return error_offset_; }

  // YAJL callbacks (public so the C callback table can reach them).
  int add(Value&& v);
  int open_container(bool object);
  int close_container();
  int key(const unsigned char* s, std::size_t len);
  int number(const char* s, std::size_t len);

private:
  void record_error(yajl_status status, const char* fallback);
  void close();

  yajl_handle handle_ = nullptr;
  Text_Check check_;
  Value root_;
  std::vector<Value*> stack_;  // open containers, innermost last
  std::string key_;            // member name waiting for its value
  bool complete_ = false;
  bool failed_ = false;
  std::string error_;
  std::size_t fed_ = 0;  // bytes fed before the current chunk
  std::size_t error_offset_ = 0;
};

}  // namespace detail
}  // namespace json_spirit

#endif
