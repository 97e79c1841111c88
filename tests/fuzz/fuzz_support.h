#ifndef TESTS_FUZZ_FUZZ_SUPPORT_H
#define TESTS_FUZZ_FUZZ_SUPPORT_H

// What the libFuzzer harnesses share: a scratch folder that the process owns (every file a
// harness writes goes there, and $APPDATA points there so that the library's per-user files do
// too), a log that is formatted but goes nowhere, splitting an input into parts, and a check
// that aborts with a message (libFuzzer then keeps the input as a crash).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include <ace/Log_Msg.h>
#include <ftw.h>
#include <unistd.h>

namespace fuzz {

// Parts of an input are separated by a line holding "%%" (in the dictionaries).
inline std::vector<std::string> split_parts(const std::uint8_t* data, std::size_t size, std::size_t max_parts) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  static const std::string sep = "\n%%\n";
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (parts.size() + 1 < max_parts) {
    const std::size_t next = text.find(sep, at);
    if (next == std::string::npos) break;
    parts.push_back(text.substr(at, next - at));
    at = next + sep.size();
  }
  parts.push_back(text.substr(at));
  parts.resize(max_parts);
  return parts;
}

// Well-formed UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
inline bool valid_utf8(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    int need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) need = 0;
    else if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c == 0xE0) need = 2, lo = 0xA0;
    else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) need = 2;
    else if (c == 0xED) need = 2, hi = 0x9F;
    else if (c == 0xF0) need = 3, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) need = 3;
    else if (c == 0xF4) need = 3, hi = 0x8F;
    else return false;
    ++i;
    for (int k = 0; k < need; ++k, ++i) {
      if (i >= s.size()) return false;
      const unsigned char b = static_cast<unsigned char>(s[i]);
      if (b < (k == 0 ? lo : 0x80) || b > (k == 0 ? hi : 0xBF)) return false;
    }
  }
  return true;
}

[[noreturn]] inline void fail(const char* what, const std::string& detail = std::string()) {
  std::fprintf(stderr, "FUZZ CHECK FAILED: %s\n%s\n", what, detail.c_str());
  std::abort();
}

inline void check(bool ok, const char* what, const std::string& detail = std::string()) {
  if (!ok) fail(what, detail);
}

class Null_Buf : public std::streambuf {
protected:
  int overflow(int c) override { return c == EOF ? 0 : c; }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

inline int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

// The process's scratch folder, made on first use under $TMPDIR (or /tmp) and removed at exit.
inline const std::string& scratch_dir() {
  static const std::string dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tessark-fuzz-XXXXXX";
    if (::mkdtemp(&pattern[0]) == nullptr) fail("cannot make a scratch folder", pattern);
    std::atexit([] { ::nftw(scratch_dir().c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS); });
    return pattern;
  }();
  return dir;
}

inline std::string write_scratch(const std::string& name, const std::string& content) {
  const std::string path = scratch_dir() + "/" + name;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) fail("cannot write a scratch file", path);
  if (!content.empty() && std::fwrite(content.data(), 1, content.size(), f) != content.size()) fail("short write", path);
  std::fclose(f);
  return path;
}

// Once per process: the log is formatted (its code runs) but printed nowhere, and the per-user
// folders of the library ($APPDATA/...) lie inside the scratch folder.
inline void init_process() {
  static bool done = false;
  if (done) return;
  done = true;
  static Null_Buf buf;
  static std::ostream null_stream(&buf);
  ACE_LOG_MSG->msg_ostream(&null_stream, false);
  ACE_LOG_MSG->set_flags(ACE_Log_Msg::OSTREAM);
  ACE_LOG_MSG->clr_flags(ACE_Log_Msg::STDERR);
  ::setenv("APPDATA", scratch_dir().c_str(), 1);
  ::setenv("COMPONENT", "fuzz", 1);
}

}  // namespace fuzz

#endif
