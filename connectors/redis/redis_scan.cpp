// Scans over SCAN cursor MATCH pattern COUNT n [TYPE t], one page at a time.
//
// The server may return a key more than once when its table shrinks during the walk. The scans
// that applications get yield each key once all the same: the walk remembers a 64-bit
// fingerprint of every key it yielded (8 bytes a key, never the keys themselves), in sorted runs
// of bounded size plus a small batch that is sorted in when full. Two distinct keys sharing a
// fingerprint would hide the second; with 64 bits that takes billions of keys to become likely.
// The connector's own walks (backup, store removal), for which a key seen twice is harmless,
// remember nothing and stay flat in memory whatever the key count.
//
// A walk of a database's keys leaves out the names that belong to others on the same logical
// database (Connection::excluded_prefixes, read from the server when the walk starts): the keys
// of longer recorded prefixes and the library's own records.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include "connectors/redis/redis_connection.h"

namespace database {
namespace redis {

namespace {

const char* const kPageSize = "1000";

class Seen_Keys {
public:
  // True when `name` had not been seen (and now is).
  bool insert(const std::string& name) {
    const std::uint64_t f = fingerprint(name);
    for (const std::vector<std::uint64_t>& run : runs_)
      if (std::binary_search(run.begin(), run.end(), f)) return false;
    if (!recent_.insert(f).second) return false;
    if (recent_.size() >= kRecent) settle();
    return true;
  }

private:
  static const std::size_t kRecent = 4096;
  static const std::size_t kRun = 65536;

  static std::uint64_t fingerprint(const std::string& s) {
    // FNV-1a over the bytes, then a final mix so that near keys spread.
    std::uint64_t h = 1469598103934665603ULL;
    for (const char c : s) {
      h ^= static_cast<unsigned char>(c);
      h *= 1099511628211ULL;
    }
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
  }
  // Moves the recent batch into the sorted runs. Runs are bounded in size, so that growing never
  // copies (or doubles) everything seen so far.
  void settle() {
    std::vector<std::uint64_t> batch(recent_.begin(), recent_.end());
    std::sort(batch.begin(), batch.end());
    recent_.clear();
    if (!runs_.empty() && runs_.back().size() + batch.size() <= kRun) {
      std::vector<std::uint64_t> merged;
      merged.reserve(runs_.back().size() + batch.size());
      std::merge(runs_.back().begin(), runs_.back().end(), batch.begin(), batch.end(), std::back_inserter(merged));
      runs_.back().swap(merged);
    } else {
      runs_.push_back(std::move(batch));
    }
  }

  std::vector<std::vector<std::uint64_t>> runs_;
  std::unordered_set<std::uint64_t> recent_;
};

const char* type_name(kv::Scan_Option::Type type) {
  switch (type) {
    case kv::Scan_Option::STRING:
      return "string";
    case kv::Scan_Option::SET:
      return "set";
    case kv::Scan_Option::ZSET:
      return "zset";
    case kv::Scan_Option::HASH:
      return "hash";
    default:
      return nullptr;
  }
}

class Redis_Scan;

class Executer : public kv::Scan_Executer {
public:
  Executer(Connection& conn, Redis_Scan& scan, bool exact) : conn_(conn), scan_(scan), exact_(exact) {}
  kv::Key* current() override { return key_.get(); }
  bool next() override;
  // Fetches pages until a new key or the end; false on the end or a failure.
  bool advance();

private:
  bool fetch_page();

  Connection& conn_;
  Redis_Scan& scan_;
  std::string cursor_ = "0";
  bool started_ = false;
  std::vector<std::string> page_;
  std::size_t at_ = 0;
  bool exact_;
  Seen_Keys seen_;
  std::unique_ptr<kv::Key> key_;
};

class Redis_Scan : public kv::Scan {
public:
  Redis_Scan(Connection& conn, kv::Scan_Option opt, bool exact, bool own_only)
      : kv::Scan(conn.db(), std::move(opt)), conn_(conn), exact_(exact), own_only_(own_only) {}

  std::shared_ptr<kv::Scan_Executer> execute() override {
    errnum_ = 0;
    if (!conn_.start()) {
      errnum_ = conn_.errnum();
      return nullptr;
    }
    if (conn_.in_transaction()) {
      conn_.fail(EBUSY, "a scan cannot run inside a transaction");
      errnum_ = EBUSY;
      return nullptr;
    }
    excluded_.clear();
    if (own_only_ && !conn_.excluded_prefixes(excluded_)) {
      errnum_ = conn_.errnum() != 0 ? conn_.errnum() : EIO;
      return nullptr;
    }
    std::shared_ptr<Executer> ex(new (std::nothrow) Executer(conn_, *this, exact_));
    if (!ex) {
      conn_.fail(ENOMEM, "out of memory");
      errnum_ = ENOMEM;
      return nullptr;
    }
    ex->advance();
    if (errnum_ != 0) return nullptr;
    return ex;
  }
  int errnum() const override { return errnum_; }
  void failed(int err) { errnum_ = err != 0 ? err : EIO; }
  // True for a name that another database (or the library) owns.
  bool excluded(const std::string& name) const {
    for (const std::string& p : excluded_)
      if (name.compare(0, p.size(), p) == 0) return true;
    return false;
  }

private:
  Connection& conn_;
  bool exact_;
  bool own_only_;
  std::vector<std::string> excluded_;  // read anew by each execute()
  int errnum_ = 0;
};

bool Executer::next() {
  if (!key_) return false;
  return advance();
}

bool Executer::advance() {
  key_.reset();
  for (;;) {
    while (at_ < page_.size()) {
      std::string& name = page_[at_++];
      if (scan_.excluded(name)) continue;
      if (exact_ && !seen_.insert(name)) continue;
      key_.reset(new (std::nothrow) kv::Key(std::move(name), kv::Key::NO_PREFIX));
      if (!key_) {
        conn_.fail(ENOMEM, "out of memory");
        scan_.failed(ENOMEM);
        return false;
      }
      return true;
    }
    if (started_ && cursor_ == "0") return false;
    if (!fetch_page()) return false;
  }
}

bool Executer::fetch_page() {
  started_ = true;
  page_.clear();
  at_ = 0;
  if (!conn_.start()) {
    scan_.failed(conn_.errnum());
    return false;
  }
  std::vector<Arg> args = {"SCAN", cursor_, "MATCH", scan_.opt().pattern, "COUNT", kPageSize};
  if (const char* t = type_name(scan_.opt().type)) {
    args.emplace_back("TYPE");
    args.emplace_back(t);
  }
  Reply r = conn_.run(args);
  if (!r) {
    scan_.failed(conn_.errnum());
    return false;
  }
  if (r->type != REDIS_REPLY_ARRAY || r->elements != 2 || r->element[0]->type != REDIS_REPLY_STRING ||
      r->element[1]->type != REDIS_REPLY_ARRAY) {
    conn_.fail(EPROTO, "unexpected reply to SCAN from the Redis server");
    scan_.failed(EPROTO);
    return false;
  }
  cursor_.assign(r->element[0]->str, r->element[0]->len);
  const redisReply* keys = r->element[1];
  page_.reserve(keys->elements);
  for (std::size_t i = 0; i < keys->elements; ++i) {
    if (keys->element[i]->type != REDIS_REPLY_STRING) {
      conn_.fail(EPROTO, "unexpected reply to SCAN from the Redis server");
      scan_.failed(EPROTO);
      return false;
    }
    page_.emplace_back(keys->element[i]->str, keys->element[i]->len);
  }
  return true;
}

}  // namespace

kv::Scan_Handle Connection::scan(kv::Scan_Option&& opt) { return walk(std::move(opt), true); }

kv::Scan_Handle Connection::walk(kv::Scan_Option&& opt, bool exact, bool own_only) {
  Redis_Scan* s = new (std::nothrow) Redis_Scan(*this, std::move(opt), exact, own_only);
  if (s == nullptr) {
    fail(ENOMEM, "out of memory");
    return kv::Scan_Handle();
  }
  return kv::Scan_Handle(std::unique_ptr<kv::Scan>(s), this);
}

}  // namespace redis
}  // namespace database
