#include "platform/zudedoder/client_io.h"

#include <cerrno>
#include <new>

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
