#ifndef MODELS_DATABASE_CONNECTION_H
#define MODELS_DATABASE_CONNECTION_H

#include <atomic>
#include <string>

#include <ace/Atomic_Op.h>
#include <ace/Intrusive_Auto_Ptr.h>
#include <ace/Thread_Mutex.h>

#include "models/database/database.h"
#include "models/database/plugin_object.h"
#include "platform/zudedoder/secure_allocator.h"

namespace plinth {
class Client_IO;
}

namespace database {

class Connector;
class Connection_Pool;
class Connection_Cache_Map;
class Connection;

// What kind of failure an error is, the same for every back end. errnum() is the back end's own
// code (SQLite's result code, the server's error number, an errno for Redis); a caller that decides
// what to do next (reuse the connection, try another host, run the transaction again, tell the
// user) asks error_kind() instead, which each connector works out from its own codes in one place.
enum class Error_Kind : int {
  NONE = 0,            // no error (SQLite's row and done codes included)
  CONNECTION_LOST,     // the link broke or the server closed it (killed, shut down, reset): unusable
  CONNECTION_REFUSED,  // the server could not be reached (refused, unknown host, no route)
  AUTHENTICATION,      // wrong user or password, or the server wants one (NOAUTH)
  TIMEOUT,             // a wait ran out (lock wait, command or read timeout)
  BUSY,                // the store is held by someone else right now (SQLite busy or locked)
  CONSTRAINT,          // the data broke a rule: unique, foreign key, not null, check
  SYNTAX,              // the statement or command was not understood
  NOT_FOUND,           // no such table, column, database, file or command
  READ_ONLY,           // the store takes no writes (a read-only file, a replica, read_only set)
  CONFLICT,            // retry-safe conflict: rolled back whole (deadlock, a cluster's certification);
                       // running it again is safe
  UNAVAILABLE,         // the server is up but not serving: a cluster node not ready or out of service,
                       // a Redis server loading its data or without its master, a redirection
  RESOURCE,            // out of memory or disk, a value too big
  OTHER                // anything else, and a back end that maps no codes
};

// The kind's name in lower case with underscores ("connection_lost"); "other" for an unknown value.
const char* error_kind_name(Error_Kind kind);

// A connector's mapping from its own error code and text to a kind; code 0 must give NONE.
using Error_Kind_Map = Error_Kind (*)(int code, const char* text);

// A reference-counted object bound to the connection that created it.
class Cursor {
public:
  enum Type : int { SQL = 0, KV = 1 };

  Cursor(Type type, Connection* conn);
  virtual ~Cursor();
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;

  Type type() const { return type_; }
  Connection* connection() const { return connection_.get(); }
  long refcount() const { return refcount_.value(); }

  static void intrusive_add_ref(Cursor* p);
  static void intrusive_remove_ref(Cursor* p);

private:
  Type type_;
  ACE_Intrusive_Auto_Ptr<Connection> connection_;
  ACE_Atomic_Op<ACE_Thread_Mutex, long> refcount_;
};

// One open connection to one registered database. The virtual slot order below is the plug-in
// contract; do not reorder.
//
// What every back end's connection promises (connectors/README.md tells how to write one):
// - Errors. Every pure operation sets errnum()/errmsg() for its outcome: errnum() 0 after a
//   success, the back end's own non-zero code after a failure (a code of its own when the
//   failure is the library's, such as a closed connection), with errmsg() the back end's text
//   for it. errmsg() never returns null; the text stays valid until the next operation on the
//   connection. Nothing throws.
// - Pools. When the last handle to a pooled connection goes, the pool keeps it for reuse when
//   error_kind() is NONE, or an error about the statement or the data that leaves the link
//   sound (BUSY, CONSTRAINT, SYNTAX, NOT_FOUND, CONFLICT); after any other failure, and after
//   every failure of a back end that maps no codes, it is disconnected instead. A back end
//   therefore clears errnum() on every success (ping() is the cheap way a user does so), and a
//   user asks errnum() only after an operation of its own.
// - Kinds. A back end hands its map of codes to kinds to error_kinds() in its constructor and
//   gives the kind of a failed connect to Connector::connect_failed(text, kind).
// - Threads. A connection is used by one thread at a time; the pool, the caches and the
//   reference count are what may be touched from several.
// - Ownership. Whatever an operation returns by value is the caller's; cursors are made and
//   destroyed only through create_cursor/destroy_cursor of the same connection.
class Connection {
public:
  // What the library asks of a backup.
  struct Backup_Option {
    std::string prefix;  // folder of the backup set the stream names begin with ("dbs")
  };
  // What a back end reports about one database's backup and needs again to restore it. The
  // library keeps it in the backup catalog.
  struct Backup_Set_Info {
    std::string name;             // the stream's name in the channel, "<prefix>/..."
    plinth::secure_ustring key;   // key material the restore needs (empty when none)
    long long number = 0;         // the back end's measure of the backup (bytes, for SQLite)
  };

  explicit Connection(const Database& db);
  virtual ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Slot 2. A cursor of the given type bound to this connection, owned by the caller, who gives
  // it back through destroy_cursor (a Cursor_Ptr does); null when the connection offers no
  // cursor of that type (an SQL connection only Cursor::SQL, a key-value one only Cursor::KV).
  virtual Cursor* create_cursor(Cursor::Type type) = 0;
  // Slot 3. Ends a cursor made by create_cursor of this connection.
  virtual void destroy_cursor(Cursor* cursor) = 0;
  // Slot 4. True when the connector's connect must not compare or update the schema of the
  // database's descriptor on this connection (a back end without schemas); SQL back ends answer
  // false.
  virtual bool skip_metadata_init() = 0;
  // Slot 5. The revision stored for schema `name`: 0 when none is stored yet (reading creates
  // nothing), -1 on failure, including a closed connection or a removed store.
  virtual long long revision(const std::string& name) = 0;
  // Slot 6. Stores `rev` as the revision of schema `name`, creating the back end's revision
  // record when needed; false on failure.
  virtual bool revision(const std::string& name, long long rev) = 0;
  // Slot 7. Turns the enforcement of foreign keys on or off for this connection. False when the
  // change did not take, for SQLite inside a transaction, rather than pretending it did.
  virtual bool foreign_restriction(bool enable) = 0;
  // Slot 8. Deletes the database's store (the files of SQLite, the schema of a server) and
  // closes the connection: every later operation fails. Used by tests and tools that throw a
  // store away; false (with the reason) when a part of it could not be removed.
  virtual bool remove_store() = 0;
  // Slot 9. Starts a transaction. `flag` asks for the back end's stronger start, which is not
  // the same thing everywhere:
  // - SQLite takes the write lock at once (BEGIN IMMEDIATE): a second writer waits here (busy
  //   timeout) instead of failing at its first write; false starts it at the first write;
  // - the MySQL family starts WITH CONSISTENT SNAPSHOT: every read of the transaction sees the
  //   data as it was at begin; no lock is taken at once, rows are locked as statements write;
  // - Redis ignores it: a transaction is MULTI, commands are queued and run at commit.
  // False inside a transaction: transactions do not nest.
  virtual bool begin(bool flag) = 0;
  // Slots 10 and 11. End the transaction; false when none is open.
  virtual bool commit() = 0;
  virtual bool rollback() = 0;
  // Slot 12. Writes one consistent snapshot of the database into the channel under a stream
  // name that begins with option.prefix, and reports it in `info` for the catalog. On failure
  // nothing is left in the channel under that name.
  virtual bool backup(plinth::Client_IO& io, const Backup_Option& option, Backup_Set_Info& info) = 0;
  // Slot 13. Replaces the database's content with the stream `info` names. Every back end stages
  // the restore: a stream that is missing, damaged or cut short is refused before the live data
  // is touched, and a failure while staging leaves the database as it was. What a failure after
  // that leaves differs:
  // - SQLite: the stream lands in a transient file and is checked page by page; it is then
  //   copied over the live file in one write transaction: any failure leaves the database as it
  //   was;
  // - the MySQL family: the tables are staged under a reserved prefix and replace the live ones
  //   in one RENAME TABLE. Before it the database is as it was (the staged tables are dropped);
  //   a failure after it (making views, triggers, routines and events, dropping the former
  //   tables) leaves the backup's tables with some of those objects missing, and says which
  //   step failed;
  // - Redis: staged keys replace the live ones in one MULTI/EXEC, so a failure leaves the keys
  //   as they were; a set too large for one transaction (see the connector's header) is replaced
  //   key by key, and a failure then leaves each key with its old value or the backup's.
  virtual bool restore(plinth::Client_IO& io, const Backup_Set_Info& info) = 0;
  // Slot 14. The outcome of the last operation: 0 for success, else the back end's code.
  virtual int errnum() = 0;
  // Slot 15. Its text; never null. After a success the SQL connectors answer "OK" and Redis ""
  // (test errnum(), never the text).
  virtual const char* errmsg() = 0;
  // The kind of the last operation's outcome (NONE after a success), from the connector's map
  // of its codes. Not a slot: the map is a plain function the back end hands to error_kinds(),
  // so the slot order of every layer stays as it is. A back end without a map answers NONE for
  // 0 and OTHER for every other code.
  Error_Kind error_kind() { return error_kind(errnum(), errmsg()); }
  // The kind of a code of this back end met elsewhere (a query's or a cursor's errnum()/errmsg()).
  Error_Kind error_kind(int code, const char* text) const;
  // True while an SQL connection has a transaction open (the SQL layer's in_transaction());
  // false for every other kind. The release path asks it: a pooled connection must not reach
  // its next user inside someone else's transaction. Not a slot of its own, so the slot order
  // of every layer stays as it is.
  bool in_transaction();
  // True when the store still answers: ping() of the SQL layer (slot 22), ping() of the key-value
  // layer (its slot 40); true without asking for a connection of neither layer, which has no
  // cheap check. The pool calls it on a connection idle longer than the database's
  // validate-idle-after setting. Not a slot either.
  bool alive();

  const Database& db() const { return database_; }
  Connector* connector() const { return connector_; }
  void connector(Connector* c) { connector_ = c; }
  Connection_Pool* pool() const { return pool_; }
  void pool(Connection_Pool* p) { pool_ = p; }
  Connection_Cache_Map* caches() const { return caches_.load(); }
  void caches(Connection_Cache_Map* c) { caches_.store(c); }
  // Clears caches() if it still names `cache`; false when a release has already claimed it (and
  // will reset the entry in `cache`). Used by a cache whose thread ends.
  bool detach_caches(Connection_Cache_Map* cache) { return caches_.compare_exchange_strong(cache, nullptr); }
  long refcount() const { return refcount_.load(); }
  // Adds a reference only while another is held. A connection whose count has reached zero is
  // on its way back to its pool, so a cache must not hand it out again.
  bool try_add_ref();

  static void intrusive_add_ref(Connection* p);
  static void intrusive_remove_ref(Connection* p);

protected:
  // Called once by a back end's constructor with its map of codes to kinds.
  void error_kinds(Error_Kind_Map map) { error_kinds_ = map; }

  // Set by the SQL layer's constructor alone, so in_transaction() may treat the object as one.
  bool sql_layer_ = false;
  // Set by the key-value layer's constructor alone, for alive().
  bool kv_layer_ = false;

private:
  friend class Connection_Pool;

  Database database_;
  Connector* connector_ = nullptr;
  Connection_Pool* pool_ = nullptr;
  Error_Kind_Map error_kinds_ = nullptr;
  // Atomic: the releasing thread and the ending thread of the listing cache may race for it.
  std::atomic<Connection_Cache_Map*> caches_{nullptr};
  std::atomic<long> refcount_{0};
  // The pool's list of connections out while its leak warning is on; guarded by that pool's
  // mutex, touched by nobody else.
  Connection* held_prev_ = nullptr;
  Connection* held_next_ = nullptr;
  long long held_since_ms_ = 0;
  bool held_linked_ = false;
  bool leak_warned_ = false;
  // Cache hits on this connection since its pool last handed it out. Only the thread whose cache
  // lists it counts them, while holding a reference; the pool adds them to its counter when the
  // connection comes back (the last reference's release orders the two), so a hit costs no
  // locked instruction.
  unsigned long cache_hits_ = 0;
};

// The factory of connections for one database type: what a connector plug-in's factory
// function makes. The registry owns it from registration until it is unregistered.
class Connector : public Plugin_Object {
public:
  ~Connector() override;
  // Receives the record's "args" split into words, the first word as argv[0] (no program name
  // is put in front). -1 refuses the connector (it is not registered); any other value is
  // success. Loading a connector record calls it; a host that loads a Connector_Entry itself
  // calls it before Manager::register_connector (with ACE_ARGV of the same words, or argc 0).
  // Called once, on the loading thread.
  virtual int init(int argc, char** argv);
  // The library does not call it: what a connector holds it releases in its destructor, which
  // runs when the registry lets the connector go.
  virtual int fini();
  // A new connection to `db`, owned by the caller until it is given back through disconnect();
  // null when the database cannot be reached (the reason is logged). May run on several threads
  // at once. SQL connectors implement sql::Connector::connect_i instead.
  virtual Connection* connect(const Database& db) = 0;
  // Ends a connection made by connect() of this connector.
  virtual void disconnect(Connection* conn) = 0;

  // A back end's connect() that fails calls this with the back end's error text (no secrets:
  // the library's text and the server's, never the arguments). The pool reads it on the same
  // thread right after to say why the caller got no connection.
  static void connect_failed(const std::string& text);
  // The same with the failure's kind (CONNECTION_REFUSED, AUTHENTICATION, NOT_FOUND...), which a
  // back end works out with its map of codes; the one-argument form leaves OTHER.
  static void connect_failed(const std::string& text, Error_Kind kind);
  // The text of the calling thread's last connect_failed(); clear_connect_failure() empties it.
  static const std::string& last_connect_failure();
  // Its kind: NONE after clear_connect_failure(), OTHER when no kind was given.
  static Error_Kind last_connect_failure_kind();
  static void clear_connect_failure();
};

// Begins, commits or rolls back a transaction on a connection; rolls back an active one when it
// goes out of scope. Does not nest.
class Transaction {
public:
  explicit Transaction(Connection& conn) : conn_(conn) {}
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // Connection::begin(flag): `flag` true is SQLite's write lock at once (BEGIN IMMEDIATE, so a
  // writer waits here rather than failing at its first write), the MySQL family's consistent
  // snapshot, and nothing for Redis. False inside a transaction already open on the connection
  // (with get_connection_r, one opened by the caller).
  bool begin(bool flag);
  bool commit();
  bool rollback();
  Connection& conn() { return conn_; }
  bool active() const { return active_; }

private:
  Connection& conn_;
  bool active_ = false;
};

using Connection_Ptr = ACE_Intrusive_Auto_Ptr<Connection>;
using Cursor_Ptr = ACE_Intrusive_Auto_Ptr<Cursor>;

}  // namespace database

#endif
