// The backup catalog reader (catalog_from_text). Input: one mode byte, then a catalog text.
// - Even mode byte: the text as it stands (almost always refused by the authenticator, which
//   must hold on every malformed input).
// - Odd mode byte: the text is read as JSON and, when it has a "databases" object, signed as the
//   writer would with the harness's key file (each entry's "key" string enciphered with it
//   first, unless it starts with "!"), so that the checks behind the authenticator are reached.
//
// Checks: an accepted catalog holds only known back-end types and stream names inside the
// backup channel; a format-2 catalog that was accepted is written and read back unchanged.
#include <cstddef>
#include <cstdint>
#include <string>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "fuzz_support.h"
#include "models/database/catalog.h"
#include "models/database/database.h"
#include "platform/json_spirit/json_spirit.h"
#include "platform/zudedoder/cipher.h"
#include "platform/zudedoder/client_io.h"

namespace {

const std::string& key_file() {
  static const std::string path = [] {
    const std::string p = fuzz::scratch_dir() + "/catalog.key";
    plinth::secure_ustring key;
    fuzz::check(plinth::get_key(p, true, key), "cannot make the key file", p);
    return p;
  }();
  return path;
}

std::string sign(const json_spirit::Value& body, long long version) {
  plinth::secure_ustring key;
  fuzz::check(plinth::get_key(key_file(), false, key), "cannot read the key file");
  std::string message = version == 1 ? "tessark backup catalog 1\n" : "tessark backup catalog 2\n";
  message += json_spirit::JSON_Dump(body, false).str();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), digest, &len);
  static const char digits[] = "0123456789abcdef";
  std::string mac;
  for (unsigned int i = 0; i < len; ++i) {
    mac += digits[digest[i] >> 4];
    mac += digits[digest[i] & 15];
  }
  return mac;
}

// The text to read: signed when the input is a catalog-shaped object, else unchanged.
std::string prepare(const std::string& text) {
  json_spirit::Value root;
  if (!json_spirit::loads_json(text, root, 0) || root.type() != json_spirit::obj_type) return text;
  json_spirit::Object doc = root.get_obj();
  auto body = doc.find("databases");
  if (body == doc.end() || body->second.type() != json_spirit::obj_type) return text;
  json_spirit::Object databases = body->second.get_obj();
  for (auto& entry : databases) {
    if (entry.second.type() != json_spirit::obj_type) continue;
    json_spirit::Object obj = entry.second.get_obj();
    auto key = obj.find("key");
    if (key == obj.end() || key->second.type() != json_spirit::str_type) continue;
    const std::string& plain = key->second.get_str();
    if (!plain.empty() && plain[0] == '!') continue;
    std::string enciphered;
    fuzz::check(plinth::encrypt_secure_string(plinth::secure_string(plain.begin(), plain.end()), key_file(), enciphered),
                "cannot encipher");
    key->second = enciphered;
    entry.second = obj;
  }
  long long version = 2;
  json_spirit::object_get(doc, "version", version);
  json_spirit::Value signed_body(databases);
  doc["mac"] = sign(signed_body, version);
  doc["databases"] = signed_body;
  return json_spirit::JSON_Dump(json_spirit::Value(doc), true).str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::init_process();
  if (size == 0) return 0;
  const std::string raw(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string text = (data[0] & 1) != 0 ? prepare(raw) : raw;

  database::Catalog catalog;
  if (!database::catalog_from_text(text, key_file(), catalog)) {
    fuzz::check(catalog.empty(), "a refused catalog filled the output");
    return 0;
  }
  if (std::getenv("TESSARK_FUZZ_VERBOSE") != nullptr) std::fprintf(stderr, "accepted, %zu entries\n", catalog.size());
  bool digested = true;
  for (const auto& item : catalog) {
    const database::Catalog_Entry& e = item.second;
    fuzz::check(database::Database::type_name_to_value(e.type.c_str(), e.type.size()) != database::Database::NONE,
                "an accepted catalog has an unknown type", e.type);
    fuzz::check(e.name.empty() || plinth::Client_IO::valid_name(e.name), "an accepted catalog names a stream outside",
                e.name);
    if (!e.name.empty() && e.sha256.empty()) digested = false;
  }
  if (!digested) return 0;
  std::string written;
  fuzz::check(database::catalog_to_text(catalog, key_file(), written), "an accepted catalog cannot be written");
  database::Catalog again;
  fuzz::check(database::catalog_from_text(written, key_file(), again), "a written catalog is refused", written);
  fuzz::check(again.size() == catalog.size(), "a catalog changes size through writing");
  for (const auto& item : catalog) {
    auto it = again.find(item.first);
    fuzz::check(it != again.end(), "an entry is lost through writing", item.first);
    const database::Catalog_Entry& a = item.second;
    const database::Catalog_Entry& b = it->second;
    fuzz::check(a.type == b.type && a.name == b.name && a.key == b.key && a.number == b.number && a.size == b.size &&
                    a.sha256 == b.sha256,
                "an entry changes through writing", item.first);
  }
  return 0;
}
