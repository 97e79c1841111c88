// Backup and restore of the keys of one database (its prefix, or its whole logical database when
// it has none; see the walk rules in redis_connection.h) as a stream of records:
//
//   "TESSARK-REDIS-BACKUP 2\n"
//   'K' u32 key-length key i64 expire-at u32 dump-length dump   (one per key)
//   'E' u64 key-count                                           (the end)
//
// integers little-endian; expire-at is the key's expiry in milliseconds since the epoch on the
// server's clock, 0 for none. The dump is the server's own serialization (DUMP), restored with
// RESTORE, so every kind of value keeps its type and contents. Streams of version 1 have the
// same layout with the key's remaining time to live in milliseconds (-1: none) in place of
// expire-at; they are still read, that time then counting from the restore.
//
// Memory and the server's other clients: both directions send at most a few MiB of values (and
// at most a thousand commands) before reading the replies, so the server never builds a reply
// of hundreds of MiB, no reply waits longer than one such piece takes, and this process holds a
// small multiple of the largest value. The backup learns each key's size first (MEMORY USAGE)
// to cut the pieces; the restore reads its stream twice (check and load, then replace) instead
// of keeping anything of it.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <ace/Log_Msg.h>

#include "connectors/redis/redis_connection.h"
#include "platform/zudedoder/client_io.h"
#include "platform/zudedoder/io_base.h"

namespace database {
namespace redis {

namespace {

const char kMagic1[] = "TESSARK-REDIS-BACKUP 1\n";
const char kMagic2[] = "TESSARK-REDIS-BACKUP 2\n";
const std::size_t kMagicSize = sizeof kMagic2 - 1;
static_assert(sizeof kMagic1 == sizeof kMagic2, "both versions' headers have one size");
// What goes out before the replies are read: values of about this many bytes in all (a larger
// one goes alone), and at most this many keys.
const std::size_t kPieceBytes = 4u << 20;
const std::size_t kPieceKeys = 1000;
const std::size_t kFlushAt = 1 << 20;
// A value at least this large is written to the stream straight from the reply, not copied.
const std::size_t kDirectWrite = 64 << 10;
// A key or a dump bigger than this is refused: the server's own limit on a string is 512 MiB.
const std::uint32_t kMaxItem = 512u << 20;

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}
void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

std::string stream_name(const std::string& prefix, const std::string& db_name) {
  return plinth::Client_IO::stream_name(prefix, db_name, ".redis");
}

std::string reply_text(const redisReply* r) { return std::string(r->str, r->len); }

// Milliseconds since the epoch from the reply to TIME; -1 when it is not one.
long long time_reply_ms(const redisReply* r) {
  if (r->type != REDIS_REPLY_ARRAY || r->elements != 2 || r->element[0]->type != REDIS_REPLY_STRING ||
      r->element[1]->type != REDIS_REPLY_STRING)
    return -1;
  const long long s = std::atoll(reply_text(r->element[0]).c_str());
  const long long us = std::atoll(reply_text(r->element[1]).c_str());
  return s * 1000 + us / 1000;
}

// Buffered reads of exact sizes from a stream.
class Reader {
public:
  explicit Reader(plinth::IO_Base& in) : in_(in) {}
  // False at the end of the stream or on an error (error() tells which).
  bool read(void* out, std::size_t n) {
    char* p = static_cast<char*>(out);
    while (n > 0) {
      if (!fill()) return false;
      const std::size_t take = std::min(n, buf_.size() - pos_);
      if (p != nullptr) {
        std::memcpy(p, buf_.data() + pos_, take);
        p += take;
      }
      pos_ += take;
      n -= take;
    }
    return true;
  }
  bool skip(std::size_t n) { return read(nullptr, n); }
  bool read_string(std::string& out, std::uint32_t size) {
    out.resize(size);
    return size == 0 || read(&out[0], size);
  }
  bool u32(std::uint32_t& v) {
    unsigned char b[4];
    if (!read(b, 4)) return false;
    v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | b[i];
    return true;
  }
  bool u64(std::uint64_t& v) {
    unsigned char b[8];
    if (!read(b, 8)) return false;
    v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
    return true;
  }
  bool error() const { return error_; }
  bool at_end() {
    char c;
    return !read(&c, 1) && !error_;
  }

private:
  bool fill() {
    if (pos_ < buf_.size()) return true;
    buf_.resize(1 << 16);
    const long long got = in_.read(&buf_[0], buf_.size());
    pos_ = 0;
    if (got <= 0) {
      error_ = got < 0;
      buf_.clear();
      return false;
    }
    buf_.resize(static_cast<std::size_t>(got));
    return true;
  }

  plinth::IO_Base& in_;
  std::string buf_;
  std::size_t pos_ = 0;
  bool error_ = false;
};

struct Record {
  std::string key;
  long long when = 0;  // expire-at (version 2) or remaining time to live (version 1)
  std::string dump;
};

// Reads the next record, its dump only `with_dump`: 1 a record, 0 the end (count set), -1 a
// damaged stream (why set).
int next_record(Reader& r, Record& rec, bool with_dump, std::uint64_t& count, std::string& why) {
  char tag = 0;
  if (!r.read(&tag, 1)) {
    why = r.error() ? "cannot read the backup stream" : "the backup stream is cut short";
    return -1;
  }
  if (tag == 'E') {
    if (!r.u64(count)) {
      why = "the backup stream is cut short";
      return -1;
    }
    return 0;
  }
  std::uint32_t klen = 0, dlen = 0;
  std::uint64_t when = 0;
  if (tag != 'K') {
    why = "the backup stream is damaged";
    return -1;
  }
  if (!r.u32(klen) || klen > kMaxItem || !r.read_string(rec.key, klen) || !r.u64(when) || !r.u32(dlen) ||
      dlen > kMaxItem || !(with_dump ? r.read_string(rec.dump, dlen) : r.skip(dlen))) {
    why = r.error() ? "cannot read the backup stream" : "the backup stream is cut short or damaged";
    return -1;
  }
  if (!with_dump) rec.dump.clear();
  rec.when = static_cast<long long>(when);
  return 1;
}

// The EXEC reply, counted as the reader parses it instead of being built: a transaction of a
// hundred thousand commands would otherwise cost a reply object per command.
struct Exec_Tally {
  const std::vector<char>* tolerable = nullptr;
  bool array = false;       // EXEC ran (a nil reply or an error means it did not)
  std::string top_error;    // EXEC's own error (EXECABORT ...)
  std::size_t tolerated = 0;
  std::size_t failed = 0;
  std::string first_error;
};

Exec_Tally* tally_of(const redisReadTask* task) { return static_cast<Exec_Tally*>(task->privdata); }

void* tally_string(const redisReadTask* task, char* str, size_t len) {
  Exec_Tally* t = tally_of(task);
  if (task->type == REDIS_REPLY_ERROR) {
    const std::string text(str, len);
    if (task->parent == nullptr) {
      t->top_error = text;
    } else if (t->tolerable != nullptr && static_cast<std::size_t>(task->idx) < t->tolerable->size() &&
               (*t->tolerable)[static_cast<std::size_t>(task->idx)] != 0 && text.compare(0, 15, "ERR no such key") == 0) {
      ++t->tolerated;
    } else if (t->failed++ == 0) {
      t->first_error = text;
    }
  }
  return t;
}
void* tally_array(const redisReadTask* task, int) {
  if (task->parent == nullptr) tally_of(task)->array = true;
  return tally_of(task);
}
void* tally_integer(const redisReadTask* task, long long) { return tally_of(task); }
void* tally_nil(const redisReadTask* task) { return tally_of(task); }
void tally_free(void*) {}

redisReplyObjectFunctions tally_functions = {tally_string, tally_array, tally_integer, tally_nil, tally_free};

}  // namespace

bool Connection::exec_counted(const std::vector<char>& tolerable, std::size_t& tolerated) {
  if (!append({"EXEC"})) return false;
  Exec_Tally tally;
  tally.tolerable = &tolerable;
  redisReader* reader = ctx_->reader;
  redisReplyObjectFunctions* functions = reader->fn;
  void* privdata = reader->privdata;
  reader->fn = &tally_functions;
  reader->privdata = &tally;
  void* raw = nullptr;
  const int got = send_pending() ? redisGetReply(ctx_, &raw) : REDIS_ERR;
  reader->fn = functions;
  reader->privdata = privdata;
  if (got != REDIS_OK || raw == nullptr) {
    link_failed();
    return false;
  }
  tolerated = tally.tolerated;
  if (!tally.top_error.empty()) {
    fail(EIO, "Redis: " + tally.top_error);
    return false;
  }
  if (!tally.array) {
    fail(EIO, "the transaction was aborted by the Redis server");
    return false;
  }
  if (tally.failed != 0) {
    fail(EIO, std::to_string(tally.failed) + " command(s) of the transaction failed; first: " + tally.first_error);
    return false;
  }
  return true;
}

bool Connection::unlink_matching(const std::string& pattern) {
  kv::Scan_Handle keys = walk(kv::Scan_Option(pattern), false, false);
  std::vector<std::string> batch;
  auto flush = [&]() {
    if (batch.empty()) return true;
    std::vector<Arg> args = {"UNLINK"};
    for (const std::string& k : batch) args.emplace_back(k);
    const bool ok = static_cast<bool>(run(args));
    batch.clear();
    return ok;
  };
  for (kv::Key& key : keys) {
    batch.push_back(key.name());
    if (batch.size() >= 500 && !flush()) return false;
  }
  if (!keys || keys.errnum() != 0) {
    if (errnum_ == 0) fail(EIO, "the scan of the keys failed");
    return false;
  }
  return flush();
}

bool Connection::backup(plinth::Client_IO& io, const Backup_Option& option, Backup_Set_Info& info) {
  const char* name = db().name().c_str();
  const std::string stream = stream_name(option.prefix, db().name());
  auto failed = [&]() {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to back up Redis database '%s': %s\n"), name, errmsg_.c_str()));
    return false;
  };
  if (!start()) return failed();
  if (in_multi_) {
    fail(EBUSY, "a backup cannot run inside a transaction");
    return failed();
  }
  std::unique_ptr<plinth::IO_Base> out = io.open_write(stream);
  if (!out) {
    const int err = errno;
    fail(EIO, "cannot open backup stream '" + stream + "': " + std::strerror(err));
    return failed();
  }
  std::string buf(kMagic2, kMagicSize);
  // With the system's reason when it gave one (a full or read-only file system, a file-size
  // limit): the part a person can act on.
  auto write_failed = [&](int err) {
    fail(EIO, "cannot write backup stream '" + stream + "'" + (err != 0 ? std::string(": ") + std::strerror(err) : ""));
  };
  auto write = [&](const char* data, std::size_t size) {
    errno = 0;
    if (out->write(data, size)) return true;
    write_failed(errno);
    return false;
  };
  auto write_out = [&]() {
    if (buf.empty()) return true;
    const bool ok = write(buf.data(), buf.size());
    buf.clear();
    return ok;
  };
  auto put_record = [&](const std::string& key, long long expire_at, const redisReply* dump) {
    buf += 'K';
    put_u32(buf, static_cast<std::uint32_t>(key.size()));
    buf += key;
    put_u64(buf, static_cast<std::uint64_t>(expire_at));
    put_u32(buf, static_cast<std::uint32_t>(dump->len));
    if (dump->len < kDirectWrite) {
      buf.append(dump->str, dump->len);
      return buf.size() < kFlushAt || write_out();
    }
    return write_out() && write(dump->str, dump->len);
  };

  std::uint64_t count = 0;
  std::vector<std::string> page;
  std::vector<long long> sizes;
  // Dumps a page of scanned keys: their sizes first, then pieces of a few MiB of dumps, each
  // read back before the next goes out. The link, once broken, takes the rest of the replies.
  auto dump_page = [&]() {
    if (page.empty()) return true;
    for (const std::string& k : page)
      if (!append({"MEMORY", "USAGE", k})) return false;
    sizes.assign(page.size(), -1);
    bool ok = true;
    for (std::size_t i = 0; i < page.size(); ++i) {
      Reply r = read_reply();
      if (!r) return false;
      if (!ok || reply_failed(r.get())) {
        ok = false;
        continue;
      }
      if (r->type == REDIS_REPLY_INTEGER) sizes[i] = r->integer;  // nil: the key is gone
    }
    if (!ok) return false;
    for (std::size_t first = 0; first < page.size();) {
      std::size_t end = first;
      std::size_t bytes = 0;
      while (end < page.size() && (end == first || bytes + static_cast<std::size_t>(std::max(sizes[end], 0LL)) <= kPieceBytes)) {
        bytes += static_cast<std::size_t>(std::max(sizes[end], 0LL));
        ++end;
      }
      if (!append({"TIME"})) return false;
      for (std::size_t i = first; i < end; ++i) {
        if (sizes[i] < 0) continue;
        if (!append({"PTTL", page[i]}) || !append({"DUMP", page[i]})) return false;
      }
      Reply now = read_reply();
      if (!now) return false;
      long long now_ms = -1;
      if (reply_failed(now.get())) {
        ok = false;
      } else if ((now_ms = time_reply_ms(now.get())) < 0) {
        fail(EPROTO, "unexpected reply to TIME from the Redis server");
        ok = false;
      }
      for (std::size_t i = first; i < end; ++i) {
        if (sizes[i] < 0) continue;
        Reply ttl = read_reply();
        Reply dump = ttl ? read_reply() : nullptr;
        if (!ttl || !dump) return false;
        if (!ok) continue;
        if (reply_failed(ttl.get()) || reply_failed(dump.get())) {
          ok = false;
          continue;
        }
        if (dump->type == REDIS_REPLY_NIL || ttl->type != REDIS_REPLY_INTEGER || ttl->integer == -2) continue;  // gone
        if (dump->type != REDIS_REPLY_STRING) {
          fail(EPROTO, "unexpected reply to DUMP from the Redis server");
          ok = false;
          continue;
        }
        // PTTL and TIME ran within the same piece: the expiry is exact to the piece's duration.
        const long long expire_at = ttl->integer >= 0 ? now_ms + ttl->integer : 0;
        if (!put_record(page[i], expire_at, dump.get())) {
          ok = false;
          continue;
        }
        ++count;
      }
      if (!ok) return false;
      first = end;
    }
    page.clear();
    return true;
  };

  kv::Scan_Handle keys = walk(kv::Scan_Option(all_keys_pattern()), false);
  bool good = static_cast<bool>(keys);
  if (good) {
    for (kv::Key& key : keys) {
      page.push_back(key.name());
      if (page.size() >= kPieceKeys && !(good = dump_page())) break;
    }
  }
  if (good && keys.errnum() != 0) good = false;
  good = good && dump_page();
  if (good) {
    buf += 'E';
    put_u64(buf, count);
    good = write_out();
  }
  if (good) {
    errno = 0;
    if (!out->flush() || out->failed()) {
      write_failed(errno);
      good = false;
    }
  }
  if (!good) {
    if (errnum_ == 0) fail(EIO, "the scan of the keys failed");
    return failed();
  }
  info.name = stream;
  info.key.clear();
  info.number = static_cast<long long>(count);
  ACE_DEBUG((LM_INFO, ACE_TEXT("Backed up Redis database '%s' to '%s' (%Q keys).\n"), name, stream.c_str(),
             static_cast<ACE_UINT64>(count)));
  return true;
}

bool Connection::restore(plinth::Client_IO& io, const Backup_Set_Info& info) {
  const char* name = db().name().c_str();
  auto failed = [&]() {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to restore Redis database '%s' from '%s': %s\n"), name, info.name.c_str(),
               errmsg_.c_str()));
    return false;
  };
  if (!start()) return failed();
  if (in_multi_) {
    fail(EBUSY, "a restore cannot run inside a transaction");
    return failed();
  }
  const std::string prefix = key_prefix();
  int version = 0;
  auto open = [&](std::unique_ptr<plinth::IO_Base>& in) {
    in = io.open_read(info.name);
    if (in) return true;
    const int err = errno;
    fail(EIO, "cannot open backup stream '" + info.name + "': " + std::strerror(err));
    return false;
  };
  auto check_magic = [&](Reader& r) {
    char magic[kMagicSize];
    if (r.read(magic, kMagicSize)) {
      if (std::memcmp(magic, kMagic2, kMagicSize) == 0) version = 2;
      if (std::memcmp(magic, kMagic1, kMagicSize) == 0) version = 1;
      if (version != 0) return true;
    }
    fail(EILSEQ, "not a Redis backup stream");
    return false;
  };
  // Version 1 keeps the time to live (-1: none), version 2 the expiry (0: none).
  auto expires = [&](const Record& rec) { return version == 1 ? rec.when >= 0 : rec.when != 0; };

  // The server: RESTORE ... ABSTTL came with Redis 5.0.
  {
    Reply server = run({"INFO", "server"});
    if (!server) return failed();
    const std::string text = server->type == REDIS_REPLY_STRING ? reply_text(server.get()) : std::string();
    const std::size_t at = text.find("redis_version:");
    const std::string version_text = at == std::string::npos ? "unknown" : text.substr(at + 14, text.find('\r', at) - at - 14);
    if (std::atoi(version_text.c_str()) < 5) {
      fail(ENOTSUP, "restoring needs Redis 5.0 or later (RESTORE ... ABSTTL); the server runs " + version_text);
      return failed();
    }
  }
  // Keys of longer prefixes recorded on the server (a stream written before they were told
  // apart may hold them) stay as they are.
  std::vector<std::string> excluded;
  if (!excluded_prefixes(excluded)) return failed();
  auto foreign = [&](const std::string& key) {
    for (const std::string& p : excluded)
      if (key.compare(0, p.size(), p) == 0) return true;
    return false;
  };

  // Staged keys of a restore that was killed are removed first; the marker says whether there
  // may be any, so that a restore does not walk the server for nothing.
  const std::string staging = staging_prefix(db().options().key_prefix);
  const std::string marker = staging.substr(0, staging.size() - 1);
  auto clean = [&]() { return unlink_matching(kv::escape_pattern(staging) + "*") && run({"DEL", marker}); };
  {
    Reply there = run({"EXISTS", marker});
    if (!there) return failed();
    if (there->type == REDIS_REPLY_INTEGER && there->integer > 0 && !clean()) return failed();
    if (!run({"SET", marker, db().name()})) return failed();
  }
  // A failure from here on: the staged keys go (while the link allows), the error stays the one
  // that stopped the restore.
  auto abandon = [&]() {
    const int err = errnum_;
    const std::string msg = errmsg_;
    if (ctx_->err == 0) {
      if (in_multi_staging_) run({"DISCARD"});
      clean();
    }
    in_multi_staging_ = false;
    errnum_ = err;
    errmsg_ = msg;
    return failed();
  };

  // Pipelining: commands go out until a piece is full, then their replies are read. A command
  // that queues inside MULTI answers QUEUED; any other reply than `expected` fails the piece.
  std::size_t pending = 0, pending_bytes = 0;
  std::string first_error;
  auto settle = [&](bool queued) {
    bool ok = true;
    for (; pending > 0; --pending) {
      Reply r = read_reply();
      if (!r) return false;
      if (!ok) continue;
      if (reply_failed(r.get())) {
        ok = false;
      } else if (queued && !is_queued(r.get())) {
        fail(EPROTO, "unexpected reply inside MULTI from the Redis server");
        ok = false;
      }
    }
    pending_bytes = 0;
    return ok;
  };
  auto send = [&](const std::vector<Arg>& args, std::size_t bytes, bool queued) {
    if (!(bytes >= kDirectWrite ? append_direct(args) : append(args))) return false;
    ++pending;
    pending_bytes += bytes;
    return (pending < kPieceKeys && pending_bytes < kPieceBytes) || settle(queued);
  };

  // First pass: the stream is checked (whole, its count right, every key this database's) while
  // every key goes to its staging name, with its expiry as a time. A key whose time has passed
  // is not loaded (its live namesake goes all the same, below). A stream found wanting leaves
  // only staged keys behind, which go.
  std::uint64_t records = 0, staged = 0, expired = 0, skipped = 0;
  {
    Reply now = run({"TIME"});
    if (!now) return abandon();
    const long long start_ms = time_reply_ms(now.get());
    if (start_ms < 0) {
      fail(EPROTO, "unexpected reply to TIME from the Redis server");
      return abandon();
    }
    const auto started = std::chrono::steady_clock::now();
    auto now_ms = [&]() {
      return start_ms +
             std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    };
    std::unique_ptr<plinth::IO_Base> in;
    if (!open(in)) return abandon();
    Reader r(*in);
    if (!check_magic(r)) return abandon();
    Record rec;
    std::uint64_t count = 0;
    std::string why;
    int got;
    while ((got = next_record(r, rec, true, count, why)) == 1) {
      if (rec.key.compare(0, prefix.size(), prefix) != 0) {
        fail(EINVAL, "the backup holds a key outside this database's prefix");
        return abandon();
      }
      ++records;
      if (foreign(rec.key)) {
        ++skipped;
        continue;
      }
      long long expire_at = 0;
      if (expires(rec)) {
        expire_at = version == 1 ? (rec.when > 0 ? start_ms + rec.when : 0) : rec.when;
        if (expire_at <= now_ms()) {
          ++expired;
          continue;
        }
      }
      const std::string staged_key = staging + rec.key;
      const std::string ttl = std::to_string(expire_at);
      std::vector<Arg> args = {"RESTORE", staged_key, ttl, rec.dump, "REPLACE"};
      if (expire_at != 0) args.emplace_back("ABSTTL");
      if (!send(args, rec.dump.size() + staged_key.size(), false)) return abandon();
      ++staged;
    }
    if (got < 0) {
      fail(EILSEQ, why);
      return abandon();
    }
    if (count != records || !r.at_end()) {
      fail(EILSEQ, "the backup stream is damaged (its key count does not match)");
      return abandon();
    }
    if (!settle(false)) return abandon();
  }

  // The live keys the backup does not hold. Counted with the keys to rename, they decide
  // whether one transaction replaces everything (they are then kept for it) or several do
  // (they are removed as found, before any key is renamed).
  const std::size_t limit = settings_.restore_transaction_keys;
  const std::uint64_t renames = records - skipped;
  bool split = renames > limit;
  bool touched = false;
  std::vector<std::string> stale;
  auto drop_stale = [&]() {
    for (std::size_t at = 0; at < stale.size(); at += 500) {
      std::vector<Arg> args = {"UNLINK"};
      for (std::size_t i = at; i < stale.size() && i < at + 500; ++i) args.emplace_back(stale[i]);
      if (!send(args, 0, false)) return false;
    }
    touched = touched || !stale.empty();
    stale.clear();
    return settle(false);
  };
  {
    kv::Scan_Handle keys = walk(kv::Scan_Option(all_keys_pattern()), false);
    std::vector<std::string> page;
    std::vector<std::string> names;
    auto check_page = [&]() {
      names.clear();
      for (const std::string& k : page) names.push_back(staging + k);
      for (const std::string& n : names)
        if (!append({"EXISTS", n})) return false;
      bool ok = true;
      for (const std::string& k : page) {
        Reply r = read_reply();
        if (!r) return false;
        if (!ok || reply_failed(r.get())) {
          ok = false;
          continue;
        }
        if (r->type == REDIS_REPLY_INTEGER && r->integer == 0) stale.push_back(k);
      }
      page.clear();
      if (!ok) return false;
      if (!split && renames + stale.size() > limit) split = true;
      return !split || stale.size() < kPieceKeys || drop_stale();
    };
    if (!keys) return abandon();
    for (kv::Key& key : keys) {
      page.push_back(key.name());
      if (page.size() >= kPieceKeys && !check_page()) return abandon();
    }
    if (keys.errnum() != 0) {
      if (errnum_ == 0) fail(EIO, "the scan of the keys failed");
      return abandon();
    }
    if (!check_page()) return abandon();
    if (split && !drop_stale()) return abandon();
  }

  // Second pass: the replacement. Each staged key is renamed over its live name (RENAME keeps its
  // expiry); a key with an expiry first has its live name unlinked, so that one whose time ran
  // out while staged (and is gone) leaves no old value behind, its RENAME failing harmlessly.
  std::uint64_t replaced = 0;
  std::size_t in_transaction = 0;
  std::vector<char> tolerable;
  auto open_transaction = [&]() {
    tolerable.clear();
    in_transaction = 0;
    if (!send({"MULTI"}, 0, false) || !settle(false)) return false;
    in_multi_staging_ = true;
    return true;
  };
  auto queue = [&](const std::vector<Arg>& args, bool may_be_missing) {
    tolerable.push_back(may_be_missing ? 1 : 0);
    return send(args, 0, true);
  };
  auto close_transaction = [&]() {
    if (!settle(true)) return false;
    std::size_t tolerated = 0;
    in_multi_staging_ = false;
    if (!exec_counted(tolerable, tolerated)) return false;
    touched = true;
    replaced += in_transaction;
    return true;
  };
  auto replacement_failed = [&]() {
    if (touched && ctx_->err == 0 && errnum_ != 0) {
      errmsg_ += "; the replacement stopped part-way (" + std::to_string(replaced) + " of " + std::to_string(renames) +
                 " keys replaced): each key holds its old value or the backup's, keys the backup does not hold may "
                 "be gone; run the restore again";
    } else if (touched) {
      errmsg_ += "; the replacement may have stopped part-way (" + std::to_string(replaced) + " of " +
                 std::to_string(renames) + " keys replaced): run the restore again";
    }
    return abandon();
  };
  {
    std::unique_ptr<plinth::IO_Base> in;
    if (!open(in)) return replacement_failed();
    Reader r(*in);
    if (!check_magic(r)) return replacement_failed();
    if (!open_transaction()) return replacement_failed();
    for (std::size_t at = 0; at < stale.size(); at += 500) {
      std::vector<Arg> args = {"UNLINK"};
      for (std::size_t i = at; i < stale.size() && i < at + 500; ++i) args.emplace_back(stale[i]);
      if (!queue(args, false)) return replacement_failed();
    }
    Record rec;
    std::uint64_t count = 0;
    std::string why;
    int got;
    while ((got = next_record(r, rec, false, count, why)) == 1) {
      if (foreign(rec.key)) continue;
      const std::string staged_key = staging + rec.key;
      const bool may_be_missing = expires(rec);
      if (may_be_missing && !queue({"UNLINK", rec.key}, false)) return replacement_failed();
      if (!queue({"RENAME", staged_key, rec.key}, may_be_missing)) return replacement_failed();
      if (++in_transaction >= limit && !(close_transaction() && open_transaction())) return replacement_failed();
    }
    if (got < 0) {
      fail(EILSEQ, why);
      return replacement_failed();
    }
    if (!close_transaction()) return replacement_failed();
  }
  if (!run({"DEL", marker})) return failed();
  if (skipped != 0) {
    ACE_DEBUG((LM_WARNING,
               ACE_TEXT("Restore of Redis database '%s': %Q keys of the backup belong to a longer key prefix of "
                        "another database and were left as they are.\n"),
               name, static_cast<ACE_UINT64>(skipped)));
  }
  ACE_DEBUG((LM_INFO, ACE_TEXT("Restored Redis database '%s' from '%s' (%Q keys, %Q expired since the backup).\n"), name,
             info.name.c_str(), static_cast<ACE_UINT64>(staged), static_cast<ACE_UINT64>(expired)));
  return true;
}

}  // namespace redis
}  // namespace database
