#ifndef PLATFORM_ZUDEDODER_BACKUP_STREAM_H
#define PLATFORM_ZUDEDODER_BACKUP_STREAM_H

#include <memory>
#include <string>

#include "platform/zudedoder/io_base.h"
#include "platform/zudedoder/sha256.h"

namespace plinth {

class Client_IO;

// One backup stream as a back end writes it, the same way for every back end: into a new
// owner-only transient file in the channel's folder, which finish() makes durable (fsync) and
// then the stream under its name in one step (Client_IO::publish: a rename, or the staged set's
// commit), so that a backup that fails part-way never spoils the stream of an earlier one. A
// channel that keeps no files of its own (local_path() empty) gets the bytes through
// open_write() instead. Every byte written is counted and digested as it goes, and the file's
// write-back is started every few MiB so that the fsync at the end has little left to wait for.
//
// How it fails: write(), flush(), open() and finish() answer false and error() holds the
// sentence to report, with the system's reason when it gave one (a full or read-only file
// system, a file-size limit: the part a person can act on):
//   "cannot open backup stream 'NAME': <reason>"
//   "cannot write backup stream 'NAME'[: <reason>]"
// After a failure every later write fails too. A stream destroyed unfinished removes its
// transient file and is never published.
class Backup_Stream : public IO_Base {
public:
  Backup_Stream(Client_IO& io, std::string name);
  ~Backup_Stream() override;
  Backup_Stream(const Backup_Stream&) = delete;
  Backup_Stream& operator=(const Backup_Stream&) = delete;

  const std::string& name() const { return name_; }

  bool open();
  // The transient file of a channel with a folder, once open; empty otherwise. A writer that
  // makes a whole file by itself (a database's online backup) fills it in place of write() and
  // then calls finish(), which takes the stream's size from the file.
  const std::string& path() const { return temp_; }

  bool write(const void* data, unsigned long long len) override;
  bool flush() override;
  // Flushes, syncs and closes the file and publishes it (or flushes the channel's stream).
  bool finish();

  // Bytes of the stream: those written so far, or after finish() the size of the stream.
  unsigned long long size() const { return size_; }
  // Lower-case hex SHA-256 of the bytes written through write() so far (empty on failure);
  // writing may go on after it.
  std::string sha256() const { return digest_.hex(); }

  const std::string& error() const { return error_; }
  // The failure text for an open or write refused with `err` (0: no reason known).
  static std::string open_failure(const std::string& name, const std::string& reason);
  static std::string write_failure(const std::string& name, int err);

private:
  bool failed_with(std::string text);
  void write_behind();
  std::string reason(int err) const;

  Client_IO& io_;
  std::string name_;
  std::string temp_;
  int fd_ = -1;
  std::unique_ptr<IO_Base> out_;
  Sha256 digest_;
  unsigned long long size_ = 0;
  unsigned long long written_behind_ = 0;  // bytes of the transient file whose write-back has begun
  bool finished_ = false;
  std::string error_;
};

}  // namespace plinth

#endif
