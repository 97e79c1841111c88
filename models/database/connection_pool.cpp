#include "models/database/connection_pool.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>

#include <ace/Guard_T.h>
#include <ace/Log_Msg.h>
#include <ace/OS_NS_Thread.h>
#include <ace/OS_NS_time.h>

#include "models/database/manager.h"

namespace database {

namespace {

using Ptr = ACE_Intrusive_Auto_Ptr<Connection>;

long long steady_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

long long steady_ms() { return steady_us() / 1000; }

// A setting in seconds as milliseconds; 0 when off, saturated rather than overflowed.
long long seconds_to_ms(long long seconds) {
  if (seconds <= 0) return 0;
  return seconds > LLONG_MAX / 1000 ? LLONG_MAX : seconds * 1000;
}

// For counters written only under the pool's mutex: no other writer can interleave, so a plain
// load and store does, and readers still see whole values.
void bump(std::atomic<unsigned long long>& counter, unsigned long long by = 1) {
  counter.store(counter.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
}

// When a take gives up, on both clocks: the wall clock for the condition wait, the steady clock
// for the end of the idle checks. Computed when first needed: the plain hand-out of an idle
// connection reads no clock.
struct Take_Deadline {
  explicit Take_Deadline(long long timeout_s) : timeout(timeout_s) {}

  void start() {
    if (started) return;
    started = true;
    // Saturated rather than overflowed: a timeout near the largest value waits "for ever".
    const long long now = static_cast<long long>(ACE_OS::time(nullptr));
    const long long until = timeout > LLONG_MAX - now ? LLONG_MAX : now + timeout;
    at = ACE_Time_Value(static_cast<time_t>(until), 0);
    const long long now_ms = steady_ms();
    at_ms = seconds_to_ms(timeout) > LLONG_MAX - now_ms ? LLONG_MAX : now_ms + seconds_to_ms(timeout);
  }

  const long long timeout;  // seconds, not negative
  bool started = false;
  ACE_Time_Value at;
  long long at_ms = 0;
};

std::string& failure_text() {
  static thread_local std::string text;
  return text;
}

// Whether a connection whose last operation ended with an error of this kind may serve the next
// user. Errors about the statement or the data (a constraint, a syntax error, a missing table, a
// busy file, a conflict rolled back whole) leave the link as good as it was; the release path has
// already rolled back any transaction. A lost, refused or timed-out link, a rejected login, a
// server that takes no writes or does not serve, and every error a back end does not classify
// (OTHER) make the pool discard it.
bool reusable_after(Error_Kind kind) {
  switch (kind) {
    case Error_Kind::NONE:
    case Error_Kind::BUSY:
    case Error_Kind::CONSTRAINT:
    case Error_Kind::SYNTAX:
    case Error_Kind::NOT_FOUND:
    case Error_Kind::CONFLICT:
      return true;
    default:
      return false;
  }
}

}  // namespace

Connection_Pool::Connection_Pool(const Database& db) : database_(db), not_empty_(mutex_), closed_(false) {}

Connection_Pool::~Connection_Pool() {
  close();
  // Release the idle connections here, while every member is still alive: each one comes back
  // through push_back(), which reads closed_ and conn_count_.
  Idle_List drained;
  {
    ACE_Guard<ACE_Thread_Mutex> guard(mutex_);
    drained.swap(idle_);
  }
  drained.clear();
}

const std::string& Connection_Pool::last_failure() { return failure_text(); }

void Connection_Pool::fail(int err, const std::string& why) {
  std::string& text = failure_text();
  text = "Database '" + database_.name() + "': no connection: " + why;
  ACE_ERROR((LM_WARNING, ACE_TEXT("%C.\n"), text.c_str()));
  // Last: the logging may have changed errno.
  errno = err;
}

Ptr Connection_Pool::pop_front() {
  // A success leaves the last failure's text alone: the hand-out path touches no thread-local.
  if (closed_.value()) {
    fail(ESHUTDOWN, "the pool is closed");
    return Ptr();
  }

  ACE_Guard<ACE_Thread_Mutex> guard(mutex_);
  if (!guard.locked()) return Ptr();
  // close() may have run between the unlocked test and taking the mutex; a connection made now
  // would outlive the clear() that follows close().
  if (closed_.value()) {
    fail(ESHUTDOWN, "the pool is closed");
    return Ptr();
  }

  const long long validate_ms = seconds_to_ms(database_.validate_idle_after());
  Take_Deadline deadline(std::max(database_.connect_timeout(), 0LL));
  bool checks_over = false;  // the deadline passed while idle connections failed their check

  for (;;) {
    if (!idle_.empty() && !checks_over) {
      if (validate_ms == 0 || steady_ms() - idle_.front().since_ms < validate_ms) return hand_out_front();
      Ptr conn = take_front();
      deadline.start();
      if (hand_out_if_alive(guard, conn)) return conn;
      // The mutex was let go for the check and the disconnect: close() may have run meanwhile.
      if (closed_.value()) {
        fail(ESHUTDOWN, "the pool was closed");
        return Ptr();
      }
      // Past the deadline no more idle ones are checked; a new connection is made if there is
      // room, since the stale ones are likely all dead alike.
      if (steady_ms() >= deadline.at_ms) checks_over = true;
      continue;
    }

    if (conn_count_.load() < database_.max_conn_number()) break;
    if (checks_over) {
      fail(ETIME, "idle connections failed their check and the limit of " +
                      std::to_string(database_.max_conn_number()) + " connections is reached");
      return Ptr();
    }

    deadline.start();
    if (!wait_counted(&deadline.at)) {
      fail_wait(deadline.timeout);
      return Ptr();
    }
    // Woken for a returned connection (taken above) or for room a discard made (made below).
  }
  return connect_new();
}

bool Connection_Pool::hand_out_if_alive(ACE_Guard<ACE_Thread_Mutex>& guard, Ptr& conn) {
  // Checked without the mutex, so one slow check holds up no other thread. The connection
  // stays counted meanwhile, as one in use, so the limit holds.
  guard.release();
  const bool alive = conn->alive();
  guard.acquire();
  if (alive) {
    handing_out(conn.get());
    return true;
  }
  discard_failed_check(guard, conn);
  return false;
}

void Connection_Pool::discard_failed_check(ACE_Guard<ACE_Thread_Mutex>& guard, Ptr& conn) {
  ACE_ERROR((LM_WARNING, ACE_TEXT("Database '%C': an idle connection failed its check (%C); disconnected.\n"),
             database_.name().c_str(), conn->errmsg()));
  // Let go here rather than through push_back(): the pool forgets it first, so its release
  // below goes straight to the connector.
  conn->pool(nullptr);
  --conn_count_;
  count_disconnect(true);
  not_empty_.signal();
  // Disconnected without the mutex: a connector may call back into the Manager.
  guard.release();
  conn = Ptr();
  guard.acquire();
}

bool Connection_Pool::wait_counted(const ACE_Time_Value* deadline) {
  const bool counting = database_.pool_metrics();
  // Counted as the wait begins, so that a reader sees a caller that is waiting now.
  if (counting) bump(counters_.waits);
  const long long start_us = counting ? steady_us() : 0;
  const bool woken = wait_not_empty(deadline);
  if (counting) {
    const unsigned long long waited = static_cast<unsigned long long>(std::max(steady_us() - start_us, 0LL));
    bump(counters_.wait_total_usec, waited);
    if (waited > counters_.wait_longest_usec.load(std::memory_order_relaxed))
      counters_.wait_longest_usec.store(waited, std::memory_order_relaxed);
    if (!woken && !closed_.value()) bump(counters_.wait_timeouts);
  }
  return woken;
}

void Connection_Pool::fail_wait(long long timeout) {
  if (closed_.value()) {
    fail(ESHUTDOWN, "the pool was closed during the wait");
    return;
  }
  std::string why = "the limit of " + std::to_string(database_.max_conn_number()) +
                    " connections is reached and none came back within " + std::to_string(timeout) + " s; " +
                    std::to_string(conn_count_.load() - idle_.size()) + " out";
  if (held_head_ != nullptr)
    why += ", the longest held for " + std::to_string((steady_ms() - held_head_->held_since_ms_) / 1000) + " s";
  fail(ETIME, why);
}

Ptr Connection_Pool::connect_new() {
  Manager* manager = Manager::instance();
  Connector* connector = manager != nullptr ? manager->get_connector(database_.type()) : nullptr;
  if (connector == nullptr) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("No database connector type %d\n"), static_cast<int>(database_.type())));
    fail(ENOENT, "no connector of its type is loaded");
    return Ptr();
  }

  Connector::clear_connect_failure();
  errno = 0;
  Ptr conn(connector->connect(database_));
  if (!conn) {
    const int err = errno != 0 ? errno : ECONNREFUSED;
    const std::string& text = Connector::last_connect_failure();
    fail(err, "connecting failed: " + (text.empty() ? std::string("the connector's reason is logged above") : text));
    return conn;
  }
  adopt_new(conn.get());
  return conn;
}

void Connection_Pool::adopt_new(Connection* conn) {
  conn->pool(this);
  const std::size_t count = ++conn_count_;
  if (database_.pool_metrics()) bump(counters_.created);
  if (count > database_.max_conn_pool_size()) {
    ACE_ERROR((LM_WARNING,
               ACE_TEXT("The current number of database(%s) connections is %d. If this warning appears "
                        "frequently, please modify the config file to increase the size of connection "
                        "pool.\n"),
               database_.name().c_str(), static_cast<int>(count)));
  }
  handing_out(conn);
}

void Connection_Pool::handing_out(Connection* conn) {
  if (database_.pool_metrics()) {
    bump(counters_.handed_out);
    counters_.idle.store(idle_.size(), std::memory_order_relaxed);
    const std::size_t count = conn_count_.load();
    const unsigned long long in_use = count > idle_.size() ? count - idle_.size() : 0;
    if (in_use > counters_.peak_in_use.load(std::memory_order_relaxed))
      counters_.peak_in_use.store(in_use, std::memory_order_relaxed);
  }
  if (database_.leak_warning_after() > 0) {
    // Read under the mutex, so the list stays ordered oldest first.
    const long long now = steady_ms();
    conn->held_since_ms_ = now;
    conn->leak_warned_ = false;
    conn->held_linked_ = true;
    conn->held_next_ = nullptr;
    conn->held_prev_ = held_tail_;
    if (held_tail_ != nullptr) {
      held_tail_->held_next_ = conn;
    } else {
      held_head_ = conn;
    }
    held_tail_ = conn;
    check_held_locked(now);
  }
}

void Connection_Pool::check_held_locked(long long now_ms) {
  const long long limit_ms = seconds_to_ms(database_.leak_warning_after());
  if (limit_ms == 0) return;
  for (Connection* c = held_head_; c != nullptr && now_ms - c->held_since_ms_ >= limit_ms; c = c->held_next_) {
    if (c->leak_warned_) continue;
    c->leak_warned_ = true;
    // Rare (once per connection), so logged here rather than collected for after the mutex.
    ACE_ERROR((LM_WARNING,
               ACE_TEXT("Database '%C': a connection has been held for %q s (leak warning after %q s); was it "
                        "released?\n"),
               database_.name().c_str(), (now_ms - c->held_since_ms_) / 1000, database_.leak_warning_after()));
  }
}

void Connection_Pool::check_held() {
  if (database_.leak_warning_after() <= 0) return;
  ACE_Guard<ACE_Thread_Mutex> guard(mutex_);
  if (!guard.locked()) return;
  check_held_locked(steady_ms());
}

void Connection_Pool::count_disconnect(bool on_error) {
  if (!database_.pool_metrics()) return;
  counters_.disconnected.fetch_add(1, std::memory_order_relaxed);
  if (on_error) counters_.discarded_on_error.fetch_add(1, std::memory_order_relaxed);
}

void Connection_Pool::fold_cache_hits(Connection* conn) {
  if (conn->cache_hits_ == 0) return;
  counters_.cache_hits.fetch_add(conn->cache_hits_, std::memory_order_relaxed);
  conn->cache_hits_ = 0;
}

Pool_Metrics Connection_Pool::metrics() const {
  const auto get = [](const std::atomic<unsigned long long>& c) { return c.load(std::memory_order_relaxed); };
  Pool_Metrics m;
  m.created = get(counters_.created);
  m.disconnected = get(counters_.disconnected);
  m.discarded_on_error = get(counters_.discarded_on_error);
  m.handed_out = get(counters_.handed_out);
  m.cache_hits = get(counters_.cache_hits);
  m.waits = get(counters_.waits);
  m.wait_timeouts = get(counters_.wait_timeouts);
  m.wait_total_usec = get(counters_.wait_total_usec);
  m.wait_longest_usec = get(counters_.wait_longest_usec);
  m.idle = get(counters_.idle);
  m.peak_in_use = get(counters_.peak_in_use);
  m.sql_statements = get(counters_.sql_statements);
  m.sql_statement_usec = get(counters_.sql_statement_usec);
  m.kv_commands = get(counters_.kv_commands);
  m.kv_command_usec = get(counters_.kv_command_usec);
  if (database_.pool_metrics()) {
    const unsigned long long count = conn_count_.load();
    m.in_use = count > m.idle ? count - m.idle : 0;
  }
  return m;
}

bool Connection_Pool::push_back(Connection* conn) {
  if (conn == nullptr) return false;
  fold_cache_hits(conn);

  // A connection on the held list must leave it under the mutex, closed pool or not.
  if (closed_.value() && !conn->held_linked_) {
    conn->pool(nullptr);
    --conn_count_;
    count_disconnect(false);
    return false;
  }

  const bool stamp = database_.validate_idle_after() > 0;
  const long long now_ms = stamp ? steady_ms() : 0;

  ACE_Guard<ACE_Thread_Mutex> guard(mutex_);
  if (!guard.locked()) {
    // The caller disconnects a refused connection, so it must leave the count too. (A thread
    // mutex fails to lock only when misused; a connection on the held list would then stay
    // named there, so the leak warning is the one extension that relies on the lock.)
    conn->pool(nullptr);
    --conn_count_;
    count_disconnect(false);
    return false;
  }

  if (conn->held_linked_) {
    Connection* prev = conn->held_prev_;
    Connection* next = conn->held_next_;
    (prev != nullptr ? prev->held_next_ : held_head_) = next;
    (next != nullptr ? next->held_prev_ : held_tail_) = prev;
    conn->held_prev_ = conn->held_next_ = nullptr;
    conn->held_linked_ = false;
  }

  bool kept = false;
  const bool failed = !reusable_after(conn->error_kind());
  // Tested again under the mutex: a connection parked after clear() has drained the list would
  // stay counted in a closed pool for good.
  if (!closed_.value() && idle_.size() < database_.max_conn_pool_size() && !failed && !conn->in_transaction()) {
    if (spare_.empty()) {
      idle_.push_back(Idle_Entry{Ptr(conn), now_ms});
    } else {
      spare_.front().conn.reset(conn);
      spare_.front().since_ms = now_ms;
      idle_.splice(idle_.end(), spare_, spare_.begin());
    }
    kept = true;
  } else {
    conn->pool(nullptr);
    --conn_count_;
    count_disconnect(failed);
  }
  if (database_.pool_metrics()) counters_.idle.store(idle_.size(), std::memory_order_relaxed);
  if (held_head_ != nullptr) check_held_locked(steady_ms());
  not_empty_.signal();
  return kept;
}

Ptr Connection_Pool::take_front() {
  Ptr conn(idle_.front().conn);
  // The list's reference goes; the caller's keeps the count above 0, so nothing is released here.
  idle_.front().conn.reset();
  spare_.splice(spare_.begin(), idle_, idle_.begin());
  return conn;
}

Ptr Connection_Pool::hand_out_front() {
  Ptr conn(take_front());
  handing_out(conn.get());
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
  Idle_List drained;
  {
    ACE_Guard<ACE_Thread_Mutex> guard(mutex_);
    if (!guard.locked()) return;
    drained.swap(idle_);
    if (database_.pool_metrics()) counters_.idle.store(0, std::memory_order_relaxed);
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

bool Connection_Cache_Map::holds(const std::string& name) {
  ACE_Guard<ACE_Thread_Mutex> guard(mutex_);
  auto it = map_.find(name);
  // A listed connection stays allocated until its release has reset the entry under mutex_.
  return it != map_.end() && it->second != nullptr && it->second->refcount() > 0;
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
