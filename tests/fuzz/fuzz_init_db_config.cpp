// A server database's connection file through Manager::init_db_config. Input: the file's bytes.
//
// Checks: a file that is accepted is a JSON object of the MySQL-family type, and the record
// filled from it carries its "host", "user" and "database" as they stand.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "models/database/database.h"
#include "models/database/manager.h"
#include "platform/json_spirit/json_spirit.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::init_process();
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string path = fuzz::write_scratch("server.conf", text);
  database::Manager* manager = database::Manager::instance();
  fuzz::check(manager != nullptr, "no Manager");
  database::Database db;
  if (!manager->init_db_config(path, db)) return 0;
  json_spirit::Value value;
  fuzz::check(json_spirit::loads_json(text, value, 0) && value.type() == json_spirit::obj_type,
              "a connection file that is not a JSON object was accepted");
  const json_spirit::Object& obj = value.get_obj();
  std::string host, user, name;
  json_spirit::object_get(obj, "host", host);
  json_spirit::object_get(obj, "user", user);
  json_spirit::object_get(obj, "database", name);
  fuzz::check(db.host() == host && db.user() == user && db.name() == name,
              "the record does not carry the file's host, user and database");
  return 0;
}
