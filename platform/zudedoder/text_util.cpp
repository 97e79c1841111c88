#include "platform/zudedoder/text_util.h"

#include <algorithm>
#include <cstring>

namespace plinth {
namespace {

// Two digits for every byte value, so each byte costs one table lookup and one two-byte copy.
struct Hex_Table {
  char digits[512];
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
  anonymize(text, 0, text.find(static_cast<char>(c)));
}

}  // namespace plinth
