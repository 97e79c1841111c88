#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/zudedoder/file_util.h"
#include "tools/dbhost/command_support.h"

namespace dbhost {

namespace {

bool starts_with(const std::string& text, const char* prefix) { return text.compare(0, std::strlen(prefix), prefix) == 0; }

// True when `path`, or a symbolic link on the way from it, names an open file descriptor
// (/dev/stdout is a link to /proc/self/fd/1, and /dev/fd/N and /proc/<pid>/fd/N are such names):
// what that stands for may be a file the shell opened, to be written where it is, not replaced.
bool names_a_descriptor(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    if (starts_with(path, "/proc/") || starts_with(path, "/dev/fd/")) return true;
    char target[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    if (n <= 0) return false;
    target[n] = '\0';
    if (target[0] == '/') {
      path = target;
    } else {
      const std::string::size_type slash = path.find_last_of('/');
      path = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + target;
    }
  }
  return false;
}

// The hint for the transient file's name: the target's name, cut so that the whole transient
// name (prefix, process id, hint, random suffix) stays within the folder's name limit.
std::string temp_hint(const std::string& dir, const std::string& name) {
  long limit = ::pathconf(dir.c_str(), _PC_NAME_MAX);
  if (limit <= 0) limit = NAME_MAX;
  // ".tessark-tmp." + up to 10 digits of process id + "." + hint + ".XXXXXX"
  const long overhead = 13 + 10 + 1 + 7;
  std::string::size_type room = limit > overhead + 1 ? static_cast<std::string::size_type>(limit - overhead) : 1;
  if (name.size() <= room) return name;
  // Not in the middle of a UTF-8 sequence.
  while (room > 0 && (static_cast<unsigned char>(name[room]) & 0xC0) == 0x80) --room;
  return name.substr(0, room);
}

// The mode a file made by open(2) with 0666 would get.
mode_t default_file_mode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

}  // namespace

Output::~Output() {
  if (!temp_.empty()) {
    io_.close();
    ::unlink(temp_.c_str());
  }
}

bool Output::open(const std::string& path, std::string& error) {
  if (path.empty() || path == "-") {
    io_.attach(STDOUT_FILENO, false);
    return true;
  }
  path_ = path;
  struct stat st {};
  const bool exists = ::stat(path.c_str(), &st) == 0;
  // Names of open descriptors (/dev/stdout above all, which may stand for a file the shell
  // opened) and every file that is not a regular one (a terminal, a device, a pipe, a socket)
  // take the bytes as they come. A regular file is replaced whole wherever it is, /dev/shm too.
  if (names_a_descriptor(path) || (exists && !S_ISREG(st.st_mode))) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
      error = "cannot write '" + path + "': " + std::strerror(errno);
      return false;
    }
    io_.attach(fd, true);
    return true;
  }

  // A symbolic link keeps pointing where it did: its target is what gets replaced.
  target_ = path;
  if (exists) {
    std::unique_ptr<char, void (*)(void*)> real(::realpath(path.c_str(), nullptr), std::free);
    if (real) target_ = real.get();
  }
  const std::string::size_type slash = target_.find_last_of('/');
  const std::string dir = slash == std::string::npos ? std::string(".") : target_.substr(0, slash == 0 ? 1 : slash);
  plinth::remove_stale_temp_files(dir);
  temp_ = plinth::make_temp_file(dir, temp_hint(dir, slash == std::string::npos ? target_ : target_.substr(slash + 1)));
  const int fd = temp_.empty() ? -1 : ::open(temp_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  // The file the result replaces keeps its permissions; a new one gets what the umask allows.
  if (fd < 0 || ::fchmod(fd, exists ? (st.st_mode & 07777) : default_file_mode()) != 0) {
    const int err = errno;
    if (fd >= 0) ::close(fd);
    if (!temp_.empty()) ::unlink(temp_.c_str());
    temp_.clear();
    error = "cannot write '" + path + "': " + std::strerror(err);
    return false;
  }
  io_.attach(fd, true);
  return true;
}

bool Output::finish() {
  bool ok = io_.flush() && !io_.failed();
  if (path_.empty()) return ok;
  ok = io_.close() && ok;
  if (ok && !temp_.empty()) {
    ok = std::rename(temp_.c_str(), target_.c_str()) == 0;
    if (ok) temp_.clear();
  }
  return ok;
}

}  // namespace dbhost
