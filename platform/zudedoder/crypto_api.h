#ifndef PLATFORM_ZUDEDODER_CRYPTO_API_H
#define PLATFORM_ZUDEDODER_CRYPTO_API_H

// OpenSSL's libcrypto, loaded the first time a secret is handled rather than with the program.
// Mapping and relocating libcrypto is a large share of a short-lived host's start (thousands of
// symbols, bound at load), and most runs never touch a secret: a database without a password,
// a query, an export. So the runtime library does not link libcrypto; it opens it on first use
// and calls it through the table below, whose members have exactly the types of the OpenSSL
// functions they stand for (the headers are OpenSSL's own).

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/objects.h>
#include <openssl/rand.h>

namespace plinth {

#define PLINTH_CRYPTO_FUNCTIONS(X)                                                                  \
  X(OPENSSL_init_crypto) X(ERR_clear_error) X(RAND_bytes) X(EVP_Digest) X(EVP_sha256) X(HMAC)      \
  X(EVP_CIPHER_CTX_new) X(EVP_CIPHER_CTX_free) X(EVP_CIPHER_CTX_ctrl) X(EVP_EncryptInit_ex)        \
  X(EVP_EncryptUpdate) X(EVP_EncryptFinal_ex) X(EVP_DecryptInit_ex) X(EVP_DecryptUpdate)           \
  X(EVP_DecryptFinal_ex) X(EVP_aes_128_cbc) X(EVP_aes_192_cbc) X(EVP_aes_256_cbc)                 \
  X(EVP_aes_256_gcm) X(OBJ_create) X(OBJ_txt2nid) X(OBJ_sn2nid) X(OBJ_ln2nid) X(CRYPTO_memcmp) \
  X(EVP_MD_CTX_new) X(EVP_MD_CTX_free) X(EVP_DigestInit_ex) X(EVP_DigestUpdate)               \
  X(EVP_DigestFinal_ex) X(EVP_MD_CTX_copy_ex)

struct Crypto_Api {
#define PLINTH_CRYPTO_MEMBER(name) decltype(&::name) name = nullptr;
  PLINTH_CRYPTO_FUNCTIONS(PLINTH_CRYPTO_MEMBER)
#undef PLINTH_CRYPTO_MEMBER
};

// The loaded table, every member set; loaded once per process (thread-safe), with OpenSSL's
// cipher and digest tables initialised. Null, with errno ELIBACC, when libcrypto cannot be
// opened or lacks one of the functions; every later call answers the same.
const Crypto_Api* crypto_api();

}  // namespace plinth

#endif
