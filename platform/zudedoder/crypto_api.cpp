#include "platform/zudedoder/crypto_api.h"

#include <dlfcn.h>

#include <cerrno>
#include <mutex>

#include <openssl/opensslv.h>

namespace plinth {
namespace {

#define PLINTH_TEXT2(x) #x
#define PLINTH_TEXT(x) PLINTH_TEXT2(x)
// The library of the OpenSSL release the headers belong to ("libcrypto.so.3").
const char LIBCRYPTO[] = "libcrypto.so." PLINTH_TEXT(OPENSSL_SHLIB_VERSION);

const Crypto_Api* load() {
  // Kept for the life of the process, like a linked library.
  void* lib = ::dlopen(LIBCRYPTO, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return nullptr;
  static Crypto_Api api;
  bool complete = true;
#define PLINTH_CRYPTO_RESOLVE(name)                                                     \
  api.name = reinterpret_cast<decltype(api.name)>(::dlsym(lib, #name));                \
  complete = complete && api.name != nullptr;
  PLINTH_CRYPTO_FUNCTIONS(PLINTH_CRYPTO_RESOLVE)
#undef PLINTH_CRYPTO_RESOLVE
  if (!complete) return nullptr;
  api.OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
  return &api;
}

}  // namespace

const Crypto_Api* crypto_api() {
  static std::once_flag once;
  static const Crypto_Api* api = nullptr;
  std::call_once(once, [] { api = load(); });
  if (api == nullptr) errno = ELIBACC;
  return api;
}

}  // namespace plinth
