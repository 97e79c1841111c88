#ifndef PLATFORM_JSON_SPIRIT_JSON_SPIRIT_H
#define PLATFORM_JSON_SPIRIT_JSON_SPIRIT_H

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <yajl/yajl_gen.h>

namespace plinth {
class JSON_Generator;
}

namespace json_spirit {

enum Value_type { null_type, bool_type, int_type, uint_type, real_type, str_type, array_type, obj_type };

class Value;
// Members stand in key order.
using Object = std::map<std::string, Value>;
using Array = std::vector<Value>;

// A JSON value: null, bool, signed or unsigned 64-bit integer, double, string (embedded NULs
// kept), array or object.
class Value {
public:
  Value();
  Value(bool v);
  Value(int v);
  Value(long v);
  Value(long long v);
  Value(unsigned int v);
  Value(unsigned long v);
  Value(unsigned long long v);
  Value(double v);
  Value(const char* s);
  Value(const char* s, std::size_t len);
  Value(const std::string& s);
  Value(std::string&& s);
  Value(const Object& o);
  Value(Object&& o);
  Value(const Array& a);
  Value(Array&& a);
  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  Value_type type() const { return type_; }
  bool is_null() const { return type_ == null_type; }

  // Accessors for the held type; calling one for another type is a programming error (asserted).
  bool get_bool() const;
  long long get_int64() const;    // int_type, or uint_type converted
  unsigned long long get_uint64() const;  // uint_type, or int_type converted
  double get_real() const;        // real_type, or either integer converted
  const std::string& get_str() const;
  std::string& get_str();
  const Object& get_obj() const;
  Object& get_obj();
  const Array& get_array() const;
  Array& get_array();

  // Turn this value into an empty object or array and return it.
  Object& to_new_object();
  Array& to_new_array();

  bool operator==(const Value& other) const;
  bool operator!=(const Value& other) const { return !(*this == other); }

  static const Value null;

private:
  void destroy() noexcept;
  void copy_from(const Value& other);
  void move_from(Value&& other) noexcept;

  Value_type type_ = null_type;
  union {
    bool b_;
    long long i_;
    unsigned long long u_;
    double d_;
    std::string* s_;
    Object* o_;
    Array* a_;
  };
};

// Documents nest at most this many arrays and objects deep, for reading and writing alike: the
// YAJL generator cannot write deeper ones, and destroying a value recurses once per level.
constexpr std::size_t JSON_MAX_DEPTH = 127;

// Parsing (through YAJL). False on malformed text or text nested deeper than JSON_MAX_DEPTH;
// `value` is then left null. `option` is reserved (callers pass 0 or 1). Malformed, and refused,
// includes what a lenient parser would let through: whitespace other than space, tab, LF and CR
// (a form feed, say); bytes in strings that are not well-formed UTF-8 (stray continuation bytes,
// truncated sequences, overlong forms, encoded surrogates, anything above U+10FFFF); and \u
// escapes of surrogates that do not form a high-low pair ("\ud800" alone, "\uD888\u1234").
// So every string read is well-formed UTF-8.
bool loads_json(const char* text, std::size_t len, Value& value, int option = 0);
bool loads_json(const std::string& text, Value& value, int option = 0);
// The same, and on failure `error` says where and why: "line 3, column 14: <the parser's
// message>" (lines and columns count from 1, columns in bytes). The message never quotes the text,
// which may carry secrets.
bool loads_json(const std::string& text, Value& value, std::string& error);
bool load_json(const std::string& path, Value& value, int option = 0);

// Incremental reading: feed chunks, then the end.
class JSON_Parser {
public:
  Value& result() { return result_; }
  const Value& result() const { return result_; }

private:
  friend class JSON_Reader;
  Value result_;
};

class JSON_Reader {
public:
  explicit JSON_Reader(JSON_Parser& parser);
  ~JSON_Reader();
  JSON_Reader(const JSON_Reader&) = delete;
  JSON_Reader& operator=(const JSON_Reader&) = delete;

  bool open();
  bool read(const char* text, std::size_t len);
  bool read_end();
  const std::string& error() const { return error_; }

private:
  struct Impl;
  JSON_Parser& parser_;
  std::unique_ptr<Impl> impl_;
  std::string error_;
};

// Members of `from` replace those of the same key in `into` (nested objects are replaced whole).
void update_json(const Object& from, Object& into, int option = 0);

// Member getters: true and the member when present and of that type; `out` untouched otherwise.
bool object_get(const Object& obj, const std::string& key, std::string& out);
bool object_get(const Object& obj, const std::string& key, bool& out);
bool object_get(const Object& obj, const std::string& key, unsigned int& out);
bool object_get(const Object& obj, const std::string& key, long long& out);
bool object_get(const Object& obj, const std::string& key, unsigned long long& out);
const std::string* object_get_str(const Object& obj, const std::string& key);
const Array* object_get_array(const Object& obj, const std::string& key);
const Value* object_get_value(const Object& obj, const std::string& key);

// RFC 6901 pointers ("/3/name", with ~0 and ~1 escapes).
class JSON_Pointer {
public:
  JSON_Pointer() = default;
  explicit JSON_Pointer(const std::string& text) { path(text); }
  // Sets the pointer; false when the text is not a pointer.
  bool path(const std::string& text);
  // The addressed value, or null.
  const Value* get(const Value& root) const;

private:
  std::vector<std::string> tokens_;
  bool valid_ = false;
};

// Compact (or beautified) JSON text of a value. A value nested deeper than JSON_MAX_DEPTH cannot
// be written: ok() is then false and the text empty. The text is always well-formed UTF-8:
// strings and member names are written byte for byte when they are well-formed UTF-8 (so text
// read by loads_json comes back as it was), and otherwise with each byte that is not part of a
// well-formed sequence replaced by U+FFFD (as the result printers do); such a value does not
// come back unchanged.
class JSON_Dump {
public:
  JSON_Dump(const Value& value, bool beautify);
  bool ok() const { return ok_; }
  const std::string& str() const { return text_; }
  const char* c_str() const { return text_.c_str(); }
  std::size_t size() const { return text_.size(); }

private:
  std::string text_;
  bool ok_ = false;
};

// Emits a whole value through a YAJL generator. Doubles are written so that they read back
// exactly; strings as JSON_Dump writes them (U+FFFD for bytes that are not UTF-8).
yajl_gen_status yajl_gen_value(yajl_gen gen, const Value& value);

// Collects the YAJL events of a generator into a value, as they come (no full text is built).
class JSON_Printer {
public:
  explicit JSON_Printer(Value* value);
  ~JSON_Printer();
  JSON_Printer(const JSON_Printer&) = delete;
  JSON_Printer& operator=(const JSON_Printer&) = delete;

  // Text chunks produced by the generator.
  bool feed(const char* text, std::size_t len);
  // True when the chunks fed since the last finish() formed one complete value, which then
  // replaces the value given to the constructor; otherwise that value becomes null.
  bool finish();
  // Drops the chunks fed so far and sets the value to null.
  void discard();

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class JSON_Writer {
public:
  // Runs generator.generate() once on a YAJL generator whose output goes to `printer`. True when
  // generate() succeeded and the events formed a complete value.
  static bool write(plinth::JSON_Generator& generator, JSON_Printer& printer, bool beautify);
};

}  // namespace json_spirit

#endif
