#ifndef MODELS_DATABASE_KV_KEY_H
#define MODELS_DATABASE_KV_KEY_H

#include <string>
#include <utility>

namespace database {
namespace kv {

// A key as the server stores it. Keys are byte strings: any byte, NUL included.
class Key {
public:
  // Flag bit: the name is already the stored name; make_key() adds no prefix. Keys that a scan
  // yields carry it. The other bits are the back end's.
  static constexpr unsigned int NO_PREFIX = 4;

  Key(std::string name, unsigned int flags) : name_(std::move(name)), flags_(flags) {}

  const std::string& name() const { return name_; }
  // Time to live in seconds for the operations that write with expiry (set, set_if_absent,
  // set_json, expire): 0 means none; negative is refused by every back end (EINVAL).
  long long expire_seconds() const { return expire_seconds_; }
  unsigned int flags() const { return flags_; }
  // Setters return the key itself, so they chain.
  Key& expire_seconds(long long seconds) {
    expire_seconds_ = seconds;
    return *this;
  }
  Key& flags(unsigned int flags) {
    flags_ = flags;
    return *this;
  }

private:
  std::string name_;
  long long expire_seconds_ = 0;
  unsigned int flags_;
};

}  // namespace kv
}  // namespace database

#endif
