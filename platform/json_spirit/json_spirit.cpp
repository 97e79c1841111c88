/*
 * Implements Value as a tagged union: scalars are stored inline, while strings, objects and arrays
 * sit behind owned heap pointers. Copies are deep, and moves hand over the pointer and leave the
 * source null. Accessors assert the type, and in release builds a wrong type returns an empty
 * object instead. The object_get helpers look up a member and accept it only when its type and
 * range fit the requested output type. JSON_Pointer splits a pointer string into unescaped tokens
 * once in path(), and get() then walks those tokens through objects and arrays.
 */
#include "platform/json_spirit/json_spirit.h"

#include <cassert>
#include <climits>
#include <new>
#include <utility>

namespace json_spirit {

const Value Value::null;

namespace {

// Wrong-type access is a caller bug; the assert catches it in debug builds, and release builds
// get an empty stand-in instead of reading the union through the wrong member.
const std::string& empty_str() { static const std::string s; return s; }
const Object& empty_obj() { static const Object o; return o; }
const Array& empty_array() { static const Array a; return a; }

}  // namespace

// Zeroing u_ clears all eight bytes, so move_from can copy u_ whatever the tag is.
Value::Value() : type_(null_type), u_(0) {}
Value::Value(bool v) : type_(bool_type), b_(v) {}
Value::Value(int v) : type_(int_type), i_(v) {}
Value::Value(long v) : type_(int_type), i_(v) {}
Value::Value(long long v) : type_(int_type), i_(v) {}
Value::Value(unsigned int v) : type_(uint_type), u_(v) {}
Value::Value(unsigned long v) : type_(uint_type), u_(v) {}
Value::Value(unsigned long long v) : type_(uint_type), u_(v) {}
Value::Value(double v) : type_(real_type), d_(v) {}
// A null pointer gives a null value, not a string.
Value::Value(const char* s) : type_(null_type), u_(0) {
  if (s) {
    s_ = new std::string(s);
    type_ = str_type;
  }
}
// A null pointer here gives an empty string, whatever len is.
Value::Value(const char* s, std::size_t len) : type_(str_type), s_(new std::string(s ? s : "", s ? len : 0)) {}
Value::Value(const std::string& s) : type_(str_type), s_(new std::string(s)) {}
Value::Value(std::string&& s) : type_(str_type), s_(new std::string(std::move(s))) {}
Value::Value(const Object& o) : type_(obj_type), o_(new Object(o)) {}
Value::Value(Object&& o) : type_(obj_type), o_(new Object(std::move(o))) {}
Value::Value(const Array& a) : type_(array_type), a_(new Array(a)) {}
Value::Value(Array&& a) : type_(array_type), a_(new Array(std::move(a))) {}

Value::Value(const Value& other) : type_(null_type), u_(0) { copy_from(other); }
Value::Value(Value&& other) noexcept : type_(null_type), u_(0) { move_from(std::move(other)); }

// Building the copy before destroy() also keeps the object unchanged if the copy throws.
Value& Value::operator=(const Value& other) {
  if (this != &other) {
    // Copy first: `other` may live inside this value (an element of our own array).
    Value tmp(other);
    destroy();
    move_from(std::move(tmp));
  }
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    // Detach first: `other` may live inside this value, and destroying us would free it.
    Value tmp;
    tmp.move_from(std::move(other));
    destroy();
    move_from(std::move(tmp));
  }
  return *this;
}

Value::~Value() { destroy(); }

// The tag is reset after freeing, so a second destroy() frees nothing.
void Value::destroy() noexcept {
  switch (type_) {
    case str_type: delete s_; break;
    case obj_type: delete o_; break;
    case array_type: delete a_; break;
    default: break;
  }
  type_ = null_type;
  u_ = 0;
}

// Called only from the copy constructor, where this value starts out null and owns nothing.
void Value::copy_from(const Value& other) {
  switch (other.type_) {
    case str_type: s_ = new std::string(*other.s_); break;
    case obj_type: o_ = new Object(*other.o_); break;
    case array_type: a_ = new Array(*other.a_); break;
    // All scalar types copy through u_, which is the widest union member.
    default: u_ = other.u_; break;
  }
  type_ = other.type_;
}

void Value::move_from(Value&& other) noexcept {
  // Every union member is at most 8 bytes; copying the widest one moves any of them, and the
  // heap pointers change hands without touching the pointee.
  static_assert(sizeof(unsigned long long) >= sizeof(void*), "union copy covers pointers");
  static_assert(sizeof(unsigned long long) >= sizeof(double), "union copy covers doubles");
  type_ = other.type_;
  u_ = other.u_;
  other.type_ = null_type;
  other.u_ = 0;
}

bool Value::get_bool() const {
  assert(type_ == bool_type);
  return type_ == bool_type ? b_ : false;
}

long long Value::get_int64() const {
  assert(type_ == int_type || type_ == uint_type);
  // A uint above LLONG_MAX goes through this cast unchecked; the object_get overloads check ranges
  // before casting.
  if (type_ == int_type) return i_;
  if (type_ == uint_type) return static_cast<long long>(u_);
  return 0;
}

unsigned long long Value::get_uint64() const {
  assert(type_ == int_type || type_ == uint_type);
  if (type_ == uint_type) return u_;
  if (type_ == int_type) return static_cast<unsigned long long>(i_);
  return 0;
}

double Value::get_real() const {
  assert(type_ == real_type || type_ == int_type || type_ == uint_type);
  switch (type_) {
    case real_type: return d_;
    case int_type: return static_cast<double>(i_);
    case uint_type: return static_cast<double>(u_);
    default: return 0;
  }
}

const std::string& Value::get_str() const {
  assert(type_ == str_type);
  return type_ == str_type ? *s_ : empty_str();
}

// For a wrong type, writes go to a thread-local string that is cleared on the next such call, so
// they never reach the value.
std::string& Value::get_str() {
  assert(type_ == str_type);
  if (type_ != str_type) {
    thread_local std::string scratch;
    scratch.clear();
    return scratch;
  }
  return *s_;
}

const Object& Value::get_obj() const {
  assert(type_ == obj_type);
  return type_ == obj_type ? *o_ : empty_obj();
}

Object& Value::get_obj() {
  assert(type_ == obj_type);
  if (type_ != obj_type) {
    thread_local Object scratch;
    scratch.clear();
    return scratch;
  }
  return *o_;
}

const Array& Value::get_array() const {
  assert(type_ == array_type);
  return type_ == array_type ? *a_ : empty_array();
}

Array& Value::get_array() {
  assert(type_ == array_type);
  if (type_ != array_type) {
    thread_local Array scratch;
    scratch.clear();
    return scratch;
  }
  return *a_;
}

// Allocating before destroy() means that if new throws, the old contents stay as they were.
Object& Value::to_new_object() {
  Object* o = new Object;
  destroy();
  o_ = o;
  type_ = obj_type;
  return *o_;
}

Array& Value::to_new_array() {
  Array* a = new Array;
  destroy();
  a_ = a;
  type_ = array_type;
  return *a_;
}

// Value(5u) equals Value(5), but Value(-1) never equals a uint, because the signed side must be
// non-negative.
bool Value::operator==(const Value& other) const {
  // A non-negative integer reads back as signed whatever type it was written from, so the two
  // integer types compare by value.
  if (type_ == int_type && other.type_ == uint_type) return i_ >= 0 && static_cast<unsigned long long>(i_) == other.u_;
  if (type_ == uint_type && other.type_ == int_type) return other == *this;
  // Reals and integers never compare equal, so Value(1.0) != Value(1).
  if (type_ != other.type_) return false;
  switch (type_) {
    case null_type: return true;
    case bool_type: return b_ == other.b_;
    case int_type: return i_ == other.i_;
    case uint_type: return u_ == other.u_;
    // Plain double comparison applies, so a NaN real is unequal even to itself.
    case real_type: return d_ == other.d_;
    case str_type: return *s_ == *other.s_;
    case obj_type: return *o_ == *other.o_;
    case array_type: return *a_ == *other.a_;
  }
  return false;
}

// Top-level members are replaced whole by assignment, and members of into that are missing from
// from stay.
void update_json(const Object& from, Object& into, int /*option*/) {
  for (const auto& member : from) into[member.first] = member.second;
}

namespace {

const Value* find(const Object& obj, const std::string& key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &it->second;
}

}  // namespace

bool object_get(const Object& obj, const std::string& key, std::string& out) {
  const Value* v = find(obj, key);
  if (!v || v->type() != str_type) return false;
  out = v->get_str();
  return true;
}

bool object_get(const Object& obj, const std::string& key, bool& out) {
  const Value* v = find(obj, key);
  if (!v || v->type() != bool_type) return false;
  out = v->get_bool();
  return true;
}

// Both integer types are range-checked, so -1 and 4294967296 are refused and out is left
// unchanged.
bool object_get(const Object& obj, const std::string& key, unsigned int& out) {
  const Value* v = find(obj, key);
  if (!v) return false;
  if (v->type() == int_type) {
    long long i = v->get_int64();
    if (i < 0 || static_cast<unsigned long long>(i) > UINT_MAX) return false;
    out = static_cast<unsigned int>(i);
    return true;
  }
  if (v->type() == uint_type) {
    unsigned long long u = v->get_uint64();
    if (u > UINT_MAX) return false;
    out = static_cast<unsigned int>(u);
    return true;
  }
  return false;
}

bool object_get(const Object& obj, const std::string& key, long long& out) {
  const Value* v = find(obj, key);
  if (!v) return false;
  if (v->type() == int_type) {
    out = v->get_int64();
    return true;
  }
  // A uint fits only up to LLONG_MAX; 2^63 is refused.
  if (v->type() == uint_type && v->get_uint64() <= static_cast<unsigned long long>(LLONG_MAX)) {
    out = static_cast<long long>(v->get_uint64());
    return true;
  }
  return false;
}

bool object_get(const Object& obj, const std::string& key, unsigned long long& out) {
  const Value* v = find(obj, key);
  if (!v) return false;
  if (v->type() == uint_type) {
    out = v->get_uint64();
    return true;
  }
  // A negative int is refused instead of being wrapped.
  if (v->type() == int_type && v->get_int64() >= 0) {
    out = static_cast<unsigned long long>(v->get_int64());
    return true;
  }
  return false;
}

const std::string* object_get_str(const Object& obj, const std::string& key) {
  const Value* v = find(obj, key);
  return v && v->type() == str_type ? &v->get_str() : nullptr;
}

const Array* object_get_array(const Object& obj, const std::string& key) {
  const Value* v = find(obj, key);
  return v && v->type() == array_type ? &v->get_array() : nullptr;
}

const Value* object_get_value(const Object& obj, const std::string& key) { return find(obj, key); }

bool JSON_Pointer::path(const std::string& text) {
  tokens_.clear();
  valid_ = false;
  // An empty pointer is valid and has no tokens, so get() returns the root.
  if (text.empty()) {  // the whole document
    valid_ = true;
    return true;
  }
  if (text[0] != '/') return false;
  std::vector<std::string> tokens;
  std::string token;
  // The loop runs to text.size() inclusive so that the last token is flushed; "/a/" gives the
  // tokens "a" and "".
  for (std::size_t i = 1; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '/') {
      tokens.push_back(std::move(token));
      token.clear();
    } else if (text[i] == '~') {
      // Decoding left to right keeps "~01" as "~1", never "/".
      if (i + 1 >= text.size()) return false;
      char c = text[++i];
      if (c == '0') token += '~';
      else if (c == '1') token += '/';
      else return false;
    } else {
      token += text[i];
    }
  }
  // The tokens are swapped in only on success; on failure tokens_ is empty and valid_ is false, so
  // get() returns null.
  tokens_ = std::move(tokens);
  valid_ = true;
  return true;
}

namespace {

// An array index is "0" or digits without a leading zero; "-" (past the end) addresses nothing.
bool parse_index(const std::string& token, std::size_t& index) {
  // At most 19 digits, so n cannot wrap where size_t has 64 bits.
  if (token.empty() || token.size() > 19) return false;
  // "01" is refused, and "-" fails the digit check below.
  if (token.size() > 1 && token[0] == '0') return false;
  std::size_t n = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  index = n;
  return true;
}

}  // namespace

const Value* JSON_Pointer::get(const Value& root) const {
  if (!valid_) return nullptr;
  const Value* cur = &root;
  for (const std::string& token : tokens_) {
    // A token is resolved by the container it meets: an object takes it as a member name, an array
    // as an index, and any scalar ends the walk with null.
    if (cur->type() == obj_type) {
      cur = find(cur->get_obj(), token);
      if (!cur) return nullptr;
    } else if (cur->type() == array_type) {
      std::size_t index = 0;
      const Array& a = cur->get_array();
      if (!parse_index(token, index) || index >= a.size()) return nullptr;
      cur = &a[index];
    } else {
      return nullptr;
    }
  }
  return cur;
}

}  // namespace json_spirit
