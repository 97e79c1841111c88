#ifndef PLATFORM_ZUDEDODER_SECURE_ALLOCATOR_H
#define PLATFORM_ZUDEDODER_SECURE_ALLOCATOR_H

#include <cstddef>
#include <iterator>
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

// A string whose characters never stay behind: the heap storage is wiped by the allocator, and
// the storage is always taken from the heap, never from the string's inline (short-string)
// buffer, which lives inside the object and which no allocator sees. Every constructor reserves
// beyond the inline capacity before anything is stored, and the destructor wipes whatever
// buffer the string still holds (the inline one too, should shrink_to_fit have moved it back).
// Results of the base class's own operations (substr, operator+) are plain basic_strings with
// the wiping allocator but may use the inline buffer: keep secrets in this type.
template <class C>
class basic_secure_string : public std::basic_string<C, std::char_traits<C>, secure_allocator<C>> {
  using base = std::basic_string<C, std::char_traits<C>, secure_allocator<C>>;

public:
  using size_type = typename base::size_type;
  using base::npos;

  basic_secure_string() { off_inline(); }
  basic_secure_string(const C* s) {  // NOLINT: converts like std::string does
    off_inline();
    base::assign(s);
  }
  basic_secure_string(const C* s, size_type n) {
    off_inline();
    base::assign(s, n);
  }
  basic_secure_string(size_type n, C c) {
    off_inline();
    base::assign(n, c);
  }
  template <class It, class = typename std::iterator_traits<It>::iterator_category>
  basic_secure_string(It first, It last) {
    off_inline();
    base::assign(first, last);
  }
  basic_secure_string(const basic_secure_string& o) : base() {
    off_inline();
    base::assign(o);
  }
  basic_secure_string(const base& o) {  // NOLINT
    off_inline();
    base::assign(o);
  }
  basic_secure_string(base&& o) {  // NOLINT
    off_inline();
    base::assign(o);
    wipe(o);
  }
  // The other's heap buffer is taken over; it is left empty (and inline, holding nothing).
  basic_secure_string(basic_secure_string&& o) noexcept : base(std::move(static_cast<base&>(o))) {}
  ~basic_secure_string() { wipe(*this); }

  basic_secure_string& operator=(const basic_secure_string& o) {
    base::assign(o);
    return *this;
  }
  basic_secure_string& operator=(basic_secure_string&& o) noexcept {
    // Swapping hands this string's old buffer to `o`, whose destructor or allocator wipes it.
    base::swap(o);
    return *this;
  }
  basic_secure_string& operator=(const base& o) {
    base::assign(o);
    return *this;
  }
  basic_secure_string& operator=(const C* s) {
    base::assign(s);
    return *this;
  }

  void swap(basic_secure_string& o) noexcept { base::swap(o); }

private:
  // Capacity beyond any inline buffer: the first allocation moves storage to the heap for good.
  void off_inline() { base::reserve(sizeof(base) / sizeof(C) + 1); }
  static void wipe(base& s) noexcept { secure_wipe(&s[0], (s.capacity() + 1) * sizeof(C)); }
};

// Passwords are secure strings of char, keys secure strings of unsigned char.
using secure_string = basic_secure_string<char>;
using secure_ustring = basic_secure_string<unsigned char>;

}  // namespace plinth

#endif
