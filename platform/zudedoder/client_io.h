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

  // The file that holds stream `name`, for writers that make a whole file at once and would
  // otherwise copy it through a stream (a database's online backup). Empty when the name is
  // refused (errno EINVAL) or the channel keeps no files of its own; a channel that sends its
  // streams anywhere but into files under directory() answers empty. Nothing is created.
  virtual std::string local_path(const std::string& name);
  // A new empty owner-only file in the folder of local_path(name) (folders created 0700), to be
  // filled and then handed to publish(). Empty when there is no local path or on failure (errno
  // set). The caller removes it when it does not publish it.
  std::string local_temp(const std::string& name);
  // Makes a finished file from local_temp(name) the stream `name`, in one step: a reader sees
  // the earlier stream or the whole new one, never a part. False (errno set) leaves the file
  // where it was.
  virtual bool publish(const std::string& temp, const std::string& name);

  static bool valid_name(const std::string& name);
  const std::string& directory() const { return directory_; }

private:
  std::string directory_;
};

}  // namespace plinth

#endif
