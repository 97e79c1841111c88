/*
 * Implements byte streams behind one write/read/flush interface: a descriptor stream that gathers
 * small writes in a buffer, and a memory stream that appends on write and reads from a moving
 * position. A failed write sets a sticky failed flag, so callers that cannot see a return value,
 * such as the YAJL print callback, can check it afterwards. A file stream must be opened or
 * attached before use. Its close(), also run by the destructor and before each reopen or attach,
 * flushes the buffer before giving up the descriptor.
 */
#include "platform/zudedoder/io_base.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/zudedoder/file_util.h"

namespace plinth {
namespace {

// Writes smaller than this are gathered; larger ones go straight to the descriptor.
constexpr std::size_t WRITE_BUFFER = 64 * 1024;


}  // namespace

const unsigned char UTF8_BOM[3] = {0xEF, 0xBB, 0xBF};

IO_Base::~IO_Base() = default;

// The base stream is output-only, so reading fails with EBADF.
long long IO_Base::read(void*, unsigned long long) {
  errno = EBADF;
  return -1;
}

bool IO_Base::flush() { return true; }

bool IO_Base::write_s(IO_Base* io, const void* data, unsigned long long len) {
  if (!io) {
    errno = EINVAL;
    return false;
  }
  return io->write(data, len);
}

void IO_Base::yajl_print(void* ctx, const char* str, std::size_t len) {
  auto* io = static_cast<IO_Base*>(ctx);
  if (io && !io->write(str, len)) io->failed_ = true;
}

File_IO::File_IO() = default;

File_IO::~File_IO() { close(); }

bool File_IO::open_write(const std::string& path, int mode) {
  close();
  // A path with an embedded NUL would be cut short by c_str() and name another file, so it is
  // refused.
  if (path.find('\0') != std::string::npos) {
    errno = EINVAL;
    return false;
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return false;
  attach(fd, true);
  return true;
}

bool File_IO::open_read(const std::string& path) {
  close();
  if (path.find('\0') != std::string::npos) {
    errno = EINVAL;
    return false;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // A directory opens fine for reading and fails only at the first read; refuse it here.
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    errno = EISDIR;
    return false;
  }
  attach(fd, true);
  return true;
}

void File_IO::attach(int fd, bool owned) {
  close();
  fd_ = fd;
  owned_ = owned;
  failed_ = false;
}

bool File_IO::close() {
  if (fd_ < 0) return true;
  // Flushes before closing so buffered bytes reach the descriptor; the flush's errno is restored
  // at the end unless close() fails after a good flush.
  bool ok = flush();
  int e = errno;
  if (owned_ && ::close(fd_) != 0 && ok) {
    ok = false;
    e = errno;
  }
  fd_ = -1;
  owned_ = false;
  buf_.clear();
  buf_.shrink_to_fit();
  errno = e;
  return ok;
}

bool File_IO::write(const void* data, unsigned long long len) {
  if (fd_ < 0) {
    errno = EBADF;
    return false;
  }
  if (!len) return true;
  if (!data) {
    errno = EINVAL;
    return false;
  }
  const char* p = static_cast<const char*>(data);
  // Small writes are gathered while the buffer stays under the limit. For example, with 60 KiB
  // buffered, an 8 KiB write flushes the 60 KiB and then buffers the 8 KiB, while a 100 KiB write
  // flushes and then goes straight to the descriptor.
  if (buf_.size() + len < WRITE_BUFFER) {
    buf_.append(p, static_cast<std::size_t>(len));
    return true;
  }
  if (!flush()) return false;
  if (len >= WRITE_BUFFER) {
    if (write_fd(fd_, p, static_cast<std::size_t>(len))) return true;
    failed_ = true;
    return false;
  }
  buf_.append(p, static_cast<std::size_t>(len));
  return true;
}

long long File_IO::read(void* data, unsigned long long len) {
  if (fd_ < 0) {
    errno = EBADF;
    return -1;
  }
  if (!len) return 0;
  if (!data) {
    errno = EINVAL;
    return -1;
  }
  for (;;) {
    // Each call asks for at most 1 GiB and retries when a signal interrupts it; a short count is
    // returned as it is.
    ssize_t n = ::read(fd_, data, static_cast<std::size_t>(std::min<unsigned long long>(len, 1u << 30)));
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

bool File_IO::flush() {
  if (fd_ < 0) {
    errno = EBADF;
    return false;
  }
  if (buf_.empty()) return true;
  bool ok = write_fd(fd_, buf_.data(), buf_.size());
  // What could not be written now will not be written later either; keeping it would only
  // repeat the failure on every call.
  buf_.clear();
  if (!ok) failed_ = true;
  return ok;
}

bool Memory_IO::write(const void* data, unsigned long long len) {
  if (!len) return true;
  if (!data) {
    errno = EINVAL;
    return false;
  }
  data_.append(static_cast<const char*>(data), static_cast<std::size_t>(len));
  return true;
}

long long Memory_IO::read(void* data, unsigned long long len) {
  if (!len) return 0;
  if (!data) {
    errno = EINVAL;
    return -1;
  }
  // pos_ is clamped to the data size, so a position past the end yields 0. For example, with 10
  // bytes held, pos_ 8 and len 5, the result is 2.
  std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(len), data_.size() - std::min(pos_, data_.size()));
  if (n) std::memcpy(data, data_.data() + pos_, n);
  pos_ += n;
  return static_cast<long long>(n);
}

}  // namespace plinth
