// The result handler's table lookups and value translations, alone and inside a generation.

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "models/database/sql/connection.h"
#include "models/database/sql/query_result_handler.h"
#include "support/scripted_sql.h"

using database::sql::Connection;
using database::sql::Query_Result_Handler;
using test_support::Recording_Printer;
using test_support::Scripted_Connection;
using test_support::Scripted_Result;
using V = test_support::Scripted_Value;
using Calls = std::vector<std::string>;
using Key_Row = database::Key2_Value_T<Query_Result_Handler::Key_Tran>;
using Val_Row = database::Key2_Value_T<Query_Result_Handler::Val_Tran>;
using H = Query_Result_Handler;

namespace {

// Builds one key-table row: the name, its byte length taken from the literal (sizeof counts the
// trailing NUL, so "id" gives 3 - 1 = 2), then the new name, the Connection action and the row's
// flags.
#define KEY(name, new_name, action, flags) \
  { name, sizeof(name) - 1, {new_name, Connection::action, flags} }
// Builds one value-table row the same way: the name, its length without the NUL, then the value
// translation type and its flags.
#define VAL(name, type, flags) \
  { name, sizeof(name) - 1, {H::type, flags} }
// Closing row with a null name and zero length; every key table in these tests ends with one.
#define END_KEYS \
  { nullptr, 0, {nullptr, 0, 0} }
// Closing row of a value table, with a null name and VAL_NONE.
#define END_VALS \
  { nullptr, 0, {H::VAL_NONE, 0} }

// AES-CBC with the IV as the first block and PKCS#7 padding, made here with OpenSSL directly.
std::string encipher(const std::string& plain, const plinth::secure_ustring& key, const std::string& iv) {
  // A new context per call, freed before returning, so calls share no cipher state.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // A 16-byte key picks AES-128 and any other size AES-256; key32 yields 32 bytes, so these tests
  // use AES-256.
  const EVP_CIPHER* cipher = key.size() == 16 ? EVP_aes_128_cbc() : EVP_aes_256_cbc();
  // PKCS#7 padding adds at most one 16-byte block, so plain size + 32 always has room.
  std::string out(plain.size() + 32, '\0');
  int n = 0, fin = 0;
  EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), reinterpret_cast<const unsigned char*>(iv.data()));
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(&out[0]), &n,
                    reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(&out[0]) + n, &fin);
  EVP_CIPHER_CTX_free(ctx);
  // Trims to the bytes written: the 15-byte "top secret text" pads to one 16-byte block, and "AB"
  // to 16 bytes as well.
  out.resize(static_cast<std::size_t>(n + fin));
  // With the IV in front, "AB" becomes 16 + 16 = 32 bytes.
  return iv + out;
}

// A fixed key, so the cipher texts and the deciphered results are the same on every run.
plinth::secure_ustring key32() {
  plinth::secure_ustring k;
  for (int i = 0; i < 32; ++i) k.push_back(static_cast<unsigned char>(i * 7 + 1));
  return k;
}

// Exactly one AES block of 16 bytes, reused by every encipher call.
const std::string iv16 = "0123456789abcdef";

// printer.calls records each print call as one string, and the tests compare the whole list, so an
// extra or missing call fails them.
struct Handler_Test : ::testing::Test {
  Scripted_Connection conn;
  Recording_Printer printer;

  // Passes the explicit size, so a value with an embedded NUL byte reaches the handler whole.
  bool text(H& h, const char* name, const std::string& value) {
    return h.handle_string(conn, 0, name, value.data(), value.size(), printer);
  }
  // Same bytes as a binary value; the handler's binary path differs from its text path for BOOL,
  // JSON and UUID rows.
  bool blob(H& h, const char* name, const std::string& value) {
    return h.handle_binary(conn, 0, name, reinterpret_cast<const unsigned char*>(value.data()), value.size(),
                           printer);
  }
};

// A return of false from a handle_* call leaves the printing to the caller, so with no tables
// nothing reaches the printer.
TEST_F(Handler_Test, WithoutTablesEverythingIsRaw) {
  H h;
  const char* new_name = "untouched";
  EXPECT_EQ(h.handle_key("id", new_name), Connection::KEY_KEEP);
  EXPECT_STREQ(new_name, "untouched");
  EXPECT_FALSE(h.handle_integer(conn, 0, "id", 1, printer));
  EXPECT_FALSE(h.handle_double(conn, 0, "id", 1.5, printer));
  EXPECT_FALSE(h.handle_null(conn, 0, "id", printer));
  EXPECT_FALSE(text(h, "id", "x"));
  EXPECT_FALSE(blob(h, "id", "x"));
  EXPECT_TRUE(printer.calls.empty());
  // Both flag masks start with every bit set.
  EXPECT_EQ(h.key_flags(), 0xFFFFFFFFu);
  EXPECT_EQ(h.val_flags(), 0xFFFFFFFFu);
}

// Only a plain handler without tables may be left out of a generation.
TEST_F(Handler_Test, InertOnlyWhenPlainAndWithoutTables) {
  // A derived class counts as not plain even when it has no tables.
  struct Derived : H {};
  const Key_Row keys[] = {KEY("id", nullptr, KEY_SKIP, 0), END_KEYS};
  const Val_Row vals[] = {VAL("id", VAL_BOOL, 0), END_VALS};
  EXPECT_TRUE(H().is_inert());
  EXPECT_FALSE(H(keys, nullptr, 0, 0).is_inert());
  EXPECT_FALSE(H(nullptr, vals, 0, 0).is_inert());
  EXPECT_FALSE(Derived().is_inert());
  // Clearing both tables makes a plain handler inert again.
  H cleared(keys, vals, 0, 0);
  cleared.set_trans(nullptr, nullptr);
  EXPECT_TRUE(cleared.is_inert());
}

TEST_F(Handler_Test, KeyLookupHonoursFlagsAndOrder) {
  const Key_Row keys[] = {
      KEY("id", "second", KEY_RENAME, 2),
      KEY("id", "first", KEY_COPY, 1),
      KEY("id", "never", KEY_SKIP, 0),
      KEY("pw", nullptr, KEY_SKIP, 0),
      END_KEYS,
  };
  // The key mask is 1, so the flag-2 row is passed over and the first row whose flags the mask
  // admits, "first", decides.
  H h(keys, nullptr, 1, 0xFFFFFFFFu);
  const char* new_name = nullptr;
  EXPECT_EQ(h.handle_key("id", new_name), Connection::KEY_COPY);
  EXPECT_STREQ(new_name, "first");
  // Mask 3 also admits the flag-2 row, which now comes first and decides.
  h.key_flags(3);
  EXPECT_EQ(h.handle_key("id", new_name), Connection::KEY_RENAME);
  EXPECT_STREQ(new_name, "second");
  // Mask 0 admits neither flagged "id" row; the flag-0 SKIP row decides.
  h.key_flags(0);
  EXPECT_EQ(h.handle_key("id", new_name), Connection::KEY_SKIP);
  EXPECT_EQ(h.handle_key("pw", new_name), Connection::KEY_SKIP);
  // Whole names only, and a null name matches nothing.
  EXPECT_EQ(h.handle_key("i", new_name), Connection::KEY_KEEP);
  EXPECT_EQ(h.handle_key("idx", new_name), Connection::KEY_KEEP);
  EXPECT_EQ(h.handle_key(nullptr, new_name), Connection::KEY_KEEP);
}

TEST_F(Handler_Test, LookupsFindEveryKeyWhateverItsFirstByte) {
  // Keys whose first bytes share their low bits ('a' and '!', 0xC3 and 'C') and non-ASCII keys.
  const Key_Row keys[] = {KEY("alpha", "A", KEY_RENAME, 0), KEY("\xc3\xa9t\xc3\xa9", "summer", KEY_RENAME, 0),
                          END_KEYS};
  const Val_Row vals[] = {VAL("!bang", VAL_HEX, 0), VAL("Cx", VAL_BOOL, 0), END_VALS};
  H h(keys, vals, 0xFFFFFFFFu, 0xFFFFFFFFu);
  const char* new_name = nullptr;
  EXPECT_EQ(h.handle_key("alpha", new_name), Connection::KEY_RENAME);
  EXPECT_STREQ(new_name, "A");
  EXPECT_EQ(h.handle_key("\xc3\xa9t\xc3\xa9", new_name), Connection::KEY_RENAME);
  EXPECT_STREQ(new_name, "summer");
  // A name whose first byte differs must not match, even when that byte shares its low bits with
  // the first byte of a table key.
  EXPECT_EQ(h.handle_key("!lpha", new_name), Connection::KEY_KEEP);
  // The empty name matches no row.
  EXPECT_EQ(h.handle_key("", new_name), Connection::KEY_KEEP);
  EXPECT_EQ(h.handle_val("!bang"), H::VAL_HEX);
  EXPECT_EQ(h.handle_val("abang"), H::VAL_NONE);
  EXPECT_EQ(h.handle_val("Cx"), H::VAL_BOOL);
  EXPECT_EQ(h.handle_val("\xc3x"), H::VAL_NONE);
  // Replacing a table replaces what the lookups know.
  const Key_Row others[] = {KEY("beta", "B", KEY_SKIP, 0), END_KEYS};
  // Replaces only the key table; the value table stays in place until set_trans below.
  h.key_trans(others);
  EXPECT_EQ(h.handle_key("alpha", new_name), Connection::KEY_KEEP);
  EXPECT_EQ(h.handle_key("beta", new_name), Connection::KEY_SKIP);
  // Null for both tables clears key and value lookups together.
  h.set_trans(nullptr, nullptr);
  EXPECT_EQ(h.handle_key("beta", new_name), Connection::KEY_KEEP);
  EXPECT_EQ(h.handle_val("Cx"), H::VAL_NONE);
}

TEST_F(Handler_Test, ValueLookupCollectsApplicableRowsUntilANoneRow) {
  const Val_Row vals[] = {
      VAL("c", VAL_DECRYPT, 0), VAL("x", VAL_BOOL, 0), VAL("c", VAL_HEX, 4), VAL("c", VAL_ANONYMIZE, 0),
      VAL("c", VAL_NONE, 0),    VAL("c", VAL_UUID, 0), END_VALS,
  };
  // Value mask 3: the flag-4 HEX row is skipped, the unrelated "x" row is passed over, and the
  // NONE row ends the list before UUID, leaving DECRYPT and ANONYMIZE.
  H h(nullptr, vals, 0xFFFFFFFFu, 3);
  std::vector<H::Val_Tran_Type> types;
  EXPECT_TRUE(h.handle_val("c", types));
  EXPECT_EQ(types, (std::vector<H::Val_Tran_Type>{H::VAL_DECRYPT, H::VAL_ANONYMIZE}));
  // The single-result form gives the first applicable type, DECRYPT here.
  EXPECT_EQ(h.handle_val("c"), H::VAL_DECRYPT);
  EXPECT_EQ(h.handle_val("nothing"), H::VAL_NONE);
  types.clear();
  // No matching row: false, and the vector is left untouched.
  EXPECT_FALSE(h.handle_val("nothing", types));
  EXPECT_TRUE(types.empty());
}

TEST_F(Handler_Test, BooleanTranslations) {
  const Val_Row vals[] = {VAL("b", VAL_BOOL, 0), END_VALS};
  H h(nullptr, vals, 0xFFFFFFFFu, 0xFFFFFFFFu);
  // Integers print as booleans: 0 as false, any other value, -3 here, as true.
  EXPECT_TRUE(h.handle_integer(conn, 0, "b", 0, printer));
  EXPECT_TRUE(h.handle_integer(conn, 0, "b", -3, printer));
  EXPECT_FALSE(h.handle_double(conn, 0, "b", 1.0, printer));  // no translation for doubles
  // Only the exact text "false" prints false; "FALSE", "0" and the empty text all print true, as
  // the expected calls show.
  for (const char* t : {"false", "FALSE", "0", "", "true"}) EXPECT_TRUE(text(h, "b", t));
  // A text boolean ends the chain; on binary values it has no effect, so the bytes print as text.
  EXPECT_TRUE(blob(h, "b", "false"));
  EXPECT_EQ(printer.calls, (Calls{"print_bool(0,b,false)", "print_bool(0,b,true)", "print_bool(0,b,false)",
                                  "print_bool(0,b,true)", "print_bool(0,b,true)", "print_bool(0,b,true)",
                                  "print_bool(0,b,true)", "print_cstr(0,b,false,5)"}));
}

TEST_F(Handler_Test, DeltasPerColumnAcrossRows) {
  const Val_Row vals[] = {VAL("n", VAL_DELTA, 0), VAL("d", VAL_DELTA, 0), VAL("t", VAL_DELTA, 0), END_VALS};
  H h(nullptr, vals, 0xFFFFFFFFu, 0xFFFFFFFFu);
  // The first value of a column prints whole, then each differs from the last: 10, 15 - 10 = 5, 12
  // - 15 = -3.
  for (long long v : {10, 15, 12}) EXPECT_TRUE(h.handle_integer(conn, 0, "n", v, printer));
  // Doubles keep their own last value per column: 1.5, then 2.0 - 1.5 = 0.5.
  for (double v : {1.5, 2.0}) EXPECT_TRUE(h.handle_double(conn, 1, "d", v, printer));
  // Text goes by its leading digits: 100, then "abc" counts as 0, printing 0 - 100 = -100, then
  // "7x" counts as 7, printing 7 - 0 = 7.
  for (const char* v : {"100", "abc", "7x"}) EXPECT_TRUE(text(h, "t", v));
  // Forgets every last value, so the next 20 prints whole.
  h.clear_last_map();
  EXPECT_TRUE(h.handle_integer(conn, 0, "n", 20, printer));
  EXPECT_EQ(printer.calls,
            (Calls{"print_int(0,n,10)", "print_int(0,n,5)", "print_int(0,n,-3)", "print_double(1,d,1.5)",
                   "print_double(1,d,0.5)", "print_int(0,t,100)", "print_int(0,t,-100)", "print_int(0,t,7)",
                   "print_int(0,n,20)"}));
  // Text deltas share the integer map with integer columns of the same name.
  H shared(nullptr, vals, 0xFFFFFFFFu, 0xFFFFFFFFu);
  printer.calls.clear();
  EXPECT_TRUE(shared.handle_integer(conn, 0, "t", 5, printer));
  // "8" follows the integer 5 of the same column name: 8 - 5 = 3.
  EXPECT_TRUE(text(shared, "t", "8"));
  EXPECT_EQ(printer.calls, (Calls{"print_int(0,t,5)", "print_int(0,t,3)"}));
}

TEST_F(Handler_Test, RefusedDeltaLeavesThePreviousValue) {
  const Val_Row vals[] = {VAL("n", VAL_DELTA, 0), END_VALS};
  H h(nullptr, vals, 0xFFFFFFFFu, 0xFFFFFFFFu);
  EXPECT_TRUE(h.handle_integer(conn, 0, "n", 10, printer));
  // The second print call reports failure, though the printer still records it.
  printer.fail_at = 1;
  EXPECT_FALSE(h.handle_integer(conn, 0, "n", 50, printer));
  // 13 - 10 = 3: the refused 50 never became the column's last value.
  EXPECT_TRUE(h.handle_integer(conn, 0, "n", 13, printer));
  EXPECT_EQ(printer.calls, (Calls{"print_int(0,n,10)", "print_int(0,n,40)", "print_int(0,n,3)"}));
}

TEST_F(Handler_Test, TextAndBinaryChains) {
  const Val_Row vals[] = {
      VAL("hex", VAL_HEX, 0),       VAL("mail", VAL_ANONYMIZE_UNTIL, 0), VAL("all", VAL_ANONYMIZE, 0),
      VAL("uuid", VAL_UUID, 0),     VAL("json", VAL_JSON, 0),            VAL("twice", VAL_HEX, 0),
      VAL("twice", VAL_HEX, 0),     VAL("wrong", VAL_UUID, 0),           VAL("wrong", VAL_DECRYPT, 0),
      END_VALS,
  };
  H h(nullptr, vals, 0xFFFFFFFFu, 0xFFFFFFFFu);
  const std::string uuid("\x12\x34\x56\x78\x9a\xbc\xde\xf0\x01\x23\x45\x67\x89\xab\xcd\xef", 16);
  // Hex keeps the embedded NUL: three bytes give six digits, 41007a.
  EXPECT_TRUE(text(h, "hex", std::string("A\0z", 3)));
  EXPECT_TRUE(blob(h, "hex", "\xff"));
  // The bytes before the '@' become '*', eight of them, and the rest is kept, so the length stays
  // 20.
  EXPECT_TRUE(text(h, "mail", "jane.doe@example.com"));
  // Every byte is masked: six letters, six stars.
  EXPECT_TRUE(text(h, "all", "secret"));
  // Sixteen bytes print as the 36-character dashed form.
  EXPECT_TRUE(blob(h, "uuid", uuid));
  // An empty binary value prints as empty text and still counts as handled.
  EXPECT_TRUE(blob(h, "uuid", ""));
  EXPECT_TRUE(text(h, "uuid", "not binary"));  // wrong kind: counted, changes nothing
  EXPECT_TRUE(text(h, "json", "{\"a\":[1,2]}"));
  // An empty JSON text prints as plain empty text, not through print_json.
  EXPECT_TRUE(text(h, "json", ""));
  // Nothing is printed for it either.
  EXPECT_FALSE(text(h, "json", "{not json"));  // the caller prints the raw text
  // The two HEX rows chain: "a" becomes "61", which becomes "3631".
  EXPECT_TRUE(text(h, "twice", "a"));
  // UUID and DECRYPT have no effect on text, so the value prints as it is, yet the call returns
  // true.
  EXPECT_TRUE(text(h, "wrong", "plain"));
  // JSON parsing is for text: on a binary value the row has no effect, the bytes print as text.
  EXPECT_TRUE(blob(h, "json", "{}"));
  EXPECT_EQ(printer.calls,
            (Calls{"print_cstr(0,hex,41007a,6)", "print_cstr(0,hex,ff,2)", "print_cstr(0,mail,********@example.com,20)",
                   "print_cstr(0,all,******,6)", "print_cstr(0,uuid,12345678-9abc-def0-0123-456789abcdef,36)",
                   "print_cstr(0,uuid,,0)", "print_cstr(0,uuid,not binary,10)", "print_json(0,json,{\"a\":[1,2]})",
                   "print_cstr(0,json,,0)", "print_cstr(0,twice,3631,4)", "print_cstr(0,wrong,plain,5)",
                   "print_cstr(0,json,{},2)"}));
}

TEST_F(Handler_Test, DecryptionWithTheHandlersKey) {
  const plinth::secure_ustring key = key32();
  const Val_Row vals[] = {
      VAL("secret", VAL_DECRYPT, 0), VAL("dhex", VAL_DECRYPT, 0), VAL("dhex", VAL_HEX, 0),
      VAL("doc", VAL_DECRYPT_JSON, 0), END_VALS,
  };
  // The key goes in as the fifth constructor argument.
  H h(nullptr, vals, 0xFFFFFFFFu, 0xFFFFFFFFu, key);
  const std::string c1 = encipher("top secret text", key, iv16);
  EXPECT_TRUE(blob(h, "secret", c1));
  // Deciphering comes first, then HEX: "AB" becomes 4142.
  EXPECT_TRUE(blob(h, "dhex", encipher("AB", key, iv16)));
  // The deciphered text is valid JSON, so it goes through print_json.
  EXPECT_TRUE(blob(h, "doc", encipher("{\"k\":\"v\",\"n\":3}", key, iv16)));
  EXPECT_EQ(printer.calls, (Calls{"print_cstr(0,secret,top secret text,15)", "print_cstr(0,dhex,4142,4)",
                                  "print_json(0,doc,{\"k\":\"v\",\"n\":3})"}));
  // Not JSON once deciphered: the caller prints the still-enciphered value.
  printer.calls.clear();
  EXPECT_FALSE(blob(h, "doc", encipher("not json", key, iv16)));
  EXPECT_TRUE(printer.calls.empty());
  // A wrong key deciphers to nothing; nothing is detected, an empty text is printed.
  H wrong(nullptr, vals, 0xFFFFFFFFu, 0xFFFFFFFFu);
  plinth::secure_ustring other = key32();
  // Changes only the first byte, so the key keeps its 32-byte size and the same cipher is chosen.
  other[0] ^= 0x55;
  // A key set after construction is the one used for decryption.
  wrong.key(other);
  EXPECT_TRUE(blob(wrong, "secret", c1));
  EXPECT_EQ(printer.calls, (Calls{"print_cstr(0,secret,,0)"}));
  // A decrypt-JSON value that deciphers to nothing prints an empty text, not null.
  printer.calls.clear();
  EXPECT_TRUE(blob(wrong, "doc", c1));
  EXPECT_EQ(printer.calls, (Calls{"print_cstr(0,doc,,0)"}));
}

TEST_F(Handler_Test, HooksComeFirst) {
  struct Hooked : H {
    using H::H;
    int calls = 0;
    // A hook that returns true without printing; the HEX row for "x" never runs, so printing "zz"
    // records nothing.
    bool handle_string_i(Connection&, int, const char*, const char*, unsigned long long,
                         database::sql::Query_Result_Printer&) override {
      ++calls;
      return true;
    }
    // The null hook prints its own text, and its result is the print result.
    bool handle_null_i(Connection&, int col, const char* name, database::sql::Query_Result_Printer& p) override {
      return p.print_str(col, name, "n/a");
    }
  };
  const Val_Row vals[] = {VAL("x", VAL_HEX, 0), END_VALS};
  Hooked h(nullptr, vals, 0xFFFFFFFFu, 0xFFFFFFFFu);
  EXPECT_TRUE(text(h, "x", "zz"));
  EXPECT_EQ(h.calls, 1);
  EXPECT_TRUE(h.handle_null(conn, 2, "x", printer));
  // Only the null hook's print is recorded, with the column number given, 2.
  EXPECT_EQ(printer.calls, (Calls{"print_cstr(2,x,n/a,3)"}));
}

TEST_F(Handler_Test, TranslationsInsideAGeneration) {
  // "raw" is renamed "hex", and the value row for "hex" then applies to it, so the value lookup
  // uses the new name.
  const Key_Row keys[] = {KEY("pw", nullptr, KEY_SKIP, 0), KEY("raw", "hex", KEY_RENAME, 0), END_KEYS};
  const Val_Row vals[] = {VAL("n", VAL_DELTA, 0), VAL("hex", VAL_HEX, 0), VAL("flag", VAL_BOOL, 0), END_VALS};
  Scripted_Result r;
  r.names = {"n", "pw", "raw", "flag"};
  // Deltas of n: 100 prints whole, then 130 - 100 = 30 and 125 - 130 = -5; the null values print
  // as null with no translation.
  r.rows = {{V::Int(100), V::Text("s1"), V::Blob("\x01"), V::Int(1)},
            {V::Int(130), V::Text("s2"), V::Blob("\x02"), V::Int(0)},
            {V::Int(125), V::Text("s3"), V::Null(), V::Null()}};
  conn.script("select", r);
  H h(keys, vals, 0xFFFFFFFFu, 0xFFFFFFFFu);
  long long count = 0;
  // GEN_ORM_ROWS prints one map per row and sets count to 3.
  EXPECT_TRUE(conn.query("select", static_cast<const std::map<std::string, vevaded::Binding_Value>*>(nullptr),
                         printer, Connection::GEN_ORM_ROWS, &h, &count));
  EXPECT_EQ(count, 3);
  // Skipped "pw" leaves no entry, yet the other columns keep their original numbers 2 and 3.
  EXPECT_EQ(printer.joined(" "),
            "start_map print_key(0,n) print_int(0,n,100) print_key(2,hex) print_cstr(2,hex,01,2) "
            "print_key(3,flag) print_bool(3,flag,true) end_map "
            "start_map print_key(0,n) print_int(0,n,30) print_key(2,hex) print_cstr(2,hex,02,2) "
            "print_key(3,flag) print_bool(3,flag,false) end_map "
            "start_map print_key(0,n) print_int(0,n,-5) print_key(2,hex) print_null(2,hex) "
            "print_key(3,flag) print_null(3,flag) end_map");
  // A second result set without clearing continues the deltas; after clearing it starts afresh.
  printer.calls.clear();
  // Only the first value is printed: 100 follows the 125 left over from the last set, giving -25.
  conn.query("select", static_cast<const std::map<std::string, vevaded::Binding_Value>*>(nullptr), printer,
             Connection::GEN_FIRST_VALUE, &h, &count);
  EXPECT_EQ(printer.calls, (Calls{"print_int(0,n,-25)"}));
  printer.calls.clear();
  // After clearing, the same first value prints whole as 100.
  h.clear_last_map();
  conn.query("select", static_cast<const std::map<std::string, vevaded::Binding_Value>*>(nullptr), printer,
             Connection::GEN_FIRST_VALUE, &h, &count);
  EXPECT_EQ(printer.calls, (Calls{"print_int(0,n,100)"}));
}

}  // namespace
