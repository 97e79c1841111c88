// The floor for an export of a SQLite query to CSV: the bare C interface (one sqlite3_step loop,
// each value read by the type SQLite reports), numbers formatted with std::to_chars, text quoted
// only when it holds a quote, comma or line break, everything gathered in a 64 KiB buffer and
// written with write(2). No configuration, no plug-in, no pool, no printer: what a hand-written
// exporter would cost, process start included. scripts/bench runs it beside `dbhost query
// --format csv` on the same file.
//
//   sqlite_export_floor DATABASE SQL OUT
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>

namespace {

class Out {
public:
  explicit Out(int fd) : fd_(fd) {}
  ~Out() { flush(); }
  bool ok() const { return ok_; }
  void put(const char* p, std::size_t n) {
    if (n > sizeof buf_ - used_) {
      flush();
      if (n > sizeof buf_) {
        write_all(p, n);
        return;
      }
    }
    std::memcpy(buf_ + used_, p, n);
    used_ += n;
  }
  void put(char c) {
    if (used_ == sizeof buf_) flush();
    buf_[used_++] = c;
  }
  // Room for one formatted number.
  char* reserve(std::size_t n) {
    if (n > sizeof buf_ - used_) flush();
    return buf_ + used_;
  }
  void commit(char* end) { used_ = static_cast<std::size_t>(end - buf_); }
  void flush() {
    write_all(buf_, used_);
    used_ = 0;
  }

private:
  void write_all(const char* p, std::size_t n) {
    while (n > 0) {
      ssize_t w = ::write(fd_, p, n);
      if (w <= 0) {
        ok_ = false;
        return;
      }
      p += w;
      n -= static_cast<std::size_t>(w);
    }
  }
  int fd_;
  bool ok_ = true;
  std::size_t used_ = 0;
  char buf_[64 * 1024];
};

void put_text(Out& out, const char* p, std::size_t n) {
  bool quote = false;
  for (std::size_t i = 0; i < n && !quote; ++i) quote = p[i] == '"' || p[i] == ',' || p[i] == '\n' || p[i] == '\r';
  if (!quote) {
    out.put(p, n);
    return;
  }
  out.put('"');
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] == '"') out.put('"');
    out.put(p[i]);
  }
  out.put('"');
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: sqlite_export_floor DATABASE SQL OUT\n");
    return 2;
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite_export_floor: %s\n", sqlite3_errmsg(db));
    return 1;
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, argv[2], -1, &stmt, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite_export_floor: %s\n", sqlite3_errmsg(db));
    return 1;
  }
  int fd = ::open(argv[3], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) {
    std::perror(argv[3]);
    return 1;
  }
  int rc = 0;
  {
    Out out(fd);
    const int n = sqlite3_column_count(stmt);
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      for (int col = 0; col < n; ++col) {
        if (col > 0) out.put(',');
        switch (sqlite3_column_type(stmt, col)) {
          case SQLITE_INTEGER: {
            char* p = out.reserve(24);
            out.commit(std::to_chars(p, p + 24, sqlite3_column_int64(stmt, col)).ptr);
            break;
          }
          case SQLITE_FLOAT: {
            char* p = out.reserve(32);
            out.commit(std::to_chars(p, p + 32, sqlite3_column_double(stmt, col)).ptr);
            break;
          }
          case SQLITE_TEXT:
          case SQLITE_BLOB: {
            const char* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
            put_text(out, p, static_cast<std::size_t>(sqlite3_column_bytes(stmt, col)));
            break;
          }
          default: break;
        }
      }
      out.put('\n');
    }
    out.flush();
    if (!out.ok()) {
      std::perror(argv[3]);
      return 1;
    }
  }
  ::close(fd);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  if (rc != SQLITE_DONE) {
    std::fprintf(stderr, "sqlite_export_floor: step failed\n");
    return 1;
  }
  return 0;
}
