#include "platform/zudedoder/secure_allocator.h"

#include <openssl/crypto.h>

namespace plinth {

void secure_wipe(void* p, std::size_t n) noexcept {
  if (p && n) OPENSSL_cleanse(p, n);
}

}  // namespace plinth
