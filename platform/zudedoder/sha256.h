#ifndef PLATFORM_ZUDEDODER_SHA256_H
#define PLATFORM_ZUDEDODER_SHA256_H

#include <cstddef>
#include <string>

struct evp_md_ctx_st;

namespace plinth {

// A streaming SHA-256 through libcrypto as loaded on first use (crypto_api.h): the one digest of
// the backup channel, its streams and the back ends' own stream trailers.
//
// What it refuses: nothing is thrown. When libcrypto cannot be loaded or a step fails, good()
// turns false and hex() answers empty, so a caller never mistakes a failed digest for one of
// no bytes.
class Sha256 {
public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  bool good() const { return ok_; }
  void update(const void* data, std::size_t len);
  // Lower-case hex of the bytes given so far; empty on failure. The digest goes on: later
  // update() calls add to the same bytes.
  std::string hex() const;

private:
  evp_md_ctx_st* ctx_;
  bool ok_;
};

}  // namespace plinth

#endif
