#ifndef MODELS_DATABASE_CONNECTION_POOL_H
#define MODELS_DATABASE_CONNECTION_POOL_H

#include <atomic>
#include <cstddef>
#include <list>
#include <map>
#include <string>
#include <vector>

#include <ace/Atomic_Op.h>
#include <ace/Condition_Thread_Mutex.h>
#include <ace/Intrusive_Auto_Ptr.h>
#include <ace/Thread_Mutex.h>
#include <ace/Time_Value.h>

#include "models/database/connection.h"

namespace database {

// Connections of one registered database: hands them out, creates them through the database
// type's connector while fewer than max_conn_number() exist, makes callers wait for a returned
// one at the limit, and keeps up to max_conn_pool_size() idle ones, first in first out.
class Connection_Pool {
public:
  explicit Connection_Pool(const Database& db);
  ~Connection_Pool();
  Connection_Pool(const Connection_Pool&) = delete;
  Connection_Pool& operator=(const Connection_Pool&) = delete;

  ACE_Intrusive_Auto_Ptr<Connection> pop_front();
  // Offered a connection whose count just reached 0; true when the pool keeps it.
  bool push_back(Connection* conn);
  // With mutex_ held: waits, up to an absolute deadline, until the idle list is not empty or
  // fewer than max_conn_number() connections exist; false when the deadline passed or the pool
  // was closed.
  bool wait_not_empty(const ACE_Time_Value* deadline);
  void open();
  void close();
  void clear();
  std::size_t conn_count() const;
  bool closed() const;
  const Database& db() const { return database_; }

private:
  // With mutex_ held and idle_ not empty: moves the front connection out.
  ACE_Intrusive_Auto_Ptr<Connection> take_front();

  const Database& database_;
  // mutex_ guards idle_, the creation of connections and the waiting; conn_count_ is atomic so
  // that the lock-free closed path of push_back never loses a decrement.
  std::list<ACE_Intrusive_Auto_Ptr<Connection>> idle_;
  // Empty list nodes kept from earlier takes, so that returning a connection allocates nothing
  // in steady state; guarded by mutex_ like idle_.
  std::list<ACE_Intrusive_Auto_Ptr<Connection>> spare_;
  ACE_Thread_Mutex mutex_;
  ACE_Condition_Thread_Mutex not_empty_;
  ACE_Atomic_Op<ACE_Thread_Mutex, bool> closed_;
  std::atomic<std::size_t> conn_count_{0};
};

// One thread's connections by database name (raw pointers, no reference held; null marks a
// released entry). Other threads clear entries when they drop a listed connection's last handle,
// hence the mutex, which guards map_ and claimed_.
class Connection_Cache_Map {
public:
  Connection_Cache_Map();
  ~Connection_Cache_Map();

  ACE_Intrusive_Auto_Ptr<Connection> find(const std::string& name);
  void insert(const std::string& name, const ACE_Intrusive_Auto_Ptr<Connection>& conn);
  void reset(const std::string& name);
  // Clears the entry only while it still names `conn`.
  void reset(const std::string& name, const Connection* conn);

private:
  std::map<std::string, Connection*> map_;
  // Connections replaced in map_ whose release had already claimed caches(): each one's reset
  // is still to come, so the map must outlive it.
  std::vector<const Connection*> claimed_;
  ACE_Thread_Mutex mutex_;
};

}  // namespace database

#endif
