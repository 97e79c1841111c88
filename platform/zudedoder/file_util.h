#ifndef PLATFORM_ZUDEDODER_FILE_UTIL_H
#define PLATFORM_ZUDEDODER_FILE_UTIL_H

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <string>
#include <utility>

namespace plinth {

// Configuration, record, catalog and script files are small; anything larger is refused.
constexpr std::size_t READ_ALL_LIMIT = 4u << 20;

// Reads a whole regular file of at most READ_ALL_LIMIT bytes. False with errno kept on failure:
// ENOENT for a missing file, EISDIR for a folder, EINVAL for anything else that is not a regular
// file (a FIFO, /dev/zero: opened without blocking and never read), EFBIG beyond the limit.
bool read_all(const std::string& path, std::string& text, int flag = 0);

// The reason to give for a read_all failure with `err`: strerror's text, except that EINVAL and
// EFBIG are said plainly ("not a regular file", "larger than the limit of 4 MiB").
const char* read_all_error(int err);

// Writes all `len` bytes to a descriptor, retrying short writes and EINTR. False with errno set.
bool write_fd(int fd, const void* data, std::size_t len);

// Creates a directory and its missing parents with `mode`. True when it exists afterwards as a
// directory. `filter` is reserved (0).
bool mkdir_p(const std::string& path, mode_t mode, int filter = 0);

// Joins a directory and a name with exactly one "/" between them.
std::string join_path(const std::string& dir, const std::string& name);

// Replaces $NAME and ${NAME} with the variable's value, in place. An unset (or empty) APPDATA
// stands for $XDG_CONFIG_HOME, else $HOME/.config; an unset (or empty) COMPONENT for the
// program's name (the file name it was started as, without its folder); any other unset variable
// stays as written.
std::string& expand_environment_strings(std::string& text);

// Transient files of this library: hidden, named ".tessark-tmp.<pid>.<hint>.XXXXXX" in `dir`
// and made owner-only by mkstemp. Empty on failure (errno set). Files that the process itself
// makes beside one (a database's "-journal", say) share the prefix and are cleaned up with it.
std::string make_temp_file(const std::string& dir, const std::string& hint);
// Removes what an interrupted run left in `dir`: entries named as make_temp_file names them whose
// process has gone. Folders are never removed, symbolic links are removed as links. Returns how
// many were removed.
int remove_stale_temp_files(const std::string& dir);

// A transient file removed on every way out of its scope unless keep() says it now belongs
// elsewhere (it was published by rename). An empty path owns nothing.
class Temp_File {
public:
  explicit Temp_File(std::string path) : path_(std::move(path)) {}
  ~Temp_File() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  Temp_File(const Temp_File&) = delete;
  Temp_File& operator=(const Temp_File&) = delete;
  const std::string& path() const { return path_; }
  void keep() { path_.clear(); }

private:
  std::string path_;
};

}  // namespace plinth

#endif
