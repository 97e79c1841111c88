#ifndef PLATFORM_ZUDEDODER_TEXT_UTIL_H
#define PLATFORM_ZUDEDODER_TEXT_UTIL_H

#include <cstddef>
#include <string>
#include <type_traits>

namespace plinth {

// Appends the lower-case hexadecimal form of `len` bytes (two digits a byte) to `out`.
void append_hex(std::string& out, const void* data, std::size_t len);

// Hexadecimal text of a byte sequence: Hex_String_T(p, n).hex().
template <class S = std::string>
class Hex_String_T {
public:
  Hex_String_T(const void* data, std::size_t len) : data_(data), len_(len) {}
  S hex() const {
    std::string out;
    append_hex(out, data_, len_);
    if constexpr (std::is_same<S, std::string>::value)
      return out;
    else
      return S(out.begin(), out.end());
  }

private:
  const void* data_;
  std::size_t len_;
};

// True when the `len` bytes are well-formed UTF-8 (no overlong forms, surrogates or code points
// beyond U+10FFFF).
bool is_valid_utf8(const char* text, std::size_t len);
// The bytes as well-formed UTF-8: each byte that does not begin or continue a well-formed
// sequence becomes U+FFFD (the replacement character); everything else is kept as it is.
std::string to_valid_utf8(const char* text, std::size_t len);

// Text form of a 16-byte binary UUID: 8-4-4-4-12 lower-case hexadecimal digits.
std::string uuid_binary_to_string(const void* bytes16);

// Masks characters [from, to) of `text` with '*' in place (`to` npos: to the end).
void anonymize(std::string& text, std::size_t from, std::size_t to);
// Masks every character before the first `c` (all of them when there is none) in place.
void anonymize_until(std::string& text, int c);

}  // namespace plinth

#endif
