#ifndef MODELS_DATABASE_KV_SCAN_H
#define MODELS_DATABASE_KV_SCAN_H

#include <cstddef>
#include <iterator>
#include <memory>
#include <string>
#include <utility>

#include <ace/Intrusive_Auto_Ptr.h>

#include "models/database/connection.h"
#include "models/database/database.h"
#include "models/database/kv/key.h"

namespace database {
namespace kv {

// What a scan walks: the keys whose stored name matches `pattern`, of the kind `type` names.
//
// Pattern syntax, the same on every key-value back end (match_pattern() is its reference): `*`
// any run of bytes, `?` any one byte, `[abc]` one of a set, `[^abc]` one not in it, `[a-z]` a
// range, `\x` the byte x itself. Every other byte, NUL included, stands for itself.
struct Scan_Option {
  enum Type : int {
    ANY = 0,     // keys of every kind
    STRING = 1,  // keys holding a value (get/set)
    SET = 2,     // keys holding a set (sadd)
    ZSET = 3,    // keys holding a sorted set (zadd)
    HASH = 4,    // keys holding a hash (hset)
  };

  Scan_Option(std::string pattern_, Type type_ = ANY) : pattern(std::move(pattern_)), type(type_) {}

  std::string pattern;
  Type type;
};

// The engine of one walk, supplied by the back end. The virtual slot order is part of the plug-in
// contract; do not reorder.
class Scan_Executer {
public:
  Scan_Executer() = default;
  virtual ~Scan_Executer();
  Scan_Executer(const Scan_Executer&) = delete;
  Scan_Executer& operator=(const Scan_Executer&) = delete;

  // The key the walk stands on, or null when it stands on none (nothing matched, or exhausted).
  virtual Key* current() = 0;
  // Advances to the next matching key; false when the walk is exhausted or failed.
  virtual bool next() = 0;
};

// Forward iterator over a walk. Copies share the executer; any iterator that stands on no key
// equals the end iterator (one built from an empty pointer).
class Scan_Iterator {
public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = Key;
  using difference_type = long long;
  using pointer = Key*;
  using reference = Key&;

  explicit Scan_Iterator(std::shared_ptr<Scan_Executer> executer = nullptr) : executer_(std::move(executer)) {}
  virtual ~Scan_Iterator();
  Scan_Iterator(const Scan_Iterator&) = default;
  Scan_Iterator& operator=(const Scan_Iterator&) = default;

  // Drops the executer once it is exhausted; an end iterator stays as it is.
  Scan_Iterator& operator++();
  bool operator==(const Scan_Iterator& other) const;
  bool operator!=(const Scan_Iterator& other) const { return !(*this == other); }
  // Only on an iterator that stands on a key.
  Key& operator*() const { return *executer_->current(); }
  // Null for an end iterator.
  Key* operator->() const { return executer_ ? executer_->current() : nullptr; }

  const std::shared_ptr<Scan_Executer>& executer() const { return executer_; }

private:
  std::shared_ptr<Scan_Executer> executer_;
};

// A back end's scan: the request and the database it runs on. The virtual slot order is part of
// the plug-in contract; do not reorder.
class Scan {
public:
  Scan(const Database& db, Scan_Option opt) : opt_(std::move(opt)), database_(db) {}
  virtual ~Scan();
  Scan(const Scan&) = delete;
  Scan& operator=(const Scan&) = delete;

  const Scan_Option& opt() const { return opt_; }
  const Database& database() const { return database_; }

  // Starts a new walk: an executer standing on the first matching key (current() null when none
  // matches), or null when the walk cannot start (errnum() then says so). Each call walks anew.
  virtual std::shared_ptr<Scan_Executer> execute() = 0;
  // Non-zero when the last walk failed to start or stopped on an error instead of at its end; the
  // connection's errnum()/errmsg() say why. 0 while walking and after a complete walk.
  virtual int errnum() const = 0;

private:
  Scan_Option opt_;
  const Database& database_;
};

// What every key-value back end's scan returns: a scan plus a counted reference on the connection
// it runs on (so that database() stays valid), iterated with a plain range loop:
//
//   kv::Scan_Handle keys = conn->make_scan(kv::Scan_Option("user:*"));
//   for (kv::Key& key : keys) use(key.name());
//   if (!keys || keys.errnum() != 0) ...failed...
//
// An empty handle (no scan could be made) iterates over nothing and answers errnum() -1.
// Iterators must not outlive the handle they came from.
class Scan_Handle {
public:
  Scan_Handle() = default;
  Scan_Handle(std::unique_ptr<Scan> scan, database::Connection* conn) : conn_(conn), scan_(std::move(scan)) {}

  explicit operator bool() const { return scan_ != nullptr; }
  Scan* get() const { return scan_.get(); }
  Scan* operator->() const { return scan_.get(); }

  // Starts a walk (an end iterator for an empty handle or a walk that cannot start).
  Scan_Iterator begin() { return scan_ ? Scan_Iterator(scan_->execute()) : Scan_Iterator(); }
  Scan_Iterator end() const { return Scan_Iterator(); }
  int errnum() const { return scan_ ? scan_->errnum() : -1; }

private:
  // Declared first so that it is released last, after the scan that refers to its record.
  ACE_Intrusive_Auto_Ptr<database::Connection> conn_;
  std::shared_ptr<Scan> scan_;
};

// True when `name` matches `pattern` in the syntax above. No exponential backtracking: at worst
// the product of the two lengths. An unclosed `[` runs to the end of the pattern; a range written
// backwards (`[z-a]`) is read forwards; a trailing `\` stands for itself.
bool match_pattern(const std::string& pattern, const std::string& name);
// `text` with every pattern character (* ? [ ] \) escaped by a backslash, so that it matches
// itself only.
std::string escape_pattern(const std::string& text);

}  // namespace kv
}  // namespace database

#endif
