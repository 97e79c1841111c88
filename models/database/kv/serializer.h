#ifndef MODELS_DATABASE_KV_SERIALIZER_H
#define MODELS_DATABASE_KV_SERIALIZER_H

#include <string>

#include "platform/json_spirit/json_spirit.h"

namespace database {
namespace kv {

// Values are stored as their compact JSON text: no header, no type tag, no terminating NUL.
// UTF-8 strings keep every byte (NULs included) and 64-bit integers and doubles read back
// exactly. Binary data belongs in a string stored as it is, not in a JSON value.
//
// Not every value has such a text: one nested deeper than json_spirit::JSON_MAX_DEPTH arrays and
// objects (the reader refuses deeper text, so it could never be read back), one holding a
// number that is not finite (JSON has no spelling for NaN or infinity; the writer would put null
// in its place), and one holding a string with bytes that are not UTF-8 (JSON text is UTF-8; the
// writer would put U+FFFD in their place). Back ends store values through try_serialize() and
// refuse those.
class Serializer {
public:
  // The JSON text of `value`; empty for a value that has none (see above).
  static std::string serialize(const json_spirit::Value& value);
  // The same, telling failure apart: false (`text` empty, `why` saying what is wrong with the
  // value) for a value that has no JSON text.
  static bool try_serialize(const json_spirit::Value& value, std::string& text, std::string& why);
  // The value read from `size` bytes at `data`; no byte past them is read. Null data: logs
  // "Unexpected error in %N:%l, data is NULL:\n%?\n" at emergency level and yields null. Text that
  // is not JSON yields null.
  static json_spirit::Value deserialize(const char* data, unsigned long long size);
  static json_spirit::Value deserialize(const std::string& text);
  // The same, telling a stored null apart from text that is not JSON: false (and `value` null)
  // when `text` is not one JSON value. For back ends that must report the difference.
  static bool try_deserialize(const std::string& text, json_spirit::Value& value);
};

}  // namespace kv
}  // namespace database

#endif
