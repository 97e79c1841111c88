#ifndef MODELS_DATABASE_DATABASE_H
#define MODELS_DATABASE_DATABASE_H

#include <cstddef>
#include <string>
#include <unordered_map>

#include "models/database/key2_value.h"
#include "models/database/options.h"
#include "platform/zudedoder/secure_allocator.h"

namespace database {

class Metadata;

// Describes one registered database. A value object: the Manager keeps one per name and every
// connection, pool, cursor and schema operation reads it.
class Database {
public:
  // The one table of back-end types: a value here, its row in type_names (database.cpp) and its
  // dialect in the connector's folder (models/database/dialect.h). TYPE_COUNT stays last.
  enum Type : int { NONE = 0, MYSQL = 1, SQLITE = 2, REDIS = 3, TYPE_COUNT };
  enum Subtype : int { MySQL = 0, MariaDB = 1, TiDB = 2, OceanBase = 3 };

  Database();
  Database(const Database&);
  Database& operator=(const Database&);
  virtual ~Database();

  const std::string& name() const { return options_.name; }
  void name(const std::string& v) { options_.name = v; }
  Type type() const { return type_; }
  void type(Type v) { type_ = v; }
  Subtype subtype() const { return subtype_; }
  // Set by connector plug-ins, which receive the record as const.
  void subtype(Subtype v) const { subtype_ = v; }
  const std::string& path() const { return options_.path; }
  void path(const std::string& v) { options_.path = v; }
  const std::string& host() const { return options_.host; }
  void host(const std::string& v) { options_.host = v; }
  unsigned int port() const { return options_.port; }
  void port(unsigned int v) { options_.port = v; }
  const std::string& user() const { return options_.user; }
  void user(const std::string& v) { options_.user = v; }
  // Deciphered on each call; the member only ever holds the enciphered form.
  plinth::secure_string password() const;
  void password(const plinth::secure_string& p);
  // The password of the sentinels a Redis record names (Options::sentinel_password), kept and
  // deciphered as password() is.
  plinth::secure_string sentinel_password() const;
  void sentinel_password(const plinth::secure_string& p);
  const plinth::secure_ustring& key() const { return key_; }
  void key(const plinth::secure_ustring& k) { key_ = k; }
  const Metadata* metadata() const { return metadata_; }
  void metadata(const Metadata* m) { metadata_ = m; }
  Options& options() { return options_; }
  const Options& options() const { return options_; }
  void options(const Options& o) { options_ = o; }
  const std::string& journal_mode() const { return options_.journal_mode; }
  void journal_mode(const std::string& v) { options_.journal_mode = v; }
  long long connect_timeout() const { return options_.connect_timeout; }
  void connect_timeout(long long v) { options_.connect_timeout = v; }
  // A store held in memory only (SQLite: ":memory:", or a "file:" URI naming memory; the
  // type's dialect decides) has no file to copy: it takes no part in backups whatever its
  // options say.
  bool in_memory() const;
  bool backup() const { return backup_; }
  void backup(bool v) { backup_ = v; }
  long long backup_pages_number() const { return options_.backup_pages_number; }
  void backup_pages_number(long long v) { options_.backup_pages_number = v; }
  long long backup_sleep_msec() const { return options_.backup_sleep_msec; }
  void backup_sleep_msec(long long v) { options_.backup_sleep_msec = v; }
  unsigned long long max_conn_number() const { return options_.max_conn_number; }
  void max_conn_number(unsigned long long v) { options_.max_conn_number = v; }
  unsigned long long max_conn_pool_size() const { return options_.max_conn_pool_size; }
  void max_conn_pool_size(unsigned long long v) { options_.max_conn_pool_size = v; }
  long long validate_idle_after() const { return options_.validate_idle_after; }
  long long leak_warning_after() const { return options_.leak_warning_after; }
  // As set (see Options::busy_timeout); a connector works out what 0 stands for.
  long long busy_timeout() const { return options_.busy_timeout; }
  void busy_timeout(long long v) { options_.busy_timeout = v; }
  long long restore_wait() const { return options_.restore_wait; }
  void restore_wait(long long v) { options_.restore_wait = v; }
  bool pool_metrics() const { return !options_.is_set(Options::NO_POOL_METRICS); }

  void table_name(const std::string& name, const std::string& actual_name) { table_names_[name] = actual_name; }
  const std::unordered_map<std::string, std::string>& table_names() const { return table_names_; }

  static Type type_name_to_value(const char* name, std::size_t length);
  static const char* type_value_to_name(Type type);
  static const Key2_Value_T<Type> type_names[];

  // The programming model a type of back end offers: the connections of an SQL type are
  // sql::Connection, those of a key-value type kv::Connection. NONE (and any value outside the
  // enumeration) is neither. Hosts ask this instead of keeping their own list of types; the
  // answer is the type's dialect's (Dialect::kind).
  enum Kind : int { KIND_NONE = 0, KIND_SQL = 1, KIND_KEY_VALUE = 2 };
  static Kind type_kind(Type type);
  Kind kind() const { return type_kind(type_); }

  // The key that enciphers stored passwords: a setting whose default is the built-in 18-character
  // key. TESSARK_DATABASE_CIPHER_KEY overrides the default; cipher_key(text) overrides both.
  static plinth::secure_string cipher_key();
  static void cipher_key(const plinth::secure_string& key);
  static void reset_cipher_key();

private:
  // Reads the stored (enciphered) form of the password in the tests; not part of the interface.
  friend struct Database_Test_Access;

  bool backup_ = true;
  Type type_ = NONE;
  const Metadata* metadata_ = nullptr;
  plinth::secure_ustring key_;
  plinth::secure_string password_;
  plinth::secure_string sentinel_password_;
  Options options_;
  mutable Subtype subtype_ = MySQL;
  std::unordered_map<std::string, std::string> table_names_;
};

}  // namespace database

#endif
