// Backup and restore through the online backup API. A backup is written as a whole file: straight
// into the backup stream's transient file when the channel has a folder (plinth::Backup_Stream
// publishes it under the stream's name only once complete); otherwise into a transient file that
// is then streamed, so that what goes to the channel is one consistent snapshot however long the
// channel takes. A restore lands in a transient file and is checked before it touches the live
// database.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <ace/Log_Msg.h>

#include "connectors/sqlite/sqlite_connection.h"
#include "platform/zudedoder/backup_stream.h"
#include "platform/zudedoder/client_io.h"
#include "platform/zudedoder/file_util.h"
#include "platform/zudedoder/io_base.h"

namespace database {
namespace sqlite {

namespace {

// SQLite's text for a failed write ("disk I/O error") leaves out what the system said, which is
// what a person can act on: a file-size limit, a read-only or full file system. Added when known.
std::string with_system_reason(sqlite3* db, const char* text) {
  std::string out = text != nullptr ? text : "";
  const int err = db != nullptr ? sqlite3_system_errno(db) : 0;
  if (err != 0) out += std::string(" (") + std::strerror(err) + ")";
  return out;
}

using plinth::Temp_File;

const std::size_t chunk_size = 1 << 20;
// How often a paced copy may start over because of outside writes before it finishes in one step.
const int max_restarts = 3;

class Handle {
public:
  Handle() = default;
  ~Handle() {
    if (db_ != nullptr) sqlite3_close_v2(db_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  sqlite3** out() { return &db_; }
  sqlite3* get() const { return db_; }

private:
  sqlite3* db_ = nullptr;
};


// What the channel refused and why, when it refused by a check; the system's word otherwise.
std::string channel_reason(const plinth::Client_IO& io, int err) {
  if ((err == EPERM || err == EBADMSG) && !io.error().empty()) return io.error();
  return std::strerror(err);
}

unsigned long read_be32(const unsigned char* p) {
  return (static_cast<unsigned long>(p[0]) << 24) | (static_cast<unsigned long>(p[1]) << 16) |
         (static_cast<unsigned long>(p[2]) << 8) | static_cast<unsigned long>(p[3]);
}

}  // namespace

std::string check_backup_header(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::strerror(errno);
  if (st.st_size < 100) return "the backup is too short to be a database";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  unsigned char header[100];
  const ssize_t n = ::read(fd, header, sizeof header);
  ::close(fd);
  if (n != static_cast<ssize_t>(sizeof header)) return "cannot read the backup's header";
  if (std::memcmp(header, "SQLite format 3", 16) != 0) return "the backup is not a database";
  unsigned long page_size = (static_cast<unsigned long>(header[16]) << 8) | header[17];
  if (page_size == 1) page_size = 65536;
  if (page_size < 512 || (page_size & (page_size - 1)) != 0) return "the backup's page size is invalid";
  const unsigned long long size = static_cast<unsigned long long>(st.st_size);
  if (size % page_size != 0) return "the backup is truncated";
  // The page count in the header is trusted only when the change counter vouches for it.
  if (read_be32(header + 24) == read_be32(header + 92)) {
    const unsigned long long pages = read_be32(header + 28);
    if (pages * page_size != size) return "the backup is truncated";
  }
  return std::string();
}

std::string Connection::backup_stream_name(const std::string& prefix, const std::string& db_name) {
  return plinth::Client_IO::stream_name(prefix, db_name, ".sqlite");
}

std::string Connection::temp_path() {
  std::string dir;
  const std::string& path = db().path();
  if (!path.empty() && path != ":memory:") {
    const std::string::size_type slash = path.rfind('/');
    dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  } else {
    const char* tmp = std::getenv("TMPDIR");
    dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  }
  // Beside the database: same file system, same protection of the folder. What an interrupted
  // run left there goes first.
  plinth::remove_stale_temp_files(dir);
  return plinth::make_temp_file(dir, "sqlite");
}

void Connection::remove_stale_temps() {
  const std::string temp = temp_path();
  if (!temp.empty()) ::unlink(temp.c_str());
}

bool Connection::copy_database(sqlite3* from, sqlite3* to, long long pages, long long sleep_msec) {
  sqlite3_backup* b = sqlite3_backup_init(to, "main", from, "main");
  if (b == nullptr) return fail(sqlite3_extended_errcode(to), sqlite3_errmsg(to));
  const int step = pages <= 0 ? -1 : (pages > INT_MAX ? INT_MAX : static_cast<int>(pages));
  const int pause = sleep_msec <= 0 ? 0 : (sleep_msec > INT_MAX ? INT_MAX : static_cast<int>(sleep_msec));
  // Locks held by other connections are waited for as long as a busy connection would wait.
  const long long budget_ms = busy_msec() < 1000 ? 1000 : busy_msec();
  long long waited = 0;
  // A write by another connection between two steps starts the copy over; under a steady write
  // load a paced copy would never end. After max_restarts the rest goes in one step, which copies
  // every page under one read lock (one snapshot in WAL mode): the copy then ends in bounded time,
  // at the price of holding writers off (rollback journal) for one unpaced pass.
  int current = step;
  int restarts = 0;
  int last_remaining = -1;
  int rc;
  for (;;) {
    rc = sqlite3_backup_step(b, current);
    if (rc == SQLITE_DONE) break;
    if (rc == SQLITE_OK) {
      waited = 0;
      const int remaining = sqlite3_backup_remaining(b);
      // No progress since the last step: the copy went back to its first page.
      if (current > 0 && last_remaining >= 0 && remaining >= last_remaining && ++restarts >= max_restarts) {
        ACE_DEBUG((LM_INFO,
                   ACE_TEXT("Copy of SQLite database '%s' started over %d times under writes; copying the rest in "
                            "one step.\n"),
                   db().name().c_str(), restarts));
        current = -1;
        continue;
      }
      last_remaining = remaining;
      if (pause > 0) sqlite3_sleep(pause);
      continue;
    }
    if ((rc == SQLITE_BUSY || rc == SQLITE_LOCKED) && waited < budget_ms) {
      sqlite3_sleep(50);
      waited += 50;
      continue;
    }
    break;
  }
  const int finished = sqlite3_backup_finish(b);
  if (rc != SQLITE_DONE) {
    const int code = finished != SQLITE_OK ? sqlite3_extended_errcode(to) : rc;
    return fail(code, with_system_reason(to, finished != SQLITE_OK ? sqlite3_errmsg(to) : sqlite3_errstr(rc)));
  }
  if (finished != SQLITE_OK) return fail(sqlite3_extended_errcode(to), with_system_reason(to, sqlite3_errmsg(to)));
  return ok();
}

bool Connection::snapshot(const std::string& path) {
  Handle copy;
  int rc = sqlite3_open_v2(path.c_str(), copy.out(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc == SQLITE_OK) {
    // Nothing to recover if the copy is cut off: it is thrown away, never published.
    rc = sqlite3_exec(copy.get(), "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
  }
  if (rc != SQLITE_OK) return fail(rc, copy.get() != nullptr ? sqlite3_errmsg(copy.get()) : sqlite3_errstr(rc));
  return copy_database(handle_, copy.get(), db().backup_pages_number(), db().backup_sleep_msec());
}

bool Connection::stream_file(const std::string& path, plinth::Backup_Stream& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(SQLITE_CANTOPEN, std::string("cannot read the transient copy: ") + std::strerror(errno));
  std::vector<char> buf(chunk_size);
  bool good = true;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      good = fail(SQLITE_IOERR, std::string("cannot read the transient copy: ") + std::strerror(errno));
      break;
    }
    if (n == 0) break;
    if (!out.write(buf.data(), static_cast<unsigned long long>(n))) {
      good = fail(SQLITE_IOERR, out.error());
      break;
    }
  }
  ::close(fd);
  return good;
}

bool Connection::backup(plinth::Client_IO& io, const Backup_Option& option, Backup_Set_Info& info) {
  const char* name = db().name().c_str();
  const std::string stream_name = backup_stream_name(option.prefix, db().name());
  plinth::Backup_Stream out(io, stream_name);
  bool good = require_open();
  if (good) {
    remove_stale_temps();
    if (!out.open()) good = fail(SQLITE_CANTOPEN, out.error());
  }
  if (good && !out.path().empty()) {
    // A channel with a folder of its own takes the copy where it is to stay: one write of the
    // database instead of a copy and a second pass through a stream.
    good = snapshot(out.path());
  } else if (good) {
    Temp_File temp(temp_path());
    if (temp.path().empty()) {
      good = fail(SQLITE_CANTOPEN, std::string("cannot create a transient copy: ") + std::strerror(errno));
    }
    good = good && snapshot(temp.path()) && stream_file(temp.path(), out);
  }
  if (good && !out.finish()) good = fail(SQLITE_IOERR, out.error());
  if (!good) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to back up SQLite database '%s': %s\n"), name, errmsg_.c_str()));
    return false;
  }
  const long long bytes = static_cast<long long>(out.size());
  info.name = stream_name;
  info.key.clear();
  info.number = bytes;
  ACE_DEBUG((LM_INFO, ACE_TEXT("Backed up SQLite database '%s' to '%s' (%q bytes).\n"), name, stream_name.c_str(),
             static_cast<ACE_INT64>(bytes)));
  return ok();
}

bool Connection::restore(plinth::Client_IO& io, const Backup_Set_Info& info) {
  const char* name = db().name().c_str();
  if (!require_open()) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to restore SQLite database '%s': %s\n"), name, errmsg_.c_str()));
    return false;
  }
  std::unique_ptr<plinth::IO_Base> in = io.open_read(info.name);
  if (!in) {
    const int err = errno;
    fail(SQLITE_CANTOPEN, "cannot open backup stream '" + info.name + "': " + channel_reason(io, err));
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to restore SQLite database '%s': %s\n"), name, errmsg_.c_str()));
    return false;
  }
  Temp_File temp(temp_path());
  if (temp.path().empty()) {
    const int err = errno;
    fail(SQLITE_CANTOPEN, std::string("cannot create a transient copy: ") + std::strerror(err));
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to restore SQLite database '%s': %s\n"), name, errmsg_.c_str()));
    return false;
  }

  const int fd = ::open(temp.path().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  bool good = fd >= 0;
  if (!good) fail(SQLITE_CANTOPEN, std::string("cannot open the transient copy: ") + std::strerror(errno));
  std::vector<char> buf(chunk_size);
  while (good) {
    const long long n = in->read(buf.data(), buf.size());
    if (n < 0) {
      fail(SQLITE_IOERR, "cannot read backup stream '" + info.name + "'");
      good = false;
    } else if (n == 0) {
      break;
    } else if (!plinth::write_fd(fd, buf.data(), static_cast<std::size_t>(n))) {
      fail(SQLITE_IOERR, std::string("cannot write the transient copy: ") + std::strerror(errno));
      good = false;
    }
  }
  if (fd >= 0 && ::close(fd) != 0 && good) {
    fail(SQLITE_IOERR, std::string("cannot write the transient copy: ") + std::strerror(errno));
    good = false;
  }
  in.reset();
  if (!good) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to restore SQLite database '%s': %s\n"), name, errmsg_.c_str()));
    return false;
  }

  const std::string bad = check_backup_header(temp.path());
  if (!bad.empty()) {
    fail(SQLITE_NOTADB, bad);
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to restore SQLite database '%s' from '%s': %s\n"), name,
               info.name.c_str(), errmsg_.c_str()));
    return false;
  }

  Handle copy;
  // Read-write although only read: the backup of a WAL database is a WAL database, and only a
  // read-write handle removes the -wal and -shm files it makes beside the copy when it closes.
  int rc = sqlite3_open_v2(temp.path().c_str(), copy.out(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  std::string verdict;
  if (rc == SQLITE_OK) {
    // Every page is looked at before the live database is touched.
    sqlite3_stmt* stmt = nullptr;
    rc = sqlite3_prepare_v2(copy.get(), "PRAGMA quick_check", -1, &stmt, nullptr);
    if (rc == SQLITE_OK) {
      rc = sqlite3_step(stmt);
      if (rc == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(stmt, 0);
        verdict = text != nullptr ? reinterpret_cast<const char*>(text) : "";
        rc = SQLITE_OK;
      }
    }
    sqlite3_finalize(stmt);
  }
  if (rc != SQLITE_OK || verdict != "ok") {
    if (rc != SQLITE_OK) {
      fail(rc, copy.get() != nullptr ? sqlite3_errmsg(copy.get()) : sqlite3_errstr(rc));
    } else {
      fail(SQLITE_CORRUPT, "the backup is damaged: " + verdict);
    }
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to restore SQLite database '%s' from '%s': %s\n"), name,
               info.name.c_str(), errmsg_.c_str()));
    return false;
  }

  // Into the live file through the backup API, so that every connection opened afterwards, and
  // every other open one at its next read, sees the restored pages.
  if (!copy_database(copy.get(), handle_, -1, 0)) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to restore SQLite database '%s' from '%s': %s\n"), name,
               info.name.c_str(), errmsg_.c_str()));
    return false;
  }
  ACE_DEBUG((LM_INFO, ACE_TEXT("Restored SQLite database '%s' from '%s'.\n"), name, info.name.c_str()));
  return ok();
}

}  // namespace sqlite
}  // namespace database
