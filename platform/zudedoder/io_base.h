#ifndef PLATFORM_ZUDEDODER_IO_BASE_H
#define PLATFORM_ZUDEDODER_IO_BASE_H

#include <cstddef>
#include <memory>
#include <string>

namespace plinth {

// The three bytes of the UTF-8 byte order mark.
extern const unsigned char UTF8_BOM[3];

// An output (and optionally input) stream of bytes.
class IO_Base {
public:
  virtual ~IO_Base();

  // True when all `len` bytes were accepted.
  virtual bool write(const void* data, unsigned long long len) = 0;
  // Bytes read into `data` (at most `len`), 0 at the end, -1 on error. Output-only streams: -1.
  virtual long long read(void* data, unsigned long long len);
  // Pushes buffered bytes out; true on success.
  virtual bool flush();

  // write() through a pointer; false for a null stream.
  static bool write_s(IO_Base* io, const void* data, unsigned long long len);
  // Adapter with the signature of a YAJL print callback (ctx is the IO_Base*). A refused write
  // marks the stream failed(), since YAJL's callback cannot report it.
  static void yajl_print(void* ctx, const char* str, std::size_t len);

  bool failed() const { return failed_; }
  void clear_failed() { failed_ = false; }

protected:
  bool failed_ = false;
};

// A stream over a file descriptor opened by path.
class File_IO : public IO_Base {
public:
  File_IO();
  ~File_IO() override;
  File_IO(const File_IO&) = delete;
  File_IO& operator=(const File_IO&) = delete;

  // Opens for writing (created or truncated, `mode` for a new file) or for reading.
  bool open_write(const std::string& path, int mode = 0644);
  bool open_read(const std::string& path);
  // Adopts an open descriptor (stdout, say); `owned` closes it on close().
  void attach(int fd, bool owned);
  bool close();
  bool is_open() const { return fd_ >= 0; }

  bool write(const void* data, unsigned long long len) override;
  long long read(void* data, unsigned long long len) override;
  bool flush() override;

private:
  int fd_ = -1;
  bool owned_ = false;
  std::string buf_;  // write buffer, flushed when large and on close()
};

// A stream into (and out of) memory.
class Memory_IO : public IO_Base {
public:
  Memory_IO() = default;
  explicit Memory_IO(std::string data) : data_(std::move(data)) {}

  bool write(const void* data, unsigned long long len) override;
  long long read(void* data, unsigned long long len) override;

  std::string& data() { return data_; }
  const std::string& data() const { return data_; }
  void clear() { data_.clear(); pos_ = 0; }

private:
  std::string data_;
  std::size_t pos_ = 0;
};

}  // namespace plinth

#endif
