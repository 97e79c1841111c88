#ifndef MODELS_DATABASE_KV_SERIALIZER_H
#define MODELS_DATABASE_KV_SERIALIZER_H

#include <string>

#include "platform/json_spirit/json_spirit.h"

namespace database {
namespace kv {

// Values are stored as their compact JSON text: no header, no type tag, no terminating NUL.
// UTF-8 strings keep every byte (NULs included) and 64-bit integers and doubles read back
// exactly. JSON text is UTF-8, so a string byte that is not part of a well-formed UTF-8 sequence
// is stored as U+FFFD (see JSON_Dump); binary data belongs in a string stored as it is, not in
// a JSON value.
class Serializer {
public:
  static std::string serialize(const json_spirit::Value& value);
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
