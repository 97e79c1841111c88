/*
 * Puts the database's key prefix and a hyphen in front of key names and scan patterns, makes the
 * layer's KV cursors, and checks prefixes against the reserved one. make_key() and make_scan()
 * both read the prefix on each call, so stored names and scan patterns carry the same prefix.
 */
#include "models/database/kv/connection.h"

#include <cerrno>
#include <new>

#include "models/database/kv/cursor.h"

namespace database {
namespace kv {

Connection::Connection(const Database& db) : database::Connection(db) { kv_layer_ = true; }

Connection::~Connection() = default;

database::Cursor* Connection::create_cursor(database::Cursor::Type type) {
  // Any other cursor type yields null without touching errno, unlike an allocation failure.
  if (type != database::Cursor::KV) return nullptr;
  database::Cursor* cursor = new (std::nothrow) Cursor(this);
  if (cursor == nullptr) errno = ENOMEM;
  return cursor;
}

void Connection::destroy_cursor(database::Cursor* cursor) { delete cursor; }

std::string Connection::add_prefix(const std::string& name) const {
  const std::string& prefix = db().options().key_prefix;
  if (prefix.empty()) return name;
  // Joined as bytes, not through a format: a name may hold NULs and '%'.
  std::string out;
  out.reserve(prefix.size() + 1 + name.size());
  // Example: prefix "app" and name "user" give "app-user".
  out.append(prefix).append(1, '-').append(name);
  return out;
}

Key Connection::make_key(const std::string& name, unsigned int flags) const {
  return Key((flags & Key::NO_PREFIX) ? name : add_prefix(name), flags);
}

Scan_Handle Connection::make_scan(Scan_Option&& opt) {
  const std::string& prefix = db().options().key_prefix;
  // A prefix such as "a*" would otherwise match the keys of the database whose prefix is "ab".
  if (!prefix.empty()) opt.pattern = escape_pattern(prefix).append(1, '-').append(opt.pattern);
  return scan(std::move(opt));
}

const char* const RESERVED_KEY_PREFIX = "__tessark__";

bool reserved_key_prefix(const std::string& prefix) {
  const std::string reserved(RESERVED_KEY_PREFIX);
  // A prefix shorter than the reserved one fails the compare; "__tessark__-x" passes,
  // "__tessark__x" does not.
  return prefix.compare(0, reserved.size(), reserved) == 0 &&
         (prefix.size() == reserved.size() || prefix[reserved.size()] == '-');
}

Connection* connection_of(const ACE_Intrusive_Auto_Ptr<database::Connection>& conn) {
  return dynamic_cast<Connection*>(conn.get());
}

}  // namespace kv
}  // namespace database
