#include "models/database/kv/serializer.h"

#include <ace/Log_Msg.h>

namespace database {
namespace kv {

std::string Serializer::serialize(const json_spirit::Value& value) { return json_spirit::JSON_Dump(value, false).str(); }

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
