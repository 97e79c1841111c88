#include "platform/zudedoder/secure_allocator.h"

#include <string.h>

namespace plinth {

void secure_wipe(void* p, std::size_t n) noexcept {
  // explicit_bzero is never optimised away, like OPENSSL_cleanse, and needs no libcrypto.
  if (p && n) ::explicit_bzero(p, n);
}

}  // namespace plinth
