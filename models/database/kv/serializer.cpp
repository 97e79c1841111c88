#include "models/database/kv/serializer.h"

#include <cmath>
#include <utility>
#include <vector>

#include <ace/Log_Msg.h>

#include "platform/zudedoder/text_util.h"

namespace database {
namespace kv {

namespace {

// Why `value` has no JSON text that reads back, or empty when it has one. Walks with a stack of
// its own, so a deep value cannot exhaust the thread's stack, and stops at the first fault.
std::string unwritable(const json_spirit::Value& value) {
  std::vector<std::pair<const json_spirit::Value*, std::size_t>> todo{{&value, 0}};
  while (!todo.empty()) {
    const json_spirit::Value* v = todo.back().first;
    const std::size_t depth = todo.back().second;
    todo.pop_back();
    switch (v->type()) {
      case json_spirit::real_type:
        if (!std::isfinite(v->get_real())) return "a number that is not finite (NaN or infinity) has no JSON text";
        break;
      case json_spirit::str_type:
        // The writer would put U+FFFD in place of each stray byte: a value changed on its way in.
        if (!plinth::is_valid_utf8(v->get_str().data(), v->get_str().size())) {
          return "a string holds bytes that are not UTF-8, which JSON text cannot carry (store bytes as a plain "
                 "value, not inside a JSON value)";
        }
        break;
      case json_spirit::array_type:
      case json_spirit::obj_type:
        if (depth + 1 > json_spirit::JSON_MAX_DEPTH) {
          return "the value is nested deeper than " + std::to_string(json_spirit::JSON_MAX_DEPTH) +
                 " arrays and objects, more than JSON text read back here may hold";
        }
        if (v->type() == json_spirit::array_type) {
          for (const json_spirit::Value& e : v->get_array()) todo.emplace_back(&e, depth + 1);
        } else {
          for (const auto& m : v->get_obj()) todo.emplace_back(&m.second, depth + 1);
        }
        break;
      default:
        break;
    }
  }
  return std::string();
}

}  // namespace

std::string Serializer::serialize(const json_spirit::Value& value) {
  std::string text, why;
  try_serialize(value, text, why);
  return text;
}

bool Serializer::try_serialize(const json_spirit::Value& value, std::string& text, std::string& why) {
  text.clear();
  why = unwritable(value);
  if (!why.empty()) return false;
  json_spirit::JSON_Dump dump(value, false);
  if (!dump.ok()) {
    why = "the value cannot be written as JSON text (out of memory)";
    return false;
  }
  text = dump.str();
  return true;
}

json_spirit::Value Serializer::deserialize(const char* data, unsigned long long size) {
  json_spirit::Value value;
  if (data == nullptr) {
    ACE_ERROR((LM_EMERGENCY, ACE_TEXT("Unexpected error in %N:%l, data is NULL:\n%?\n")));
    return value;
  }
  json_spirit::loads_json(data, static_cast<std::size_t>(size), value, 0);
  return value;
}

json_spirit::Value Serializer::deserialize(const std::string& text) {
  json_spirit::Value value;
  json_spirit::loads_json(text.data(), text.size(), value, 0);
  return value;
}

bool Serializer::try_deserialize(const std::string& text, json_spirit::Value& value) {
  value = json_spirit::Value();
  if (json_spirit::loads_json(text.data(), text.size(), value, 0)) return true;
  value = json_spirit::Value();
  return false;
}

}  // namespace kv
}  // namespace database
