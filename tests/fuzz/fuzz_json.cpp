// The JSON reader and pointers. Input: a JSON text, optionally followed by a "%%" line and one
// pointer per line.
//
// Checks: the three ways of reading (loads_json with and without the error text, the chunked
// JSON_Reader split at an input-chosen point) agree; a failed read says where; a document read
// is written (compact and beautified) and read back to the same value; every value of the
// document is found again by the pointer built from its path, and a pointer that addresses a
// value of another document never reaches past it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "platform/json_spirit/json_spirit.h"

namespace {

using json_spirit::Value;

std::string escape_token(const std::string& key) {
  std::string out;
  for (char c : key) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out += c;
  }
  return out;
}

// Every value reachable from `v`: its pointer must lead back to it (the same object, not a copy).
void check_pointers(const Value& root, const Value& v, const std::string& path, int& budget) {
  if (--budget < 0) return;
  json_spirit::JSON_Pointer ptr;
  fuzz::check(ptr.path(path), "a pointer built from a path is refused", path);
  const Value* found = ptr.get(root);
  if (found != &v) {
    // Duplicate keys in an object keep one value; the pointer finds the one kept.
    fuzz::check(found != nullptr, "a pointer built from a path finds nothing", path);
    return;
  }
  if (v.type() == json_spirit::obj_type) {
    for (const auto& member : v.get_obj()) check_pointers(root, member.second, path + "/" + escape_token(member.first), budget);
  } else if (v.type() == json_spirit::array_type) {
    const json_spirit::Array& a = v.get_array();
    for (std::size_t i = 0; i < a.size(); ++i) check_pointers(root, a[i], path + "/" + std::to_string(i), budget);
  }
}

// RFC 6901 resolution written out here, to hold JSON_Pointer to: null for a pointer that is not
// one or addresses nothing. Array indexes are "0" or digits without a leading zero.
const Value* resolve(const Value& root, const std::string& text) {
  if (text.empty()) return &root;
  if (text[0] != '/') return nullptr;
  const Value* cur = &root;
  std::size_t at = 1;
  for (;;) {
    std::size_t end = text.find('/', at);
    if (end == std::string::npos) end = text.size();
    std::string token;
    for (std::size_t i = at; i < end; ++i) {
      if (text[i] != '~') {
        token += text[i];
        continue;
      }
      if (i + 1 >= end || (text[i + 1] != '0' && text[i + 1] != '1')) return nullptr;
      token += text[++i] == '0' ? '~' : '/';
    }
    if (cur == nullptr) {
      // Keep checking the syntax of the rest: a malformed pointer is refused wherever it breaks.
    } else if (cur->type() == json_spirit::obj_type) {
      auto it = cur->get_obj().find(token);
      cur = it == cur->get_obj().end() ? nullptr : &it->second;
    } else if (cur->type() == json_spirit::array_type) {
      const bool digits = !token.empty() && token.find_first_not_of("0123456789") == std::string::npos &&
                          (token == "0" || token[0] != '0') && token.size() < 19;
      const std::size_t index = digits ? std::stoull(token) : 0;
      cur = digits && index < cur->get_array().size() ? &cur->get_array()[index] : nullptr;
    } else {
      cur = nullptr;
    }
    if (end == text.size()) return cur;
    at = end + 1;
  }
}

void round_trip(const Value& v, bool beautify) {
  json_spirit::JSON_Dump dump(v, beautify);
  fuzz::check(dump.ok(), "a value read cannot be written");
  Value again;
  fuzz::check(json_spirit::loads_json(dump.str(), again, 0), "written JSON does not read back", dump.str());
  fuzz::check(again == v, "written JSON reads back to another value", dump.str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::init_process();
  const std::vector<std::string> parts = fuzz::split_parts(data, size, 2);
  const std::string& text = parts[0];

  Value plain;
  const bool ok = json_spirit::loads_json(text, plain, 0);
  Value with_error;
  std::string error;
  const bool ok2 = json_spirit::loads_json(text, with_error, error);
  fuzz::check(ok == ok2, "loads_json with and without the error text disagree");
  if (!ok) {
    fuzz::check(plain.is_null() && with_error.is_null(), "a failed read leaves a value");
    fuzz::check(error.compare(0, 5, "line ") == 0, "a failed read does not say where", error);
  } else {
    fuzz::check(plain == with_error, "loads_json with and without the error text read different values");
  }

  // The chunked reader, cut where the input's length says.
  const std::size_t cut = text.empty() ? 0 : (size * 7919) % (text.size() + 1);
  json_spirit::JSON_Parser parser;
  {
    json_spirit::JSON_Reader reader(parser);
    fuzz::check(reader.open(), "JSON_Reader does not open");
    const bool chunked = reader.read(text.data(), cut) && reader.read(text.data() + cut, text.size() - cut) && reader.read_end();
    fuzz::check(chunked == ok, "the chunked reader and loads_json disagree", std::to_string(cut));
    if (ok) fuzz::check(parser.result() == plain, "the chunked reader reads another value");
  }

  if (ok) {
    round_trip(plain, false);
    round_trip(plain, true);
    int budget = 2000;
    check_pointers(plain, plain, "", budget);
  }

  // Arbitrary pointers on whatever was read (null when nothing was).
  std::size_t at = 0;
  const std::string& pointers = parts[1];
  while (at <= pointers.size() && !pointers.empty()) {
    std::size_t end = pointers.find('\n', at);
    if (end == std::string::npos) end = pointers.size();
    const std::string text_ptr = pointers.substr(at, end - at);
    json_spirit::JSON_Pointer ptr;
    const Value* found = ptr.path(text_ptr) ? ptr.get(plain) : nullptr;
    fuzz::check(found == resolve(plain, text_ptr), "a pointer finds another value than RFC 6901 says", text_ptr);
    at = end + 1;
  }
  return 0;
}
