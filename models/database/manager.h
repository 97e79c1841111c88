#ifndef MODELS_DATABASE_MANAGER_H
#define MODELS_DATABASE_MANAGER_H

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include <ace/Intrusive_Auto_Ptr.h>
#include <ace/Null_Mutex.h>
#include <ace/Singleton.h>
#include <ace/TSS_T.h>
#include <ace/Thread_Mutex.h>

#include "models/database/backup_progress.h"
#include "models/database/catalog.h"
#include "models/database/connection.h"
#include "models/database/connection_pool.h"
#include "models/database/database.h"
#include "models/database/metadata.h"
#include "models/database/options.h"
#include "platform/zudedoder/secure_allocator.h"
#include "plinth/dll_object_entry_t.h"

namespace database {

class Manager;
class Registrar;

using Connector_Entry = plinth::DLL_Object_Entry_T2<Connector, Connector* (*)(void (**)(void*)), void (*)(void*)>;
using Metadata_Entry = plinth::DLL_Object_Entry_T2<Metadata, Metadata* (*)(void (**)(void*)), void (*)(void*)>;
using Registrar_Entry = plinth::DLL_Object_Entry_T2<Registrar, Registrar* (*)(void (**)(void*)), void (*)(void*)>;

// The process-wide registry: loaded connector plug-ins by back-end type, schema descriptor
// plug-ins by key, registered databases by name, and one connection pool per database.
//
// Locking: pools_ is guarded by pools_lock_. connectors_, metadatas_ and databases_ have no lock:
// they are written only at start-up and shutdown (registration, fini), never while other threads
// ask for connections. thread_caches_ is per thread; each cache guards itself.
class Manager {
public:
  using Singleton = ACE_Unmanaged_Singleton<Manager, ACE_Null_Mutex>;
  using Connectors = std::map<Database::Type, Connector_Entry>;
  using Metadatas = std::map<std::string, Metadata_Entry>;
  using Databases = std::map<std::string, Database>;

  // Created on the first call (null with errno ENOMEM when it cannot be allocated). The first
  // call must happen before a second thread can make one.
  static Manager* instance();
  // Destroys the instance, if any; a later instance() makes a new, empty one.
  static void close_instance();

  // Plug-in registry.
  bool register_connector(const std::string& key, Connector_Entry&& entry);
  bool unregister_connector(Database::Type type);
  // Loads the connector of back-end type `type` ("sqlite", "mysql", "redis") as a connector
  // record would: the library database_<type> found in the plug-in folders (plinth/plugin_dir.h)
  // and its factory, init() with `args` split as a record's "args" are, then register_connector.
  // True when a connector of that type is registered afterwards; one already registered is kept
  // and nothing is loaded. False, logged, for an unknown type, a library or factory not found,
  // a factory that makes no connector, or an init that refuses. Start-up only, as every
  // registration (connectors_ has no lock).
  bool load_connector(const std::string& type, const std::string& args = std::string());
  Connector* get_connector(Database::Type type) const;
  bool register_metadata(const std::string& key, Metadata_Entry&& entry);
  bool unregister_metadata(const std::string& key);
  Metadata* get_metadata(const std::string& key) const;
  const Metadatas& get_metadatas() const { return metadatas_; }

  // Database registry.
  bool key_prefix_duplicated(const Options& options) const;
  // Registers a database under options.name (a second registration of a name replaces the
  // first). Unless manual_open_db() is set it is opened at once: its pool is made and a first
  // connection creates or updates its schema, so the connector of its type and its schema
  // descriptor must be there: a connector of its type that is not registered yet is loaded
  // with load_connector (said at debug priority); the schema descriptor must be registered
  // before. False (logged) when its key prefix clashes, its
  // schema is encrypted and no key was given, or that first connection fails (the record then
  // stays registered).
  bool register_database(const Options& options);
  bool register_database(const Database& db);
  // The same from a name and one argument string, as a database record gives them:
  // register_database("inventory", "-c sqlite -l /var/lib/my/inventory.db -m inventory"). The
  // string goes through Options::parse, files and key file included.
  bool register_database(const std::string& name, const std::string& args);
  const Databases& get_databases() const { return databases_; }
  bool manual_open_db() const { return manual_open_db_; }
  void manual_open_db(bool v) { manual_open_db_ = v; }
  bool init_db_config(const std::string& path, Database& db);

  // Connections and pools. Three ways to get a connection; each gives a handle whose last copy
  // gives the connection back (to its pool, or to the connector), and an empty handle on failure
  // (the reason is logged). All three, and get_pool, may run on any number of threads at once.
  //
  // The pool of `db` (made on first use), owned by the Manager and valid until fini() or
  // close_instance(); null during shutdown (errno ESHUTDOWN) or without memory (ENOMEM).
  Connection_Pool* get_pool(const Database& db);
  // Pool: a connection of database `name` from its pool, which makes one while fewer than
  // max_conn_number() exist and otherwise waits up to connect_timeout() seconds for one to come
  // back; empty for a name that is not registered, a closed pool, or when the wait runs out
  // (errno ETIME). It never looks at this thread's cache: a thread that already holds a
  // connection of `name` and asks again here takes a second one, and at the pool's limit waits
  // out the whole timeout for nothing. Nested code uses get_connection_r.
  ACE_Intrusive_Auto_Ptr<Connection> get_connection(const std::string& name);
  // Cache, then pool: the connection this thread already holds for `name`, if any, else one from
  // the pool that is then listed for this thread, so that nested code shares one connection
  // (and one transaction). The list holds no reference: once the last handle goes, the
  // connection returns to its pool as from get_connection.
  ACE_Intrusive_Auto_Ptr<Connection> get_connection_r(const std::string& name);
  // Neither: a new connection to `db` straight from its connector, outside any pool and any
  // limit; `db` need not be registered. Empty when no connector of its type is loaded.
  ACE_Intrusive_Auto_Ptr<Connection> create_connection(const Database& db);
  // The counters of database `name`'s pool, read without stopping it (see Pool_Metrics); false
  // when the database has no pool yet (nothing asked for a connection) or none by that name.
  bool pool_metrics(const std::string& name, Pool_Metrics& out);
  // Every pool's counters in the Prometheus text exposition format (version 0.0.4): one metric
  // family per counter ("tessark_pool_...", "tessark_sql_...", "tessark_kv_..."; times in
  // seconds), a sample per database that has a pool, labelled database="<name>". Read like
  // pool_metrics, without stopping any pool.
  std::string metrics_text();
  // Runs every pool's leak check (Connection_Pool::check_held): for a host that wants the
  // leak warning on a timer rather than only on pool traffic.
  void check_held_connections();
  // Why the calling thread's last failed get_connection/get_connection_r got no connection from
  // a pool (the text the pool logged); a later success leaves it, so test the handle first.
  static const std::string& last_connection_failure() { return Connection_Pool::last_failure(); }
  // Opens every registered database once, at start-up: gives `key` to each database whose
  // schema descriptor asks for encryption (Metadata::encrypt()), then takes one connection from
  // its pool (made on first use) and releases it at once, so that connecting brings the schema
  // up to date and the connection waits idle in the pool. A database that cannot be reached is
  // logged (the pool's warning, last_connection_failure() on this thread) and skipped; the
  // caller is told nothing, and asks get_connection later. Not to be run while other threads
  // use the Manager (it writes the records).
  void open_databases(const plinth::secure_ustring& key);
  // Opens every pool again after close() or a restore (which leaves the restored database's
  // pool closed): call it once the restores are done. False only when the pools' lock cannot be
  // taken.
  bool open();
  // Closes every pool and disconnects its idle connections. From then on a pool hands out
  // nothing (get_connection fails at once, errno ESHUTDOWN; waiters wake and fail) and each
  // connection still out is disconnected when its last handle goes, not kept. Pools and records
  // stay: open() makes them usable again. Safe beside threads that ask for connections.
  void close();
  // True when no pool has a connection left, idle or out (after close(), once every handle has
  // been let go); false while one has, or when the pools' lock cannot be taken. For a host that
  // waits for its workers before fini().
  bool is_clear();
  // Shuts the Manager down: close(), then destroys every pool, record, schema descriptor and
  // connector, in that order (plug-ins whose last user this was are unloaded). A pool asked for
  // meanwhile is refused (ESHUTDOWN). Connections still out must have been released first
  // (is_clear()): a handle kept past fini() refers to a destroyed pool. Registration may start
  // again afterwards. Always true.
  bool fini();
  // Drains the database's pool as a restore does (restore_wait, the calling thread's own
  // connection), removes its storage through a connection outside the pool and opens the pool
  // again, on every path.
  bool remove_database_store(const Database& db);

  // Backup and restore (manager_backup.cpp). A restore closes the database's pool, waits (for
  // at most the database's restore_wait seconds) for every connection handed out to come back
  // and leaves the pool closed until open(); a connection still out when the time is up makes
  // the restore fail without touching the database. A connection the calling thread lists in
  // its cache (get_connection_r) fails it at once, since that wait could never end; one it took
  // with get_connection is not known to be its own and is waited for like any other.
  //
  // A full restore (io, catalog) replaces database after database, each one whole or not at all
  // as its back end does it; there is no atomicity across databases. When one fails, the rest
  // are not attempted and one error line names the databases of the set that were restored and
  // those that were not.
  bool backup(const std::string& name, plinth::Client_IO& io, const Connection::Backup_Option& option,
              Connection::Backup_Set_Info& info);
  bool backup(plinth::Client_IO& io, std::map<std::string, Catalog_Entry>& catalog);
  // The same, telling `progress` (when not null) how each database goes.
  bool backup(plinth::Client_IO& io, std::map<std::string, Catalog_Entry>& catalog, Backup_Progress* progress);
  bool restore(const std::string& name, plinth::Client_IO& io, const Connection::Backup_Set_Info& info);
  bool restore(plinth::Client_IO& io, const std::map<std::string, Catalog_Entry>& catalog);
  bool restore(plinth::Client_IO& io, const std::map<std::string, Catalog_Entry>& catalog, Backup_Progress* progress);

private:
  friend class ACE_Singleton<Manager, ACE_Null_Mutex>;
  friend class ACE_Unmanaged_Singleton<Manager, ACE_Null_Mutex>;
  Manager();
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Closes the database's pool and waits until every connection it counts has been released,
  // closing and emptying it again on every round, for at most the database's restore_wait
  // seconds. Null (logged, with the database's name and the number of connections still out)
  // when there is no pool or the time is up, and at once, before the pool is touched, when the
  // calling thread's cache lists a connection of the database; the pool is then as it was
  // found. Otherwise the pool is left closed.
  Connection_Pool* drain_pool(const Database& db);
  // load_connector for a database of `type` being registered when no connector of that type is
  // registered; what failed is logged, and the database's first connection fails as without it.
  void load_missing_connector(Database::Type type, const std::string& database);

  Connectors connectors_;
  Metadatas metadatas_;
  Databases databases_;
  bool manual_open_db_ = false;
  std::map<std::string, std::unique_ptr<Connection_Pool>> pools_;
  // Guards pools_ and shutting_down_'s transitions; never held while a connection is made.
  ACE_Thread_Mutex pools_lock_;
  // Set while fini() destroys the pools, so that a concurrent request gets no pool rather than a
  // new one that fini() would not see.
  bool shutting_down_ = false;
  bool dying_ = false;  // the destructor runs
  ACE_TSS<Connection_Cache_Map> thread_caches_;
};

}  // namespace database

#endif
