/*
 * Advances and compares scan iterators over a back end's executer, and provides the reference
 * matcher and the escaper for scan patterns. An iterator drops its executer once next() reports
 * the end. Two iterators compare equal when each stands on no key, so a range loop stops in both
 * cases. match_pattern walks the pattern and the name once, backtracking only to the last star;
 * match_class reads one bracket class for it.
 */
#include "models/database/kv/scan.h"

namespace database {
namespace kv {

Scan_Executer::~Scan_Executer() = default;
Scan_Iterator::~Scan_Iterator() = default;
Scan::~Scan() = default;

Scan_Iterator& Scan_Iterator::operator++() {
  // After the reset the iterator is an end iterator, and further increments do nothing.
  if (executer_ && !executer_->next()) executer_.reset();
  return *this;
}

bool Scan_Iterator::operator==(const Scan_Iterator& other) const {
  if (executer_ == other.executer_) return true;
  // A live executer with no current key counts as end, as for a walk that matched nothing.
  if (executer_ && executer_->current() != nullptr) return false;
  if (other.executer_ && other.executer_->current() != nullptr) return false;
  return true;
}

namespace {

// Matches one byte against the class that opens at pattern[p] ('['); `next` is set past the class.
bool match_class(const std::string& pattern, std::size_t p, unsigned char c, std::size_t& next) {
  const std::size_t size = pattern.size();
  std::size_t q = p + 1;
  bool negate = false;
  if (q < size && pattern[q] == '^') {
    negate = true;
    ++q;
  }
  bool hit = false;
  while (q < size && pattern[q] != ']') {
    if (pattern[q] == '\\' && q + 1 < size) {
      hit = hit || static_cast<unsigned char>(pattern[q + 1]) == c;
      q += 2;
    } else if (q + 2 < size && pattern[q + 1] == '-' && pattern[q + 2] != ']') {
      unsigned char lo = static_cast<unsigned char>(pattern[q]);
      unsigned char hi = static_cast<unsigned char>(pattern[q + 2]);
      if (lo > hi) std::swap(lo, hi);
      hit = hit || (c >= lo && c <= hi);
      q += 3;
    } else {
      hit = hit || static_cast<unsigned char>(pattern[q]) == c;
      ++q;
    }
  }
  // An unclosed class stops at the pattern's end. Example: "[^a-c]" with 'd' misses the range, so
  // hit (false) differs from negate (true) and the byte matches.
  next = q < size ? q + 1 : q;
  return hit != negate;
}

}  // namespace

bool match_pattern(const std::string& pattern, const std::string& name) {
  const std::size_t psize = pattern.size();
  const std::size_t nsize = name.size();
  std::size_t p = 0;
  std::size_t n = 0;
  // Where the last '*' resumes in the pattern, and the name position it has consumed up to. Only
  // the last star ever needs retrying: earlier ones matched a prefix that stays valid.
  std::size_t star_p = std::string::npos;
  std::size_t star_n = 0;
  while (n < nsize) {
    if (p < psize) {
      const char c = pattern[p];
      if (c == '*') {
        star_p = ++p;
        star_n = n;
        continue;
      }
      std::size_t next = p + 1;
      bool ok;
      if (c == '?') {
        ok = true;
      } else if (c == '[') {
        ok = match_class(pattern, p, static_cast<unsigned char>(name[n]), next);
      } else if (c == '\\' && p + 1 < psize) {
        ok = pattern[p + 1] == name[n];
        next = p + 2;
      } else {
        ok = c == name[n];
      }
      if (ok) {
        p = next;
        ++n;
        continue;
      }
    }
    if (star_p == std::string::npos) return false;
    p = star_p;
    // The last star swallows one more byte. Example: "a*c" against "abc" fails 'c' against 'b',
    // retries with n=2, then matches.
    n = ++star_n;
  }
  while (p < psize && pattern[p] == '*') ++p;
  return p == psize;
}

std::string escape_pattern(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace kv
}  // namespace database
