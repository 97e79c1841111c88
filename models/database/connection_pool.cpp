#include "models/database/connection_pool.h"

#include <algorithm>

#include <ace/Guard_T.h>
#include <ace/Log_Msg.h>
#include <ace/OS_NS_Thread.h>
#include <ace/OS_NS_time.h>

#include "models/database/manager.h"

namespace database {

Connection_Pool::Connection_Pool(const Database& db) : database_(db), not_empty_(mutex_), closed_(false) {}

Connection_Pool::~Connection_Pool() {
  close();
  // Release the idle connections here, while every member is still alive: each one comes back
  // through push_back(), which reads closed_ and conn_count_.
  std::list<ACE_Intrusive_Auto_Ptr<Connection>> drained;
  {
    ACE_Guard<ACE_Thread_Mutex> guard(mutex_);
    drained.swap(idle_);
  }
  drained.clear();
}

ACE_Intrusive_Auto_Ptr<Connection> Connection_Pool::pop_front() {
  if (closed_.value()) return ACE_Intrusive_Auto_Ptr<Connection>();

  ACE_Guard<ACE_Thread_Mutex> guard(mutex_);
  if (!guard.locked()) return ACE_Intrusive_Auto_Ptr<Connection>();
  // close() may have run between the unlocked test and taking the mutex; a connection made now
  // would outlive the clear() that follows close().
  if (closed_.value()) return ACE_Intrusive_Auto_Ptr<Connection>();

  if (!idle_.empty()) return take_front();

  if (conn_count_.load() >= database_.max_conn_number()) {
    const ACE_Time_Value deadline(ACE_OS::time(nullptr) + database_.connect_timeout(), 0);
    if (!wait_not_empty(&deadline)) return ACE_Intrusive_Auto_Ptr<Connection>();
    if (!idle_.empty()) return take_front();
    // Otherwise the wait ended because a discard made room: a new connection is made below.
  }

  Manager* manager = Manager::instance();
  Connector* connector = manager != nullptr ? manager->get_connector(database_.type()) : nullptr;
  if (connector == nullptr) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("No database connector type %d\n"), static_cast<int>(database_.type())));
    return ACE_Intrusive_Auto_Ptr<Connection>();
  }

  ACE_Intrusive_Auto_Ptr<Connection> conn(connector->connect(database_));
  if (!conn) return conn;

  conn->pool(this);
  const std::size_t count = ++conn_count_;
  if (count > database_.max_conn_pool_size()) {
    ACE_ERROR((LM_WARNING,
               ACE_TEXT("The current number of database(%s) connections is %d. If this warning appears "
                        "frequently, please modify the config file to increase the size of connection "
                        "pool.\n"),
               database_.name().c_str(), static_cast<int>(count)));
  }
  return conn;
}

bool Connection_Pool::push_back(Connection* conn) {
  if (conn == nullptr) return false;

  if (closed_.value()) {
    conn->pool(nullptr);
    --conn_count_;
    return false;
  }

  ACE_Guard<ACE_Thread_Mutex> guard(mutex_);
  if (!guard.locked()) {
    // The caller disconnects a refused connection, so it must leave the count too.
    conn->pool(nullptr);
    --conn_count_;
    return false;
  }

  bool kept = false;
  // Tested again under the mutex: a connection parked after clear() has drained the list would
  // stay counted in a closed pool for good.
  if (!closed_.value() && idle_.size() < database_.max_conn_pool_size() && conn->errnum() == 0 &&
      !conn->in_transaction()) {
    if (spare_.empty()) {
      idle_.push_back(ACE_Intrusive_Auto_Ptr<Connection>(conn));
    } else {
      spare_.front().reset(conn);
      idle_.splice(idle_.end(), spare_, spare_.begin());
    }
    kept = true;
  } else {
    conn->pool(nullptr);
    --conn_count_;
  }
  not_empty_.signal();
  return kept;
}

ACE_Intrusive_Auto_Ptr<Connection> Connection_Pool::take_front() {
  ACE_Intrusive_Auto_Ptr<Connection> conn(idle_.front());
  // The list's reference goes; the caller's keeps the count above 0, so nothing is released here.
  idle_.front().reset();
  spare_.splice(spare_.begin(), idle_, idle_.begin());
  return conn;
}

bool Connection_Pool::wait_not_empty(const ACE_Time_Value* deadline) {
  for (;;) {
    if (!idle_.empty()) return !closed_.value();
    if (closed_.value()) return false;
    // A returned connection that the pool discarded (idle list full, an error, a transaction it
    // could not end) wakes a waiter too: it leaves the list empty but makes room for a new one.
    // Only pop_front() raises the count, under mutex_, so the room is still there on return.
    if (conn_count_.load() < database_.max_conn_number()) return true;
    if (not_empty_.wait(deadline) == -1) return false;
  }
}

void Connection_Pool::open() { closed_ = false; }

void Connection_Pool::close() {
  closed_ = true;
  // Broadcast under the mutex: a waiter that has just found the flag clear is then certain to be
  // inside its wait when the broadcast comes, so no waiter sleeps on until its deadline.
  ACE_Guard<ACE_Thread_Mutex> guard(mutex_);
  not_empty_.broadcast();
}

void Connection_Pool::clear() {
  std::list<ACE_Intrusive_Auto_Ptr<Connection>> drained;
  {
    ACE_Guard<ACE_Thread_Mutex> guard(mutex_);
    if (!guard.locked()) return;
    drained.swap(idle_);
  }
  // Released without the mutex: each connection re-enters push_back(), which on an open pool
  // would take the mutex again.
  drained.clear();
}

std::size_t Connection_Pool::conn_count() const { return conn_count_.load(); }

bool Connection_Pool::closed() const { return closed_.value(); }

Connection_Cache_Map::Connection_Cache_Map() = default;

Connection_Cache_Map::~Connection_Cache_Map() {
  // The thread that owned this cache is ending. Connections it still lists may be released later
  // by other threads and must no longer find this map through caches(). A connection whose
  // release has already claimed caches() is about to reset its entry here: wait for that reset
  // rather than free the map under it.
  for (;;) {
    bool pending = false;
    {
      ACE_Guard<ACE_Thread_Mutex> guard(mutex_);
      pending = !claimed_.empty();
      for (auto& entry : map_) {
        if (entry.second == nullptr) continue;
        if (entry.second->detach_caches(this)) {
          entry.second = nullptr;
        } else {
          pending = true;
        }
      }
    }
    if (!pending) break;
    ACE_OS::thr_yield();
  }
}

ACE_Intrusive_Auto_Ptr<Connection> Connection_Cache_Map::find(const std::string& name) {
  ACE_Guard<ACE_Thread_Mutex> guard(mutex_);
  auto it = map_.find(name);
  if (it == map_.end() || it->second == nullptr || !it->second->try_add_ref())
    return ACE_Intrusive_Auto_Ptr<Connection>();
  return ACE_Intrusive_Auto_Ptr<Connection>(it->second, false);
}

void Connection_Cache_Map::insert(const std::string& name, const ACE_Intrusive_Auto_Ptr<Connection>& conn) {
  if (!conn) return;
  ACE_Guard<ACE_Thread_Mutex> guard(mutex_);
  Connection*& entry = map_[name];
  // A listed connection that find() could not revive is being released on another thread, which
  // reaches this map through its caches(). Detach it; if its release has claimed caches()
  // already, its reset is on the way and the destructor must wait for it too.
  if (entry != nullptr && entry != conn.get() && !entry->detach_caches(this)) claimed_.push_back(entry);
  entry = conn.get();
}

void Connection_Cache_Map::reset(const std::string& name) {
  ACE_Guard<ACE_Thread_Mutex> guard(mutex_);
  map_[name] = nullptr;
}

void Connection_Cache_Map::reset(const std::string& name, const Connection* conn) {
  ACE_Guard<ACE_Thread_Mutex> guard(mutex_);
  auto it = map_.find(name);
  // The thread may already list a newer connection under this name; that entry stays.
  if (it != map_.end() && it->second == conn) {
    it->second = nullptr;
    return;
  }
  auto claimed = std::find(claimed_.begin(), claimed_.end(), conn);
  if (claimed != claimed_.end()) claimed_.erase(claimed);
}

}  // namespace database
