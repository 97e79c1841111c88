#ifndef PLATFORM_ZUDEDODER_CLIENT_IO_H
#define PLATFORM_ZUDEDODER_CLIENT_IO_H

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/zudedoder/io_base.h"

namespace plinth {

// The host's channel to its backup storage, backed by a directory. Streams are named by
// relative paths ("dbs/main.sqlite"); a name that is empty, absolute, or holds a ".." piece or a
// NUL byte is refused (null stream, errno EINVAL), so nothing read from a catalog can reach
// outside the directory.
//
// What a directory channel refuses, beyond names (errno EPERM, the reason in error()):
// - a backup set whose folders are not owned by the running user or are writable by group or
//   others: directory() itself (reached through symbolic links if need be) and every folder
//   below it on a stream's path, which must moreover be a real folder, not a symbolic link;
// - a stream that is not a regular file (a FIFO, a device, a symbolic link): never opened, so
//   neither a blocking nor an endless stream reaches a restore.
// Transient files are named as plinth::make_temp_file names them; remove_stale() removes those
// an interrupted run left behind.
// Told how much has gone through a channel, for a host that shows progress. Called on the thread
// that moves the data, with running totals since the observer was set.
class Transfer_Observer {
public:
  enum Unit { BYTES = 0, ROWS = 1, KEYS = 2 };
  virtual ~Transfer_Observer();
  virtual void transferred(Unit unit, unsigned long long total) = 0;
};

class Backup_Stream;

class Client_IO {
public:
  explicit Client_IO(const std::string& directory);
  // Removes staged streams that were not committed.
  virtual ~Client_IO();
  Client_IO(const Client_IO&) = delete;
  Client_IO& operator=(const Client_IO&) = delete;

  // A new stream for writing; parent folders are created (0700). Null on failure (errno set).
  virtual std::unique_ptr<IO_Base> open_write(const std::string& name);
  // A stream for reading. Null on failure (errno set, ENOENT for a missing stream). For a name
  // given to expect(), the stream is refused (errno EBADMSG) unless its size and SHA-256 are the
  // expected ones; it yields at most that many bytes and its last read fails (-1) when the
  // content changed while it was read.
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
  // the earlier stream or the whole new one, never a part. While staging, the file is only
  // recorded and becomes the stream at commit(). False (errno set) leaves the file where it was.
  virtual bool publish(const std::string& temp, const std::string& name);

  // Staging: a backup set written in one piece. After stage(), streams written by open_write()
  // or publish() stay under transient names (and read back from there); commit() makes them the
  // streams, in the order written, and discard() removes them. Either way staging ends. Until
  // commit() the streams of an earlier set are untouched.
  void stage();
  bool staging() const { return staging_; }
  bool commit();
  void discard();

  // Size and lower-case hex SHA-256 of stream `name`, read through open_read() (a staged stream
  // reads as staged). False on failure (errno set).
  bool digest(const std::string& name, unsigned long long& size, std::string& sha256);
  // What open_read(name) must find; cleared by clear_expectations(). A channel that overrides
  // open_read() keeps this promise itself.
  void expect(const std::string& name, unsigned long long size, const std::string& sha256);
  void clear_expectations() { expected_.clear(); }

  // Checks directory() as described above, made first (0700) with `create`; false (error()
  // tells why) when it is refused or missing. Channels without a directory pass.
  virtual bool check(bool create = false);
  // Checks directory() and the folders on the path of stream `name` that exist; false (error()
  // tells why) when one is refused.
  bool check_path(const std::string& name) { return check_folders(name, false); }
  // Removes stale transient files (see above) from directory() and the real folders below it.
  virtual void remove_stale();
  // Why the last refused operation was refused; empty when it was not refused by a check.
  const std::string& error() const { return error_; }

  // Progress: while an observer is set, the bytes written and read through the streams this
  // channel opens (which must not outlive it) and the size of every file published are counted
  // and reported; back ends that count rows or keys instead report them with report(). Setting
  // an observer (or null: none) starts the counts again from 0.
  void observe(Transfer_Observer* observer);
  void report(Transfer_Observer::Unit unit, unsigned long long total);
  // Adds `bytes` to the running count (reported when an observer is set).
  void count(unsigned long long bytes);

  static bool valid_name(const std::string& name);
  // The stream name of a database's backup: "<prefix>/<escaped name><extension>". Characters
  // other than letters, digits, '_', '-' and a '.' after the first character are written %XX,
  // so two databases never share a stream ("a b" and "a_b" would otherwise overwrite each other)
  // and no name is hidden, "." or ".."; an empty name becomes "%", which escapes nothing.
  static std::string stream_name(const std::string& prefix, const std::string& db_name,
                                 const std::string& extension);
  const std::string& directory() const { return directory_; }

private:
  friend class Backup_Stream;
  // publish(); the file's size is added to the count only with `count_size` (a Backup_Stream
  // counted its bytes as they were written).
  bool publish_file(const std::string& temp, const std::string& name, bool count_size);
  std::unique_ptr<IO_Base> open_write_file(const std::string& name);
  std::unique_ptr<IO_Base> open_read_file(const std::string& name);
  std::unique_ptr<IO_Base> counted(std::unique_ptr<IO_Base> stream);

  struct Expected {
    unsigned long long size;
    std::string sha256;
  };
  // Checks (and with `create` makes, 0700) the folders on the path of stream `name`.
  bool check_folders(const std::string& name, bool create);
  bool refuse(const std::string& why, int err);

  std::string directory_;
  std::string error_;
  bool staging_ = false;
  // name -> transient file, in the order written.
  std::vector<std::pair<std::string, std::string>> staged_;
  std::map<std::string, Expected> expected_;
  Transfer_Observer* observer_ = nullptr;
  unsigned long long bytes_ = 0;
};

}  // namespace plinth

#endif
