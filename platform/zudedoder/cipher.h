#ifndef PLATFORM_ZUDEDODER_CIPHER_H
#define PLATFORM_ZUDEDODER_CIPHER_H

#include <cstddef>
#include <string>

#include "platform/zudedoder/secure_allocator.h"

namespace plinth {

// Authenticated cipher (AES-256-GCM, key = SHA-256 of the key string, random IV) with a text
// form. decrypt_string of text made with another key, or of any other text, yields an empty
// string and sets errno to EBADMSG; it never crashes.
secure_string encrypt_string(const char* text, std::size_t len, const char* key, std::size_t key_len);
secure_string encrypt_string(const secure_string& text, const char* key, std::size_t key_len);
secure_string decrypt_string(const char* text, std::size_t len, const char* key, std::size_t key_len);
secure_string decrypt_string(const secure_string& text, const char* key, std::size_t key_len);
// As decrypt_string, telling failure apart from an empty plain text.
bool decrypt_string(const char* text, std::size_t len, const char* key, std::size_t key_len,
                    secure_string& plain);

// Local key files: 32 random bytes (OpenSSL's generator), created owner-only (0600) together with
// their directory (0700) when `create` is set. False (errno kept) when the file cannot be read or
// made, or does not hold a key.
// A key file that is not a regular file (opened without blocking, so a FIFO does not hang) fails
// with EINVAL; one that group or others may read or write is refused with EPERM and an error in
// the log.
bool get_key(const std::string& path, bool create, secure_ustring& key);
// The reason to show for a get_key failure with errno `err`.
const char* key_file_error(int err);

// The runtime's built-in default key: a setting whose default is the built-in value. The
// environment variable ZUDEDODER_DEFAULT_KEY overrides the built-in value; default_key(text)
// overrides both for this process.
secure_ustring default_key();
void default_key(const secure_ustring& key);
void reset_default_key();

// Configuration-form secrets: enciphered with a key file's key, or with the key given by pointer
// and length, where a null key and length 0 mean the built-in default key.
bool decrypt_secure_string(const std::string& text, const std::string& key_file, secure_string& plain);
bool decrypt_secure_string(const std::string& text, const unsigned char* key, std::size_t key_len,
                           secure_string& plain);
bool encrypt_secure_string(const secure_string& plain, const std::string& key_file, std::string& text);
bool encrypt_secure_string(const secure_string& plain, const unsigned char* key, std::size_t key_len,
                           std::string& text);

// AES-CBC decoder for enciphered result columns: key of 16, 24 or 32 bytes, IV carried as the
// first 16-byte block of the data, PKCS#7 padding. With `encrypt` false it deciphers; `mode` must
// be "cbc"; `iv_len` -1 means "IV in the data". On any failure it holds nothing (size() 0,
// ok() false).
class AES_Decoder {
public:
  AES_Decoder(const void* data, std::size_t len, const void* key, std::size_t key_len, bool encrypt,
              const char* mode, int iv_len);
  ~AES_Decoder();
  AES_Decoder(const AES_Decoder&) = delete;
  AES_Decoder& operator=(const AES_Decoder&) = delete;

  bool ok() const { return ok_; }
  const unsigned char* data() const { return out_.data(); }
  std::size_t size() const { return out_.size(); }

private:
  secure_ustring out_;
  bool ok_ = false;
};

// Registers the extra object identifiers the product uses with OpenSSL. Idempotent.
void OpenSSL_add_ms_auth_code_objects();

}  // namespace plinth

#endif
