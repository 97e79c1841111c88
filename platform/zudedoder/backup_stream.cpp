#include "platform/zudedoder/backup_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include "platform/zudedoder/client_io.h"

namespace plinth {

namespace {
// Bytes of the transient file handed to the disk while the stream is still being written: the
// fsync at the end then waits for the last of them only, not for the whole stream.
const unsigned long long kWriteBehind = 8ull << 20;
}  // namespace

Backup_Stream::Backup_Stream(Client_IO& io, std::string name) : io_(io), name_(std::move(name)) {}

Backup_Stream::~Backup_Stream() {
  out_.reset();
  if (fd_ >= 0) ::close(fd_);
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

std::string Backup_Stream::open_failure(const std::string& name, const std::string& reason) {
  return "cannot open backup stream '" + name + "': " + reason;
}

std::string Backup_Stream::write_failure(const std::string& name, int err) {
  return "cannot write backup stream '" + name + "'" + (err != 0 ? std::string(": ") + std::strerror(err) : "");
}

// What the channel refused and why, when it refused by a check; the system's word otherwise.
std::string Backup_Stream::reason(int err) const {
  if ((err == EPERM || err == EBADMSG) && !io_.error().empty()) return io_.error();
  return std::strerror(err);
}

bool Backup_Stream::failed_with(std::string text) {
  // The first failure is the one worth reporting.
  if (error_.empty()) error_ = std::move(text);
  failed_ = true;
  return false;
}

bool Backup_Stream::open() {
  if (out_ || failed_) return !failed_;
  if (io_.local_path(name_).empty()) {
    out_ = io_.open_write(name_);
    if (!out_) return failed_with(open_failure(name_, reason(errno)));
    return true;
  }
  temp_ = io_.local_temp(name_);
  if (temp_.empty()) return failed_with(open_failure(name_, reason(errno)));
  fd_ = ::open(temp_.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  std::unique_ptr<File_IO> file(fd_ >= 0 ? new (std::nothrow) File_IO : nullptr);
  if (!file) {
    const int err = fd_ >= 0 ? ENOMEM : errno;
    return failed_with(open_failure(name_, std::strerror(err)));
  }
  file->attach(fd_, false);
  out_ = std::move(file);
  return true;
}

bool Backup_Stream::write(const void* data, unsigned long long len) {
  if (failed_ || !out_) return failed_with(write_failure(name_, out_ ? 0 : EBADF));
  if (len == 0) return true;
  errno = 0;
  if (!out_->write(data, len)) return failed_with(write_failure(name_, errno));
  digest_.update(data, static_cast<std::size_t>(len));
  size_ += len;
  // The channel counts what goes through its own streams; bytes of the transient file are
  // counted here as they go, and not again when it is published.
  if (fd_ >= 0) {
    io_.count(len);
    if (size_ - written_behind_ >= kWriteBehind) write_behind();
  }
  return true;
}

// Starts the write-back of what is written so far and does not wait for it. Nothing depends on
// it: a failure of the disk shows in finish()'s fsync, which alone makes the stream durable.
void Backup_Stream::write_behind() {
  if (!out_->flush() || out_->failed()) return;  // the next write or finish() reports it
#ifdef SYNC_FILE_RANGE_WRITE
  ::sync_file_range(fd_, static_cast<off_t>(written_behind_), static_cast<off_t>(size_ - written_behind_),
                    SYNC_FILE_RANGE_WRITE);
#endif
  written_behind_ = size_;
}

bool Backup_Stream::flush() {
  if (failed_ || !out_) return failed_with(write_failure(name_, out_ ? 0 : EBADF));
  errno = 0;
  if (!out_->flush() || out_->failed()) return failed_with(write_failure(name_, errno));
  return true;
}

bool Backup_Stream::finish() {
  if (finished_ || !flush()) return false;
  finished_ = true;
  if (fd_ < 0) {
    out_.reset();
    return true;
  }
  out_.reset();
  // On the disk before it carries the stream's name: a crash after the rename never leaves a
  // named stream with missing bytes.
  struct stat st {};
  if (::fsync(fd_) != 0 || ::fstat(fd_, &st) != 0) return failed_with(write_failure(name_, errno));
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return failed_with(write_failure(name_, errno));
  // A file filled by its writer, not through write(), is counted whole when published.
  const bool filled_outside = size_ == 0;
  size_ = static_cast<unsigned long long>(st.st_size);
  if (!io_.publish_file(temp_, name_, filled_outside)) {
    return failed_with("cannot write backup stream '" + name_ + "': " + reason(errno));
  }
  temp_.clear();
  return true;
}

}  // namespace plinth
