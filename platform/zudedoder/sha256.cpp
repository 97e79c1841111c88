#include "platform/zudedoder/sha256.h"

#include "platform/zudedoder/crypto_api.h"
#include "platform/zudedoder/text_util.h"

namespace plinth {

Sha256::Sha256() : ctx_(nullptr), ok_(false) {
  const Crypto_Api* c = crypto_api();
  if (c == nullptr) return;
  ctx_ = c->EVP_MD_CTX_new();
  ok_ = ctx_ != nullptr && c->EVP_DigestInit_ex(ctx_, c->EVP_sha256(), nullptr) == 1;
}

Sha256::~Sha256() {
  // ctx_ is only ever set through a loaded table.
  if (ctx_ != nullptr) crypto_api()->EVP_MD_CTX_free(ctx_);
}

void Sha256::update(const void* data, std::size_t len) {
  if (!ok_ || len == 0) return;
  ok_ = crypto_api()->EVP_DigestUpdate(ctx_, data, len) == 1;
}

std::string Sha256::hex() const {
  if (!ok_) return std::string();
  const Crypto_Api* c = crypto_api();
  // Finished on a copy, so that the running digest can take more bytes.
  EVP_MD_CTX* copy = c->EVP_MD_CTX_new();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const bool done = copy != nullptr && c->EVP_MD_CTX_copy_ex(copy, ctx_) == 1 &&
                    c->EVP_DigestFinal_ex(copy, md, &len) == 1;
  if (copy != nullptr) c->EVP_MD_CTX_free(copy);
  std::string out;
  if (done) append_hex(out, md, len);
  return out;
}

}  // namespace plinth
