/*
 * Converts bytes to lower-case hex and UUID text, masks parts of strings with asterisks, and
 * checks or repairs UTF-8. Both UTF-8 functions walk the text with one decoder of single
 * sequences, which accepts only shortest forms, no surrogates and nothing above U+10FFFF. The
 * checker stops at the first bad byte; the repairer replaces each byte that starts no valid
 * sequence with U+FFFD and goes on.
 */
#include "platform/zudedoder/text_util.h"

#include <algorithm>
#include <cstring>

namespace plinth {
namespace {

// Two digits for every byte value, so each byte costs one table lookup and one two-byte copy.
struct Hex_Table {
  char digits[512];
  // Built at compile time: entry 2*i holds the two hex digits of byte i.
  constexpr Hex_Table() : digits() {
    const char* hex = "0123456789abcdef";
    for (int i = 0; i < 256; ++i) {
      digits[2 * i] = hex[i >> 4];
      digits[2 * i + 1] = hex[i & 15];
    }
  }
};
constexpr Hex_Table HEX_TABLE;

}  // namespace

void append_hex(std::string& out, const void* data, std::size_t len) {
  if (!data || !len) return;
  const auto* in = static_cast<const unsigned char*>(data);
  std::size_t at = out.size();
  out.resize(at + 2 * len);
  char* p = &out[at];
  for (std::size_t i = 0; i < len; ++i, p += 2) std::memcpy(p, HEX_TABLE.digits + 2 * in[i], 2);
}

// Reads exactly 16 bytes and prints them in groups of 4, 2, 2, 2 and 6 bytes, giving 32 digits and
// 4 dashes, 36 characters in all.
std::string uuid_binary_to_string(const void* bytes16) {
  if (!bytes16) return std::string();
  const auto* b = static_cast<const unsigned char*>(bytes16);
  std::string out;
  out.reserve(36);
  static const int groups[] = {4, 2, 2, 2, 6};
  for (int g = 0; g < 5; ++g) {
    if (g) out += '-';
    append_hex(out, b, groups[g]);
    b += groups[g];
  }
  return out;
}

void anonymize(std::string& text, std::size_t from, std::size_t to) {
  to = std::min(to, text.size());
  if (from >= to) return;
  std::fill(text.begin() + from, text.begin() + to, '*');
}

void anonymize_until(std::string& text, int c) {
  // When c is absent, find gives npos, which anonymize clamps to the size, so the whole text is
  // masked. For example, "user:pw" with ':' becomes "****:pw".
  anonymize(text, 0, text.find(static_cast<char>(c)));
}

namespace {

// Length of the well-formed UTF-8 sequence at p (at most `left` bytes), 0 when there is none.
std::size_t utf8_sequence(const unsigned char* p, std::size_t left) {
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // beyond U+10FFFF
  } else {
    return 0;
  }
  if (left < n || p[1] < lo || p[1] > hi) return 0;
  for (std::size_t i = 2; i < n; ++i) {
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  }
  return n;
}

}  // namespace

bool is_valid_utf8(const char* text, std::size_t len) {
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  for (std::size_t i = 0; i < len;) {
    const std::size_t n = utf8_sequence(p + i, len - i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string to_valid_utf8(const char* text, std::size_t len) {
  std::string out;
  out.reserve(len);
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  for (std::size_t i = 0; i < len;) {
    const std::size_t n = utf8_sequence(p + i, len - i);
    // An invalid sequence costs one byte per replacement: the overlong E0 80 80 gives three
    // U+FFFD, since each trailing 80 is also invalid on its own.
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text + i, n);
      i += n;
    }
  }
  return out;
}

}  // namespace plinth
