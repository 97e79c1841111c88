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
#include <ace/Guard_T.h>
#include <ace/Intrusive_Auto_Ptr.h>
#include <ace/Thread_Mutex.h>
#include <ace/Time_Value.h>

#include "models/database/connection.h"

namespace database {

// What a pool has done since it was made, as Connection_Pool::metrics() reads it. Each field is
// read on its own while the pool runs, so two fields may be a few operations apart (in_use and
// idle included); each one alone is exact, except that cache hits on a connection are added
// when it comes back to the pool. All zero when the database's pool-metrics setting is off.
// Times in microseconds.
struct Pool_Metrics {
  unsigned long long created = 0;             // connections made by the connector
  unsigned long long disconnected = 0;        // connections the pool let go, for whatever reason
  unsigned long long discarded_on_error = 0;  // of those: an error on release, or a failed idle check
  unsigned long long handed_out = 0;          // successful takes from the pool (cache hits not included)
  unsigned long long cache_hits = 0;          // get_connection_r answered from the thread's cache (see above)
  unsigned long long waits = 0;               // takes that found the limit reached and waited
  unsigned long long wait_timeouts = 0;       // of those: the wait ran out
  unsigned long long wait_total_usec = 0;
  unsigned long long wait_longest_usec = 0;
  unsigned long long in_use = 0;              // connections out now
  unsigned long long idle = 0;                // connections kept idle now
  unsigned long long peak_in_use = 0;
  // Work done on the pool's connections, whoever holds them: SQL statements run (each run of a
  // prepared one counts) and key-value commands answered, with their total time.
  unsigned long long sql_statements = 0;
  unsigned long long sql_statement_usec = 0;
  unsigned long long kv_commands = 0;
  unsigned long long kv_command_usec = 0;
};

// Connections of one registered database: hands them out, creates them through the database
// type's connector while fewer than max_conn_number() exist, makes callers wait for a returned
// one at the limit, and keeps up to max_conn_pool_size() idle ones, first in first out.
class Connection_Pool {
public:
  explicit Connection_Pool(const Database& db);
  ~Connection_Pool();
  Connection_Pool(const Connection_Pool&) = delete;
  Connection_Pool& operator=(const Connection_Pool&) = delete;

  // A connection, or empty with errno and the log saying why: ETIME when the limit was reached
  // and none came back in time (the message gives how many are out and, with leak warnings on,
  // how long the oldest has been held), ESHUTDOWN when the pool is or was closed during the
  // wait, and the connector's errno (or ECONNREFUSED) when connecting failed, the back end's
  // text in the message. last_failure() keeps that message for the calling thread until its
  // next failure.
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

  // Lock-free reads of the counters (see Pool_Metrics), from any thread.
  Pool_Metrics metrics() const;
  // Counted by the Manager, whose thread caches answer without the pool: on the connection, by
  // the thread that holds it, and added to the pool's counter when it comes back.
  void count_cache_hit(Connection* conn) {
    if (database_.pool_metrics()) ++conn->cache_hits_;
  }
  // One SQL statement (or, `kv`, one key-value command) ran on a connection of this pool for
  // `usec`. Any thread, without the mutex: a relaxed fetch_add.
  void count_statement(bool kv, unsigned long long usec) {
    if (!database_.pool_metrics()) return;
    auto& count = kv ? counters_.kv_commands : counters_.sql_statements;
    auto& total = kv ? counters_.kv_command_usec : counters_.sql_statement_usec;
    count.fetch_add(1, std::memory_order_relaxed);
    total.fetch_add(usec, std::memory_order_relaxed);
  }
  // With a leak-warning threshold set: logs (once per connection, at warning priority) every
  // connection held longer than it. Every take and every return runs it; a host that wants the
  // warning without pool traffic calls it from a timer (Manager::check_held_connections).
  void check_held();
  // Why the calling thread's last failed pop_front() gave nothing (a later success leaves it);
  // empty while none has failed.
  static const std::string& last_failure();

private:
  struct Idle_Entry {
    ACE_Intrusive_Auto_Ptr<Connection> conn;
    long long since_ms = 0;  // steady clock; written only when idle validation is on
  };
  using Idle_List = std::list<Idle_Entry>;

  // With mutex_ held and idle_ not empty: moves the front connection out.
  ACE_Intrusive_Auto_Ptr<Connection> take_front();
  // With mutex_ held and idle_ not empty: take_front() and handing_out() in one, for the plain
  // hand-out. One named handle returned on every path, so the compiler builds it in the
  // caller's place: a copy would cost two more atomic reference-count operations per take.
  ACE_Intrusive_Auto_Ptr<Connection> hand_out_front();
  // With mutex_ held: the bookkeeping of a connection going to its caller.
  void handing_out(Connection* conn);
  // With mutex_ held, let go during the check: hands out `conn`, taken from the idle list past
  // its validation age, when it is alive; otherwise discard_failed_check() and false.
  bool hand_out_if_alive(ACE_Guard<ACE_Thread_Mutex>& guard, ACE_Intrusive_Auto_Ptr<Connection>& conn);
  // With mutex_ held, let go while it disconnects: lets go a connection that failed its idle
  // check, leaving `conn` empty.
  void discard_failed_check(ACE_Guard<ACE_Thread_Mutex>& guard, ACE_Intrusive_Auto_Ptr<Connection>& conn);
  // With mutex_ held: wait_not_empty() with the wait counted in the pool's counters.
  bool wait_counted(const ACE_Time_Value* deadline);
  // With mutex_ held: records why a wait of `timeout` seconds ended without a connection.
  void fail_wait(long long timeout);
  // With mutex_ held, which guards the creation: a new connection from the connector, handed
  // out; empty with the failure recorded.
  ACE_Intrusive_Auto_Ptr<Connection> connect_new();
  // With mutex_ held: makes a connection just made the pool's, counted, and hands it out.
  void adopt_new(Connection* conn);
  // With mutex_ held: the leak check itself.
  void check_held_locked(long long now_ms);
  // Adds the cache hits counted on a returning connection to the pool's counter.
  void fold_cache_hits(Connection* conn);
  // Counts a connection the pool lets go; on_error when it failed.
  void count_disconnect(bool on_error);
  // Records why pop_front() fails, for the log and last_failure(); sets errno.
  void fail(int err, const std::string& why);

  const Database& database_;
  // mutex_ guards idle_, the creation of connections and the waiting; conn_count_ is atomic so
  // that the lock-free closed path of push_back never loses a decrement.
  Idle_List idle_;
  // Empty list nodes kept from earlier takes, so that returning a connection allocates nothing
  // in steady state; guarded by mutex_ like idle_.
  Idle_List spare_;
  // Connections handed out while the leak warning was on, oldest first (the links live in the
  // connections); guarded by mutex_. A connection on it is unlinked by push_back, closed pool
  // or not, so the list never names a freed connection.
  Connection* held_head_ = nullptr;
  Connection* held_tail_ = nullptr;
  ACE_Thread_Mutex mutex_;
  ACE_Condition_Thread_Mutex not_empty_;
  ACE_Atomic_Op<ACE_Thread_Mutex, bool> closed_;
  std::atomic<std::size_t> conn_count_{0};

  // The counters of Pool_Metrics. Relaxed atomics, so metrics() reads them without the mutex
  // and never stops the pool. Those written only with mutex_ held are bumped with a plain load
  // and store (no locked instruction on the hand-out path); the others, written from paths
  // without the mutex too, with fetch_add.
  struct Counters {
    std::atomic<unsigned long long> created{0}, handed_out{0}, waits{0}, wait_timeouts{0}, wait_total_usec{0},
        wait_longest_usec{0}, idle{0}, peak_in_use{0};  // mutex_
    // fetch_add: cache_hits on the return path, which may run without the mutex.
    std::atomic<unsigned long long> disconnected{0}, discarded_on_error{0}, cache_hits{0};
    // fetch_add: bumped by whichever thread holds a connection, after each statement or command.
    std::atomic<unsigned long long> sql_statements{0}, sql_statement_usec{0}, kv_commands{0}, kv_command_usec{0};
  } counters_;
};

// One thread's connections by database name (raw pointers, no reference held; null marks a
// released entry). Other threads clear entries when they drop a listed connection's last handle,
// hence the mutex, which guards map_ and claimed_.
class Connection_Cache_Map {
public:
  Connection_Cache_Map();
  ~Connection_Cache_Map();

  ACE_Intrusive_Auto_Ptr<Connection> find(const std::string& name);
  // True while the thread lists a connection of `name` that a handle still holds. Takes no
  // reference, so asking never becomes the last release of a connection.
  bool holds(const std::string& name);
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
