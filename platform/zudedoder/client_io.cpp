/*
 * Serves backup streams named relative to one backup folder: the folder and each folder of a
 * stream's name must be a real folder owned by the running user and not writable by group or
 * others. Streams are opened without following links and only as regular files; transient files
 * are published by rename, or, between stage() and commit(), collected and renamed together. A
 * stream whose size and SHA-256 were given to expect() is checked whole before its first byte is
 * handed out and again while read. An attached Transfer_Observer hears the running byte total
 * through count(), which Counted_IO and publish_file call.
 */
#include "platform/zudedoder/client_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>


#include "platform/zudedoder/crypto_api.h"
#include "platform/zudedoder/file_util.h"
#include "platform/zudedoder/sha256.h"

namespace plinth {

namespace {

// Buffer size for hashing a whole stream in open_read_file and digest: 1 MiB.
const std::size_t chunk_size = 1 << 20;

// Compares in constant time; an empty digest never matches, so a hash that failed (hex() empty)
// cannot pass.
bool same_digest(const std::string& a, const std::string& b) {
  const Crypto_Api* c = crypto_api();
  return c != nullptr && !a.empty() && a.size() == b.size() && c->CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// A stream of exactly `size` bytes whose SHA-256 must be `sha256`: it never reads past `size`,
// and the read that reaches the end fails when the bytes read do not have the expected digest.
class Verified_IO : public IO_Base {
public:
  Verified_IO(int fd, unsigned long long size, std::string sha256)
      : fd_(fd), size_(size), sha256_(std::move(sha256)) {}
  ~Verified_IO() override { ::close(fd_); }

  bool write(const void*, unsigned long long) override {
    failed_ = true;
    return false;
  }
  // Each read is capped at the bytes left, so a file grown since the check is never read past
  // size. The digest is checked once, on the first read at the end, and a mismatch fails that read
  // and every later one; for size 10 and len 4 the reads return 4, 4, 2, then 0 after the check.
  long long read(void* data, unsigned long long len) override {
    if (failed_) return -1;
    if (pos_ == size_) {
      if (!checked_) {
        checked_ = true;
        if (!same_digest(hash_.hex(), sha256_)) {
          failed_ = true;
          errno = EBADMSG;
          return -1;
        }
      }
      return 0;
    }
    const unsigned long long want = len < size_ - pos_ ? len : size_ - pos_;
    ssize_t n;
    do {
      n = ::read(fd_, data, static_cast<std::size_t>(want));
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      // Shorter than it was when it was checked.
      if (n == 0) errno = EBADMSG;
      failed_ = true;
      return -1;
    }
    hash_.update(data, static_cast<std::size_t>(n));
    pos_ += static_cast<unsigned long long>(n);
    return n;
  }

private:
  int fd_;
  unsigned long long size_;
  std::string sha256_;
  unsigned long long pos_ = 0;
  bool checked_ = false;
  Sha256 hash_;
};

// The permission bits as four octal digits: a mode of 040775 gives "0775".
std::string mode_text(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

}  // namespace

Client_IO::Client_IO(const std::string& directory) : directory_(directory) {}

Client_IO::~Client_IO() { discard(); }

// Keeps letters, digits, '_', '-', and '.' except as the first character; every other byte becomes
// %XX in upper-case hex. "my db" gives "my%20db", ".x" gives "%2Ex", and "a/b" gives "a%2Fb", so
// the database name itself never adds a folder. An empty name becomes "%"; the prefix is joined
// with exactly one slash.
std::string Client_IO::stream_name(const std::string& prefix, const std::string& db_name,
                                   const std::string& extension) {
  static const char hex[] = "0123456789ABCDEF";
  std::string name;
  for (const char c : db_name) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                       c == '-' || (c == '.' && !name.empty());
    if (plain) {
      name += c;
    } else {
      const unsigned char u = static_cast<unsigned char>(c);
      name += '%';
      name += hex[u >> 4];
      name += hex[u & 15];
    }
  }
  if (name.empty()) name = "%";
  name += extension;
  if (prefix.empty()) return name;
  if (prefix.back() == '/') return prefix + name;
  return prefix + "/" + name;
}

// Refuses empty or absolute names, embedded NULs and any component that is exactly "..": "a/../b"
// fails, while "a..b" and "./a" pass.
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

// Keeps the sentence for error(), sets errno and answers false; pointer-returning callers use it
// with the comma operator to return nullptr.
bool Client_IO::refuse(const std::string& why, int err) {
  error_ = why;
  errno = err;
  return false;
}

// An empty folder means a channel without files of its own, with nothing to check. create makes
// missing folders 0700; an existing folder is only checked, never changed.
bool Client_IO::check(bool create) {
  if (directory_.empty()) return true;
  if (create && !mkdir_p(directory_, 0700)) {
    const int err = errno;
    return refuse("cannot create backup folder '" + directory_ + "': " + std::strerror(err), err);
  }
  struct stat st;
  if (::stat(directory_.c_str(), &st) != 0) {
    const int err = errno;
    return refuse("backup folder '" + directory_ + "': " + std::strerror(err), err);
  }
  if (!S_ISDIR(st.st_mode)) return refuse("backup folder '" + directory_ + "' is not a folder", ENOTDIR);
  if (st.st_uid != ::geteuid()) {
    return refuse("backup folder '" + directory_ + "' is owned by uid " + std::to_string(st.st_uid) +
                      ", not by the running user (uid " + std::to_string(::geteuid()) + ")",
                  EPERM);
  }
  if ((st.st_mode & 022) != 0) {
    return refuse("backup folder '" + directory_ + "' is writable by group or others (mode " + mode_text(st.st_mode) +
                      "); make it private (chmod go-w)",
                  EPERM);
  }
  return true;
}

// Checks each folder in name below the backup folder, skipping empty and "." pieces; the last
// piece is the stream and is not checked here. "x/y/s.bak" checks folder/x and folder/x/y. lstat
// judges a link itself, not its target. With create a missing folder is made 0700, and EEXIST from
// a concurrent mkdir is accepted and the folder examined.
bool Client_IO::check_folders(const std::string& name, bool create) {
  if (!check(create)) return false;
  std::string path = directory_;
  std::string::size_type begin = 0;
  for (;;) {
    const std::string::size_type slash = name.find('/', begin);
    if (slash == std::string::npos) return true;
    const std::string piece = name.substr(begin, slash - begin);
    begin = slash + 1;
    if (piece.empty() || piece == ".") continue;
    path = join_path(path, piece);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      // Nothing there yet is nothing to distrust: whoever needs it finds it missing.
      if (errno == ENOENT && !create) return true;
      // Other lstat and mkdir failures answer false with errno as the system set it and error_
      // unchanged.
      if (errno != ENOENT) return false;
      if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
      if (::lstat(path.c_str(), &st) != 0) return false;
    }
    if (S_ISLNK(st.st_mode)) {
      return refuse("folder '" + path + "' of the backup set is a symbolic link", EPERM);
    }
    if (!S_ISDIR(st.st_mode)) return refuse("'" + path + "' of the backup set is not a folder", ENOTDIR);
    if (st.st_uid != ::geteuid()) {
      return refuse("folder '" + path + "' of the backup set is owned by uid " + std::to_string(st.st_uid) +
                        ", not by the running user (uid " + std::to_string(::geteuid()) + ")",
                    EPERM);
    }
    if ((st.st_mode & 022) != 0) {
      return refuse("folder '" + path + "' of the backup set is writable by group or others (mode " +
                        mode_text(st.st_mode) + "); make it private (chmod go-w)",
                    EPERM);
    }
  }
}

// Empty, with EINVAL, for a refused name or a channel without a folder; Backup_Stream takes the
// empty answer as its cue to use open_write.
std::string Client_IO::local_path(const std::string& name) {
  if (!valid_name(name) || directory_.empty()) {
    errno = EINVAL;
    return std::string();
  }
  return join_path(directory_, name);
}

// The stream's folders are checked, and made if missing, before the transient file is created.
std::string Client_IO::local_temp(const std::string& name) {
  const std::string path = local_path(name);
  if (path.empty()) return path;
  if (!check_folders(name, true)) return std::string();
  const std::string::size_type slash = path.find_last_of('/');
  // "/b/x/s.bak" gives "/b/x"; a slash at position 0 keeps the root "/".
  const std::string dir = slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
  // In the stream's own folder, so that publishing is a rename within one file system.
  return make_temp_file(dir, path.substr(slash + 1));
}

bool Client_IO::publish(const std::string& temp, const std::string& name) { return publish_file(temp, name, true); }

// Without staging, the rename replaces the named stream in one step. With count_size, an observer
// and a regular temp file, the file's whole size is counted before publishing. While staging, a
// second publish of one name unlinks the earlier temp file and takes its place, so commit renames
// one file per name.
bool Client_IO::publish_file(const std::string& temp, const std::string& name, bool count_size) {
  const std::string path = local_path(name);
  if (path.empty()) return false;
  if (!check_folders(name, false)) return false;
  // A file made whole elsewhere arrives here at once.
  struct stat made {};
  if (count_size && observer_ != nullptr && ::stat(temp.c_str(), &made) == 0 && S_ISREG(made.st_mode)) {
    count(static_cast<unsigned long long>(made.st_size));
  }
  if (!staging_) return std::rename(temp.c_str(), path.c_str()) == 0;
  for (auto& item : staged_) {
    if (item.first == name) {
      if (item.second != temp) ::unlink(item.second.c_str());
      item.second = temp;
      return true;
    }
  }
  staged_.emplace_back(name, temp);
  return true;
}

// Leftovers of an abandoned set are removed first, so a new set never commits another's files.
void Client_IO::stage() {
  discard();
  staging_ = true;
}

// Renames in the order published. After the first failure the remaining temp files are unlinked,
// not renamed, while streams already renamed stay; the first failure's errno is restored at the
// end since later unlinks may change it. Staging ends either way.
bool Client_IO::commit() {
  staging_ = false;
  bool ok = true;
  int err = 0;
  for (auto& item : staged_) {
    if (!ok) {
      ::unlink(item.second.c_str());
      continue;
    }
    const std::string path = local_path(item.first);
    if (path.empty() || !check_folders(item.first, false) || std::rename(item.second.c_str(), path.c_str()) != 0) {
      err = errno;
      ok = false;
      ::unlink(item.second.c_str());
    }
  }
  staged_.clear();
  if (!ok) errno = err;
  return ok;
}

// Also run by the destructor, so a set never committed leaves no transient files and never becomes
// visible.
void Client_IO::discard() {
  for (const auto& item : staged_) ::unlink(item.second.c_str());
  staged_.clear();
  staging_ = false;
}

Transfer_Observer::~Transfer_Observer() = default;

namespace {

// A channel stream that counts what passes through it.
class Counted_IO : public IO_Base {
public:
  // Owns the inner stream; only bytes accepted by a write or returned by a read are counted, so a
  // failed write counts nothing.
  Counted_IO(std::unique_ptr<IO_Base> inner, Client_IO& owner) : inner_(std::move(inner)), owner_(owner) {}
  bool write(const void* data, unsigned long long len) override {
    if (!inner_->write(data, len)) {
      failed_ = true;
      return false;
    }
    owner_.count(len);
    return true;
  }
  long long read(void* data, unsigned long long len) override {
    const long long n = inner_->read(data, len);
    if (n > 0) owner_.count(static_cast<unsigned long long>(n));
    return n;
  }
  // The inner failure is copied to failed_, so failed() on the wrapper shows it.
  bool flush() override {
    const bool ok = inner_->flush();
    if (!ok || inner_->failed()) failed_ = true;
    return ok;
  }

private:
  std::unique_ptr<IO_Base> inner_;
  Client_IO& owner_;
};

}  // namespace

// Resets the running total, so each observer's totals start from zero.
void Client_IO::observe(Transfer_Observer* observer) {
  observer_ = observer;
  bytes_ = 0;
}

void Client_IO::report(Transfer_Observer::Unit unit, unsigned long long total) {
  if (observer_ != nullptr) observer_->transferred(unit, total);
}

// A zero-byte count adds nothing and is not reported.
void Client_IO::count(unsigned long long bytes) {
  bytes_ += bytes;
  if (observer_ != nullptr && bytes > 0) observer_->transferred(Transfer_Observer::BYTES, bytes_);
}

// Returned unwrapped when no observer is attached; if the wrapper cannot be made, the inner stream
// is destroyed and nullptr comes back with ENOMEM.
std::unique_ptr<IO_Base> Client_IO::counted(std::unique_ptr<IO_Base> stream) {
  if (!stream || observer_ == nullptr) return stream;
  std::unique_ptr<IO_Base> out(new (std::nothrow) Counted_IO(std::move(stream), *this));
  if (!out) errno = ENOMEM;
  return out;
}

std::unique_ptr<IO_Base> Client_IO::open_write(const std::string& name) { return counted(open_write_file(name)); }

std::unique_ptr<IO_Base> Client_IO::open_read(const std::string& name) { return counted(open_read_file(name)); }

// While staging, writes go to a transient file registered with publish at once, so it becomes the
// named stream only at commit; if registering fails the file is removed and the open fails.
std::unique_ptr<IO_Base> Client_IO::open_write_file(const std::string& name) {
  if (!valid_name(name) || directory_.empty()) {
    errno = EINVAL;
    return nullptr;
  }
  std::unique_ptr<File_IO> io(new (std::nothrow) File_IO);
  if (!io) {
    errno = ENOMEM;
    return nullptr;
  }
  if (staging_) {
    const std::string temp = local_temp(name);
    if (temp.empty()) return nullptr;
    const int fd = ::open(temp.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || !publish(temp, name)) {
      const int err = errno;
      if (fd >= 0) ::close(fd);
      ::unlink(temp.c_str());
      errno = err;
      return nullptr;
    }
    io->attach(fd, true);
    return io;
  }
  if (!check_folders(name, true)) return nullptr;
  // Backups carry the databases' contents: owner-only, like the databases themselves. Never
  // through a symbolic link, never into a FIFO or a device.
  const std::string path = join_path(directory_, name);
  // No O_TRUNC here: the type is checked by fstat before truncating, so a non-regular file is
  // never emptied. O_NONBLOCK makes opening a FIFO without a reader fail with ENXIO instead of
  // hanging; blocking mode is restored after the check.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    // ELOOP from O_NOFOLLOW means the last component is a symbolic link; it is reported as EPERM
    // with a sentence.
    if (errno == ELOOP) refuse("stream '" + path + "' is a symbolic link", EPERM);
    return nullptr;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::ftruncate(fd, 0) != 0 ||
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    const int err = errno;
    ::close(fd);
    if (!S_ISREG(st.st_mode)) return refuse("stream '" + path + "' is not a regular file", EPERM), nullptr;
    errno = err;
    return nullptr;
  }
  io->attach(fd, true);
  return io;
}

// A staged stream is read from its transient file, so a set being written can read back what it
// has staged before commit.
std::unique_ptr<IO_Base> Client_IO::open_read_file(const std::string& name) {
  if (!valid_name(name) || directory_.empty()) {
    errno = EINVAL;
    return nullptr;
  }
  if (!check_folders(name, false)) return nullptr;
  std::string path = join_path(directory_, name);
  for (const auto& item : staged_) {
    if (item.first == name) path = item.second;
  }
  // Non-blocking only for the open: a FIFO must not hold the caller until a writer comes.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) refuse("stream '" + path + "' is a symbolic link", EPERM);
    return nullptr;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    const int err = errno;
    const bool regular = S_ISREG(st.st_mode);
    ::close(fd);
    if (!regular) return refuse("stream '" + path + "' is not a regular file", EPERM), nullptr;
    errno = err;
    return nullptr;
  }

  // A stream with no expect() entry is handed out as it is, unverified.
  auto expected = expected_.find(name);
  if (expected == expected_.end()) {
    std::unique_ptr<File_IO> io(new (std::nothrow) File_IO);
    if (!io) {
      ::close(fd);
      errno = ENOMEM;
      return nullptr;
    }
    io->attach(fd, true);
    return io;
  }

  // Checked as a whole before the caller sees a byte, so that a stream that is not the one the
  // catalog describes never reaches a database; checked again while read, should it change.
  const Expected& want = expected->second;
  // The size is compared first, before reading the whole file to hash it.
  if (static_cast<unsigned long long>(st.st_size) != want.size) {
    ::close(fd);
    return refuse("stream '" + path + "' has " + std::to_string(static_cast<long long>(st.st_size)) +
                      " bytes where the catalog records " + std::to_string(want.size),
                  EBADMSG),
           nullptr;
  }
  Sha256 hash;
  std::vector<char> buf(chunk_size);
  unsigned long long done = 0;
  while (done < want.size) {
    const std::size_t len = want.size - done < buf.size() ? static_cast<std::size_t>(want.size - done) : buf.size();
    // pread at explicit offsets leaves the file offset at 0, so the Verified_IO returned reads
    // from the start.
    const ssize_t n = ::pread(fd, buf.data(), len, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n == 0 ? EBADMSG : errno;
      ::close(fd);
      return refuse("cannot read stream '" + path + "': " + std::strerror(err), err), nullptr;
    }
    hash.update(buf.data(), static_cast<std::size_t>(n));
    done += static_cast<unsigned long long>(n);
  }
  if (!same_digest(hash.hex(), want.sha256)) {
    ::close(fd);
    return refuse("stream '" + path + "' does not have the SHA-256 the catalog records", EBADMSG), nullptr;
  }
  // Verified_IO takes over the descriptor; if it cannot be made, the descriptor is closed here and
  // nullptr returned with ENOMEM.
  std::unique_ptr<IO_Base> io(new (std::nothrow) Verified_IO(fd, want.size, want.sha256));
  if (!io) {
    ::close(fd);
    errno = ENOMEM;
  }
  return io;
}

// Goes through open_read, so the bytes are counted for an observer and a stream with expectations
// is verified. A failed read with errno 0 becomes EIO, and an empty hex digest is reported as
// ENOMEM.
bool Client_IO::digest(const std::string& name, unsigned long long& size, std::string& sha256) {
  std::unique_ptr<IO_Base> in = open_read(name);
  if (!in) return false;
  Sha256 hash;
  std::vector<char> buf(chunk_size);
  unsigned long long total = 0;
  for (;;) {
    const long long n = in->read(buf.data(), buf.size());
    if (n < 0) {
      if (errno == 0) errno = EIO;
      return false;
    }
    if (n == 0) break;
    hash.update(buf.data(), static_cast<std::size_t>(n));
    total += static_cast<unsigned long long>(n);
  }
  std::string hex = hash.hex();
  if (hex.empty()) {
    errno = ENOMEM;
    return false;
  }
  size = total;
  sha256.swap(hex);
  return true;
}

// Replaces any earlier expectation for the name; it applies to later opens.
void Client_IO::expect(const std::string& name, unsigned long long size, const std::string& sha256) {
  expected_[name] = Expected{size, sha256};
}

// Walks depth first through the backup folder and real subfolders owned by the running user
// (fstatat without following links), down to four levels below it, removing stale transient files
// in each; folders that cannot be opened are skipped.
void Client_IO::remove_stale() {
  if (directory_.empty()) return;
  // Through real folders only, a few levels down: stream names are short paths.
  std::vector<std::pair<std::string, int>> todo{{directory_, 0}};
  while (!todo.empty()) {
    const std::string dir = todo.back().first;
    const int depth = todo.back().second;
    todo.pop_back();
    remove_stale_temp_files(dir);
    if (depth >= 4) continue;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) continue;
    while (const dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      struct stat st;
      if (::fstatat(::dirfd(d), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
          st.st_uid == ::geteuid()) {
        todo.emplace_back(join_path(dir, n), depth + 1);
      }
    }
    ::closedir(d);
  }
}

}  // namespace plinth
