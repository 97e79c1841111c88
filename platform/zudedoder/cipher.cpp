/*
 * Enciphers and deciphers short secrets with AES-256-GCM through the function table that
 * crypto_api() supplies, keyed by the SHA-256 of whatever key bytes are given and written as hex
 * text of IV, ciphertext and tag. Keys come from 32-byte key files, which are read or, on request,
 * created through a private temporary file and a link, or from a process-wide default chosen under
 * one mutex: an explicit setting, then the environment variable, then the built-in text. A CBC
 * decoder for data that carries its IV in its first block, and a one-time registration of three
 * object identifiers, use the same table. Failures answer false or an empty result and leave errno
 * set.
 */
#include "platform/zudedoder/cipher.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/sha.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/zudedoder/crypto_api.h"
#include "platform/zudedoder/file_util.h"
#include "platform/zudedoder/text_util.h"

namespace plinth {
namespace {

// Text form of an enciphered string: lower-case hex of IV || ciphertext || tag.
constexpr std::size_t IV_LEN = 12;
// Appended after the ciphertext, so the hex text of an empty plain text is 2 * (12 + 16) = 56
// characters, the shortest text gcm_decrypt accepts.
constexpr std::size_t TAG_LEN = 16;
// A key file must hold exactly this many bytes; read_key_file refuses any other size with EINVAL.
constexpr std::size_t KEY_FILE_LEN = 32;

// Used as key text only when no override is set and the environment variable is unset or empty.
constexpr char BUILTIN_DEFAULT_KEY[] = "zudedoder:7c1e5a93d04b6f28e9a1c3b7";
constexpr char DEFAULT_KEY_ENV[] = "ZUDEDODER_DEFAULT_KEY";

struct Cipher_Ctx_Deleter {
  // Only ever holds a context made through the loaded table.
  void operator()(EVP_CIPHER_CTX* ctx) const { crypto_api()->EVP_CIPHER_CTX_free(ctx); }
};
using Cipher_Ctx = std::unique_ptr<EVP_CIPHER_CTX, Cipher_Ctx_Deleter>;

// Wiped on scope exit: derived keys must not stay on the stack.
struct Derived_Key {
  // Sized to the SHA-256 digest, 32 bytes, which is exactly an AES-256 key.
  unsigned char bytes[SHA256_DIGEST_LENGTH];
  ~Derived_Key() { secure_wipe(bytes, sizeof bytes); }
};

// Hashes the given key bytes with SHA-256 into out. A null key with length 0 hashes zero bytes
// (the dummy byte is only there to give the call a non-null pointer), while a null key with a
// nonzero length fails.
bool derive_key(const void* key, std::size_t key_len, Derived_Key& out) {
  const Crypto_Api* c = crypto_api();
  if (!c) return false;
  if (!key && key_len) return false;
  static const unsigned char none = 0;
  return c->EVP_Digest(key ? key : &none, key_len, out.bytes, nullptr, c->EVP_sha256(), nullptr) == 1;
}

// Accepts digits in either case, so hex_decode takes upper-case text too; anything else is -1.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Odd lengths fail at once; "0aFF" gives the two bytes 0x0A and 0xFF. On a bad digit it answers
// false with out already resized and partly filled.
bool hex_decode(const char* text, std::size_t len, std::string& out) {
  if (len % 2) return false;
  out.resize(len / 2);
  for (std::size_t i = 0; i < len; i += 2) {
    int hi = hex_value(static_cast<unsigned char>(text[i]));
    int lo = hex_value(static_cast<unsigned char>(text[i + 1]));
    if (hi < 0 || lo < 0) return false;
    out[i / 2] = static_cast<char>((hi << 4) | lo);
  }
  return true;
}

bool gcm_encrypt(const char* text, std::size_t len, const void* key, std::size_t key_len,
                 secure_string& result) {
  const Crypto_Api* c = crypto_api();
  if (!c) return false;
  // Capped at INT32_MAX because EVP_EncryptUpdate takes its length as an int.
  if ((!text && len) || len > static_cast<std::size_t>(INT32_MAX)) {
    errno = EINVAL;
    return false;
  }
  Derived_Key dk;
  if (!derive_key(key, key_len, dk)) {
    errno = EINVAL;
    return false;
  }
  // A fresh random IV on each call, so the same plain text under the same key gives a different
  // text every time.
  unsigned char iv[IV_LEN];
  if (c->RAND_bytes(iv, sizeof iv) != 1) {
    errno = EIO;
    return false;
  }
  Cipher_Ctx ctx(c->EVP_CIPHER_CTX_new());
  // Laid out as IV at 0, ciphertext at 12 (GCM adds no padding, so it is len bytes) and the
  // 16-byte tag at 12 + len; for len 5 that is 33 bytes, 66 hex characters.
  secure_ustring out(IV_LEN + len + TAG_LEN, 0);
  std::memcpy(&out[0], iv, IV_LEN);
  int n = 0, fin = 0;
  // Update is skipped for an empty plain text; Final writes after the n bytes Update produced. Any
  // failing step clears the library's error queue and reports EIO.
  if (!ctx || c->EVP_EncryptInit_ex(ctx.get(), c->EVP_aes_256_gcm(), nullptr, dk.bytes, iv) != 1 ||
      (len && c->EVP_EncryptUpdate(ctx.get(), &out[IV_LEN], &n,
                                reinterpret_cast<const unsigned char*>(text), static_cast<int>(len)) != 1) ||
      c->EVP_EncryptFinal_ex(ctx.get(), &out[IV_LEN] + n, &fin) != 1 ||
      c->EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, TAG_LEN, &out[IV_LEN + len]) != 1) {
    c->ERR_clear_error();
    errno = EIO;
    return false;
  }
  std::string hex;
  append_hex(hex, out.data(), out.size());
  result.assign(hex.begin(), hex.end());
  return true;
}

bool gcm_decrypt(const char* text, std::size_t len, const void* key, std::size_t key_len,
                 secure_string& plain) {
  const Crypto_Api* c = crypto_api();
  if (!c) return false;
  std::string raw;
  Derived_Key dk;
  // Null, odd-length or non-hex text, text under 56 characters (IV and tag alone), and bodies too
  // long for an int all fail as EBADMSG, the same as a wrong key. The length check comes first, so
  // the subtraction below cannot wrap.
  if (!text || len < 2 * (IV_LEN + TAG_LEN) || !hex_decode(text, len, raw) ||
      raw.size() - IV_LEN - TAG_LEN > static_cast<std::size_t>(INT32_MAX) ||
      !derive_key(key, key_len, dk)) {
    errno = EBADMSG;
    return false;
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
  // Decoded bytes minus 12 of IV and 16 of tag: 66 hex characters decode to 33 bytes, a body of 5.
  const std::size_t body = raw.size() - IV_LEN - TAG_LEN;
  secure_string out(body, '\0');
  Cipher_Ctx ctx(c->EVP_CIPHER_CTX_new());
  int n = 0, fin = 0;
  unsigned char tag[TAG_LEN];
  // The tag is set after the update and before Final, which is where GCM checks it; a wrong key or
  // any altered byte fails there.
  std::memcpy(tag, bytes + IV_LEN + body, TAG_LEN);
  bool ok = ctx && c->EVP_DecryptInit_ex(ctx.get(), c->EVP_aes_256_gcm(), nullptr, dk.bytes, bytes) == 1 &&
            (body == 0 || c->EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(&out[0]), &n,
                                            bytes + IV_LEN, static_cast<int>(body)) == 1) &&
            c->EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, TAG_LEN, tag) == 1 &&
            c->EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(&out[0]) + n, &fin) == 1;
  // The raw form is ciphertext only, yet nothing of it is worth leaving behind either.
  secure_wipe(&raw[0], raw.size());
  if (!ok) {
    c->ERR_clear_error();
    errno = EBADMSG;
    return false;
  }
  // plain changes only on success; on failure it keeps what the caller had.
  plain.swap(out);
  return true;
}

std::mutex& default_key_mutex() {
  static std::mutex m;
  return m;
}

// Guarded by default_key_mutex().
secure_ustring& default_key_override() {
  static secure_ustring key;
  return key;
}
// Tells an override apart from no override, so a key explicitly set to empty still takes
// precedence over the environment and the built-in text.
bool default_key_set = false;

// "a/b/key" gives "a/b", "/key" gives "/", and "key" gives an empty string, meaning no folder to
// create.
std::string dir_name(const std::string& path) {
  std::string::size_type slash = path.find_last_of('/');
  if (slash == std::string::npos) return std::string();
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Only a regular file of exactly 32 bytes is a key. Reads loop until all 32 bytes arrive, retrying
// on EINTR and treating an early end of file as EINVAL; key is replaced only after the whole key
// is read. errno from open is kept, so get_key can tell a missing file (ENOENT) apart.
bool read_key_file(const std::string& path, secure_ustring& key) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(KEY_FILE_LEN)) {
    ::close(fd);
    errno = EINVAL;
    return false;
  }
  secure_ustring buf(KEY_FILE_LEN, 0);
  std::size_t got = 0;
  while (got < KEY_FILE_LEN) {
    ssize_t r = ::read(fd, &buf[got], KEY_FILE_LEN - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      int e = r < 0 ? errno : EINVAL;
      ::close(fd);
      errno = e;
      return false;
    }
    got += static_cast<std::size_t>(r);
  }
  ::close(fd);
  key.swap(buf);
  return true;
}


// The key is written to a private temporary file and linked into place, so a reader never sees
// a half-written key and two processes creating the same key file end up sharing one key.
bool create_key_file(const std::string& path) {
  const Crypto_Api* c = crypto_api();
  if (!c) return false;
  unsigned char key[KEY_FILE_LEN];
  if (c->RAND_bytes(key, sizeof key) != 1) {
    c->ERR_clear_error();
    errno = EIO;
    return false;
  }
  // mkstemp replaces the six X's and creates the file owner-only beside the key's path, so the
  // later link or rename stays within one file system.
  std::string tmp = path + ".XXXXXX";
  int fd = ::mkstemp(&tmp[0]);
  if (fd < 0) {
    secure_wipe(key, sizeof key);
    return false;
  }
  // Permissions first, then the 32 bytes, then fsync so the key is on the disk before it has its
  // name; e keeps the errno of the failing step before the wipe and close can change it.
  bool ok = ::fchmod(fd, 0600) == 0 && write_fd(fd, key, sizeof key) && ::fsync(fd) == 0;
  int e = errno;
  secure_wipe(key, sizeof key);
  if (::close(fd) != 0 && ok) {
    ok = false;
    e = errno;
  }
  if (ok && ::link(tmp.c_str(), path.c_str()) != 0) {
    e = errno;
    // Somebody else made it first: theirs is the key. Other link failures (file systems without
    // hard links) fall back to a rename.
    ok = e == EEXIST || ::rename(tmp.c_str(), path.c_str()) == 0;
    // On EEXIST the result is success, since the key now at path is read back by get_key;
    // otherwise the rename's errno is reported.
    if (!ok && e != EEXIST) e = errno;
  }
  ::unlink(tmp.c_str());
  errno = e;
  return ok;
}

}  // namespace

// Empty on any failure, with errno telling why; a successful result is never empty, being at least
// 56 characters.
secure_string encrypt_string(const char* text, std::size_t len, const char* key, std::size_t key_len) {
  secure_string out;
  gcm_encrypt(text, len, key, key_len, out);
  return out;
}

secure_string encrypt_string(const secure_string& text, const char* key, std::size_t key_len) {
  return encrypt_string(text.data(), text.size(), key, key_len);
}

bool decrypt_string(const char* text, std::size_t len, const char* key, std::size_t key_len,
                    secure_string& plain) {
  return gcm_decrypt(text, len, key, key_len, plain);
}

secure_string decrypt_string(const char* text, std::size_t len, const char* key, std::size_t key_len) {
  secure_string out;
  gcm_decrypt(text, len, key, key_len, out);
  return out;
}

secure_string decrypt_string(const secure_string& text, const char* key, std::size_t key_len) {
  return decrypt_string(text.data(), text.size(), key, key_len);
}

// An empty path or one with an embedded NUL is EINVAL. Reading comes first; only a missing file
// (ENOENT) with create set leads to making one. The new file is then read back rather than
// trusted, so when another process won the link, the key returned is theirs.
bool get_key(const std::string& path, bool create, secure_ustring& key) {
  if (path.empty() || path.find('\0') != std::string::npos) {
    errno = EINVAL;
    return false;
  }
  if (read_key_file(path, key)) return true;
  if (!create || errno != ENOENT) return false;
  std::string dir = dir_name(path);
  // The folder is made, and made owner-only, only when missing; an existing folder keeps its mode.
  if (!dir.empty() && !is_directory(dir)) {
    if (!mkdir_p(dir, 0700)) return false;
    // mkdir honours the umask; the key's folder is owner-only whatever the umask says.
    ::chmod(dir.c_str(), 0700);
  }
  if (!create_key_file(path)) return false;
  return read_key_file(path, key);
}

// Lookup order is override, then a non-empty environment variable, then the built-in text; the
// environment is read on every call. A copy is returned so the caller keeps it after the lock is
// released.
secure_ustring default_key() {
  std::lock_guard<std::mutex> lock(default_key_mutex());
  if (default_key_set) return default_key_override();
  const char* env = std::getenv(DEFAULT_KEY_ENV);
  const char* text = env && *env ? env : BUILTIN_DEFAULT_KEY;
  return secure_ustring(reinterpret_cast<const unsigned char*>(text),
                        reinterpret_cast<const unsigned char*>(text) + std::strlen(text));
}

// Stored as given; even an empty key counts as set until reset_default_key().
void default_key(const secure_ustring& key) {
  std::lock_guard<std::mutex> lock(default_key_mutex());
  default_key_override() = key;
  default_key_set = true;
}

// Back to the environment variable or the built-in text.
void reset_default_key() {
  std::lock_guard<std::mutex> lock(default_key_mutex());
  default_key_override().clear();
  default_key_set = false;
}

// Never creates the key file: text enciphered before it existed cannot be deciphered with a key
// made now.
bool decrypt_secure_string(const std::string& text, const std::string& key_file, secure_string& plain) {
  secure_ustring key;
  if (!get_key(key_file, false, key)) return false;
  return gcm_decrypt(text.data(), text.size(), key.data(), key.size(), plain);
}

// A null key with length 0 means the default key; a null key with a nonzero length is EINVAL.
bool decrypt_secure_string(const std::string& text, const unsigned char* key, std::size_t key_len,
                           secure_string& plain) {
  if (!key) {
    if (key_len) {
      errno = EINVAL;
      return false;
    }
    secure_ustring dk = default_key();
    return gcm_decrypt(text.data(), text.size(), dk.data(), dk.size(), plain);
  }
  return gcm_decrypt(text.data(), text.size(), key, key_len, plain);
}

bool encrypt_secure_string(const secure_string& plain, const std::string& key_file, std::string& text) {
  secure_ustring key;
  // The command-line tool may run before any host made the key; the key it makes is the one the
  // host will read.
  if (!get_key(key_file, true, key)) return false;
  secure_string out;
  if (!gcm_encrypt(plain.data(), plain.size(), key.data(), key.size(), out)) return false;
  text.assign(out.begin(), out.end());
  return true;
}

// Same key rules as the deciphering form: null key and length 0 for the default key, null key with
// a length for EINVAL.
bool encrypt_secure_string(const secure_string& plain, const unsigned char* key, std::size_t key_len,
                           std::string& text) {
  secure_string out;
  if (!key) {
    if (key_len) {
      errno = EINVAL;
      return false;
    }
    secure_ustring dk = default_key();
    if (!gcm_encrypt(plain.data(), plain.size(), dk.data(), dk.size(), out)) return false;
  } else if (!gcm_encrypt(plain.data(), plain.size(), key, key_len, out)) {
    return false;
  }
  text.assign(out.begin(), out.end());
  return true;
}

// All work happens here; any refusal leaves ok_ false and out_ empty. Needs decryption, mode "cbc"
// in any case, iv_len -1 or 16, and data of whole blocks, at least two: 48 bytes are a 16-byte IV
// and 32 bytes of ciphertext.
AES_Decoder::AES_Decoder(const void* data, std::size_t len, const void* key, std::size_t key_len,
                         bool encrypt, const char* mode, int iv_len) {
  constexpr std::size_t BLOCK = 16;
  const Crypto_Api* c = crypto_api();
  if (!c) return;
  if (encrypt || !data || !key || !mode || strcasecmp(mode, "cbc") != 0 ||
      (iv_len != -1 && iv_len != static_cast<int>(BLOCK)) || len < 2 * BLOCK || len % BLOCK ||
      len > static_cast<std::size_t>(INT32_MAX))
    return;
  // The key length picks the variant: 16 bytes AES-128, 24 AES-192, 32 AES-256; any other length
  // leaves the decoder empty.
  const EVP_CIPHER* cipher = key_len == 16   ? c->EVP_aes_128_cbc()
                             : key_len == 24 ? c->EVP_aes_192_cbc()
                             : key_len == 32 ? c->EVP_aes_256_cbc()
                                             : nullptr;
  if (!cipher) return;
  const auto* in = static_cast<const unsigned char*>(data);
  Cipher_Ctx ctx(c->EVP_CIPHER_CTX_new());
  // Deciphering never yields more than it was given; the IV block leaves room to spare.
  secure_ustring out(len, 0);
  int n = 0, fin = 0;
  // The first block is passed as the IV and only the rest is deciphered; Final checks and strips
  // the PKCS#7 padding, which is where a wrong key usually shows.
  if (!ctx || c->EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, static_cast<const unsigned char*>(key), in) != 1 ||
      c->EVP_DecryptUpdate(ctx.get(), &out[0], &n, in + BLOCK, static_cast<int>(len - BLOCK)) != 1 ||
      c->EVP_DecryptFinal_ex(ctx.get(), &out[0] + n, &fin) != 1) {
    c->ERR_clear_error();
    return;
  }
  // n + fin is the plain text after padding is removed: 32 bytes of ciphertext ending in a full
  // padding block yield 16.
  out.resize(static_cast<std::size_t>(n + fin));
  out_.swap(out);
  ok_ = true;
}

AES_Decoder::~AES_Decoder() = default;

// The table check comes before call_once, so a call made while the table is missing does not use
// up the flag and a later call can still register. call_once keeps concurrent callers from
// checking and creating at once.
void OpenSSL_add_ms_auth_code_objects() {
  static std::once_flag once;
  const Crypto_Api* c = crypto_api();
  if (!c) return;
  std::call_once(once, [c] {
    static const struct {
      const char* oid;
      const char* sn;
      const char* ln;
    } objects[] = {
        {"1.3.6.1.4.1.311.2.1.4", "SPC_INDIRECT_DATA_OBJID", "SPC_INDIRECT_DATA_OBJID"},
        {"1.3.6.1.4.1.311.2.1.12", "SPC_SP_OPUS_INFO_OBJID", "SPC_SP_OPUS_INFO_OBJID"},
        {"1.3.6.1.4.1.311.2.1.15", "SPC_PE_IMAGE_DATA_OBJID", "SPC_PE_IMAGE_DATA_OBJID"},
    };
    for (const auto& o : objects) {
      // Another component of the process may have registered them already, under these or other
      // names; registering twice would fail, so only unknown identifiers are added.
      if (c->OBJ_txt2nid(o.oid) != NID_undef || c->OBJ_sn2nid(o.sn) != NID_undef || c->OBJ_ln2nid(o.ln) != NID_undef)
        continue;
      // Its result is not checked; whatever error it queues is cleared with the others below.
      c->OBJ_create(o.oid, o.sn, o.ln);
    }
    c->ERR_clear_error();
  });
}

}  // namespace plinth
