#include "platform/zudedoder/client_io.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <new>
#include <vector>

#include "platform/zudedoder/file_util.h"

namespace plinth {

Client_IO::Client_IO(const std::string& directory) : directory_(directory) {}

Client_IO::~Client_IO() = default;

bool Client_IO::valid_name(const std::string& name) {
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string::npos) return false;
  std::string::size_type begin = 0;
  for (;;) {
    std::string::size_type end = name.find('/', begin);
    if (name.compare(begin, end == std::string::npos ? std::string::npos : end - begin, "..") == 0)
      return false;
    if (end == std::string::npos) return true;
    begin = end + 1;
  }
}

std::string Client_IO::local_path(const std::string& name) {
  if (!valid_name(name) || directory_.empty()) {
    errno = EINVAL;
    return std::string();
  }
  return join_path(directory_, name);
}

std::string Client_IO::local_temp(const std::string& name) {
  const std::string path = local_path(name);
  if (path.empty()) return path;
  const std::string::size_type slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
  if (!mkdir_p(dir, 0700)) return std::string();
  // Hidden, and in the stream's own folder so that publishing is a rename within one file system.
  std::string templ = join_path(dir, "." + path.substr(slash + 1) + ".XXXXXX");
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  const int fd = ::mkstemp(buf.data());  // owner-only, like every stream
  if (fd < 0) return std::string();
  ::close(fd);
  return std::string(buf.data());
}

bool Client_IO::publish(const std::string& temp, const std::string& name) {
  const std::string path = local_path(name);
  if (path.empty()) return false;
  return std::rename(temp.c_str(), path.c_str()) == 0;
}

std::unique_ptr<IO_Base> Client_IO::open_write(const std::string& name) {
  if (!valid_name(name) || directory_.empty()) {
    errno = EINVAL;
    return nullptr;
  }
  std::string path = join_path(directory_, name);
  std::string::size_type slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !mkdir_p(path.substr(0, slash), 0700)) return nullptr;
  std::unique_ptr<File_IO> io(new (std::nothrow) File_IO);
  if (!io) {
    errno = ENOMEM;
    return nullptr;
  }
  // Backups carry the databases' contents: owner-only, like the databases themselves.
  if (!io->open_write(path, 0600)) return nullptr;
  return io;
}

std::unique_ptr<IO_Base> Client_IO::open_read(const std::string& name) {
  if (!valid_name(name) || directory_.empty()) {
    errno = EINVAL;
    return nullptr;
  }
  std::unique_ptr<File_IO> io(new (std::nothrow) File_IO);
  if (!io) {
    errno = ENOMEM;
    return nullptr;
  }
  if (!io->open_read(join_path(directory_, name))) return nullptr;
  return io;
}

}  // namespace plinth
