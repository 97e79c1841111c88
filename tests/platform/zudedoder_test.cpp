// Runtime library: ciphers, key files, the default key, the column decoder and the text helpers.

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <dirent.h>
#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/zudedoder/cipher.h"
#include "platform/zudedoder/file_util.h"
#include "platform/zudedoder/secure_allocator.h"
#include "platform/zudedoder/text_util.h"
#include "support/temp_dir.h"

using plinth::secure_string;
using plinth::secure_ustring;
using test_support::Env_Guard;
using test_support::Temp_Dir;

namespace {

// S and str convert between std::string and secure_string so test values can be written as plain
// literals.
secure_string S(const std::string& s) { return secure_string(s.begin(), s.end()); }
std::string str(const secure_string& s) { return std::string(s.begin(), s.end()); }

// Returns a directory's entry names, sorted and without "." and "..". A directory that cannot be
// opened yields an empty list.
std::vector<std::string> list_dir(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(path.c_str())) {
    while (dirent* e = ::readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Returns the permission bits including the setuid, setgid and sticky bits, or 0 when stat fails,
// so a missing path compares as mode 0.
mode_t mode_of(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// ---------------------------------------------------------------------------------------------
// encrypt_string / decrypt_string

TEST(Cipher, RoundTripsAnyTextUnderAnyKey) {
  // Every text (empty, one byte, UTF-8, embedded NUL, 1000 bytes) is enciphered under every key,
  // including the empty key, and must decrypt back exactly.
  const std::string key18 = "P!L@M#Q$Z%W^R&5093";
  const std::vector<std::string> texts = {"", "a", "p\xC3\xA4sswort", std::string("nul\0inside", 10),
                                          std::string(1000, 'x')};
  const std::vector<std::string> keys = {key18, "k", "", std::string(100, 'k')};
  for (const auto& key : keys) {
    for (const auto& text : texts) {
      SCOPED_TRACE("key length " + std::to_string(key.size()) + ", text length " + std::to_string(text.size()));
      secure_string enc = plinth::encrypt_string(S(text), key.data(), key.size());
      ASSERT_FALSE(enc.empty());
      if (text.size() > 3) {
        // Only texts longer than 3 bytes are searched for, since a very short text could appear in
        // the output by chance.
        EXPECT_EQ(str(enc).find(text), std::string::npos) << "plain text visible in the enciphered form";
      }
      EXPECT_EQ(str(plinth::decrypt_string(enc, key.data(), key.size())), text);
      // The output overload must replace the preset "stale" content completely.
      secure_string plain("stale");
      EXPECT_TRUE(plinth::decrypt_string(enc.data(), enc.size(), key.data(), key.size(), plain));
      EXPECT_EQ(str(plain), text);
    }
  }
}

// Two encryptions of the same text must differ, so encryption is randomised, and each output must
// still decrypt.
TEST(Cipher, SameTextEnciphersDifferentlyEachTime) {
  secure_string a = plinth::encrypt_string(S("secret"), "key", 3);
  secure_string b = plinth::encrypt_string(S("secret"), "key", 3);
  EXPECT_NE(a, b);
  EXPECT_EQ(str(plinth::decrypt_string(b, "key", 3)), "secret");
}

TEST(Cipher, TextNotMadeWithTheKeyFailsCleanly) {
  const std::string good = str(plinth::encrypt_string(S("secret"), "key", 3));
  std::string flipped = good;
  // Replaces the middle character with one guaranteed to differ; tag_flipped does the same to the
  // last character, so both the body and the end of the text are covered.
  flipped[flipped.size() / 2] = flipped[flipped.size() / 2] == '0' ? '1' : '0';
  std::string tag_flipped = good;
  tag_flipped.back() = tag_flipped.back() == 'a' ? 'b' : 'a';
  // Every wrong key, malformed text or tampered text must fail the same way. The returning
  // overload yields empty with errno EBADMSG. The output overload returns false and leaves its
  // output untouched.
  struct Case {
    const char* what;
    std::string text;
    std::string key;
  } cases[] = {
      {"wrong key", good, "kez"},
      {"key prefix", good, "ke"},
      {"garbage", "hello world", "key"},
      {"empty", "", "key"},
      {"truncated by one digit", good.substr(0, good.size() - 1), "key"},
      {"truncated by one byte", good.substr(0, good.size() - 2), "key"},
      {"only the IV", good.substr(0, 24), "key"},
      {"flipped ciphertext digit", flipped, "key"},
      {"flipped tag digit", tag_flipped, "key"},
      {"extra byte", good + "00", "key"},
      {"hex-looking non-hex", std::string(good.size(), 'g'), "key"},
      {"binary", std::string("\0\xff\x80\x01", 4) + good, "key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    errno = 0;
    EXPECT_TRUE(plinth::decrypt_string(c.text.data(), c.text.size(), c.key.data(), c.key.size()).empty());
    EXPECT_EQ(errno, EBADMSG);
    secure_string plain("untouched");
    EXPECT_FALSE(plinth::decrypt_string(c.text.data(), c.text.size(), c.key.data(), c.key.size(), plain));
    EXPECT_EQ(str(plain), "untouched");
  }
}

TEST(Cipher, NullPointersAreRefused) {
  // A null text or a null key with a non-zero length yields empty output instead of being read.
  EXPECT_TRUE(plinth::encrypt_string(nullptr, 3, "key", 3).empty());
  EXPECT_TRUE(plinth::encrypt_string("abc", 3, nullptr, 3).empty());
  EXPECT_TRUE(plinth::decrypt_string(nullptr, 100, "key", 3).empty());
  secure_string enc = plinth::encrypt_string(S("x"), "key", 3);
  EXPECT_TRUE(plinth::decrypt_string(enc.data(), enc.size(), nullptr, 3).empty());
  // A null key of length 0 is the empty key, not an error.
  secure_string empty_key = plinth::encrypt_string("abc", 3, nullptr, 0);
  EXPECT_EQ(str(plinth::decrypt_string(empty_key, "", 0)), "abc");
}

// ---------------------------------------------------------------------------------------------
// Key files

TEST(Key_File, CreatedOwnerOnlyWithItsFolderAndReused) {
  Temp_Dir tmp;
  const std::string dir = tmp.file("conf/keys");
  const std::string path = dir + "/.key";
  mode_t old = ::umask(0);  // the modes must not depend on a permissive umask
  secure_ustring key;
  // The umask is restored right after the call, before any assertion can return early and leave it
  // changed for later tests.
  bool made = plinth::get_key(path, true, key);
  ::umask(old);
  ASSERT_TRUE(made) << std::strerror(errno);
  // A newly made key is 32 bytes, the file is 0600 and its new folder 0700.
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(dir), 0700u);

  secure_ustring again;
  // Reading back with create off or on must give the same bytes.
  ASSERT_TRUE(plinth::get_key(path, false, again));
  EXPECT_EQ(again, key);
  ASSERT_TRUE(plinth::get_key(path, true, again));
  EXPECT_EQ(again, key) << "an existing key must never be replaced";

  EXPECT_EQ(list_dir(dir), std::vector<std::string>{".key"}) << "no temporary file is left behind";

  Temp_Dir other;
  secure_ustring fresh;
  // A key made in another folder differs, so keys are generated rather than fixed.
  ASSERT_TRUE(plinth::get_key(other.file(".key"), true, fresh));
  EXPECT_NE(fresh, key);
}

TEST(Key_File, MissingOrUnfitFilesFail) {
  Temp_Dir tmp;
  secure_ustring key;
  errno = 0;
  // Without create, a missing folder fails with ENOENT and no folder is made.
  EXPECT_FALSE(plinth::get_key(tmp.file("none/.key"), false, key));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(mode_of(tmp.file("none")), 0u) << "nothing is created without being asked";

  const std::string short_file = tmp.write("short.key", "not a key");
  const std::string long_file = tmp.write("long.key", std::string(33, 'k'));
  const std::string empty_file = tmp.write("empty.key", "");
  // Files of the wrong length (9, 33 and 0 bytes) and a directory are refused even with create
  // set, and key stays empty.
  for (const auto& path : {short_file, long_file, empty_file, tmp.path()}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(plinth::get_key(path, true, key));
    EXPECT_TRUE(key.empty());
  }
  std::string text;
  ASSERT_TRUE(plinth::read_all(short_file, text));
  EXPECT_EQ(text, "not a key") << "a file that is not a key must not be overwritten";
  // An empty path is refused.
  EXPECT_FALSE(plinth::get_key("", true, key));
}

TEST(Key_File, OnlyAnOwnerOnlyRegularFileIsAKey) {
  Temp_Dir tmp;
  const std::string path = tmp.file(".key");
  secure_ustring key;
  ASSERT_TRUE(plinth::get_key(path, true, key));

  // A FIFO in the key's place: refused at once, never waited on for a writer.
  const std::string fifo = tmp.file("fifo.key");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  secure_ustring got;
  errno = 0;
  EXPECT_FALSE(plinth::get_key(fifo, false, got));
  EXPECT_EQ(errno, EINVAL);
  EXPECT_FALSE(plinth::get_key(fifo, true, got)) << "nor replaced by a new key";

  // Readable (or writable) by others: refused with the reason, as the only copy of a secret.
  for (mode_t mode : {0640, 0604, 0620}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    errno = 0;
    EXPECT_FALSE(plinth::get_key(path, false, got));
    EXPECT_EQ(errno, EPERM);
    // key_file_error turns errno into a message; for EPERM the message must tell the user which
    // chmod to apply.
    EXPECT_NE(std::string(plinth::key_file_error(errno)).find("chmod 600"), std::string::npos);
    EXPECT_FALSE(plinth::get_key(path, true, got)) << "an existing key is never replaced";
  }
  // Once the mode is 0600 again the same file is accepted with its original bytes, so the refusal
  // depended only on the mode.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  ASSERT_TRUE(plinth::get_key(path, false, got));
  EXPECT_EQ(got, key);
}

TEST(Read_All, OnlyBoundedRegularFilesAreRead) {
  Temp_Dir tmp;
  std::string text = "kept";
  const std::string fifo = tmp.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A file one byte over READ_ALL_LIMIT must fail with EFBIG, and one exactly at the limit must
  // still be read whole.
  const std::string big = tmp.write("big.json", std::string(plinth::READ_ALL_LIMIT + 1, ' '));
  const std::string limit = tmp.write("limit.json", std::string(plinth::READ_ALL_LIMIT, ' '));
  const struct {
    std::string path;
    int err;
    const char* reason;
  } cases[] = {
      {"/dev/zero", EINVAL, "not a regular file"},
      {fifo, EINVAL, "not a regular file"},
      {tmp.path(), EISDIR, "Is a directory"},
      {big, EFBIG, "larger than the limit of 4 MiB"},
      {tmp.file("none"), ENOENT, "No such file or directory"},
  };
  // Each refusal keeps text unchanged, and read_all_error returns the reason text for its errno:
  // device files and FIFOs give EINVAL, a directory EISDIR and a missing path ENOENT.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    errno = 0;
    EXPECT_FALSE(plinth::read_all(c.path, text));
    EXPECT_EQ(errno, c.err);
    EXPECT_STREQ(plinth::read_all_error(errno), c.reason);
    EXPECT_EQ(text, "kept");
  }
  ASSERT_TRUE(plinth::read_all(limit, text));
  EXPECT_EQ(text.size(), plinth::READ_ALL_LIMIT);
}

TEST(Key_File, SecureStringsRoundTripThroughAKeyFile) {
  Temp_Dir tmp;
  const std::string key_file = tmp.file("k/.key");
  std::string text;
  // With a key-file path, encryption creates the key file on first use, and the output must not
  // contain the plain text.
  ASSERT_TRUE(plinth::encrypt_secure_string(S("db password"), key_file, text)) << "creates the key file";
  EXPECT_EQ(text.find("db password"), std::string::npos);
  secure_string plain;
  ASSERT_TRUE(plinth::decrypt_secure_string(text, key_file, plain));
  EXPECT_EQ(str(plain), "db password");

  secure_string other_plain;
  // Decryption fails with a missing key file, with a different key file, and with the default key
  // (a null key with length 0).
  EXPECT_FALSE(plinth::decrypt_secure_string(text, tmp.file("other/.key"), other_plain)) << "missing key file";
  std::string other_text;
  ASSERT_TRUE(plinth::encrypt_secure_string(S("x"), tmp.file("other/.key"), other_text));
  EXPECT_FALSE(plinth::decrypt_secure_string(text, tmp.file("other/.key"), other_plain)) << "another key";
  EXPECT_FALSE(plinth::decrypt_secure_string(text, nullptr, 0, other_plain)) << "the default key";

  // The key file's bytes given directly work the same way.
  secure_ustring key;
  // Passing the key file's bytes directly is the same as passing its path.
  ASSERT_TRUE(plinth::get_key(key_file, false, key));
  ASSERT_TRUE(plinth::decrypt_secure_string(text, key.data(), key.size(), plain));
  EXPECT_EQ(str(plain), "db password");
}

// ---------------------------------------------------------------------------------------------
// The built-in default key as a setting

class Default_Key : public ::testing::Test {
protected:
  // A key set with default_key(value) persists for the whole process, so each test resets it to
  // keep later tests unaffected.
  void TearDown() override { plinth::reset_default_key(); }

  // A null key with length 0 selects the default key, and both helpers use that form.
  static std::string enc_default(const std::string& plain) {
    std::string text;
    EXPECT_TRUE(plinth::encrypt_secure_string(S(plain), nullptr, 0, text));
    return text;
  }
  static bool dec_default(const std::string& text, std::string& plain) {
    secure_string p;
    bool ok = plinth::decrypt_secure_string(text, nullptr, 0, p);
    plain = str(p);
    return ok;
  }
};

TEST_F(Default_Key, BuiltInValueWhenNothingIsSet) {
  // With ZUDEDODER_DEFAULT_KEY unset, default_key() returns a non-empty built-in value that is the
  // same on every call.
  Env_Guard env("ZUDEDODER_DEFAULT_KEY", nullptr);
  secure_ustring builtin = plinth::default_key();
  ASSERT_FALSE(builtin.empty());
  EXPECT_EQ(plinth::default_key(), builtin);
  std::string text = enc_default("pw"), plain;
  ASSERT_TRUE(dec_default(text, plain));
  EXPECT_EQ(plain, "pw");
  // Null key means exactly the default key's bytes.
  secure_string p;
  ASSERT_TRUE(plinth::decrypt_secure_string(text, builtin.data(), builtin.size(), p));
  EXPECT_EQ(str(p), "pw");
}

TEST_F(Default_Key, EnvironmentOverridesTheBuiltInValue) {
  std::string builtin_text;
  {
    Env_Guard env("ZUDEDODER_DEFAULT_KEY", nullptr);
    builtin_text = enc_default("pw");
  }
  // The variable's value is used as the key bytes as written, so text made under the built-in key
  // no longer decrypts. An empty variable falls back to the built-in value.
  Env_Guard env("ZUDEDODER_DEFAULT_KEY", "site-key-1");
  secure_ustring k = plinth::default_key();
  EXPECT_EQ(std::string(k.begin(), k.end()), "site-key-1");
  std::string plain;
  EXPECT_FALSE(dec_default(builtin_text, plain));
  std::string site_text = enc_default("pw");
  ASSERT_TRUE(dec_default(site_text, plain));
  EXPECT_EQ(plain, "pw");
  {
    Env_Guard empty("ZUDEDODER_DEFAULT_KEY", "");
    EXPECT_TRUE(dec_default(builtin_text, plain)) << "an empty variable means the built-in value";
  }
}

// A value set in the process takes precedence over the environment until reset_default_key, after
// which the environment value applies again.
TEST_F(Default_Key, SetterOverridesEnvironmentUntilReset) {
  Env_Guard env("ZUDEDODER_DEFAULT_KEY", "site-key-1");
  std::string site_text = enc_default("pw"), plain;
  const std::string set = "process-key";
  plinth::default_key(secure_ustring(set.begin(), set.end()));
  EXPECT_EQ(plinth::default_key(), secure_ustring(set.begin(), set.end()));
  EXPECT_FALSE(dec_default(site_text, plain));
  std::string process_text = enc_default("pw2");
  ASSERT_TRUE(dec_default(process_text, plain));
  EXPECT_EQ(plain, "pw2");
  plinth::reset_default_key();
  ASSERT_TRUE(dec_default(site_text, plain));
  EXPECT_EQ(plain, "pw");
}

// A null key pointer means the default key only with length 0; with length 5 both directions fail.
TEST_F(Default_Key, NullKeyWithALengthIsRefused) {
  std::string text = enc_default("pw");
  secure_string p;
  EXPECT_FALSE(plinth::decrypt_secure_string(text, nullptr, 5, p));
  std::string out;
  EXPECT_FALSE(plinth::encrypt_secure_string(S("pw"), nullptr, 5, out));
}

// ---------------------------------------------------------------------------------------------
// AES_Decoder, against ciphertext made here with OpenSSL directly

std::string cbc_encrypt(const std::string& key, const std::string& iv, const std::string& plain, bool pad = true) {
  // Picks AES-128, -192 or -256 CBC by key length, with any other length taking 256. The output
  // gets 32 spare bytes for padding and is trimmed to what was produced. The IV is prefixed
  // because the decoder reads it from the front of the data. With pad false OpenSSL adds no
  // padding, so callers can craft last blocks ending in any bytes.
  const EVP_CIPHER* cipher = key.size() == 16 ? EVP_aes_128_cbc() : key.size() == 24 ? EVP_aes_192_cbc() : EVP_aes_256_cbc();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(plain.size() + 32, '\0');
  int n = 0, fin = 0;
  EVP_EncryptInit_ex(ctx, cipher, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(iv.data()));
  EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0);
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(&out[0]), &n,
                    reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(&out[0]) + n, &fin);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<std::size_t>(n + fin));
  return iv + out;
}

// Returns the decoder's output, or "<nothing>" on failure so a failure cannot be mistaken for an
// empty plaintext. A failed decoder must also report size 0.
std::string decoded(const std::string& data, const std::string& key, const char* mode = "cbc", int iv_len = -1,
                    bool encrypt = false) {
  plinth::AES_Decoder d(data.data(), data.size(), key.data(), key.size(), encrypt, mode, iv_len);
  if (!d.ok()) {
    EXPECT_EQ(d.size(), 0u) << "a failed decoder holds nothing";
  }
  return d.ok() ? std::string(reinterpret_cast<const char*>(d.data()), d.size()) : std::string("<nothing>");
}

TEST(AES_Decoder, DeciphersWithEachKeySize) {
  const std::string iv = "0123456789abcdef";
  // Plaintexts of 0, 1, 15, 16 and 17 bytes cover empty, partial and exact blocks, where 16 bytes
  // needs a whole padding block, plus embedded binary.
  for (std::size_t key_len : {16u, 24u, 32u}) {
    const std::string key(key_len, 'K');
    for (const std::string& plain : {std::string(), std::string("a"), std::string(15, 'b'), std::string(16, 'c'),
                                    std::string(17, 'd'), std::string("bin\0ary", 7)}) {
      SCOPED_TRACE("key " + std::to_string(key_len) + ", plain length " + std::to_string(plain.size()));
      EXPECT_EQ(decoded(cbc_encrypt(key, iv, plain), key), plain);
    }
  }
  const std::string key(16, 'K');
  // The mode name is matched regardless of case, and an explicit IV length of 16 works like the
  // default.
  EXPECT_EQ(decoded(cbc_encrypt(key, iv, "upper"), key, "CBC"), "upper");
  EXPECT_EQ(decoded(cbc_encrypt(key, iv, "explicit"), key, "cbc", 16), "explicit");
}

TEST(AES_Decoder, HoldsNothingOnAnyFailure) {
  const std::string iv = "fedcba9876543210";
  const std::string key(32, 'K');
  const std::string good = cbc_encrypt(key, iv, "column value");
  // A last block whose padding bytes are not all the same, and one that claims 17 bytes of padding.
  std::string bad_pad_1 = cbc_encrypt(key, iv, std::string(15, 'x') + "\x02", false);
  std::string bad_pad_2 = cbc_encrypt(key, iv, std::string(16, '\x11'), false);
  // A final padding byte of 0 is never valid PKCS#7 padding, which counts from 1 to the block
  // size.
  std::string zero_pad = cbc_encrypt(key, iv, std::string(15, 'x') + std::string(1, '\0'), false);
  // Every failure must leave the decoder empty. This covers bad padding, no ciphertext after the
  // IV, a length that is not whole blocks, key sizes other than 16, 24 or 32 bytes, a mode other
  // than cbc, an IV length other than 16, and encrypt set.
  struct Case {
    const char* what;
    std::string data;
    std::string key;
    const char* mode;
    int iv_len;
    bool encrypt;
  } cases[] = {
      {"bad padding bytes", bad_pad_1, key, "cbc", -1, false},
      {"padding longer than a block", bad_pad_2, key, "cbc", -1, false},
      {"zero padding", zero_pad, key, "cbc", -1, false},
      {"IV only", iv, key, "cbc", -1, false},
      {"empty", "", key, "cbc", -1, false},
      {"not whole blocks", good.substr(0, good.size() - 1), key, "cbc", -1, false},
      {"key of 15 bytes", good, key.substr(0, 15), "cbc", -1, false},
      {"key of 33 bytes", good, key + "K", "cbc", -1, false},
      {"empty key", good, "", "cbc", -1, false},
      {"other mode", good, key, "ecb", -1, false},
      {"other IV length", good, key, "cbc", 8, false},
      {"encrypting", good, key, "cbc", -1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(decoded(c.data, c.key, c.mode, c.iv_len, c.encrypt), "<nothing>");
  }
  // Null data, key or mode pointers also make the decoder fail, even with non-zero lengths.
  plinth::AES_Decoder null_data(nullptr, 32, key.data(), key.size(), false, "cbc", -1);
  EXPECT_FALSE(null_data.ok());
  plinth::AES_Decoder null_key(good.data(), good.size(), nullptr, 32, false, "cbc", -1);
  EXPECT_FALSE(null_key.ok());
  plinth::AES_Decoder null_mode(good.data(), good.size(), key.data(), key.size(), false, nullptr, -1);
  EXPECT_FALSE(null_mode.ok());
}

// ---------------------------------------------------------------------------------------------
// Text helpers

TEST(Hex, EveryByteValueAsTwoLowerCaseDigits) {
  std::string all;
  std::string expected;
  // Builds all 256 byte values with their expected "%02x" text, so hex() must give two lowercase
  // digits per byte with no separator.
  for (int i = 0; i < 256; ++i) {
    all += static_cast<char>(i);
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02x", i);
    expected += buf;
  }
  EXPECT_EQ(plinth::Hex_String_T<>(all.data(), all.size()).hex(), expected);
  EXPECT_EQ(plinth::Hex_String_T<>("", 0).hex(), "");
  // A null pointer with a non-zero length yields empty text, and the secure_string form returns
  // that type.
  EXPECT_EQ(plinth::Hex_String_T<>(nullptr, 4).hex(), "");
  EXPECT_EQ(plinth::Hex_String_T<secure_string>("\xAB\x01", 2).hex(), S("ab01"));

  std::string out = "x'";
  // append_hex adds to the existing content, and the embedded NUL byte is encoded rather than
  // ending the input.
  plinth::append_hex(out, "\xff\x00\x10", 3);
  EXPECT_EQ(out, "x'ff0010");
}

TEST(UUID, BinaryToText) {
  const unsigned char ordered[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                     0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
  const unsigned char high[16] = {0xde, 0xad, 0xbe, 0xef, 0xFE, 0xED, 0xFA, 0xCE,
                                  0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff};
  // Bytes print in order as lowercase hex, grouped 4-2-2-2-6 with hyphens; a null pointer gives
  // "".
  EXPECT_EQ(plinth::uuid_binary_to_string(ordered), "00010203-0405-0607-0809-0a0b0c0d0e0f");
  EXPECT_EQ(plinth::uuid_binary_to_string(high), "deadbeef-feed-face-8000-0000000000ff");
  EXPECT_EQ(plinth::uuid_binary_to_string(nullptr), "");
}

TEST(Anonymize, MasksTheRangeInPlace) {
  // anonymize replaces the characters in [from, to) with '*', clamping to to the length. For
  // example ("secret", 2, 4) masks indices 2 and 3, giving "se**et". A from at or past the end, or
  // a to not above from, leaves the text unchanged.
  struct Case {
    std::string text;
    std::size_t from, to;
    std::string expected;
  } cases[] = {
      {"secret", 0, std::string::npos, "******"},
      {"secret", 2, 4, "se**et"},
      {"secret", 4, 100, "secr**"},
      {"secret", 6, std::string::npos, "secret"},
      {"secret", 9, std::string::npos, "secret"},
      {"secret", 3, 3, "secret"},
      {"secret", 4, 2, "secret"},
      {"", 0, std::string::npos, ""},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.text + " " + std::to_string(c.from) + " " + std::to_string(c.to));
    plinth::anonymize(c.text, c.from, c.to);
    EXPECT_EQ(c.text, c.expected);
  }
}

TEST(Anonymize, MasksUntilTheCharacter) {
  // anonymize_until masks everything before the first occurrence of c, or the whole text when c is
  // absent; a leading c leaves nothing to mask.
  struct Case {
    std::string text;
    int c;
    std::string expected;
  } cases[] = {
      {"user@example.com", '@', "****@example.com"},
      {"a@b@c", '@', "*@b@c"},
      {"@lead", '@', "@lead"},
      {"nobody", '@', "******"},
      {"", '@', ""},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.text);
    plinth::anonymize_until(c.text, c.c);
    EXPECT_EQ(c.text, c.expected);
  }
}

TEST(OpenSSL_Objects, RegisteredOnceAndFoundByNumberAndName) {
  plinth::OpenSSL_add_ms_auth_code_objects();
  int nid = OBJ_txt2nid("1.3.6.1.4.1.311.2.1.4");
  ASSERT_NE(nid, NID_undef);
  // A second registration must keep the same numeric id. Each object must be found by its dotted
  // number, and the first also by its short name.
  plinth::OpenSSL_add_ms_auth_code_objects();
  EXPECT_EQ(OBJ_txt2nid("1.3.6.1.4.1.311.2.1.4"), nid);
  for (const char* oid : {"1.3.6.1.4.1.311.2.1.12", "1.3.6.1.4.1.311.2.1.15"})
    EXPECT_NE(OBJ_txt2nid(oid), NID_undef) << oid;
  EXPECT_EQ(OBJ_sn2nid("SPC_INDIRECT_DATA_OBJID"), nid);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// secure_string: nothing of a secret outlives the string, in its own storage or on the heap

namespace {

// Every block this program frees is searched for the watched text before it goes back.
std::atomic<const char*> watched_secret{nullptr};
// Set from the delete operators, which may run on any thread, hence atomic.
std::atomic<bool> freed_with_secret{false};

// Scans the block's whole usable size, not just the size requested, so a secret left in an
// allocation's slack is also found. It runs just before free, while the block still holds its last
// contents.
void check_freed(void* p) noexcept {
  const char* secret = watched_secret.load();
  if (p == nullptr || secret == nullptr) return;
  if (::memmem(p, ::malloc_usable_size(p), secret, std::strlen(secret)) != nullptr) freed_with_secret = true;
}

}  // namespace

// This program's allocation functions are malloc and free, so that a freed block's size is known.
// Every form is replaced, nothrow and array ones included: a block from a form left to the
// run-time (ACE allocates with nothrow new) would otherwise be freed here by the wrong function,
// which AddressSanitizer reports as a mismatch.
void* operator new(std::size_t n) {
  // malloc(0) may return null, so a zero-size request asks for 1 byte to keep new's non-null
  // result.
  if (void* p = std::malloc(n != 0 ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n != 0 ? n : 1); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n != 0 ? n : 1); }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// The sized, array and nothrow deletes all route here, so every freed block is scanned exactly
// once.
void operator delete(void* p) noexcept {
  check_freed(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { operator delete(p); }
#pragma GCC diagnostic pop

TEST(Secure_String, NoCopyOfAShortOrLongSecretOutlivesIt) {
  // The short one fits a string's inline buffer, the long one does not.
  for (const char* secret : {"pw-7", "a-long-password-that-needs-heap-storage-0123456789"}) {
    SCOPED_TRACE(secret);
    freed_with_secret = false;
    watched_secret = secret;
    // Building the strings in raw storage and destroying them explicitly lets their own bytes be
    // searched after destruction, so the inline buffer must be wiped too. The copy, move, append
    // and assignment may each allocate and free heap blocks, and every one of those is scanned.
    alignas(secure_string) unsigned char storage[3][sizeof(secure_string)];
    auto* original = new (storage[0]) secure_string(secret);
    auto* copy = new (storage[1]) secure_string(*original);
    auto* moved = new (storage[2]) secure_string(std::move(*copy));
    moved->append("!");
    *original = *moved;
    // Destroyed in reverse order of construction.
    for (int i = 2; i >= 0; --i) reinterpret_cast<secure_string*>(storage[i])->~secure_string();
    // Watching stops before the checks, so blocks freed for gtest's own messages are not counted;
    // those may hold the secret through SCOPED_TRACE.
    watched_secret = nullptr;
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(::memmem(storage[i], sizeof storage[i], secret, std::strlen(secret)), nullptr) << "object " << i;
    }
    EXPECT_FALSE(freed_with_secret.load());
  }
}
