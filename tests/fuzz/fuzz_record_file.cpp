// Record files through load_json_config. Input: the file's bytes; its length picks the key
// member ("key" or "name").
//
// Checks: a file that fails hands out no record at all (it is checked whole first); a file that
// loads_json reads as an array loads, with no more records than elements.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "platform/json_spirit/json_spirit.h"
#include "platform/zudedoder/json_base_conf.h"

namespace {

class Records : public plinth::JSON_Base_Conf {
public:
  Records(const char* key_name, std::size_t len) : JSON_Base_Conf(key_name, len) {}
  bool handle_record() override {
    records.push_back({key, dll, init, args});
    return true;
  }
  struct Record {
    std::string key, dll, init, args;
  };
  std::vector<Record> records;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::init_process();
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string path = fuzz::write_scratch("records.json", text);
  Records records(size % 2 == 0 ? "key" : "name", size % 2 == 0 ? 3 : 4);
  const bool ok = plinth::load_json_config(path, records);
  if (!ok) fuzz::check(records.records.empty(), "a record file that failed handed out records");
  // Where loads_json reads an array, the file must load with no more records than elements.
  // Only for UTF-8 text: loads_json takes strings as bytes, a record file must be UTF-8. And
  // not the other way round: loads_json refuses numbers out of range, which a record file may
  // carry in members it ignores.
  json_spirit::Value value;
  if (fuzz::valid_utf8(text) && json_spirit::loads_json(text, value, 0) && value.type() == json_spirit::array_type) {
    fuzz::check(ok, "a record file that is a JSON array does not load");
    fuzz::check(records.records.size() <= value.get_array().size(), "more records than elements");
  }
  return 0;
}
