#ifndef PLATFORM_ZUDEDODER_SECURE_ALLOCATOR_H
#define PLATFORM_ZUDEDODER_SECURE_ALLOCATOR_H

#include <cstddef>
#include <new>
#include <string>

namespace plinth {

// Wipes its storage (OPENSSL_cleanse) before giving it back, so keys and passwords do not linger
// in freed memory.
void secure_wipe(void* p, std::size_t n) noexcept;

template <class T>
class secure_allocator {
public:
  using value_type = T;

  secure_allocator() noexcept = default;
  template <class U>
  secure_allocator(const secure_allocator<U>&) noexcept {}

  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept {
    secure_wipe(p, n * sizeof(T));
    ::operator delete(p);
  }

  template <class U>
  bool operator==(const secure_allocator<U>&) const noexcept { return true; }
  template <class U>
  bool operator!=(const secure_allocator<U>&) const noexcept { return false; }
};

// Passwords are secure strings of char, keys secure strings of unsigned char.
using secure_string = std::basic_string<char, std::char_traits<char>, secure_allocator<char>>;
using secure_ustring =
    std::basic_string<unsigned char, std::char_traits<unsigned char>, secure_allocator<unsigned char>>;

}  // namespace plinth

#endif
