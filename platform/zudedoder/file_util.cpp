#include "platform/zudedoder/file_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <errno.h>  // program_invocation_short_name
#include <cstdlib>
#include <cstring>
#include <vector>

namespace plinth {
namespace {

bool is_name_start(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

// The value a reference stands for; false leaves the reference as written.
bool lookup(const std::string& name, std::string& value) {
  const char* v = std::getenv(name.c_str());
  if (name == "APPDATA" && (!v || !*v)) {
    // The per-user configuration folder of this platform stands in for APPDATA.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) {
      value = xdg;
      return true;
    }
    const char* home = std::getenv("HOME");
    if (!home || !*home) return false;
    value = join_path(home, ".config");
    return true;
  }
  if (name == "COMPONENT" && (!v || !*v)) {
    // Unset, the per-user folders would be made under a folder literally named "$COMPONENT"
    // (empty, under the product's folder itself): the program's own name stands in, so that
    // each program without a component name keeps its files apart.
    const char* program = program_invocation_short_name;
    if (program == nullptr || *program == '\0') return false;
    value = program;
    return true;
  }
  if (!v) return false;
  value = v;
  return true;
}

bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool read_all(const std::string& path, std::string& text, int /*flag*/) {
  if (path.empty() || path.find('\0') != std::string::npos) {
    errno = path.empty() ? ENOENT : EINVAL;
    return false;
  }
  // Not blocking: a FIFO named here must not hang the caller at open().
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  int e = 0;
  if (::fstat(fd, &st) != 0) {
    e = errno;
  } else if (S_ISDIR(st.st_mode)) {
    e = EISDIR;
  } else if (!S_ISREG(st.st_mode)) {
    e = EINVAL;  // devices, FIFOs and sockets have no end to read to
  } else if (st.st_size > static_cast<off_t>(READ_ALL_LIMIT)) {
    e = EFBIG;
  }
  if (e != 0) {
    ::close(fd);
    errno = e;
    return false;
  }
  std::string buf;
  buf.reserve(static_cast<std::size_t>(st.st_size));
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      e = errno;
      ::close(fd);
      errno = e;
      return false;
    }
    if (n == 0) break;
    // A file that grows while it is read is held to the same bound.
    if (buf.size() + static_cast<std::size_t>(n) > READ_ALL_LIMIT) {
      ::close(fd);
      errno = EFBIG;
      return false;
    }
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  text.swap(buf);
  return true;
}

const char* read_all_error(int err) {
  switch (err) {
    case EINVAL: return "not a regular file";
    case EFBIG: return "larger than the limit of 4 MiB";
    default: return std::strerror(err);
  }
}

bool mkdir_p(const std::string& path, mode_t mode, int /*filter*/) {
  if (path.empty() || path.find('\0') != std::string::npos) {
    errno = path.empty() ? ENOENT : EINVAL;
    return false;
  }
  if (is_directory(path)) return true;
  // Each prefix ending before a "/" is a parent; the whole path is the last one.
  std::string::size_type pos = 0;
  for (;;) {
    pos = path.find('/', pos + 1);
    std::string part = path.substr(0, pos);
    if (!part.empty() && part.back() != '/' && ::mkdir(part.c_str(), mode) != 0) {
      int e = errno;
      if (e != EEXIST || !is_directory(part)) {
        errno = e == EEXIST ? ENOTDIR : e;
        return false;
      }
    }
    if (pos == std::string::npos) break;
  }
  return true;
}

std::string join_path(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (name.empty()) return dir;
  std::string::size_type end = dir.find_last_not_of('/');
  std::string::size_type begin = name.find_first_not_of('/');
  std::string out = end == std::string::npos ? std::string() : dir.substr(0, end + 1);
  out += '/';
  if (begin != std::string::npos) out.append(name, begin, std::string::npos);
  return out;
}

std::string& expand_environment_strings(std::string& text) {
  if (text.find('$') == std::string::npos) return text;
  std::string out;
  out.reserve(text.size());
  std::string name, value;
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c != '$' || i + 1 >= text.size()) {
      out += c;
      ++i;
      continue;
    }
    std::size_t begin, end, next;  // name is [begin, end); next follows the reference
    if (text[i + 1] == '{') {
      begin = i + 2;
      end = begin;
      while (end < text.size() && is_name_char(text[end])) ++end;
      if (end == begin || end >= text.size() || text[end] != '}' || !is_name_start(text[begin])) {
        out += c;
        ++i;
        continue;
      }
      next = end + 1;
    } else {
      begin = i + 1;
      if (!is_name_start(text[begin])) {
        out += c;
        ++i;
        continue;
      }
      end = begin;
      while (end < text.size() && is_name_char(text[end])) ++end;
      next = end;
    }
    name.assign(text, begin, end - begin);
    if (lookup(name, value))
      out += value;
    else
      out.append(text, i, next - i);
    i = next;
  }
  text.swap(out);
  return text;
}

bool write_fd(int fd, const void* data, std::size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len) {
    ssize_t w = ::write(fd, p, len);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return false;
    if (w == 0) {
      errno = EIO;
      return false;
    }
    p += w;
    len -= static_cast<std::size_t>(w);
  }
  return true;
}

namespace {
const char TEMP_PREFIX[] = ".tessark-tmp.";
}  // namespace

std::string make_temp_file(const std::string& dir, const std::string& hint) {
  std::string templ = join_path(dir.empty() ? std::string(".") : dir,
                                TEMP_PREFIX + std::to_string(static_cast<long long>(::getpid())) + "." + hint +
                                    ".XXXXXX");
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  const int fd = ::mkstemp(buf.data());
  if (fd < 0) return std::string();
  ::close(fd);
  return std::string(buf.data());
}

int remove_stale_temp_files(const std::string& dir) {
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return 0;
  const long long self = static_cast<long long>(::getpid());
  int removed = 0;
  const std::size_t prefix_len = sizeof TEMP_PREFIX - 1;
  while (const dirent* e = ::readdir(d)) {
    const char* name = e->d_name;
    if (std::strncmp(name, TEMP_PREFIX, prefix_len) != 0) continue;
    char* end = nullptr;
    errno = 0;
    const long long pid = std::strtoll(name + prefix_len, &end, 10);
    if (errno != 0 || end == name + prefix_len || *end != '.' || pid <= 0) continue;
    // Our own are in use; a process that still runs may be using its own.
    if (pid == self) continue;
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    struct stat st;
    if (::fstatat(::dirfd(d), name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
    if (::unlinkat(::dirfd(d), name, 0) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

}  // namespace plinth
