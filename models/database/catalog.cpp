/*
 * Turns a Catalog into an authenticated JSON document and back, and stores that document as a
 * file. to_text checks each entry, enciphers its key with the key file and authenticates the
 * compact "databases" member under a version-specific context with HMAC-SHA-256. from_text parses,
 * compares the authenticator in constant time before trusting any entry, then checks and deciphers
 * entries into a scratch map that replaces the caller's only when all pass. write_temp and
 * publish_temp split a save into a synced owner-only transient file and a rename, so
 * publish_backup_set can commit the channel's streams between the two.
 */
#include "models/database/catalog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>


#include <ace/Log_Msg.h>

#include "models/database/database.h"
#include "platform/zudedoder/crypto_api.h"
#include "models/database/options.h"
#include "platform/json_spirit/json_spirit.h"
#include "platform/zudedoder/cipher.h"
#include "platform/zudedoder/client_io.h"
#include "platform/zudedoder/file_util.h"
#include "platform/zudedoder/text_util.h"

namespace database {

namespace {

// The only version to_text writes; from_text accepts this one or FORMAT_UNDIGESTED and refuses any
// other.
const long long FORMAT_VERSION = 2;
// Catalogs written before streams were digested; still read, so that earlier backups stay
// restorable.
const long long FORMAT_UNDIGESTED = 1;
// Binds the authenticator to this use of the key (the same key file also enciphers passwords)
// and to the format: a body of one format never passes as another's.
const char* mac_context(long long version) {
  // Any version other than 1 gets the format 2 context; from_text passes only 1 or 2 here.
  return version == FORMAT_UNDIGESTED ? "tessark backup catalog 1\n" : "tessark backup catalog 2\n";
}

// Exactly 64 digits in lower case: "A" fails, so a digest must be kept in the case it was written.
bool is_sha256_hex(const std::string& text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

void log_read_failure(const std::string& source, const std::string& why) {
  ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to read backup catalog %s: %s\n"), source.c_str(), why.c_str()));
}

void log_write_failure(const std::string& source, const std::string& why) {
  ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to write backup catalog %s: %s\n"), source.c_str(), why.c_str()));
}

std::string key_file_or_default(const std::string& key_file) {
  // An empty key_file means the default; every reader and writer here resolves it the same way.
  return key_file.empty() ? default_catalog_key_file() : key_file;
}

// HMAC-SHA-256 of the compact text of the "databases" member, as lower-case hex.
bool authenticator(const plinth::secure_ustring& key, long long version, const std::string& body, std::string& mac) {
  // The context goes before the body, so the digest covers both; changing "version" alone changes
  // the expected value.
  std::string message(mac_context(version));
  message += body;
  const plinth::Crypto_Api* api = plinth::crypto_api();
  // Without the crypto table no authenticator is made and the caller fails.
  if (api == nullptr) return false;
  // The buffer fits any digest; len reports the real length (32 bytes for SHA-256, so 64 hex
  // digits).
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (api->HMAC(api->EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &len) == nullptr) {
    return false;
  }
  // Cleared first so mac holds only this digest's hex.
  mac.clear();
  plinth::append_hex(mac, digest, len);
  return true;
}

// The checks shared by writing and reading: what a restore will trust.
bool check_entry(const std::string& db_name, const std::string& type, const std::string& stream, std::string& why) {
  // db_name is the catalog's map key, the database name.
  if (db_name.empty()) {
    why = "an entry has no database name";
    return false;
  }
  // The type must map to a registered Database type; "sqlite" passes, a misspelling does not.
  if (Database::type_name_to_value(type.c_str(), type.size()) == Database::NONE) {
    why = "entry '" + db_name + "' has an unknown database type '" + type + "'";
    return false;
  }
  // An empty name is a back end that reported none; anything else names a stream of the channel.
  if (!stream.empty() && !plinth::Client_IO::valid_name(stream)) {
    why = "entry '" + db_name + "' names a stream outside the backup directory: '" + stream + "'";
    return false;
  }
  return true;
}

bool to_text(const Catalog& catalog, const std::string& key_file, const std::string& source, std::string& text) {
  const std::string key_path = key_file_or_default(key_file);
  plinth::secure_ustring mac_key;
  // true lets get_key create the key file when it is missing, so a first save needs no prepared
  // key.
  if (!plinth::get_key(key_path, true, mac_key)) {
    const int err = errno;
    log_write_failure(source, "cannot read or create key file '" + key_path + "': " + std::strerror(err));
    return false;
  }

  json_spirit::Object databases;
  for (const auto& item : catalog) {
    const Catalog_Entry& entry = item.second;
    std::string why;
    if (!check_entry(item.first, entry.type, entry.name, why)) {
      log_write_failure(source, why);
      return false;
    }
    // The raw key bytes are copied into secure storage only for the call that enciphers them.
    const plinth::secure_string plain(entry.key.begin(), entry.key.end());
    std::string enciphered;
    if (!plinth::encrypt_secure_string(plain, key_path, enciphered)) {
      log_write_failure(source, "cannot encipher the key of entry '" + item.first + "'");
      return false;
    }
    json_spirit::Object obj;
    obj["type"] = entry.type;
    obj["name"] = entry.name;
    obj["number"] = entry.number;
    obj["key"] = std::move(enciphered);
    // Only a stream-backed entry records size and sha256; one with a stream name but no valid
    // digest is refused, so every written catalog is wholly format 2.
    if (!entry.name.empty()) {
      // A size above INT64_MAX could not be stored as a signed JSON integer and read back.
      if (!is_sha256_hex(entry.sha256) || entry.size > static_cast<unsigned long long>(INT64_MAX)) {
        log_write_failure(source, "entry '" + item.first + "' has no SHA-256 and size of its stream");
        return false;
      }
      obj["size"] = static_cast<long long>(entry.size);
      obj["sha256"] = entry.sha256;
    }
    databases[item.first] = std::move(obj);
  }

  json_spirit::Value body(std::move(databases));
  std::string mac;
  // from_text recomputes this over the compact dump of the parsed body, so both dumps must agree
  // byte for byte for the catalog to be accepted.
  if (!authenticator(mac_key, FORMAT_VERSION, json_spirit::JSON_Dump(body, false).str(), mac)) {
    log_write_failure(source, "cannot compute the authenticator");
    return false;
  }
  json_spirit::Object doc;
  doc["version"] = FORMAT_VERSION;
  doc["databases"] = std::move(body);
  doc["mac"] = mac;
  // Only the compact form of "databases" is authenticated, so the file's indentation is free to
  // differ.
  text = json_spirit::JSON_Dump(json_spirit::Value(std::move(doc)), true).str();
  text += '\n';
  return true;
}

bool from_text(const std::string& text, const std::string& key_file, const std::string& source, Catalog& catalog) {
  json_spirit::Value root;
  if (!json_spirit::loads_json(text, root, 0)) {
    log_read_failure(source, "not valid JSON");
    return false;
  }
  if (root.type() != json_spirit::obj_type) {
    log_read_failure(source, "not a JSON object");
    return false;
  }
  const json_spirit::Object& doc = root.get_obj();
  long long version = 0;
  if (!json_spirit::object_get(doc, "version", version) ||
      (version != FORMAT_VERSION && version != FORMAT_UNDIGESTED)) {
    log_read_failure(source, "unknown format version");
    return false;
  }
  // Format 1 entries carry no size or sha256; those checks and fields are skipped for them below.
  const bool digested = version == FORMAT_VERSION;
  const json_spirit::Value* body = json_spirit::object_get_value(doc, "databases");
  const std::string* mac = json_spirit::object_get_str(doc, "mac");
  if (body == nullptr || body->type() != json_spirit::obj_type || mac == nullptr) {
    log_read_failure(source, "\"databases\" or \"mac\" is missing or of the wrong type");
    return false;
  }

  const std::string key_path = key_file_or_default(key_file);
  plinth::secure_ustring mac_key;
  // false: a read never creates the key file; a missing one fails here with errno's reason.
  if (!plinth::get_key(key_path, false, mac_key)) {
    const int err = errno;
    log_read_failure(source, "cannot read key file '" + key_path + "': " + std::strerror(err));
    return false;
  }
  std::string expected;
  if (!authenticator(mac_key, version, json_spirit::JSON_Dump(*body, false).str(), expected)) {
    log_read_failure(source, "cannot compute the authenticator");
    return false;
  }
  // The authenticator above loaded the table, so it is there.
  if (expected.size() != mac->size() ||
      plinth::crypto_api()->CRYPTO_memcmp(expected.data(), mac->data(), expected.size()) != 0) {
    log_read_failure(source, "the catalog was altered or written with another key file");
    return false;
  }

  // Entries collect here; the caller's catalog is untouched until the swap at the end.
  Catalog result;
  for (const auto& item : body->get_obj()) {
    if (item.second.type() != json_spirit::obj_type) {
      log_read_failure(source, "entry '" + item.first + "' is not an object");
      return false;
    }
    const json_spirit::Object& obj = item.second.get_obj();
    const std::string* type = json_spirit::object_get_str(obj, "type");
    const std::string* name = json_spirit::object_get_str(obj, "name");
    const std::string* key = json_spirit::object_get_str(obj, "key");
    const json_spirit::Value* number = json_spirit::object_get_value(obj, "number");
    // Either integer kind is taken as long as get_int64 below stays in range: 2^63 as a uint is
    // refused.
    const bool number_ok = number != nullptr && (number->type() == json_spirit::int_type ||
                                                 (number->type() == json_spirit::uint_type &&
                                                  number->get_uint64() <= static_cast<unsigned long long>(INT64_MAX)));
    if (type == nullptr || name == nullptr || key == nullptr || !number_ok) {
      log_read_failure(source, "entry '" + item.first +
                                   "' needs the string members \"type\", \"name\", \"key\" and the integer \"number\"");
      return false;
    }
    std::string why;
    if (!check_entry(item.first, *type, *name, why)) {
      log_read_failure(source, why);
      return false;
    }
    long long size = 0;
    const std::string* sha256 = json_spirit::object_get_str(obj, "sha256");
    // A negative size is refused before it is cast to unsigned below.
    if (digested && !name->empty() &&
        (!json_spirit::object_get(obj, "size", size) || size < 0 || sha256 == nullptr || !is_sha256_hex(*sha256))) {
      log_read_failure(source, "entry '" + item.first + "' needs the integer \"size\" and the SHA-256 \"sha256\" of its stream");
      return false;
    }
    plinth::secure_string plain;
    if (!plinth::decrypt_secure_string(*key, key_path, plain)) {
      log_read_failure(source, "the key of entry '" + item.first + "' cannot be deciphered with this key file");
      return false;
    }
    Catalog_Entry& entry = result[item.first];
    entry.type = *type;
    entry.name = *name;
    entry.key.assign(plain.begin(), plain.end());
    entry.number = number->get_int64();
    if (digested && !name->empty()) {
      entry.size = static_cast<unsigned long long>(size);
      entry.sha256 = *sha256;
    }
  }
  if (!digested) {
    // Warned once, after every entry has passed.
    ACE_ERROR((LM_WARNING,
               ACE_TEXT("Backup catalog %s has format 1, which records no digests of its streams: they are "
                        "restored unchecked. Take a new backup to have them checked.\n"),
               source.c_str()));
  }
  // The swap is the only change to the caller's catalog, so any earlier return leaves it as it
  // was.
  catalog.swap(result);
  return true;
}


}  // namespace

std::string default_catalog_key_file() { return plinth::join_path(Options::key_dir(), ".key"); }

bool catalog_to_text(const Catalog& catalog, const std::string& key_file, std::string& text) {
  // "(text)" stands for the source in log lines, as there is no file.
  return to_text(catalog, key_file, "(text)", text);
}

bool catalog_from_text(const std::string& text, const std::string& key_file, Catalog& catalog) {
  return from_text(text, key_file, "(text)", catalog);
}

namespace {

// Writes the catalog in full to a new owner-only transient file beside `path`; its name in
// `temp`. make_temp_file makes the file 0600 whatever the umask: the catalog is never readable
// by others, not even for the moment before the rename.
bool write_temp(const Catalog& catalog, const std::string& path, const std::string& key_file, std::string& temp) {
  if (path.empty()) {
    log_write_failure("''", "no path given");
    return false;
  }
  std::string text;
  if (!to_text(catalog, key_file, "'" + path + "'", text)) return false;

  const std::string::size_type slash = path.find_last_of('/');
  // The directory of path: "a/b.cat" gives "a", "/b.cat" gives "/" (slash at 0), "b.cat" gives
  // ".".
  const std::string dir = slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
  plinth::remove_stale_temp_files(dir);
  // The transient file is named after path's base name, beside it in the same directory, so the
  // rename stays within one directory.
  temp = plinth::make_temp_file(dir, slash == std::string::npos ? path : path.substr(slash + 1));
  if (temp.empty()) {
    const int err = errno;
    log_write_failure("'" + path + "'", std::string("cannot create a file beside it: ") + std::strerror(err));
    return false;
  }
  // No O_CREAT: make_temp_file has created the file, with its 0600 mode.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  // fsync before the rename, so the published name never points at content still unwritten.
  bool ok = fd >= 0 && plinth::write_fd(fd, text.data(), text.size()) && ::fsync(fd) == 0;
  // errno is taken here, before close can change it.
  int err = errno;
  // A failed close counts only when all before it succeeded, so the first error is the one logged.
  if (fd >= 0 && ::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  // On failure the transient file is removed and temp emptied, so no caller renames a half-written
  // file.
  if (!ok) {
    ::unlink(temp.c_str());
    temp.clear();
    log_write_failure("'" + path + "'", std::strerror(err));
  }
  return ok;
}

bool publish_temp(const std::string& temp, const std::string& path) {
  // rename replaces path in one step; a reader sees the old catalog or the new one.
  if (::rename(temp.c_str(), path.c_str()) == 0) return true;
  const int err = errno;
  ::unlink(temp.c_str());
  log_write_failure("'" + path + "'", std::strerror(err));
  return false;
}

}  // namespace

bool save_catalog(const Catalog& catalog, const std::string& path, const std::string& key_file) {
  std::string temp;
  // publish_temp runs only when write_temp succeeded and left a name in temp.
  return write_temp(catalog, path, key_file, temp) && publish_temp(temp, path);
}

bool publish_backup_set(plinth::Client_IO& io, const Catalog& catalog, const std::string& path,
                        const std::string& key_file) {
  std::string temp;
  if (!write_temp(catalog, path, key_file, temp)) {
    // Without a catalog the staged streams are dropped, leaving the earlier set in place.
    io.discard();
    return false;
  }
  // The streams are committed only once the catalog is ready under its transient name; if the
  // commit fails, that file is removed.
  if (!io.commit()) {
    const int err = errno;
    ::unlink(temp.c_str());
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to publish the streams of the backup set in '%s': %s\n"),
               io.directory().c_str(), std::strerror(err)));
    return false;
  }
  // A rename failing here leaves the streams committed and the earlier catalog at path.
  return publish_temp(temp, path);
}

bool load_catalog(const std::string& path, const std::string& key_file, Catalog& catalog) {
  std::string text;
  // read_all_error turns errno into the text logged.
  if (!plinth::read_all(path, text)) {
    const int err = errno;
    log_read_failure("'" + path + "'", plinth::read_all_error(err));
    return false;
  }
  return from_text(text, key_file, "'" + path + "'", catalog);
}

}  // namespace database
