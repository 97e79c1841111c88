#ifndef MODELS_DATABASE_KV_CONNECTION_H
#define MODELS_DATABASE_KV_CONNECTION_H

#include <string>

#include <ace/Intrusive_Auto_Ptr.h>

#include "models/database/connection.h"
#include "models/database/kv/containers.h"
#include "models/database/kv/key.h"
#include "models/database/kv/scan.h"
#include "platform/json_spirit/json_spirit.h"

namespace database {
namespace kv {

// The outcome of a key-value operation. Never test it as a bool: compare with a value.
enum class Result : int {
  FAILED = -1,  // the back end failed: errnum() is non-zero and errmsg() says why
  NONE = 0,     // no such key, member or field, or nothing to change
  OK = 1,       // found, or done
};

// A connection of the key-value layer. The back end implements every pure operation.
//
// Shared rules of the operations below:
// - Keys, values, members and fields are byte strings: any byte, NUL included.
// - Each operation resets errnum() to 0 unless it fails. On FAILED, errnum() is non-zero and
//   errmsg() says why; the pool disconnects such a connection when it is released instead of
//   keeping it idle. A negative expire_seconds() is refused (FAILED, errnum() EINVAL), and so is
//   an operation on a key that holds another kind of value (a set asked for a string, ...).
// - Outputs are written only on OK; on NONE and FAILED they are left empty (containers, strings,
//   JSON values) or unchanged (numbers).
// - A key's expiry counts in seconds; keys written by other operations than set, set_if_absent
//   and set_json keep whatever expiry they had.
//
// The virtual slot order is part of the plug-in contract; do not reorder.
class Connection : public database::Connection {
public:
  explicit Connection(const Database& db);
  ~Connection() override;

  // Only Cursor::KV; null (errno ENOMEM) when the cursor cannot be allocated.
  database::Cursor* create_cursor(database::Cursor::Type type) override;
  void destroy_cursor(database::Cursor* cursor) override;

  // Strings (slots 16 to 20).
  // OK and `value` the stored bytes; NONE when there is no such key.
  virtual Result get(const Key& key, std::string& value) = 0;
  // Stores `value` (whatever the key held before) with the key's expiry; OK.
  virtual Result set(const Key& key, const std::string& value) = 0;
  // Stores `value` with the key's expiry only if the key does not exist: OK when stored, NONE when
  // the key existed (nothing changed).
  virtual Result set_if_absent(const Key& key, const std::string& value) = 0;
  // OK and `value` read from the stored JSON text (Serializer); NONE when there is no such key;
  // FAILED when the stored text is not JSON.
  virtual Result get_json(const Key& key, json_spirit::Value& value) = 0;
  // Stores the JSON text of `value` (Serializer) with the key's expiry; OK. A value without JSON
  // text (Serializer::try_serialize) is refused: FAILED (errnum() EINVAL, errmsg() says why) and
  // nothing is stored, the key keeps what it held.
  virtual Result set_json(const Key& key, const json_spirit::Value& value) = 0;

  // Keys of any kind (slots 21 to 25).
  // OK when the key was removed, NONE when it did not exist.
  virtual Result del(const Key& key) = 0;
  // OK when the key exists, NONE when it does not.
  virtual Result exists(const Key& key) = 0;
  // Gives the key the time to live key.expire_seconds() (0: no expiry any more): OK, or NONE when
  // there is no such key.
  virtual Result expire(const Key& key) = 0;
  // OK and `seconds` the time the key has left (-1: it has no expiry); NONE when there is no key.
  virtual Result ttl(const Key& key, long long& seconds) = 0;
  // Adds `by` (any sign) to the 64-bit integer stored as decimal text, an absent key counting as
  // 0: OK and `value` the new number. FAILED when the stored value is not such an integer or the
  // sum overflows (the stored value is then unchanged).
  virtual Result incr(const Key& key, long long by, long long& value) = 0;

  // Sets (slots 26 to 29).
  // OK when the member was added, NONE when it was there already.
  virtual Result sadd(const Key& key, const std::string& member) = 0;
  // OK when the member was removed, NONE when it was not there (or there is no such key). The key
  // goes when its last member does.
  virtual Result srem(const Key& key, const std::string& member) = 0;
  // OK and `members` replaced by the set's members; NONE (and `members` empty) when there is no
  // such key.
  virtual Result smembers(const Key& key, Set& members) = 0;
  // OK when `member` is in the set, NONE when it is not (or there is no such key).
  virtual Result sismember(const Key& key, const std::string& member) = 0;

  // Sorted sets (slots 30 to 33).
  // Adds every node of `nodes`; a member already in the set takes the node's score only when
  // `flags` has ZSet::UPDATE (as ZSet::insert does). OK when the set changed (a member added or
  // a score replaced), NONE when nothing changed (an empty `nodes` included).
  virtual Result zadd(const Key& key, const ZSet& nodes, unsigned int flags) = 0;
  // OK when the member was removed, NONE when it was not there. The key goes with its last member.
  virtual Result zrem(const Key& key, const std::string& member) = 0;
  // The members whose scores `range.get_option()` selects (see ZSet_Option), in ascending score
  // order (ties by member bytes): OK and range.nodes replaced by them; NONE (range.nodes empty)
  // when none is selected or there is no such key. The option is created if `range` has none.
  virtual Result zrange_by_score(const Key& key, ZSet& range) = 0;
  // OK and `score` the member's score; NONE when the member or the key is not there.
  virtual Result zscore(const Key& key, const std::string& member, double& score) = 0;

  // Hashes (slots 34 to 38).
  // Sets the field to `value`, replacing any previous value: OK.
  virtual Result hset(const Key& key, const std::string& field, const std::string& value) = 0;
  // OK and `value` the field's bytes; NONE when the field or the key is not there.
  virtual Result hget(const Key& key, const std::string& field, std::string& value) = 0;
  // OK when the field was removed, NONE when it was not there. The key goes with its last field.
  virtual Result hdel(const Key& key, const std::string& field) = 0;
  // OK and `fields` replaced by every field of the hash; NONE (`fields` empty) when no such key.
  virtual Result hgetall(const Key& key, Hashes_Map<std::string>& fields) = 0;
  // The same with each value read from its JSON text (Serializer); FAILED when a value is not JSON.
  virtual Result hgetall_json(const Key& key, Hashes_Map<json_spirit::Value>& fields) = 0;

  // Slot 39: the back end's scan over the keys that match opt.pattern as given (make_scan() puts
  // the prefix in front). Never an empty handle unless the scan cannot be made (ENOMEM).
  virtual Scan_Handle scan(Scan_Option&& opt) = 0;
  // Slot 40: true when the store answers a trivial request (a server's PING); errnum() 0 after
  // it does, the link's error after it does not. The pool's idle check calls it.
  virtual bool ping() = 0;

  // The database's key prefix in front of `name`: "prefix-name", or `name` when the prefix is
  // empty. Byte-safe.
  std::string add_prefix(const std::string& name) const;
  // The key for `name`: prefixed unless `flags` has Key::NO_PREFIX; expire_seconds() 0.
  Key make_key(const std::string& name, unsigned int flags = 0) const;
  // Scans the keys of this database that match `opt.pattern`: the pattern gets the prefix (its
  // pattern characters escaped, so that a prefix matches only itself) and goes to scan().
  Scan_Handle make_scan(Scan_Option&& opt);
};

// The key prefix that the key-value layer and its back ends keep for their own records on a store
// that several databases share (which prefixes are in use, a restore's staged keys). No database
// may take it, nor a prefix that starts with it and a hyphen: the stored names of such a
// database ("prefix-name") would fall among those records. It holds no hyphen, so the stored
// names of every other prefix stay clear of them. A database without prefix, whose names are
// its stored names, leaves names starting with "__tessark__-" to the library.
extern const char* const RESERVED_KEY_PREFIX;  // "__tessark__"
// True for RESERVED_KEY_PREFIX and for every prefix that starts with it and a hyphen.
bool reserved_key_prefix(const std::string& prefix);

// The key-value view of a connection handle: null for an empty handle or a connection of another
// layer (an SQL database). The handle must outlive the pointer.
Connection* connection_of(const ACE_Intrusive_Auto_Ptr<database::Connection>& conn);

}  // namespace kv
}  // namespace database

#endif
