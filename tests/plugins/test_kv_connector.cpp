// In-memory key-value connector plug-in: the first back end of the key-value conformance suite.
// It keeps its stores in the library, follows the operation contracts of kv::Connection exactly,
// and counts its connections so leaks and double frees show.

#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <ace/Log_Msg.h>

#include "models/database/kv/connection.h"
#include "models/database/kv/connector.h"
#include "models/database/kv/serializer.h"
#include "platform/zudedoder/client_io.h"
#include "platform/zudedoder/io_base.h"
#include "plugins/test_kv_control.h"

namespace {

namespace kv = database::kv;
using kv::Result;
using Kind = kv::Scan_Option::Type;

// Counters the tests read through test_kv_state; live counts Memory_Connection objects alive,
// connects and disconnects count connector calls.
Test_KV_State g_state;

// One stored value: kind decides which of text, members, scores or fields holds it, and the others
// stay empty.
struct Entry {
  Kind kind = kv::Scan_Option::STRING;
  std::string text;
  std::set<std::string> members;
  std::map<std::string, double> scores;
  std::map<std::string, std::string> fields;
  long long expires_at = 0;  // store clock; 0: never
};

using Store = std::map<std::string, Entry>;

// Guards g_stores, g_prefixes and g_clock; every operation holds it for its whole run, as a
// single-threaded server would serialise commands.
std::mutex g_mutex;
// Stores by name, which is the database path, so databases with the same path share one store;
// keys sit in name order, which lets a scan resume after its last name.
std::map<std::string, Store> g_stores;
// Per store, the key prefixes of the databases that connected to it and their names.
std::map<std::string, std::map<std::string, std::string>> g_prefixes;
// The store clock in seconds; it moves only through test_kv_advance, so expiry in the tests
// happens exactly when a test moves it.
long long g_clock = 1000000;

// The backup stream: a header line, then per key 'K', its kind, name, expiry (store clock, 0
// none) and contents; 'E' and the key count close it. Integers little-endian, byte strings
// length-counted.
const char kMagic[] = "TESSARK-MEMKV-BACKUP 1\n";

// Writes v as eight bytes, least significant first: 258 becomes 02 01 followed by six zero bytes.
void put_u64(std::string& out, unsigned long long v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}
// The length goes first, so names and values may hold any byte, zero included.
void put_bytes(std::string& out, const std::string& s) {
  put_u64(out, s.size());
  out += s;
}

// Reads a whole stream into memory (the stores of this back end are small).
bool read_all(plinth::IO_Base& in, std::string& out) {
  char buf[65536];
  for (;;) {
    const long long got = in.read(buf, sizeof buf);
    // A negative count is a failed read; zero is the end of the stream.
    if (got < 0) return false;
    if (got == 0) return true;
    out.append(buf, static_cast<std::size_t>(got));
  }
}

// Reads the backup stream front to back; each method returns false without moving past the end. It
// keeps a reference, so the text must outlive the parser.
class Parser {
public:
  explicit Parser(const std::string& text) : text_(text) {}
  bool u64(unsigned long long& v) {
    // at_ never passes the text size, so this subtraction cannot wrap.
    if (text_.size() - at_ < 8) return false;
    v = 0;
    // Rebuilds the value from the highest byte down, the inverse of put_u64.
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(text_[at_ + static_cast<std::size_t>(i)]);
    at_ += 8;
    return true;
  }
  bool bytes(std::string& out) {
    unsigned long long n = 0;
    // The remaining size is checked against n first, so a damaged length cannot read past the
    // text.
    if (!u64(n) || text_.size() - at_ < n) return false;
    out.assign(text_, at_, static_cast<std::size_t>(n));
    at_ += static_cast<std::size_t>(n);
    return true;
  }
  bool byte(char& c) {
    if (at_ == text_.size()) return false;
    c = text_[at_++];
    return true;
  }
  bool literal(const char* s, std::size_t n) {
    // compare stops at the end of the text, so a stream shorter than the literal fails the match.
    if (text_.compare(at_, n, s, n) != 0) return false;
    at_ += n;
    return true;
  }
  bool at_end() const { return at_ == text_.size(); }

private:
  const std::string& text_;
  std::size_t at_ = 0;
};

void put_entry(std::string& out, const std::string& name, const Entry& e) {
  out += 'K';
  // The kind goes out as one byte and parse_entry reads it back with byte.
  out += static_cast<char>(e.kind);
  put_bytes(out, name);
  put_u64(out, static_cast<unsigned long long>(e.expires_at));
  switch (e.kind) {
    case kv::Scan_Option::STRING:
      put_bytes(out, e.text);
      break;
    case kv::Scan_Option::SET:
      put_u64(out, e.members.size());
      for (const std::string& m : e.members) put_bytes(out, m);
      break;
    case kv::Scan_Option::ZSET:
      put_u64(out, e.scores.size());
      for (const auto& m : e.scores) {
        unsigned long long bits = 0;
        // The score's bit pattern is stored, so the exact double, infinities included, comes back
        // on restore.
        std::memcpy(&bits, &m.second, sizeof bits);
        put_u64(out, bits);
        put_bytes(out, m.first);
      }
      break;
    // HASH entries take this branch.
    default:
      put_u64(out, e.fields.size());
      for (const auto& f : e.fields) {
        put_bytes(out, f.first);
        put_bytes(out, f.second);
      }
  }
}

// One entry after its 'K'; false on a damaged stream.
bool parse_entry(Parser& p, std::string& name, Entry& e) {
  char kind = 0;
  unsigned long long expires = 0, count = 0;
  if (!p.byte(kind) || !p.bytes(name) || !p.u64(expires)) return false;
  // Reset first so nothing from an earlier parse into the same entry remains.
  e = Entry();
  e.kind = static_cast<Kind>(kind);
  e.expires_at = static_cast<long long>(expires);
  switch (e.kind) {
    case kv::Scan_Option::STRING:
      return p.bytes(e.text);
    case kv::Scan_Option::SET:
      if (!p.u64(count)) return false;
      for (unsigned long long i = 0; i < count; ++i) {
        std::string m;
        if (!p.bytes(m)) return false;
        e.members.insert(std::move(m));
      }
      return true;
    case kv::Scan_Option::ZSET:
      if (!p.u64(count)) return false;
      for (unsigned long long i = 0; i < count; ++i) {
        unsigned long long bits = 0;
        std::string m;
        if (!p.u64(bits) || !p.bytes(m)) return false;
        double d = 0;
        std::memcpy(&d, &bits, sizeof d);
        e.scores[m] = d;
      }
      return true;
    case kv::Scan_Option::HASH:
      if (!p.u64(count)) return false;
      for (unsigned long long i = 0; i < count; ++i) {
        std::string f, v;
        if (!p.bytes(f) || !p.bytes(v)) return false;
        e.fields[f] = v;
      }
      return true;
    // An unknown kind byte marks the stream as damaged.
    default:
      return false;
  }
}

// An entry is dead once the clock reaches expires_at: set to expire at 1000010, it is gone when
// test_kv_advance brings the clock to 1000010.
bool live(const Entry& e) { return e.expires_at == 0 || e.expires_at > g_clock; }

// The key's entry, with an expired one dropped first; null when absent.
Entry* lookup(Store& store, const std::string& name) {
  auto it = store.find(name);
  if (it == store.end()) return nullptr;
  if (!live(it->second)) {
    store.erase(it);
    return nullptr;
  }
  return &it->second;
}

class Memory_Connection;

// Walks one store's keys in name order, holding g_mutex only for each step; each step resumes
// after the last name returned, so keys added or removed between steps are seen or missed by their
// place in that order.
class Memory_Executer : public kv::Scan_Executer {
public:
  Memory_Executer(std::string store, std::string pattern, Kind kind)
      : store_(std::move(store)), pattern_(std::move(pattern)), kind_(kind) {}
  kv::Key* current() override { return key_.get(); }
  bool next() override;

  // Steps to the first matching key after `after` (from the start when `first`).
  bool seek(const std::string& after, bool first);

private:
  std::string store_;
  std::string pattern_;
  Kind kind_;
  std::unique_ptr<kv::Key> key_;
};

bool Memory_Executer::next() {
  // Once a seek has found nothing, key_ is empty and the walk stays ended.
  if (!key_) return false;
  const std::string after = key_->name();
  return seek(after, false);
}

bool Memory_Executer::seek(const std::string& after, bool first) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // operator[] makes an empty store when none exists, so a scan of an unknown store yields
  // nothing.
  Store& store = g_stores[store_];
  auto it = first ? store.begin() : store.upper_bound(after);
  for (; it != store.end(); ++it) {
    // Expired keys are skipped here but not erased.
    if (!live(it->second)) continue;
    if (kind_ != kv::Scan_Option::ANY && it->second.kind != kind_) continue;
    if (!kv::match_pattern(pattern_, it->first)) continue;
    key_.reset(new kv::Key(it->first, kv::Key::NO_PREFIX));
    return true;
  }
  key_.reset();
  return false;
}

// A scan request tied to its connection; execute starts the walk, and errnum tells why it returned
// none.
class Memory_Scan : public kv::Scan {
public:
  Memory_Scan(Memory_Connection& conn, kv::Scan_Option opt);
  std::shared_ptr<kv::Scan_Executer> execute() override;
  int errnum() const override { return errnum_; }

private:
  Memory_Connection& conn_;
  int errnum_ = 0;
};

// This store's errno-like codes as error kinds, as a connector maps its own.
database::Error_Kind memory_error_kind(int code, const char*) {
  switch (code) {
    case 0:
      return database::Error_Kind::NONE;
    case ECONNRESET:
      return database::Error_Kind::CONNECTION_LOST;
    case EPROTOTYPE:
      return database::Error_Kind::CONSTRAINT;
    case ENOMEM:
      return database::Error_Kind::RESOURCE;
    default:
      return database::Error_Kind::OTHER;
  }
}

// Most operations first run begin_op, so a broken connection fails with ECONNRESET and a working
// one starts with its error cleared, then work under g_mutex on the store named by the database
// path.
class Memory_Connection : public kv::Connection {
public:
  // Registers memory_error_kind so the errnum values set below map to error kinds.
  explicit Memory_Connection(const database::Database& db) : kv::Connection(db), store_name_(db.path()) {
    error_kinds(memory_error_kind);
    ++g_state.live;
  }
  ~Memory_Connection() override { --g_state.live; }

  // Base slots: a key-value store has no schema and no transactions of this kind.
  bool skip_metadata_init() override { return true; }
  // fail_base answers -1 with ENOTSUP set, so the bool slots built on it return false.
  long long revision(const std::string&) override { return fail_base(); }
  bool revision(const std::string&, long long) override { return fail_base() == 0; }
  bool foreign_restriction(bool) override { return fail_base() == 0; }
  bool remove_store() override {
    if (!begin_op()) return false;
    std::lock_guard<std::mutex> lock(g_mutex);
    Store& store = g_stores[store_name_];
    // With key prefix "p", keys starting "p-" are removed; with none, the prefix is empty and the
    // whole store is emptied, which connect_i allows only when no prefixed database shares the
    // store.
    const std::string prefix = db().options().key_prefix.empty() ? "" : db().options().key_prefix + "-";
    for (auto it = store.begin(); it != store.end();) {
      if (it->first.compare(0, prefix.size(), prefix) == 0) {
        it = store.erase(it);
      } else {
        ++it;
      }
    }
    return true;
  }
  bool begin(bool) override { return fail_base() == 0; }
  bool commit() override { return fail_base() == 0; }
  bool rollback() override { return fail_base() == 0; }
  // The keys of this database's prefix, each with its expiry as a time of the store's clock.
  bool backup(plinth::Client_IO& io, const Backup_Option& option, Backup_Set_Info& info) override {
    if (!begin_op()) return false;
    const std::string stream = plinth::Client_IO::stream_name(option.prefix, db().name(), ".memkv");
    // sizeof counts the terminating zero, hence the minus one.
    std::string out(kMagic, sizeof kMagic - 1);
    unsigned long long count = 0;
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      for (const auto& entry : g_stores[store_name_]) {
        // Keys past their time are left out; those kept carry their absolute expiry, so a restore
        // after the clock has moved drops keys whose time ran out meanwhile.
        if (!live(entry.second) || !own(entry.first)) continue;
        put_entry(out, entry.first, entry.second);
        ++count;
      }
    }
    out += 'E';
    put_u64(out, count);
    std::unique_ptr<plinth::IO_Base> io_out = io.open_write(stream);
    if (!io_out || !io_out->write(out.data(), out.size()) || !io_out->flush()) {
      fail(EIO, "cannot write the backup stream");
      return false;
    }
    info.name = stream;
    // This store has no key material to report.
    info.key.clear();
    info.number = static_cast<long long>(count);
    return true;
  }
  // Reads and checks the whole stream first, then replaces this prefix's keys in one step: a
  // restore that fails leaves them as they were. Keys whose time ran out are not brought back.
  bool restore(plinth::Client_IO& io, const Backup_Set_Info& info) override {
    if (!begin_op()) return false;
    std::unique_ptr<plinth::IO_Base> in = io.open_read(info.name);
    std::string text;
    if (!in || !read_all(*in, text)) {
      fail(EIO, "cannot read the backup stream");
      return false;
    }
    Parser p(text);
    if (!p.literal(kMagic, sizeof kMagic - 1)) {
      fail(EILSEQ, "not a backup stream of this store");
      return false;
    }
    std::vector<std::pair<std::string, Entry>> entries;
    unsigned long long count = 0;
    // Collects every entry before the store is touched, stopping at 'E'; any other tag, a cut
    // entry or a foreign key ends the restore with the store unchanged.
    for (char tag = 0;;) {
      if (!p.byte(tag)) {
        fail(EILSEQ, "the backup stream is cut short");
        return false;
      }
      if (tag == 'E') break;
      std::pair<std::string, Entry> e;
      if (tag != 'K' || !parse_entry(p, e.first, e.second)) {
        fail(EILSEQ, "the backup stream is cut short or damaged");
        return false;
      }
      // A backup taken from another prefix cannot overwrite this database's neighbours.
      if (!own(e.first)) {
        fail(EINVAL, "the backup holds a key outside this database's prefix");
        return false;
      }
      entries.push_back(std::move(e));
    }
    // The count must match and end the stream: three entries followed by count 3 pass, while count
    // 2 or bytes after the count fail.
    if (!p.u64(count) || count != entries.size() || !p.at_end()) {
      fail(EILSEQ, "the backup stream is damaged (its key count does not match)");
      return false;
    }
    if (!begin_op()) return false;  // the link went while the stream was read
    std::lock_guard<std::mutex> lock(g_mutex);
    Store& store = g_stores[store_name_];
    // Removes only this database's keys, so other prefixes on a shared store stay.
    for (auto it = store.begin(); it != store.end();) it = own(it->first) ? store.erase(it) : std::next(it);
    for (auto& e : entries)
      if (live(e.second)) store[e.first] = std::move(e.second);
    return true;
  }
  int errnum() override { return errnum_; }
  const char* errmsg() override { return errmsg_.c_str(); }

  Result get(const kv::Key& key, std::string& value) override {
    value.clear();
    // read answers NONE for a missing key and FAILED with EPROTOTYPE for a key of another kind;
    // value then stays empty.
    return read(key, kv::Scan_Option::STRING, [&](Entry& e) {
      value = e.text;
      return Result::OK;
    });
  }
  Result set(const kv::Key& key, const std::string& value) override { return store(key, value, false); }
  Result set_if_absent(const kv::Key& key, const std::string& value) override { return store(key, value, true); }
  Result get_json(const kv::Key& key, json_spirit::Value& value) override {
    value = json_spirit::Value();
    std::string text;
    const Result r = get(key, text);
    if (r != Result::OK) return r;
    // Text that does not parse as JSON fails with EILSEQ and leaves value empty.
    if (!kv::Serializer::try_deserialize(text, value)) return fail(EILSEQ, "stored value is not JSON");
    return Result::OK;
  }
  Result set_json(const kv::Key& key, const json_spirit::Value& value) override {
    std::string text, why;
    if (!kv::Serializer::try_serialize(value, text, why)) {
      // begin_op runs first so a broken connection reports ECONNRESET rather than the serialise
      // error.
      if (!begin_op()) return Result::FAILED;
      return fail(EINVAL, "value not stored: " + why);
    }
    return store(key, text, false);
  }

  Result del(const kv::Key& key) override {
    return with_store([&](Store& s) {
      // An expired key is erased by lookup and answers NONE.
      if (!lookup(s, key.name())) return Result::NONE;
      s.erase(key.name());
      return Result::OK;
    });
  }
  Result exists(const kv::Key& key) override {
    return with_store([&](Store& s) { return lookup(s, key.name()) ? Result::OK : Result::NONE; });
  }
  Result expire(const kv::Key& key) override {
    if (key.expire_seconds() < 0) return fail(EINVAL, "negative expiry");
    return with_store([&](Store& s) {
      Entry* e = lookup(s, key.name());
      if (!e) return Result::NONE;
      // A zero expire_seconds removes the expiry; with the clock at 1000000, 10 seconds gives
      // expires_at 1000010.
      e->expires_at = key.expire_seconds() > 0 ? g_clock + key.expire_seconds() : 0;
      return Result::OK;
    });
  }
  Result ttl(const kv::Key& key, long long& seconds) override {
    return with_store([&](Store& s) {
      Entry* e = lookup(s, key.name());
      if (!e) return Result::NONE;
      // -1 means no expiry; otherwise the seconds left, which is positive since lookup has dropped
      // any expired key.
      seconds = e->expires_at == 0 ? -1 : e->expires_at - g_clock;
      return Result::OK;
    });
  }
  Result incr(const kv::Key& key, long long by, long long& value) override {
    // A missing key counts from zero: incr by 5 on it stores "5" and answers 5.
    return write(key, kv::Scan_Option::STRING, [&](Entry& e, bool fresh) {
      long long now = 0;
      // The key existed, so write keeps it and its text on this failure.
      if (!fresh && !parse_integer(e.text, now)) return fail(EINVAL, "value is not an integer");
      long long sum;
      // At LLONG_MAX, adding 1 fails with ERANGE and the stored text stays as it was.
      if (__builtin_add_overflow(now, by, &sum)) return fail(ERANGE, "increment would overflow");
      e.text = std::to_string(sum);
      value = sum;
      return Result::OK;
    });
  }

  Result sadd(const kv::Key& key, const std::string& member) override {
    return write(key, kv::Scan_Option::SET,
                 [&](Entry& e, bool) { return e.members.insert(member).second ? Result::OK : Result::NONE; });
  }
  Result srem(const kv::Key& key, const std::string& member) override {
    return change(key, kv::Scan_Option::SET, [&](Entry& e) {
      return e.members.erase(member) ? Result::OK : Result::NONE;
    }, [](const Entry& e) { return e.members.empty(); });
  }
  Result smembers(const kv::Key& key, kv::Set& members) override {
    members.clear();
    return read(key, kv::Scan_Option::SET, [&](Entry& e) {
      for (const std::string& m : e.members) members.insert(m);
      return Result::OK;
    });
  }
  Result sismember(const kv::Key& key, const std::string& member) override {
    return read(key, kv::Scan_Option::SET, [&](Entry& e) { return e.members.count(member) ? Result::OK : Result::NONE; });
  }

  Result zadd(const kv::Key& key, const kv::ZSet& nodes, unsigned int flags) override {
    if (nodes.empty()) {
      // Nothing to add, but a key of another kind is still refused.
      return read(key, kv::Scan_Option::ZSET, [](Entry&) { return Result::NONE; });
    }
    return write(key, kv::Scan_Option::ZSET, [&](Entry& e, bool) {
      bool changed = false;
      for (const kv::ZNode& n : nodes.nodes) {
        auto it = e.scores.find(n.member);
        if (it == e.scores.end()) {
          // New members are added whatever the flags; an existing member's score changes only with
          // ZSet::UPDATE, and NONE means nothing changed.
          e.scores.emplace(n.member, n.score);
          changed = true;
        } else if ((flags & kv::ZSet::UPDATE) && it->second != n.score) {
          it->second = n.score;
          changed = true;
        }
      }
      return changed ? Result::OK : Result::NONE;
    });
  }
  Result zrem(const kv::Key& key, const std::string& member) override {
    return change(key, kv::Scan_Option::ZSET, [&](Entry& e) {
      return e.scores.erase(member) ? Result::OK : Result::NONE;
    }, [](const Entry& e) { return e.scores.empty(); });
  }
  Result zrange_by_score(const kv::Key& key, kv::ZSet& range) override {
    range.nodes.clear();
    const kv::ZSet_Option* opt = range.get_option();
    // A null option is reported as out of memory.
    if (opt == nullptr) return fail(ENOMEM, "out of memory");
    const kv::ZSet_Option o = *opt;
    return read(key, kv::Scan_Option::ZSET, [&](Entry& e) {
      // Scores {a:2, b:1, c:2} in range 1 to 2 order as b, a, c; with offset 1 and count 1 the
      // result is a alone.
      std::multimap<double, const std::string*> ordered;  // ties stay in member order
      for (const auto& m : e.scores)
        if (m.second >= o.min && m.second <= o.max) ordered.emplace(m.second, &m.first);
      long long skip = o.offset;
      for (const auto& n : ordered) {
        if (skip > 0) {
          --skip;
          continue;
        }
        // A negative count means no limit.
        if (o.count >= 0 && static_cast<long long>(range.nodes.size()) >= o.count) break;
        range.nodes.emplace_back(n.first, *n.second);
      }
      return range.nodes.empty() ? Result::NONE : Result::OK;
    });
  }
  Result zscore(const kv::Key& key, const std::string& member, double& score) override {
    return read(key, kv::Scan_Option::ZSET, [&](Entry& e) {
      auto it = e.scores.find(member);
      if (it == e.scores.end()) return Result::NONE;
      score = it->second;
      return Result::OK;
    });
  }

  Result hset(const kv::Key& key, const std::string& field, const std::string& value) override {
    return write(key, kv::Scan_Option::HASH, [&](Entry& e, bool) {
      // An existing field is overwritten and the answer is still OK.
      e.fields[field] = value;
      return Result::OK;
    });
  }
  Result hget(const kv::Key& key, const std::string& field, std::string& value) override {
    value.clear();
    return read(key, kv::Scan_Option::HASH, [&](Entry& e) {
      auto it = e.fields.find(field);
      if (it == e.fields.end()) return Result::NONE;
      value = it->second;
      return Result::OK;
    });
  }
  Result hdel(const kv::Key& key, const std::string& field) override {
    return change(key, kv::Scan_Option::HASH, [&](Entry& e) {
      return e.fields.erase(field) ? Result::OK : Result::NONE;
    }, [](const Entry& e) { return e.fields.empty(); });
  }
  Result hgetall(const kv::Key& key, kv::Hashes_Map<std::string>& fields) override {
    fields.clear();
    return read(key, kv::Scan_Option::HASH, [&](Entry& e) {
      for (const auto& f : e.fields) fields.insert(f.first, f.second);
      return Result::OK;
    });
  }
  Result hgetall_json(const kv::Key& key, kv::Hashes_Map<json_spirit::Value>& fields) override {
    fields.clear();
    kv::Hashes_Map<std::string> texts;
    const Result r = hgetall(key, texts);
    if (r != Result::OK) return r;
    for (const auto& f : texts) {
      json_spirit::Value v;
      if (!kv::Serializer::try_deserialize(f.second, v)) {
        // Cleared so a caller never sees part of the fields after a failure.
        fields.clear();
        return fail(EILSEQ, "stored field value is not JSON");
      }
      fields.insert(f.first, std::move(v));
    }
    return Result::OK;
  }

  kv::Scan_Handle scan(kv::Scan_Option&& opt) override {
    Memory_Scan* s = new (std::nothrow) Memory_Scan(*this, std::move(opt));
    if (s == nullptr) {
      fail(ENOMEM, "out of memory");
      return kv::Scan_Handle();
    }
    // The handle owns the scan and is given this connection.
    return kv::Scan_Handle(std::unique_ptr<kv::Scan>(s), this);
  }

  // A ping only checks that the connection is not marked broken.
  bool ping() override { return begin_op(); }

  // Starts an operation: false (errnum set) on a broken connection, else the error is cleared.
  bool begin_op() {
    if (broken_) {
      fail(ECONNRESET, "connection broken");
      return false;
    }
    errnum_ = 0;
    errmsg_.clear();
    return true;
  }
  Result fail(int e, const std::string& msg) {
    errnum_ = e;
    errmsg_ = msg;
    return Result::FAILED;
  }

  const std::string& store_name() const { return store_name_; }
  // Set by test_kv_break; from then on every operation that runs begin_op fails.
  std::atomic<bool> broken_{false};

  // True for a stored name of this database's keys.
  bool own(const std::string& name) const {
    const std::string& p = db().options().key_prefix;
    // With prefix "p", "p-x" belongs to the database while "p" and "px" do not.
    return p.empty() || (name.size() > p.size() && name.compare(0, p.size(), p) == 0 && name[p.size()] == '-');
  }

private:
  // On a live connection the error becomes ENOTSUP; a broken one keeps ECONNRESET.
  long long fail_base() {
    if (!begin_op()) return -1;
    fail(ENOTSUP, "not supported by the in-memory store");
    return -1;
  }

  static bool parse_integer(const std::string& text, long long& out) {
    // 20 characters fit "-9223372036854775808", the longest text a long long value takes.
    if (text.empty() || text.size() > 20) return false;
    std::size_t i = text[0] == '-' ? 1 : 0;
    if (i == text.size()) return false;
    unsigned long long magnitude = 0;
    for (; i < text.size(); ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      // Stops before magnitude * 10 + 9 could wrap.
      if (magnitude > (ULLONG_MAX - 9) / 10) return false;
      magnitude = magnitude * 10 + static_cast<unsigned>(text[i] - '0');
    }
    if (text[0] == '-') {
      if (magnitude > static_cast<unsigned long long>(LLONG_MAX) + 1) return false;
      // A magnitude of LLONG_MAX + 1 is LLONG_MIN, which cannot be made by negating a long long.
      out = magnitude == static_cast<unsigned long long>(LLONG_MAX) + 1 ? LLONG_MIN : -static_cast<long long>(magnitude);
    } else {
      if (magnitude > static_cast<unsigned long long>(LLONG_MAX)) return false;
      out = static_cast<long long>(magnitude);
    }
    return true;
  }

  template <class Fn>
  Result with_store(Fn fn) {
    if (!begin_op()) return Result::FAILED;
    std::lock_guard<std::mutex> lock(g_mutex);
    // The whole callback runs under the lock, so each operation is atomic against every other.
    return fn(g_stores[store_name_]);
  }

  // Runs `fn` on the key's entry when it exists and is of `kind`; NONE when absent.
  template <class Fn>
  Result read(const kv::Key& key, Kind kind, Fn fn) {
    return with_store([&](Store& s) {
      Entry* e = lookup(s, key.name());
      if (!e) return Result::NONE;
      if (e->kind != kind) return fail(EPROTOTYPE, "key holds another kind of value");
      return fn(*e);
    });
  }

  // As read(), but the key goes when `empty` says its last element went.
  template <class Fn, class Empty>
  Result change(const kv::Key& key, Kind kind, Fn fn, Empty empty) {
    return with_store([&](Store& s) {
      Entry* e = lookup(s, key.name());
      if (!e) return Result::NONE;
      if (e->kind != kind) return fail(EPROTOTYPE, "key holds another kind of value");
      const Result r = fn(*e);
      // Checked after fn whatever it answered, so an entry that is already empty goes as well.
      if (empty(*e)) s.erase(key.name());
      return r;
    });
  }

  // Runs `fn(entry, fresh)` on the key's entry, created when absent (and dropped again when `fn`
  // does not succeed on it).
  template <class Fn>
  Result write(const kv::Key& key, Kind kind, Fn fn) {
    return with_store([&](Store& s) {
      Entry* e = lookup(s, key.name());
      const bool fresh = e == nullptr;
      if (fresh) {
        // A default entry has no expiry; only its kind is set here.
        e = &s[key.name()];
        e->kind = kind;
      } else if (e->kind != kind) {
        return fail(EPROTOTYPE, "key holds another kind of value");
      }
      const Result r = fn(*e, fresh);
      // Only a failed fresh entry is dropped: after incr fails on a new key, the key does not
      // exist.
      if (fresh && r == Result::FAILED) s.erase(key.name());
      return r;
    });
  }

  Result store(const kv::Key& key, const std::string& value, bool only_if_absent) {
    if (key.expire_seconds() < 0) {
      if (!begin_op()) return Result::FAILED;
      return fail(EINVAL, "negative expiry");
    }
    return with_store([&](Store& s) {
      // An expired key counts as absent, so set_if_absent replaces it.
      if (only_if_absent && lookup(s, key.name())) return Result::NONE;
      Entry e;
      // The new entry replaces any old one whatever its kind, and its expiry comes only from the
      // key.
      e.text = value;
      e.expires_at = key.expire_seconds() > 0 ? g_clock + key.expire_seconds() : 0;
      s[key.name()] = std::move(e);
      return Result::OK;
    });
  }

  std::string store_name_;
  int errnum_ = 0;
  std::string errmsg_;
};

Memory_Scan::Memory_Scan(Memory_Connection& conn, kv::Scan_Option opt)
    : kv::Scan(conn.db(), std::move(opt)), conn_(conn) {}

std::shared_ptr<kv::Scan_Executer> Memory_Scan::execute() {
  errnum_ = 0;
  if (!conn_.begin_op()) {
    errnum_ = conn_.errnum();
    return nullptr;
  }
  // The executer keeps its own copies of the store name, pattern and kind.
  std::shared_ptr<Memory_Executer> ex(new (std::nothrow) Memory_Executer(conn_.store_name(), opt().pattern, opt().type));
  if (!ex) {
    errnum_ = ENOMEM;
    conn_.fail(ENOMEM, "out of memory");
    return nullptr;
  }
  // Positions on the first match before returning, so current() holds it at once, or null when
  // nothing matches.
  ex->seek(std::string(), true);
  return ex;
}

class Memory_Connector : public kv::Connector {
public:
  database::Connection* connect_i(const database::Database& db) override {
    // A database without prefix owns every name of its store: it may not share the store with
    // a prefixed one, whose keys its restore or store removal would take.
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      std::map<std::string, std::string>& prefixes = g_prefixes[db.path()];
      const std::string& mine = db.options().key_prefix;
      for (const auto& p : prefixes) {
        // Pairs with the same prefix, or with two non-empty prefixes, may share; any other pair
        // has exactly one database without a prefix.
        if (p.first == mine || (!p.first.empty() && !mine.empty())) continue;
        // Store with "a" taken by database X, and Y connects with no prefix: bare is Y, other is
        // X, prefix is "a".
        const std::string& bare = mine.empty() ? db.name() : p.second;
        const std::string& other = mine.empty() ? p.second : db.name();
        const std::string& prefix = mine.empty() ? p.first : mine;
        ACE_ERROR((LM_ERROR,
                   ACE_TEXT("Failed to connect to database '%C': database '%C' keeps its keys without a key prefix "
                            "on the store where database '%C' keeps its keys under prefix '%C'; a database "
                            "without prefix needs its store to itself.\n"),
                   db.name().c_str(), bare.c_str(), other.c_str(), prefix.c_str()));
        connect_failed("a database without key prefix needs its store to itself", database::Error_Kind::OTHER);
        errno = EINVAL;
        return nullptr;
      }
      // Registrations stay after a disconnect; only test_kv_reset clears them.
      prefixes[mine] = db.name();
    }
    Memory_Connection* conn = new (std::nothrow) Memory_Connection(db);
    if (conn != nullptr) ++g_state.connects;
    return conn;
  }
  void disconnect_i(database::Connection* conn) override {
    ++g_state.disconnects;
    delete conn;
  }
};

// Deletes through the base class, so the virtual destructor runs.
void destroy_connector(void* p) { delete static_cast<database::Connector*>(p); }

}  // namespace

extern "C" {

database::Connector* _make_Test_KV_Connector(void (**destroy)(void*)) {
  if (destroy != nullptr) *destroy = destroy_connector;
  return new (std::nothrow) Memory_Connector;
}

Test_KV_State* test_kv_state() { return &g_state; }

void test_kv_break(database::Connection* conn) {
  // dynamic_cast leaves connections of other types untouched.
  if (auto* c = dynamic_cast<Memory_Connection*>(conn)) c->broken_ = true;
}

// Moves the store clock, the only way keys reach their expiry here.
void test_kv_advance(long long seconds) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_clock += seconds;
}

// Clears the stores and prefix registrations; g_clock and the counters keep their values.
void test_kv_reset() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_stores.clear();
  g_prefixes.clear();
}
}
