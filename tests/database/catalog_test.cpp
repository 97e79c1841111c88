// The persistent form of a backup catalog: round trips, secrecy of the keys, and refusal of
// catalogs that were altered, written with another key file, malformed or pointing outside the
// backup directory.

#include <sys/stat.h>

#include <climits>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "models/database/catalog.h"
#include "platform/json_spirit/json_spirit.h"
#include "platform/zudedoder/cipher.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using database::Catalog;
using database::Catalog_Entry;
using test_support::Log_Capture;

// Copies each char of text into a secure_ustring one byte at a time, so the key bytes are exactly
// the bytes of the string.
plinth::secure_ustring ukey(const std::string& text) { return plinth::secure_ustring(text.begin(), text.end()); }

// Reads the whole file in binary mode; a file that cannot be opened gives an empty string, not an
// error.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes two digits per byte, high nibble first: byte 0x3f gives "3f", or "3F" when upper is true.
// The round-trip test uses both cases to look for the secret; resign uses lower case for the
// authenticator.
std::string hex(const std::string& bytes, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Walks both maps in key order. The size assertion comes first so that j never steps past b's end.
// Keys are compared with EXPECT_TRUE on ==, which reports only the expression on failure and never
// prints the key bytes.
void expect_same(const Catalog& a, const Catalog& b) {
  ASSERT_EQ(a.size(), b.size());
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
    EXPECT_EQ(i->first, j->first);
    EXPECT_EQ(i->second.type, j->second.type) << i->first;
    EXPECT_EQ(i->second.name, j->second.name) << i->first;
    EXPECT_TRUE(i->second.key == j->second.key) << i->first;
    EXPECT_EQ(i->second.number, j->second.number) << i->first;
    EXPECT_EQ(i->second.size, j->second.size) << i->first;
    EXPECT_EQ(i->second.sha256, j->second.sha256) << i->first;
  }
}

// Key material that the file, its hex forms and the log must never contain.
const std::string SECRET = "S3cret-Key-Material/0123456789";

// Two different lowercase 64-digit hex strings. The cases for a shortened digest, a digest in
// capitals and a swapped digest rely on this shape.
const std::string SHA_MAIN = "5feceb66ffc86f38d952786c6d696c79c2dbc239dd4e91b46729d73a27fb57e9";
const std::string SHA_ORDERS = "6b86b273ff34fce19c6b804eff5a3f5747ada4eaa22f1d49c01e52ddb7875b4b";

// Sets size and digest on a copy of the entry and returns it, so the brace initializer can stay
// short.
Catalog_Entry streamed(Catalog_Entry e, unsigned long long size, const std::string& sha256) {
  e.size = size;
  e.sha256 = sha256;
  return e;
}

// Three entries chosen to stress the encoding: a text key with size and digest, an empty key with
// LLONG_MAX as both number and size, and a binary key with no stream name, no digest and a
// negative number. save_catalog accepts this last one, although it refuses a stream name without a
// digest.
Catalog sample() {
  Catalog c;
  // The value 8192 appears as both number and size. The edit table relies on the first "8192" in
  // the text and on the "\"size\": 8192" spelling.
  c["main"] = streamed(Catalog_Entry{"sqlite", "dbs/main.sqlite", ukey(SECRET), 8192, 0, {}}, 8192, SHA_MAIN);
  c["orders"] = streamed(Catalog_Entry{"mysql", "dbs/orders.sql.gz", plinth::secure_ustring(), LLONG_MAX, 0, {}},
                         static_cast<unsigned long long>(LLONG_MAX), SHA_ORDERS);
  // Binary key material, NUL and high bytes included; a back end that reported no name.
  const unsigned char raw[] = {0x00, 0xff, 0x10, 0x00, 0x80, 'k'};
  // The quotes in the database name make the writer escape it in JSON, and the 0x00 bytes check
  // that the key is not cut short at a NUL.
  c["cache \"hot\""] = Catalog_Entry{"redis", "", plinth::secure_ustring(raw, raw + sizeof raw), -5, 0, {}};
  return c;
}

// Members are built in declaration order. tmp comes first, so its path exists before appdata_
// points APPDATA at it. APPDATA and COMPONENT together decide default_catalog_key_file, as the
// default-key test shows.
class Catalog_Test : public ::testing::Test {
protected:
  // Only set/ is created here. keys/ is left for the library, which must make it and the key file
  // itself, with mode 0600.
  Catalog_Test()
      : appdata_("APPDATA", tmp.path().c_str()),
        component_("COMPONENT", "tests"),
        key_file(tmp.file("keys/.key")),
        path(tmp.file("set/catalog.json")) {
    ::mkdir(tmp.file("set").c_str(), 0700);
  }

  // What a writer holding the key file could produce: the document with its authenticator
  // recomputed, so that only the content checks stand between it and a restore.
  std::string resign(json_spirit::Value doc, const std::string& with_key_file, int format = 2) {
    // Passing true lets get_key create a key file that does not exist yet. The
    // CatalogOfAnotherKeyFileIsRefused test uses this to produce a key_file that does not match.
    plinth::secure_ustring key;
    EXPECT_TRUE(plinth::get_key(with_key_file, true, key));
    // The authenticated body is the format line followed by the compact dump of "databases" only.
    // Because the number is in that line, changing "version" or signing under another format gives
    // a different MAC.
    const std::string body = "tessark backup catalog " + std::to_string(format) + "\n" +
                             json_spirit::JSON_Dump(doc.get_obj()["databases"], false).str();
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(body.data()),
         body.size(), mac, &len);
    // The MAC is lowercase hex of the HMAC-SHA256. The rest of the document is then dumped in
    // pretty form, as the library writes it.
    doc.get_obj()["mac"] = hex(std::string(reinterpret_cast<char*>(mac), len), false);
    return json_spirit::JSON_Dump(doc, true).str();
  }

  // Returns the library's own output as a JSON value, so tests can edit single members before
  // re-signing.
  json_spirit::Value parsed(const Catalog& c) {
    std::string text;
    EXPECT_TRUE(database::catalog_to_text(c, key_file, text));
    json_spirit::Value v;
    EXPECT_TRUE(json_spirit::loads_json(text, v));
    return v;
  }

  // Reads `text` into a catalog that already holds something; on failure that must stay as it was.
  bool read(const std::string& text, Log_Capture& log) {
    // A non-empty starting catalog: on failure catalog_from_text must leave it untouched rather
    // than clear it or fill it halfway.
    Catalog out{{"sentinel", Catalog_Entry{"mysql", "s", ukey("k"), 1, 0, {}}}};
    const bool ok = database::catalog_from_text(text, key_file, out);
    if (!ok) {
      EXPECT_EQ(out.size(), 1u);
      EXPECT_EQ(out.count("sentinel"), 1u);
      EXPECT_TRUE(log.contains(LM_ERROR, "Failed to read backup catalog")) << log.dump();
    }
    return ok;
  }

  test_support::Temp_Dir tmp;
  test_support::Env_Guard appdata_;
  test_support::Env_Guard component_;
  std::string key_file;
  std::string path;
};

// Checks three things: the file ends up owner-only even though it replaced a 0644 file, no form of
// the secret reaches disk or the log, and a load gives back an identical catalog.
TEST_F(Catalog_Test, FileRoundTripIsOwnerOnlyAndKeepsKeysEnciphered) {
  const Catalog original = sample();
  // A catalog left readable by others is replaced, not rewritten in place.
  tmp.write("set/catalog.json", "old");
  ::chmod(path.c_str(), 0644);

  Log_Capture log;
  ASSERT_TRUE(database::save_catalog(original, path, key_file)) << log.dump();
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(key_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string bytes = read_file(path);
  // Looks for the raw secret and both hex spellings, because keys stored as plain hex would leak
  // just as surely.
  for (const std::string& form : {SECRET, hex(SECRET, false), hex(SECRET, true)})
    EXPECT_EQ(bytes.find(form), std::string::npos) << form;
  // A prefix search also catches a copy that was cut short or only partly transformed.
  EXPECT_EQ(bytes.find("S3cret"), std::string::npos);
  // Names, types and numbers are not secret.
  EXPECT_NE(bytes.find("dbs/main.sqlite"), std::string::npos);
  // A successful save logs nothing at all, not even at lower levels.
  EXPECT_EQ(log.entries().size(), 0u) << log.dump();

  Catalog loaded;
  ASSERT_TRUE(database::load_catalog(path, key_file, loaded)) << log.dump();
  expect_same(loaded, original);
  // Nothing written to the log carries key material.
  EXPECT_FALSE(log.contains(SECRET));
}

TEST_F(Catalog_Test, EmptyCatalogRoundTrips) {
  std::string text;
  ASSERT_TRUE(database::catalog_to_text(Catalog(), key_file, text));
  // out starts full, so success must replace the contents with the empty catalog rather than merge
  // into them.
  Catalog out = sample();
  ASSERT_TRUE(database::catalog_from_text(text, key_file, out));
  EXPECT_TRUE(out.empty());
}

TEST_F(Catalog_Test, DefaultKeyFileIsTheLocalKeyAndIsCreatedWhenMissing) {
  // The expected path joins APPDATA, fixed directory names and COMPONENT from the fixture, then
  // ".key".
  EXPECT_EQ(database::default_catalog_key_file(), tmp.path() + "/korvane/tessark/tests/.key");
  std::string text;
  // An empty key file argument selects the default key file, which is created on first use.
  ASSERT_TRUE(database::catalog_to_text(sample(), "", text));
  struct stat st;
  ASSERT_EQ(::stat(database::default_catalog_key_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Catalog out;
  EXPECT_TRUE(database::catalog_from_text(text, database::default_catalog_key_file(), out));
  expect_same(out, sample());
}

TEST_F(Catalog_Test, AlteredCatalogIsRefused) {
  std::string text;
  ASSERT_TRUE(database::catalog_to_text(sample(), key_file, text));

  struct Edit {
    const char* what;
    std::string from, to;
  };
  // Each edit replaces only the first match, leaving the JSON valid. Any change to a field under
  // "databases", or to "version", must break the MAC.
  const Edit edits[] = {
      {"number", "8192", "8193"},
      {"stream name", "dbs/main.sqlite", "dbs/mail.sqlite"},
      {"type", "\"sqlite\"", "\"mysql\""},
      {"database name", "\"orders\"", "\"orderz\""},
      {"version", "\"version\": 2", "\"version\": 3"},
      {"stream size", "\"size\": 8192", "\"size\": 8191"},
      {"stream digest", SHA_MAIN, SHA_ORDERS},
  };
  for (const Edit& e : edits) {
    SCOPED_TRACE(e.what);
    std::string changed = text;
    const auto at = changed.find(e.from);
    ASSERT_NE(at, std::string::npos);
    changed.replace(at, e.from.size(), e.to);
    Log_Capture log;
    EXPECT_FALSE(read(changed, log));
  }

  // One hex digit of an enciphered key, and one of the authenticator.
  json_spirit::Value doc;
  ASSERT_TRUE(json_spirit::loads_json(text, doc));
  for (const char* field : {"key", "mac"}) {
    SCOPED_TRACE(field);
    json_spirit::Value copy = doc;
    std::string& s = std::string(field) == "mac" ? copy.get_obj()["mac"].get_str()
                                                 : copy.get_obj()["databases"].get_obj()["main"].get_obj()["key"].get_str();
    // Flips the eleventh hex digit between '0' and '1', with any other digit becoming '0'. The
    // value always changes and stays valid hex, so only the authenticity check can refuse it.
    s[10] = s[10] == '0' ? '1' : '0';
    Log_Capture log;
    EXPECT_FALSE(read(json_spirit::JSON_Dump(copy, true).str(), log));
    EXPECT_TRUE(log.contains(LM_ERROR, "altered or written with another key file")) << log.dump();
  }

  // Entries taken out or added.
  for (bool add : {false, true}) {
    json_spirit::Value copy = doc;
    json_spirit::Object& dbs = copy.get_obj()["databases"].get_obj();
    if (add) {
      // The added entry is an exact copy of an authentic entry, so only the MAC over the whole set
      // catches it.
      dbs["extra"] = dbs["main"];
    } else {
      dbs.erase("orders");
    }
    Log_Capture log;
    EXPECT_FALSE(read(json_spirit::JSON_Dump(copy, true).str(), log)) << (add ? "added" : "removed");
  }
}

TEST_F(Catalog_Test, CatalogOfAnotherKeyFileIsRefused) {
  // Writes with a key file the later reads never use.
  ASSERT_TRUE(database::save_catalog(sample(), path, tmp.file("other/.key")));
  Log_Capture log;
  Catalog out;
  // keys2/.key was never made: the load must fail on the missing key, not invent one.
  EXPECT_FALSE(database::load_catalog(path, tmp.file("keys2/.key"), out));
  // A reader without the key file cannot read, and does not make one up.
  EXPECT_TRUE(log.contains(LM_ERROR, "cannot read key file")) << log.dump();
  struct stat st;
  EXPECT_NE(::stat(tmp.file("keys2/.key").c_str(), &st), 0);

  plinth::secure_ustring unused;
  // Creates key_file with a key unrelated to other/.key, so the file exists and the refusal must
  // come from the MAC.
  ASSERT_TRUE(plinth::get_key(key_file, true, unused));
  log.clear();
  EXPECT_FALSE(database::load_catalog(path, key_file, out));
  EXPECT_TRUE(log.contains(LM_ERROR, "altered or written with another key file")) << log.dump();
  // out was empty before the call and must still be empty after the refusal.
  EXPECT_TRUE(out.empty());
}

TEST_F(Catalog_Test, MalformedTextIsRefused) {
  std::string good;
  ASSERT_TRUE(database::catalog_to_text(sample(), key_file, good));
  // Covers empty input, non-JSON, truncated JSON, a top level that is not an object, missing
  // members, and members of the wrong JSON type.
  const std::string cases[] = {
      "",
      "not json",
      good.substr(0, good.size() / 2),
      "[]",
      "\"catalog\"",
      "{}",
      "{\"version\": 1}",
      "{\"version\": 1, \"databases\": [], \"mac\": \"00\"}",
      "{\"version\": 1, \"databases\": {}, \"mac\": 5}",
      "{\"version\": \"1\", \"databases\": {}, \"mac\": \"00\"}",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    Log_Capture log;
    EXPECT_FALSE(read(text, log));
  }
}

TEST_F(Catalog_Test, AuthenticEntriesAreStillCheckedAsData) {
  const json_spirit::Value doc = parsed(sample());
  {
    // The helper signs as the library does: an unchanged document reads back.
    Log_Capture log;
    // Without this check, every refusal below could come from a bad signature rather than from the
    // content check being tested.
    EXPECT_TRUE(read(resign(doc, key_file), log)) << log.dump();
  }
  std::string other_key_text;
  {
    plinth::secure_ustring other;
    // Produces a well-formed enciphered key under a different key file, which key_file cannot
    // decipher.
    ASSERT_TRUE(plinth::get_key(tmp.file("other/.key"), true, other));
    ASSERT_TRUE(plinth::encrypt_secure_string(plinth::secure_string(SECRET.begin(), SECRET.end()),
                                              tmp.file("other/.key"), other_key_text));
  }

  struct Case {
    const char* what;
    const char* member;       // of entry "main"; empty: the entry itself
    json_spirit::Value value;  // null: remove the member
    const char* message;
  };
  const Case cases[] = {
      {"unknown type", "type", json_spirit::Value("oracle"), "unknown database type 'oracle'"},
      {"type in other case", "type", json_spirit::Value("SQLite"), "unknown database type"},
      {"empty type", "type", json_spirit::Value(""), "unknown database type"},
      {"stream with ..", "name", json_spirit::Value("../../etc/passwd"), "outside the backup directory"},
      {"stream with inner ..", "name", json_spirit::Value("dbs/../../x"), "outside the backup directory"},
      {"absolute stream", "name", json_spirit::Value("/etc/passwd"), "outside the backup directory"},
      {"stream with NUL", "name", json_spirit::Value(std::string("dbs/a\0b", 7)), "outside the backup directory"},
      {"number as text", "number", json_spirit::Value("12"), "integer \"number\""},
      {"number with a fraction", "number", json_spirit::Value(1.5), "integer \"number\""},
      {"number too large", "number", json_spirit::Value(ULLONG_MAX), "integer \"number\""},
      {"name as number", "name", json_spirit::Value(3), "string members"},
      {"key missing", "key", json_spirit::Value(), "string members"},
      {"key not enciphered", "key", json_spirit::Value("00112233"), "cannot be deciphered"},
      {"key of another key file", "key", json_spirit::Value(other_key_text), "cannot be deciphered"},
      {"entry not an object", "", json_spirit::Value("main"), "is not an object"},
      // What ties the entry to its stream.
      {"size missing", "size", json_spirit::Value(), "integer \"size\" and the SHA-256"},
      {"negative size", "size", json_spirit::Value(-1), "integer \"size\" and the SHA-256"},
      {"size as text", "size", json_spirit::Value("8192"), "integer \"size\" and the SHA-256"},
      {"digest missing", "sha256", json_spirit::Value(), "integer \"size\" and the SHA-256"},
      {"digest cut short", "sha256", json_spirit::Value(SHA_MAIN.substr(1)), "integer \"size\" and the SHA-256"},
      {"digest in capitals", "sha256", json_spirit::Value("5FECEB66FFC86F38D952786C6D696C79C2DBC239DD4E91B46729D73A27FB57E9"),
       "integer \"size\" and the SHA-256"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    json_spirit::Value copy = doc;
    json_spirit::Value& main = copy.get_obj()["databases"].get_obj()["main"];
    // An empty member means the whole entry is replaced by value.
    if (*c.member == '\0') {
      main = c.value;
    } else if (c.value.is_null()) {
      main.get_obj().erase(c.member);
    } else {
      main.get_obj()[c.member] = c.value;
    }
    Log_Capture log;
    // Each case is re-signed with the right key, so the MAC passes and only validation of the
    // entry content can refuse it.
    EXPECT_FALSE(read(resign(copy, key_file), log));
    EXPECT_TRUE(log.contains(LM_ERROR, c.message)) << log.dump();
    // Error messages about a refused entry must not echo the deciphered key.
    EXPECT_FALSE(log.contains(SECRET));
  }

  // An empty database name is no name.
  json_spirit::Value copy = doc;
  // Copies a valid entry under the empty name; the refusal shows that "" is not taken as a name.
  copy.get_obj()["databases"].get_obj()[""] = copy.get_obj()["databases"].get_obj()["main"];
  Log_Capture log;
  EXPECT_FALSE(read(resign(copy, key_file), log));
  EXPECT_TRUE(log.contains(LM_ERROR, "no database name")) << log.dump();
}

// Format 1 recorded no digests. Its catalogs stay readable, so earlier backups can still be
// restored, with a warning that their streams go unchecked; its authenticator binds the format, so
// a format-2 body relabelled as format 1 (to shed its digests) is refused.
TEST_F(Catalog_Test, CatalogOfTheFormerFormatIsReadWithAWarning) {
  // Rewrites the document as format 1 by setting version 1 and dropping size and sha256 from every
  // entry.
  json_spirit::Value doc = parsed(sample());
  doc.get_obj()["version"] = 1LL;
  for (auto& item : doc.get_obj()["databases"].get_obj()) {
    item.second.get_obj().erase("size");
    item.second.get_obj().erase("sha256");
  }
  {
    Log_Capture log;
    Catalog out;
    // Signed with format 1 in the body prefix, which matches the version field, so the catalog
    // reads with empty digests and a warning.
    ASSERT_TRUE(database::catalog_from_text(resign(doc, key_file, 1), key_file, out)) << log.dump();
    EXPECT_EQ(out.size(), sample().size());
    for (const auto& item : out) EXPECT_TRUE(item.second.sha256.empty()) << item.first;
    EXPECT_TRUE(log.contains(LM_WARNING, "has format 1, which records no digests of its streams")) << log.dump();
  }
  Log_Capture log;
  // The same body now says version 1 but is signed with the format 2 prefix. The reader computes
  // the MAC using the version it finds, so the two disagree.
  EXPECT_FALSE(read(resign(doc, key_file, 2), log));
  EXPECT_TRUE(log.contains(LM_ERROR, "the catalog was altered or written with another key file")) << log.dump();
}

// Adds one invalid entry to an otherwise good catalog. The save must refuse the whole catalog and
// leave no file at path, since the fixture never created one.
TEST_F(Catalog_Test, EntriesThatCannotBeRestoredAreNotWritten) {
  struct Case {
    const char* what;
    Catalog_Entry entry;
    const char* message;
  };
  const Case cases[] = {
      {"unknown type", Catalog_Entry{"postgres", "dbs/x", {}, 0, 0, {}}, "unknown database type 'postgres'"},
      {"stream leaves the directory", Catalog_Entry{"sqlite", "../x.sqlite", {}, 0, 0, {}}, "outside the backup directory"},
      {"absolute stream", Catalog_Entry{"sqlite", "/tmp/x.sqlite", {}, 0, 0, {}}, "outside the backup directory"},
      {"stream without its digest", Catalog_Entry{"sqlite", "dbs/x.sqlite", {}, 0, 0, {}}, "has no SHA-256 and size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Catalog catalog = sample();
    catalog["bad"] = c.entry;
    Log_Capture log;
    EXPECT_FALSE(database::save_catalog(catalog, path, key_file));
    EXPECT_TRUE(log.contains(LM_ERROR, "Failed to write backup catalog")) << log.dump();
    EXPECT_TRUE(log.contains(LM_ERROR, c.message)) << log.dump();
    struct stat st;
    // Not even a partial or temporary file may be left at the target path.
    EXPECT_NE(::stat(path.c_str(), &st), 0);
  }
}

TEST_F(Catalog_Test, MissingFilesFailWithAMessage) {
  Log_Capture log;
  Catalog out;
  // The error names the missing file.
  EXPECT_FALSE(database::load_catalog(tmp.file("nothing.json"), key_file, out));
  EXPECT_TRUE(log.contains(LM_ERROR, "nothing.json")) << log.dump();
  log.clear();
  // The parent directories are not created, so the write fails and logs the general error.
  EXPECT_FALSE(database::save_catalog(sample(), tmp.file("no/such/dir/catalog.json"), key_file));
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to write backup catalog")) << log.dump();
}

}  // namespace
