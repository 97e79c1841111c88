// Backup and restore of the keys of one database (its prefix, or its whole logical database when
// it has none) as a stream of records:
//
//   "TESSARK-REDIS-BACKUP 1\n"
//   'K' u32 key-length key i64 pttl-ms u32 dump-length dump     (one per key; pttl -1: none)
//   'E' u64 key-count                                           (the end)
//
// integers little-endian. The dump is the server's own serialization (DUMP), restored with
// RESTORE ... REPLACE, so every kind of value keeps its type and contents. The backup writes each
// scanned page as it goes (memory stays flat whatever the key count); the restore reads the
// stream twice, first to check that it is whole and holds only keys of this database, then to
// apply it, so that a cut or foreign stream is refused before any key is touched.

#include <cerrno>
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

const char kMagic[] = "TESSARK-REDIS-BACKUP 1\n";
const std::size_t kMagicSize = sizeof kMagic - 1;
const std::size_t kBatch = 256;
const std::size_t kFlushAt = 1 << 20;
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

// Buffered reads of exact sizes from a stream.
class Reader {
public:
  explicit Reader(plinth::IO_Base& in) : in_(in) {}
  // False at the end of the stream or on an error (error() tells which).
  bool read(void* out, std::size_t n) {
    char* p = static_cast<char*>(out);
    while (n > 0) {
      if (pos_ == buf_.size()) {
        buf_.resize(1 << 16);
        const long long got = in_.read(&buf_[0], buf_.size());
        if (got <= 0) {
          error_ = got < 0;
          buf_.clear();
          pos_ = 0;
          return false;
        }
        buf_.resize(static_cast<std::size_t>(got));
        pos_ = 0;
      }
      const std::size_t take = std::min(n, buf_.size() - pos_);
      std::memcpy(p, buf_.data() + pos_, take);
      pos_ += take;
      p += take;
      n -= take;
    }
    return true;
  }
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
  plinth::IO_Base& in_;
  std::string buf_;
  std::size_t pos_ = 0;
  bool error_ = false;
};

struct Record {
  std::string key;
  long long pttl = -1;
  std::string dump;
};

// Reads the next record: 1 a record, 0 the end (count set), -1 a damaged stream (why set).
int next_record(Reader& r, Record& rec, std::uint64_t& count, std::string& why) {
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
  std::uint64_t pttl = 0;
  if (tag != 'K') {
    why = "the backup stream is damaged";
    return -1;
  }
  if (!r.u32(klen) || klen > kMaxItem || !r.read_string(rec.key, klen) || !r.u64(pttl) || !r.u32(dlen) ||
      dlen > kMaxItem || !r.read_string(rec.dump, dlen)) {
    why = r.error() ? "cannot read the backup stream" : "the backup stream is cut short or damaged";
    return -1;
  }
  rec.pttl = static_cast<long long>(pttl);
  return 1;
}

}  // namespace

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
  std::string buf(kMagic, kMagicSize);
  // With the system's reason when it gave one (a full or read-only file system, a file-size
  // limit): the part a person can act on.
  auto write_failed = [&](int err) {
    fail(EIO, "cannot write backup stream '" + stream + "'" + (err != 0 ? std::string(": ") + std::strerror(err) : ""));
  };
  auto write_out = [&]() {
    if (buf.empty()) return true;
    errno = 0;
    const bool ok = out->write(buf.data(), buf.size());
    buf.clear();
    if (!ok) write_failed(errno);
    return ok;
  };

  std::uint64_t count = 0;
  std::vector<std::string> batch;
  // Reads DUMP and PTTL of a batch of keys in one round trip and writes their records.
  auto dump_batch = [&]() {
    if (batch.empty()) return true;
    for (const std::string& k : batch) {
      if (!append({"PTTL", k}) || !append({"DUMP", k})) return false;
    }
    bool ok = true;
    for (const std::string& k : batch) {
      Reply ttl = read_reply();
      Reply dump = ttl ? read_reply() : nullptr;
      if (!ttl || !dump) return false;  // the link is gone: the rest of the replies with it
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
      buf += 'K';
      put_u32(buf, static_cast<std::uint32_t>(k.size()));
      buf += k;
      put_u64(buf, static_cast<std::uint64_t>(ttl->integer));
      put_u32(buf, static_cast<std::uint32_t>(dump->len));
      buf.append(dump->str, dump->len);
      ++count;
    }
    batch.clear();
    if (ok && buf.size() >= kFlushAt) ok = write_out();
    return ok;
  };

  kv::Scan_Handle keys = walk(kv::Scan_Option(all_keys_pattern()), false);
  bool good = static_cast<bool>(keys);
  if (good) {
    for (kv::Key& key : keys) {
      batch.push_back(key.name());
      if (batch.size() >= kBatch && !(good = dump_batch())) break;
    }
  }
  if (good && keys.errnum() != 0) good = false;
  good = good && dump_batch();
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
  auto open = [&](std::unique_ptr<plinth::IO_Base>& in) {
    in = io.open_read(info.name);
    if (in) return true;
    const int err = errno;
    fail(EIO, "cannot open backup stream '" + info.name + "': " + std::strerror(err));
    return false;
  };
  auto check_magic = [&](Reader& r) {
    char magic[kMagicSize];
    if (r.read(magic, kMagicSize) && std::memcmp(magic, kMagic, kMagicSize) == 0) return true;
    fail(EILSEQ, "not a Redis backup stream");
    return false;
  };

  // First pass: the stream is whole, its count matches, and every key is this database's.
  {
    std::unique_ptr<plinth::IO_Base> in;
    if (!open(in)) return failed();
    Reader r(*in);
    if (!check_magic(r)) return failed();
    Record rec;
    std::uint64_t seen = 0, count = 0;
    std::string why;
    int got;
    while ((got = next_record(r, rec, count, why)) == 1) {
      if (rec.key.compare(0, prefix.size(), prefix) != 0) {
        fail(EINVAL, "the backup holds a key outside this database's prefix");
        return failed();
      }
      ++seen;
    }
    if (got < 0) {
      fail(EILSEQ, why);
      return failed();
    }
    if (count != seen || !r.at_end()) {
      fail(EILSEQ, "the backup stream is damaged (its key count does not match)");
      return failed();
    }
  }

  // The database holds what the backup held, and only that: its current keys go first.
  if (!remove_store()) return failed();

  std::unique_ptr<plinth::IO_Base> in;
  if (!open(in)) return failed();
  Reader r(*in);
  if (!check_magic(r)) return failed();
  std::vector<Record> batch(kBatch);
  std::size_t filled = 0;
  std::uint64_t restored = 0;
  auto apply = [&]() {
    std::vector<std::string> ttls(filled);
    for (std::size_t i = 0; i < filled; ++i) {
      const Record& rec = batch[i];
      ttls[i] = std::to_string(rec.pttl > 0 ? rec.pttl : 0);
      if (!append({"RESTORE", rec.key, ttls[i], rec.dump, "REPLACE"})) return false;
    }
    bool ok = true;
    for (std::size_t i = 0; i < filled; ++i) {
      Reply reply = read_reply();
      if (!reply) return false;
      if (ok && reply_failed(reply.get())) ok = false;
    }
    restored += filled;
    filled = 0;
    return ok;
  };
  Record rec;
  std::uint64_t count = 0;
  std::string why;
  int got;
  while ((got = next_record(r, batch[filled], count, why)) == 1) {
    // A key whose time ran out between backup and this record was read stays gone.
    if (batch[filled].pttl == 0) continue;
    if (++filled == kBatch && !apply()) return failed();
  }
  if (got < 0) {
    fail(EILSEQ, why);
    return failed();
  }
  if (!apply()) return failed();
  ACE_DEBUG((LM_INFO, ACE_TEXT("Restored Redis database '%s' from '%s' (%Q keys).\n"), name, info.name.c_str(),
             static_cast<ACE_UINT64>(restored)));
  return true;
}

}  // namespace redis
}  // namespace database
