#include "models/database/manager.h"

#include <cerrno>
#include <climits>
#include <new>
#include <vector>


#include <ace/Guard_T.h>
#include <ace/Log_Msg.h>
#include <ace/Mem_Map.h>
#include <ace/OS_NS_fcntl.h>
#include <ace/OS_NS_sys_time.h>
#include <ace/OS_NS_unistd.h>

#include "models/database/plugin_object.h"
#include "models/database/record_args.h"
#include "models/database/dialect.h"
#include "platform/json_spirit/json_spirit.h"
#include "platform/zudedoder/cipher.h"

namespace database {

namespace {

// Unsigned 32-bit decimal: optional plus sign, digits up to the first non-digit; a leading minus
// yields 0 and an overflow saturates. `rest` points past the digits.
unsigned int to_port(const std::string& text, const char*& rest) {
  const char* p = text.c_str();
  bool negative = false;
  if (*p == '+') {
    ++p;
  } else if (*p == '-') {
    negative = true;
    ++p;
  }
  unsigned long long value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    if (value <= UINT_MAX) value = value * 10 + static_cast<unsigned>(*p - '0');
  }
  rest = p;
  if (negative) return 0;
  return value > UINT_MAX ? UINT_MAX : static_cast<unsigned int>(value);
}

std::string member_str(const json_spirit::Object& obj, const char* key) {
  const std::string* s = json_spirit::object_get_str(obj, key);
  return s != nullptr ? *s : std::string();
}

}  // namespace

Manager::Manager() {
  // Create the thread-specific key now, on the thread that makes the Manager, so that the key's
  // lazy one-time set-up never races between threads asking for connections.
  (void)thread_caches_.operator->();
}

Manager::~Manager() {
  {
    // From here on the dying instance hands out no pool: instance() still returns it until the
    // singleton forgets it, and a plug-in called back during shutdown may ask for one.
    ACE_Guard<ACE_Thread_Mutex> guard(pools_lock_);
    dying_ = true;
    shutting_down_ = true;
  }
  close();
  fini();
}

Manager* Manager::instance() { return Singleton::instance(); }

void Manager::close_instance() { Singleton::close(); }

bool Manager::register_connector(const std::string& key, Connector_Entry&& entry) {
  const Database::Type type = Database::type_name_to_value(key.c_str(), key.size());
  if (type == Database::NONE) {
    ACE_ERROR((LM_WARNING, ACE_TEXT("Unknown type of connnector: %s\n"), key.c_str()));
    entry.release();
    return true;
  }
  auto result = connectors_.try_emplace(type, std::move(entry));
  if (!result.second) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("%s database connector is already inserted.\n"), key.c_str()));
    entry.release();
    return false;
  }
  return true;
}

bool Manager::unregister_connector(Database::Type type) {
  connectors_.erase(type);
  return true;
}

bool Manager::load_connector(const std::string& type, const std::string& args) {
  const Database::Type value = Database::type_name_to_value(type.c_str(), type.size());
  const char* factory = Dialect::of(value).connector_factory;
  if (factory == nullptr) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Cannot load a database connector of unknown type '%C'.\n"), type.c_str()));
    return false;
  }
  if (get_connector(value) != nullptr) return true;
  const std::string dll = "database_" + type;
  Connector_Entry entry(dll, factory);
  if (!entry) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Unable to import '%C' from dll '%C'.\n"), factory, dll.c_str()));
    return false;
  }
  if (!keep_plugin_kind<Connector>(entry)) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Refused database connector '%C': '%C' in dll '%C' does not make a database connector.\n"),
               type.c_str(), factory, dll.c_str()));
    return false;
  }
  Record_Args argv(args);
  if (entry->init(argv.argc(), argv.argv()) == -1) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to init '%C' database connector: %m\n"), type.c_str()));
    return false;
  }
  const std::string file = entry.dll_name();
  if (!register_connector(type, std::move(entry))) return false;
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("Loaded database connector(key='%C', dll='%C', init='%C')\n"), type.c_str(),
             file.c_str(), factory));
  return true;
}

Connector* Manager::get_connector(Database::Type type) const {
  auto it = connectors_.find(type);
  return it != connectors_.end() ? it->second.object() : nullptr;
}

bool Manager::register_metadata(const std::string& key, Metadata_Entry&& entry) {
  auto result = metadatas_.try_emplace(key, std::move(entry));
  if (!result.second) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("%s database metadata is already inserted.\n"), key.c_str()));
    entry.release();
    return false;
  }
  return true;
}

bool Manager::unregister_metadata(const std::string& key) {
  metadatas_.erase(key);
  return true;
}

Metadata* Manager::get_metadata(const std::string& key) const {
  auto it = metadatas_.find(key);
  return it != metadatas_.end() ? it->second.object() : nullptr;
}

bool Manager::key_prefix_duplicated(const Options& options) const {
  if (options.key_prefix.empty()) return false;
  // Key-value connections store "prefix-name": prefixes "a" and "a-b" would both own the stored
  // name "a-b-c", so a prefix that extends another by a hyphen counts as used too.
  const std::string mine = options.key_prefix + "-";
  for (const auto& entry : databases_) {
    if (entry.second.options().key_prefix.empty()) continue;
    const std::string theirs = entry.second.options().key_prefix + "-";
    if (mine.compare(0, theirs.size(), theirs) == 0 || theirs.compare(0, mine.size(), mine) == 0) {
      ACE_ERROR((LM_ERROR,
                 ACE_TEXT("Failed to register database '%s' for key prefix already used by database '%s'.\n"),
                 options.name.c_str(), entry.second.name().c_str()));
      return true;
    }
  }
  return false;
}

namespace {

// Reads one secret of a record (`field`, named `what` in messages) into `plain`. With
// PLAIN_PASSWORD the field holds the clear text: it is enciphered with the database's key file
// into `stored`, the clear text wiped from it. Otherwise the field holds the enciphered form,
// deciphered here; one that does not decipher is dropped, and said once, since the server's
// "access denied" does not say why.
void take_secret(const Options& options, Options& stored, std::string Options::*field, const char* what,
                 plinth::secure_string& plain) {
  const std::string& given = options.*field;
  std::string& kept = stored.*field;
  if (options.is_set(Options::PLAIN_PASSWORD)) {
    plain.assign(given.begin(), given.end());
    plinth::secure_wipe(&kept[0], kept.size());
    kept.clear();
    if (!plain.empty() && !plinth::encrypt_secure_string(plain, stored.config_key_path, kept)) {
      ACE_ERROR((LM_WARNING,
                 ACE_TEXT("Cannot encipher the %C of database '%C' with key file '%C'; its configuration "
                          "keeps no %C.\n"),
                 what, options.name.c_str(), stored.config_key_path.c_str(), what));
      kept.clear();
    }
    return;
  }
  if (!given.empty() && !plinth::decrypt_secure_string(given, options.config_key_path, plain)) {
    plain.clear();
    ACE_ERROR((LM_WARNING,
               ACE_TEXT("The %C of database '%C' is not in configuration form for key file '%C' (clear "
                        "text, or a form made with another key file); it is not used. Make its form with "
                        "'dbhost password'.\n"),
               what, options.name.c_str(), options.config_key_path.empty() ? "(default)" : options.config_key_path.c_str()));
  }
}

// Said once, at registration, so that nobody looks for the database in a backup set later.
void note_in_memory(Database& db) {
  if (!db.in_memory()) return;
  db.backup(false);
  ACE_DEBUG((LM_INFO, ACE_TEXT("Database '%C' is held in memory and takes no part in backups.\n"), db.name().c_str()));
}

}  // namespace

namespace {

// A server record that ends with no place to go and no user after every file was merged is most
// often a name whose files were not found (a typo): the client library would then try its
// defaults (a local socket) and fail with a message that names none of the files.
void warn_if_unplaced(const Options& o, Database::Type type) {
  const Dialect& dialect = Dialect::of(type);
  if (!dialect.server_store) return;
  // `path` is a socket for some (the MySQL family) and something else for others (Redis: the
  // database number).
  const bool socket = dialect.path_is_socket;
  // Sentinels place a database as a host does.
  const bool placed = !o.host.empty() || (socket && !o.path.empty()) || !o.sentinels.empty();
  if (placed || !o.user.empty()) return;
  std::string files;
  for (const std::string* f : {&o.common_config_path, &o.config_path, &o.common_config_var_path, &o.config_var_path}) {
    if (f->empty()) continue;
    files += (files.empty() ? "" : ", ") + *f;
  }
  ACE_ERROR((LM_WARNING,
             ACE_TEXT("Database '%C' has no host%C and no user after its configuration files were read (looked "
                      "for: %C); the client's defaults apply.\n"),
             o.name.c_str(), socket ? " or socket" : "", files.empty() ? "none named" : files.c_str()));
}

}  // namespace

void Manager::load_missing_connector(Database::Type type, const std::string& database) {
  if (type == Database::NONE || get_connector(type) != nullptr) return;
  const char* name = Database::type_value_to_name(type);
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("Database '%C': no %C connector is registered; loading database_%C.\n"),
             database.c_str(), name, name));
  load_connector(name);
}

bool Manager::register_database(const Options& options) {
  if (key_prefix_duplicated(options)) return false;
  // The names go into SQL text unquoted (update scripts' placeholders): only plain names pass.
  for (const auto& entry : options.table_names) {
    if (!Options::valid_table_name(entry.first) || !Options::valid_table_name(entry.second)) {
      ACE_ERROR((LM_ERROR,
                 ACE_TEXT("Failed to register database '%s': table name map '%s' -> '%s' is refused, names are "
                          "letters, digits and '_', up to 64, not starting with a digit.\n"),
                 options.name.c_str(), entry.first.c_str(), entry.second.c_str()));
      return false;
    }
  }

  Database& db = databases_[options.name];
  db.type(Database::type_name_to_value(options.connector.c_str(), options.connector.size()));
  load_missing_connector(db.type(), options.name);
  db.metadata(get_metadata(options.metadata));
  db.backup(!options.is_set(Options::NO_BACKUP));

  // The server's password and the sentinels' (Redis): the record keeps only their enciphered
  // forms, as every other registered database does.
  Options stored = options;
  plinth::secure_string plain, sentinel_plain;
  take_secret(options, stored, &Options::password, "password", plain);
  take_secret(options, stored, &Options::sentinel_password, "sentinel password", sentinel_plain);
  stored.clear_flags(Options::PLAIN_PASSWORD);
  db.password(plain);
  db.sentinel_password(sentinel_plain);
  db.options(stored);
  if (options.is_set(Options::PLAIN_PASSWORD)) {
    plinth::secure_wipe(&stored.password[0], stored.password.size());
    plinth::secure_wipe(&stored.sentinel_password[0], stored.sentinel_password.size());
  }
  for (const auto& entry : options.table_names) db.table_name(entry.first, entry.second);
  warn_if_unplaced(options, db.type());

  note_in_memory(db);

  if (manual_open_db_) return true;

  if (db.metadata() != nullptr && db.metadata()->encrypt()) {
    const std::string name = options.name;
    databases_.erase(name);
    ACE_ERROR((LM_ERROR,
               ACE_TEXT("Metadata of database '%s' is set up encryption, but key is not provided, please "
                        "open manually.\n"),
               name.c_str()));
    return false;
  }

  ACE_Intrusive_Auto_Ptr<Connection> conn = get_connection(options.name);
  return static_cast<bool>(conn);
}

bool Manager::register_database(const std::string& name, const std::string& args) {
  Options options(name);
  if (!options.parse(args)) return false;
  return register_database(options);
}

bool Manager::register_database(const Database& db) {
  if (key_prefix_duplicated(db.options())) return false;
  if (db.metadata() != nullptr && db.metadata()->encrypt() && db.key().empty()) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Metadata of database '%s' is set up encryption, but key is not provided.\n"),
               db.name().c_str()));
    return false;
  }
  load_missing_connector(db.type(), db.name());
  note_in_memory(databases_[db.name()] = db);
  ACE_Intrusive_Auto_Ptr<Connection> conn = get_connection(db.name());
  return static_cast<bool>(conn);
}

void Manager::open_databases(const plinth::secure_ustring& key) {
  for (auto& entry : databases_) {
    Database& db = entry.second;
    if (db.metadata() != nullptr && db.metadata()->encrypt()) db.key(key);
    if (Connection_Pool* pool = get_pool(db)) {
      ACE_Intrusive_Auto_Ptr<Connection> conn = pool->pop_front();
    }
  }
}

Connection_Pool* Manager::get_pool(const Database& db) {
  ACE_Guard<ACE_Thread_Mutex> guard(pools_lock_);
  if (!guard.locked()) return nullptr;
  if (shutting_down_) {
    errno = ESHUTDOWN;
    return nullptr;
  }
  auto it = pools_.find(db.name());
  if (it != pools_.end()) return it->second.get();

  std::unique_ptr<Connection_Pool> pool(new (std::nothrow) Connection_Pool(db));
  if (!pool) {
    errno = ENOMEM;
    return nullptr;
  }
  Connection_Pool* result = pool.get();
  pools_.emplace(db.name(), std::move(pool));
  return result;
}

ACE_Intrusive_Auto_Ptr<Connection> Manager::get_connection(const std::string& name) {
  auto it = databases_.find(name);
  if (it == databases_.end()) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("No database named '%s'.\n"), name.c_str()));
    return ACE_Intrusive_Auto_Ptr<Connection>();
  }
  Connection_Pool* pool = get_pool(it->second);
  if (pool == nullptr) {
    ACE_ERROR((LM_EMERGENCY, ACE_TEXT("Unexpected error in %N:%l, pool is NULL:\n%?\n")));
    return ACE_Intrusive_Auto_Ptr<Connection>();
  }
  return pool->pop_front();
}

ACE_Intrusive_Auto_Ptr<Connection> Manager::get_connection_r(const std::string& name) {
  // Without a cache the caller still gets a connection, only not a shared one.
  Connection_Cache_Map* cache = thread_caches_.operator->();
  // Every path returns `conn`, so the hit path hands the handle out without a copy (the handle
  // type cannot be moved, and a copy is one more atomic increment and decrement).
  ACE_Intrusive_Auto_Ptr<Connection> conn = cache != nullptr ? cache->find(name) : ACE_Intrusive_Auto_Ptr<Connection>();
  if (conn) {
    if (Connection_Pool* pool = conn->pool()) pool->count_cache_hit(conn.get());
    return conn;
  }

  conn = get_connection(name);
  if (!conn || cache == nullptr) return conn;
  cache->insert(name, conn);
  conn->caches(cache);
  return conn;
}

ACE_Intrusive_Auto_Ptr<Connection> Manager::create_connection(const Database& db) {
  Connector* connector = get_connector(db.type());
  if (connector == nullptr) return ACE_Intrusive_Auto_Ptr<Connection>();
  return ACE_Intrusive_Auto_Ptr<Connection>(connector->connect(db));
}

bool Manager::pool_metrics(const std::string& name, Pool_Metrics& out) {
  ACE_Guard<ACE_Thread_Mutex> guard(pools_lock_);
  if (!guard.locked()) return false;
  auto it = pools_.find(name);
  if (it == pools_.end()) return false;
  out = it->second->metrics();
  return true;
}

void Manager::check_held_connections() {
  ACE_Guard<ACE_Thread_Mutex> guard(pools_lock_);
  if (!guard.locked()) return;
  for (auto& entry : pools_) entry.second->check_held();
}

bool Manager::open() {
  ACE_Guard<ACE_Thread_Mutex> guard(pools_lock_);
  if (!guard.locked()) return false;
  for (auto& entry : pools_) entry.second->open();
  return true;
}

void Manager::close() {
  // The pools are closed and drained outside pools_lock_: draining disconnects idle connections,
  // and a connector that calls back into the Manager from there must not find the lock held.
  // Pools leave the map only in fini(), which does not run concurrently with close().
  std::vector<Connection_Pool*> pools;
  {
    ACE_Guard<ACE_Thread_Mutex> guard(pools_lock_);
    if (!guard.locked()) return;
    pools.reserve(pools_.size());
    for (auto& entry : pools_) pools.push_back(entry.second.get());
  }
  for (Connection_Pool* pool : pools) {
    pool->close();
    pool->clear();
  }
}

bool Manager::is_clear() {
  ACE_Guard<ACE_Thread_Mutex> guard(pools_lock_);
  if (!guard.locked()) return false;
  for (const auto& entry : pools_) {
    if (entry.second->conn_count() != 0) return false;
  }
  return true;
}

bool Manager::fini() {
  close();

  std::map<std::string, std::unique_ptr<Connection_Pool>> doomed;
  {
    ACE_Guard<ACE_Thread_Mutex> guard(pools_lock_);
    shutting_down_ = true;
    doomed.swap(pools_);
  }
  doomed.clear();

  databases_.clear();
  // Schema descriptors before connectors: a descriptor may be used by a connector's clean-up,
  // never the other way round.
  metadatas_.clear();
  connectors_.clear();

  ACE_Guard<ACE_Thread_Mutex> guard(pools_lock_);
  shutting_down_ = dying_;
  return true;
}

Connection_Pool* Manager::drain_pool(const Database& db) {
  // A connection this thread lists would be waited for by the only thread that could give it
  // back: no bound makes that wait end well, so it fails before anything is touched.
  Connection_Cache_Map* cache = thread_caches_.operator->();
  if (cache != nullptr && cache->holds(db.name())) {
    ACE_ERROR((LM_ERROR,
               ACE_TEXT("Database '%s' cannot be taken over: the calling thread holds one of its connections, "
                        "which would never come back while it waits; release it first.\n"),
               db.name().c_str()));
    return nullptr;
  }
  Connection_Pool* pool = get_pool(db);
  if (pool == nullptr) {
    ACE_ERROR((LM_EMERGENCY, ACE_TEXT("Unexpected error in %N:%l, pool is NULL:\n%?\n")));
    return nullptr;
  }
  // Bounded by the database's restore wait (its own setting: a record's connect timeout is 0
  // unless set, far too short for another thread to finish its work): a holder that never lets
  // go must turn into a failure rather than a wait without end.
  const long long limit_s = db.restore_wait() > 0 ? db.restore_wait() : 0;
  const ACE_Time_Value deadline = ACE_OS::gettimeofday() + ACE_Time_Value(static_cast<time_t>(limit_s));
  const bool was_closed = pool->closed();
  for (;;) {
    // Closed and emptied again on every round: someone may have reopened the pool meanwhile (a
    // restore of another database finishing) and a released connection then parks idle in it.
    pool->close();
    pool->clear();
    const std::size_t out = pool->conn_count();
    if (out == 0) return pool;
    if (ACE_OS::gettimeofday() >= deadline) {
      // Nothing was done: the pool goes back to the state it was found in.
      if (!was_closed) pool->open();
      ACE_ERROR((LM_ERROR,
                 ACE_TEXT("Database '%s' still has %Q connection(s) in use after waiting %q s for them to be "
                          "released.\n"),
                 db.name().c_str(), static_cast<ACE_UINT64>(out), static_cast<ACE_INT64>(limit_s)));
      return nullptr;
    }
    ACE_OS::sleep(ACE_Time_Value(0, 20000));
  }
}

bool Manager::remove_database_store(const Database& db) {
  Connection_Pool* pool = drain_pool(db);
  if (pool == nullptr) return false;

  struct Reopen {
    Connection_Pool* pool;
    ~Reopen() { pool->open(); }
  } reopen{pool};

  ACE_Intrusive_Auto_Ptr<Connection> conn = create_connection(db);
  if (!conn) return false;
  const bool removed = conn->remove_store();
  conn = ACE_Intrusive_Auto_Ptr<Connection>();
  return removed;
}

bool Manager::init_db_config(const std::string& path, Database& db) {
  if (path.empty()) {
    ACE_ERROR((LM_EMERGENCY, ACE_TEXT("Unexpected error in %N:%l, path is empty:\n%?\n")));
    return false;
  }
  const std::string::size_type dot = path.rfind('.');
  if (dot == std::string::npos || path.compare(dot + 1, std::string::npos, "conf") != 0) return false;

  std::string text;
  {
    ACE_Mem_Map map;
    if (map.map(ACE_TEXT_CHAR_TO_TCHAR(path.c_str()), static_cast<size_t>(-1), O_RDONLY,
                ACE_DEFAULT_FILE_PERMS, PROT_READ, ACE_MAP_PRIVATE) == -1) {
      const int err = errno;
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to load database config %s into memory, errno=%d, %m\n"),
                 path.c_str(), err));
      return false;
    }
    if (map.addr() != nullptr && map.size() > 0) text.assign(static_cast<const char*>(map.addr()), map.size());
  }

  json_spirit::JSON_Parser parser;
  json_spirit::JSON_Reader reader(parser);
  if (!reader.open()) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to open JSON_Reader to read '%s'.\n"), path.c_str()));
    return false;
  }
  if (!reader.read(text.data(), text.size()) || !reader.read_end()) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to parse database config '%s'.\n"), path.c_str()));
    return false;
  }
  const json_spirit::Value& val = parser.result();
  if (val.type() != json_spirit::obj_type) {
    ACE_ERROR((LM_EMERGENCY, ACE_TEXT("Unexpected error in models/database/manager:%d, val is not object!\n"),
               __LINE__));
    return false;
  }

  const json_spirit::Object& obj = val.get_obj();
  const std::string type = member_str(obj, "type");
  const std::string database = member_str(obj, "database");
  const std::string host = member_str(obj, "host");
  const std::string port_text = member_str(obj, "port");
  const std::string user = member_str(obj, "user");
  const std::string password = member_str(obj, "password");

  if (!Dialect::of(Database::type_name_to_value(type.c_str(), type.size())).server_config) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to parse config, '%s' isn`t mysql config.\n"), path.c_str()));
    return false;
  }

  const char* rest = nullptr;
  const unsigned int port = to_port(port_text, rest);
  if (*rest != '\0') {
    ACE_ERROR((LM_WARNING, ACE_TEXT("Parameter 'port' of contains non-digit: %s\n"), port_text.c_str()));
  } else if (port == 0 || port == UINT_MAX) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Parameter 'port' is out of range: %s\n"), port_text.c_str()));
    return false;
  }

  plinth::secure_string plain;
  if (!password.empty()) {
    // OpenSSL is loaded and its tables set up once, and only when there is a secret to
    // decipher (plinth::crypto_api does both on first use).
    plinth::OpenSSL_add_ms_auth_code_objects();
    plinth::decrypt_secure_string(password, nullptr, 0, plain);
  }

  db.host(host);
  db.port(port);
  db.user(user);
  db.password(plain);
  db.name(database);
  return true;
}

}  // namespace database
