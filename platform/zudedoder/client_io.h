#ifndef PLATFORM_ZUDEDODER_CLIENT_IO_H
#define PLATFORM_ZUDEDODER_CLIENT_IO_H

#include <memory>
#include <string>

#include "platform/zudedoder/io_base.h"

namespace plinth {

// The host's channel to its backup storage, backed by a directory. Streams are named by
// relative paths ("dbs/main.sqlite"); a name that is empty, absolute, or holds a ".." piece or a
// NUL byte is refused (null stream, errno EINVAL), so nothing read from a catalog can reach
// outside the directory.
class Client_IO {
public:
  explicit Client_IO(const std::string& directory);
  virtual ~Client_IO();

  // A new stream for writing; parent folders are created (0700). Null on failure (errno set).
  virtual std::unique_ptr<IO_Base> open_write(const std::string& name);
  // A stream for reading. Null on failure (errno set, ENOENT for a missing stream).
  virtual std::unique_ptr<IO_Base> open_read(const std::string& name);

  static bool valid_name(const std::string& name);
  const std::string& directory() const { return directory_; }

private:
  std::string directory_;
};

}  // namespace plinth

#endif
