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
class Connection {
public:
  // What the library asks of a backup.
  struct Backup_Option {
    std::string prefix;
  };
  // What a back end reports about one database's backup and needs again to restore it.
  struct Backup_Set_Info {
    std::string name;
    plinth::secure_ustring key;
    long long number = 0;
  };

  explicit Connection(const Database& db);
  virtual ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  virtual Cursor* create_cursor(Cursor::Type type) = 0;
  virtual void destroy_cursor(Cursor* cursor) = 0;
  virtual bool skip_metadata_init() = 0;
  virtual long long revision(const std::string& name) = 0;
  virtual bool revision(const std::string& name, long long rev) = 0;
  virtual bool foreign_restriction(bool enable) = 0;
  virtual bool remove_store() = 0;
  virtual bool begin(bool flag) = 0;
  virtual bool commit() = 0;
  virtual bool rollback() = 0;
  virtual bool backup(plinth::Client_IO& io, const Backup_Option& option, Backup_Set_Info& info) = 0;
  virtual bool restore(plinth::Client_IO& io, const Backup_Set_Info& info) = 0;
  virtual int errnum() = 0;
  virtual const char* errmsg() = 0;
  // True while a transaction is open on the connection. The release path asks it: a pooled
  // connection must not reach its next user inside someone else's transaction. Appended after
  // the slots above so that their order stays; back ends without transactions keep the default.
  virtual bool in_transaction();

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

private:
  Database database_;
  Connector* connector_ = nullptr;
  Connection_Pool* pool_ = nullptr;
  // Atomic: the releasing thread and the ending thread of the listing cache may race for it.
  std::atomic<Connection_Cache_Map*> caches_{nullptr};
  std::atomic<long> refcount_{0};
};

// The factory of connections for one database type.
class Connector : public Plugin_Object {
public:
  ~Connector() override;
  // -1 means failure, any other value success.
  virtual int init(int argc, char** argv);
  virtual int fini();
  virtual Connection* connect(const Database& db) = 0;
  virtual void disconnect(Connection* conn) = 0;
};

// Begins, commits or rolls back a transaction on a connection; rolls back an active one when it
// goes out of scope. Does not nest.
class Transaction {
public:
  explicit Transaction(Connection& conn) : conn_(conn) {}
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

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
