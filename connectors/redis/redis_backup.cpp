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
// at most a few thousand keys) before reading the replies, so the server never builds a reply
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
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <ace/Log_Msg.h>

#include "connectors/redis/redis_connection.h"
#include "platform/zudedoder/backup_stream.h"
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
const std::size_t kPieceKeys = 4000;
// Buckets a restore's walk of the live keys asks the server to look at per page.
const char* const kWalkPage = "10000";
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

// Commands sent in pieces: when a piece is full (kPieceBytes of arguments or kPieceKeys
// commands), the replies of the piece before it are read, so that the server works on one while
// this side reads the other and at most two pieces are on their way. A command queued inside
// MULTI must answer QUEUED; an EXEC's reply may hold "no such key" (a RENAME whose staged key
// expired) and no other error. The first failure is kept, and the replies after it are read all
// the same, so that the link stays in step.
class Pipeline {
public:
  explicit Pipeline(Connection& conn) : conn_(conn) {}

  // Sends a command whose arguments take `bytes` (a large one goes straight from them). With
  // `queued`, it is inside MULTI. With `unlink_if_missing`, a "no such key" reply is no failure:
  // that key is unlinked instead.
  bool send(const std::vector<Arg>& args, std::size_t bytes, bool queued, const std::string& unlink_if_missing = "") {
    if (!(bytes >= kDirectWrite ? conn_.append_direct(args) : conn_.append(args))) return false;
    on_way_.push_back({queued, unlink_if_missing});
    ++pending_;
    pending_bytes_ += bytes;
    if (pending_ < kPieceKeys && pending_bytes_ < kPieceBytes) return true;
    const std::size_t n = on_way_.size() - pending_;
    pending_ = pending_bytes_ = 0;
    return read(n) && after_read();
  }
  // Reads every reply on its way; false on the first failure since the last settle().
  bool settle() {
    bool ok = read(on_way_.size()) && after_read();
    if (ok && !gone_.empty()) ok = read(on_way_.size()) && after_read();  // the unlinks just sent
    pending_ = pending_bytes_ = 0;
    const bool result = ok && ok_;
    ok_ = true;
    return result;
  }
  // After a failure: reads what is on its way, whatever it says, while the link allows.
  void drain() {
    if (conn_.link_ok()) read(on_way_.size());
    on_way_.clear();
    gone_.clear();
    pending_ = pending_bytes_ = 0;
    ok_ = true;
  }

private:
  struct Sent {
    bool queued;
    std::string unlink_if_missing;
  };

  bool read(std::size_t n) {
    for (; n > 0; --n) {
      const Sent sent = std::move(on_way_.front());
      on_way_.pop_front();
      Reply r = conn_.read_reply();
      if (!r) return false;
      if (!ok_) continue;
      if (r->type == REDIS_REPLY_ERROR && !sent.unlink_if_missing.empty() &&
          reply_text(r.get()).compare(0, 15, "ERR no such key") == 0) {
        gone_.push_back(sent.unlink_if_missing);
      } else if (conn_.reply_failed(r.get())) {
        ok_ = false;
      } else if (sent.queued && !is_queued(r.get())) {
        conn_.fail(EPROTO, "unexpected reply inside MULTI from the Redis server");
        ok_ = false;
      } else if (r->type == REDIS_REPLY_ARRAY) {
        for (std::size_t i = 0; ok_ && i < r->elements; ++i) {
          const redisReply* e = r->element[i];
          if (e->type == REDIS_REPLY_ERROR && reply_text(e).compare(0, 15, "ERR no such key") != 0)
            ok_ = !conn_.reply_failed(e);
        }
      }
    }
    return true;
  }
  // Sends the unlinks that replies asked for, as part of the piece being filled.
  bool after_read() {
    if (gone_.empty() || !ok_) return ok_;
    std::vector<Arg> args = {"UNLINK"};
    for (const std::string& k : gone_) args.emplace_back(k);
    const bool sent = conn_.append(args);
    gone_.clear();
    if (!sent) return false;
    on_way_.push_back({false, std::string()});
    ++pending_;
    return true;
  }

  Connection& conn_;
  std::deque<Sent> on_way_;  // one per command whose reply is not read yet, oldest first
  std::size_t pending_ = 0;  // of those, the commands of the piece being filled
  std::size_t pending_bytes_ = 0;
  std::vector<std::string> gone_;
  bool ok_ = true;
};

// CRC-64 (Jones polynomial, reflected, as the server's DUMP payloads carry it in their last eight
// bytes, little-endian).
std::uint64_t crc64(const std::string& data, std::size_t len) {
  struct Table {
    std::uint64_t v[256];
    Table() {
      for (std::uint64_t i = 0; i < 256; ++i) {
        std::uint64_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? (c >> 1) ^ 0x95ac9329ac4bc9b5ULL : c >> 1;
        v[i] = c;
      }
    }
  };
  static const Table table;
  std::uint64_t crc = 0;
  for (std::size_t i = 0; i < len; ++i) {
    crc = table.v[(crc ^ static_cast<unsigned char>(data[i])) & 0xff] ^ (crc >> 8);
  }
  return crc;
}

// A DUMP payload: the value, two bytes of format version and the CRC-64 of everything before it.
bool sound_dump(const std::string& dump) {
  if (dump.size() < 10) return false;
  std::uint64_t stored = 0;
  for (int i = 7; i >= 0; --i) stored = (stored << 8) | static_cast<unsigned char>(dump[dump.size() - 8 + i]);
  return crc64(dump, dump.size() - 8) == stored;
}

}  // namespace

int verify_stream(plinth::IO_Base& in, std::string& text) {
  Reader r(in);
  char magic[kMagicSize];
  if (!r.read(magic, kMagicSize) ||
      (std::memcmp(magic, kMagic2, kMagicSize) != 0 && std::memcmp(magic, kMagic1, kMagicSize) != 0)) {
    if (r.error()) return text = "cannot read the backup stream", -1;
    return text = "not a Redis backup stream", 0;
  }
  Record rec;
  std::uint64_t count = 0, records = 0;
  std::string why;
  int got;
  while ((got = next_record(r, rec, true, count, why)) == 1) {
    ++records;
    if (!sound_dump(rec.dump)) {
      text = "the backup stream is damaged (the value of record " + std::to_string(records) + " fails its checksum)";
      return 0;
    }
  }
  if (got < 0) return text = why, r.error() ? -1 : 0;
  if (count != records || !r.at_end()) {
    if (r.error()) return text = "cannot read the backup stream", -1;
    return text = "the backup stream is damaged (its key count does not match)", 0;
  }
  text = std::to_string(records) + (records == 1 ? " key" : " keys");
  return 1;
}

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

bool Connection::unlink_matching(const std::string& pattern, bool own_only) {
  kv::Scan_Handle keys = walk(kv::Scan_Option(pattern), false, own_only);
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
  // Published whole once the end record is written: a failed backup leaves an earlier stream.
  plinth::Backup_Stream out(io, stream);
  if (!out.open()) {
    fail(EIO, out.error());
    return failed();
  }
  std::string buf(kMagic2, kMagicSize);
  auto write = [&](const char* data, std::size_t size) {
    if (out.write(data, size)) return true;
    fail(EIO, out.error());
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
  if (good && !out.finish()) {
    fail(EIO, out.error());
    good = false;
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

bool Connection::restore_unconfirmed(plinth::Client_IO& io, const Backup_Set_Info& info) {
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
  auto clean = [&]() { return unlink_matching(kv::escape_pattern(staging) + "*", false) && run({"DEL", marker}); };
  {
    Reply there = run({"EXISTS", marker});
    if (!there) return failed();
    if (there->type == REDIS_REPLY_INTEGER && there->integer > 0 && !clean()) return failed();
    if (!run({"SET", marker, db().name()})) return failed();
  }
  Pipeline pipe(*this);
  auto send = [&](const std::vector<Arg>& args, std::size_t bytes, bool queued) { return pipe.send(args, bytes, queued); };
  auto settle = [&](bool) { return pipe.settle(); };

  // A failure from here on: the replies still on their way are read, the staged keys go (while
  // the link allows), and the error stays the one that stopped the restore.
  auto abandon = [&]() {
    const int err = errnum_;
    const std::string msg = errmsg_;
    pipe.drain();
    if (ctx_->err == 0) {
      if (in_multi_staging_) run({"DISCARD"});  // a MULTI whose EXEC never went out
      clean();
    }
    in_multi_staging_ = false;
    errnum_ = err;
    errmsg_ = msg;
    return failed();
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

  // The live keys the backup does not hold (no staged namesake). Counted with the keys to
  // rename, they decide whether one transaction replaces everything (they are then kept for it)
  // or the keys are replaced one by one (they are then removed as found, before any rename).
  const std::size_t limit = settings_.restore_transaction_keys;
  const std::uint64_t renames = records - skipped;
  bool split = renames > limit;
  bool touched = false;
  std::vector<std::string> stale;
  auto unlink_stale = [&](bool queued) {
    for (std::size_t at = 0; at < stale.size(); at += 500) {
      std::vector<Arg> args = {"UNLINK"};
      for (std::size_t i = at; i < stale.size() && i < at + 500; ++i) args.emplace_back(stale[i]);
      if (!send(args, 0, queued)) return false;
    }
    return true;
  };
  auto drop_stale = [&]() {
    touched = touched || !stale.empty();
    const bool ok = unlink_stale(false) && settle(false);
    stale.clear();
    return ok;
  };
  {
    // Each round trip checks a page (one EXISTS of all its staged names: when they all exist,
    // which is the rule, one command did; otherwise one EXISTS each) and asks for the next.
    const std::string pattern = all_keys_pattern();
    std::string cursor = "0";
    bool more = true;
    std::vector<std::string> page;
    while (more || !page.empty()) {
      std::vector<std::string> names;
      names.reserve(page.size());
      for (const std::string& k : page) names.push_back(staging + k);
      if (!names.empty()) {
        std::vector<Arg> all = {"EXISTS"};
        for (const std::string& n : names) all.emplace_back(n);
        if (!append(all)) return abandon();
      }
      if (more && !append({"SCAN", cursor, "MATCH", pattern, "COUNT", kWalkPage})) return abandon();
      bool ok = true;
      bool each = false;
      if (!names.empty()) {
        Reply r = read_reply();
        if (!r) return abandon();
        if (reply_failed(r.get())) {
          ok = false;
        } else {
          each = r->type != REDIS_REPLY_INTEGER || r->integer != static_cast<long long>(names.size());
        }
      }
      std::vector<std::string> next;
      if (more) {
        Reply r = read_reply();
        if (!r) return abandon();
        if (ok && reply_failed(r.get())) {
          ok = false;
        } else if (ok && (r->type != REDIS_REPLY_ARRAY || r->elements != 2 || r->element[0]->type != REDIS_REPLY_STRING ||
                          r->element[1]->type != REDIS_REPLY_ARRAY)) {
          fail(EPROTO, "unexpected reply to SCAN from the Redis server");
          ok = false;
        } else if (ok) {
          cursor = reply_text(r->element[0]);
          more = cursor != "0";
          const redisReply* keys = r->element[1];
          for (std::size_t i = 0; i < keys->elements; ++i) {
            if (keys->element[i]->type != REDIS_REPLY_STRING) continue;
            std::string k = reply_text(keys->element[i]);
            if (!foreign(k)) next.push_back(std::move(k));
          }
        }
      }
      if (!ok) return abandon();
      if (each) {
        for (const std::string& n : names)
          if (!append({"EXISTS", n})) return abandon();
        for (const std::string& k : page) {
          Reply r = read_reply();
          if (!r) return abandon();
          if (ok && reply_failed(r.get())) ok = false;
          if (ok && r->type == REDIS_REPLY_INTEGER && r->integer == 0) stale.push_back(k);
        }
        if (!ok) return abandon();
      }
      page.swap(next);
      if (!split && renames + stale.size() > limit) split = true;
      if (split && stale.size() >= kPieceKeys && !drop_stale()) return abandon();
    }
    if (split && !drop_stale()) return abandon();
  }

  // Second pass: the replacement. Each staged key is renamed over its live name (RENAME keeps its
  // expiry); a key with an expiry first has its live name unlinked, in the same transaction, so
  // that one whose time ran out while staged (and is gone) leaves no old value behind, its
  // RENAME failing harmlessly with "no such key". Within the limit everything is one
  // transaction; beyond it each key is replaced on its own (RENAME, or the pair in a MULTI).
  bool exec_sent = false;
  auto replacement_failed = [&]() {
    if (split && touched) {
      errmsg_ += "; the replacement stopped part-way: each key holds its old value or the backup's, and keys the "
                 "backup does not hold may be gone; run the restore again";
    } else if (exec_sent && ctx_->err != 0) {
      errmsg_ += "; the link failed once the replacement was sent: it took place whole or not at all; run the "
                 "restore again";
    } else if (exec_sent) {
      errmsg_ += "; the other keys were replaced (a staged key was gone: evicted, or removed by another client); "
                 "run the restore again";
    }
    return abandon();
  };
  {
    std::unique_ptr<plinth::IO_Base> in;
    if (!open(in)) return replacement_failed();
    Reader r(*in);
    if (!check_magic(r)) return replacement_failed();
    std::vector<char> tolerable;
    if (!split) {
      if (!send({"MULTI"}, 0, false) || !settle(false)) return replacement_failed();
      in_multi_staging_ = true;
      for (std::size_t i = 0; i < (stale.size() + 499) / 500; ++i) tolerable.push_back(0);
      if (!unlink_stale(true)) return replacement_failed();
    }
    Record rec;
    std::uint64_t count = 0;
    std::string why;
    int got;
    while ((got = next_record(r, rec, false, count, why)) == 1) {
      if (foreign(rec.key)) continue;
      const std::string staged_key = staging + rec.key;
      const bool may_be_missing = expires(rec);
      bool ok = true;
      if (!split) {
        if (may_be_missing) {
          tolerable.push_back(0);
          ok = send({"UNLINK", rec.key}, 0, true);
        }
        tolerable.push_back(may_be_missing ? 1 : 0);
        ok = ok && send({"RENAME", staged_key, rec.key}, 0, true);
      } else if (may_be_missing) {
        // Its staged copy gone, its time ran out: the live key goes right after.
        ok = pipe.send({"RENAME", staged_key, rec.key}, 0, false, rec.key);
        touched = true;
      } else {
        ok = send({"RENAME", staged_key, rec.key}, 0, false);
        touched = true;
      }
      if (!ok) return replacement_failed();
    }
    if (got < 0) {
      fail(EILSEQ, why);
      return replacement_failed();
    }
    if (!split) {
      std::size_t tolerated = 0;
      if (!settle(true)) return replacement_failed();
      in_multi_staging_ = false;
      exec_sent = true;
      if (!exec_counted(tolerable, tolerated)) return replacement_failed();
    } else if (!settle(false)) {
      return replacement_failed();
    }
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
