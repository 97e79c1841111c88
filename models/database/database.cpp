#include "models/database/database.h"

#include <cstdlib>
#include <cstring>

#include <ace/Guard_T.h>
#include <ace/Thread_Mutex.h>

#include "models/database/dialect.h"
#include "platform/zudedoder/cipher.h"

namespace database {

const Key2_Value_T<Database::Type> Database::type_names[] = {
    {"mysql", 5, MYSQL},
    {"redis", 5, REDIS},
    {"sqlite", 6, SQLITE},
    {nullptr, 0, NONE},
};
// One row per type and the terminator: a type added to the enumeration needs its row.
static_assert(sizeof(Database::type_names) / sizeof(Database::type_names[0]) == Database::TYPE_COUNT,
              "every Database::Type needs its row in type_names");

namespace {

// The built-in key stays the default so that passwords enciphered by earlier releases remain
// readable; deployments that want their own key set it through the environment or the setter.
const char k_builtin_cipher_key[] = "P!L@M#Q$Z%W^R&5093";
const char k_cipher_key_env[] = "TESSARK_DATABASE_CIPHER_KEY";

struct Cipher_Key_Setting {
  ACE_Thread_Mutex mutex;  // guards overridden and value
  bool overridden = false;
  plinth::secure_string value;
};

Cipher_Key_Setting& cipher_key_setting() {
  static Cipher_Key_Setting setting;
  return setting;
}

}  // namespace

Database::Database() = default;
Database::Database(const Database&) = default;
Database& Database::operator=(const Database&) = default;
Database::~Database() = default;

plinth::secure_string Database::cipher_key() {
  Cipher_Key_Setting& s = cipher_key_setting();
  {
    ACE_GUARD_RETURN(ACE_Thread_Mutex, guard, s.mutex, plinth::secure_string(k_builtin_cipher_key));
    if (s.overridden) return s.value;
  }
  const char* env = std::getenv(k_cipher_key_env);
  if (env != nullptr && *env != '\0') return plinth::secure_string(env);
  return plinth::secure_string(k_builtin_cipher_key);
}

void Database::cipher_key(const plinth::secure_string& key) {
  Cipher_Key_Setting& s = cipher_key_setting();
  ACE_GUARD(ACE_Thread_Mutex, guard, s.mutex);
  s.value = key;
  s.overridden = true;
}

void Database::reset_cipher_key() {
  Cipher_Key_Setting& s = cipher_key_setting();
  ACE_GUARD(ACE_Thread_Mutex, guard, s.mutex);
  s.value.clear();
  s.overridden = false;
}

bool Database::in_memory() const {
  const Dialect& dialect = Dialect::of(type_);
  return dialect.in_memory != nullptr && dialect.in_memory(*this);
}

plinth::secure_string Database::password() const {
  // Nothing was ever set: no point asking the cipher, which would flag the empty text as bad.
  if (password_.empty()) return plinth::secure_string();
  const plinth::secure_string key = cipher_key();
  return plinth::decrypt_string(password_, key.data(), key.size());
}

void Database::password(const plinth::secure_string& p) {
  // No password stays empty: the getter answers empty for it, and enciphering nothing would cost
  // the cipher's whole set-up (random generator, key derivation) at every registration.
  if (p.empty()) {
    password_.clear();
    return;
  }
  const plinth::secure_string key = cipher_key();
  password_ = plinth::encrypt_string(p, key.data(), key.size());
}

plinth::secure_string Database::sentinel_password() const {
  if (sentinel_password_.empty()) return plinth::secure_string();
  const plinth::secure_string key = cipher_key();
  return plinth::decrypt_string(sentinel_password_, key.data(), key.size());
}

void Database::sentinel_password(const plinth::secure_string& p) {
  if (p.empty()) {
    sentinel_password_.clear();
    return;
  }
  const plinth::secure_string key = cipher_key();
  sentinel_password_ = plinth::encrypt_string(p, key.data(), key.size());
}

Database::Type Database::type_name_to_value(const char* name, std::size_t length) {
  if (name == nullptr || *name == '\0' || length == 0) return NONE;
  for (const Key2_Value_T<Type>* row = type_names; row->key != nullptr; ++row) {
    if (row->len == length && std::strncmp(row->key, name, length) == 0) return row->value;
  }
  return NONE;
}

const char* Database::type_value_to_name(Type type) {
  for (const Key2_Value_T<Type>* row = type_names; row->key != nullptr; ++row) {
    if (row->value == type) return row->key;
  }
  return nullptr;
}

Database::Kind Database::type_kind(Type type) { return Dialect::of(type).kind; }

}  // namespace database
