/*
 * Tests the intrusive reference counting of Connection and Cursor, and where a connection goes
 * when its last handle drops: back to its pool, to its connector, or deleted with a warning.
 * Test_Connection, Test_Cursor and Test_Connector write every delete, disconnect, begin, commit
 * and rollback into one shared Probe. Each test then drops its handles by leaving a scope and
 * checks those counters and the captured log. Further tests cover how the cache map treats entries
 * whose count has reached zero, cursors that keep their connection alive, and Transaction's begin,
 * commit and rollback rules.
 */
#include "models/database/connection.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "models/database/connection_pool.h"
#include "support/log_capture.h"

using database::Connection;
using database::Connection_Ptr;
using database::Cursor;
using database::Cursor_Ptr;
using database::Database;

namespace {

// The test doubles hold this by reference, so the fixture's Probe must outlive every connection
// and cursor made from it.
struct Probe {
  int deleted_connections = 0;
  int deleted_cursors = 0;
  int destroy_cursor_calls = 0;
  int disconnects = 0;
  int begins = 0;
  int commits = 0;
  int rollbacks = 0;
  // begin, commit and rollback return these flags unchanged, so a test can make any one of them
  // fail.
  bool begin_result = true;
  bool commit_result = true;
  bool rollback_result = true;
  // Returned by errnum(); one test sets it to 2006 to make the pool decline the connection.
  int errnum = 0;
  // What push_back saw when it asked errnum(): the cache link must already be gone.
  bool caches_cleared_when_pooled = false;
};

// Counts its own destruction, so tests can compare deleted_cursors with destroy_cursor_calls and
// tell a direct delete from a release routed through the connection.
class Test_Cursor : public Cursor {
public:
  Test_Cursor(Type type, Connection* conn, Probe& probe) : Cursor(type, conn), probe_(probe) {}
  ~Test_Cursor() override { ++probe_.deleted_cursors; }

private:
  Probe& probe_;
};

class Test_Connection : public Connection {
public:
  Test_Connection(const Database& db, Probe& probe) : Connection(db), probe_(probe) {}
  ~Test_Connection() override { ++probe_.deleted_connections; }

  // Passes this as the cursor's connection, which is how a cursor's release later reaches
  // destroy_cursor.
  Cursor* create_cursor(Cursor::Type type) override { return new Test_Cursor(type, this, probe_); }
  void destroy_cursor(Cursor* cursor) override {
    ++probe_.destroy_cursor_calls;
    delete cursor;
  }
  bool skip_metadata_init() override { return false; }
  long long revision(const std::string&) override { return 0; }
  bool revision(const std::string&, long long) override { return true; }
  bool foreign_restriction(bool) override { return true; }
  bool remove_store() override { return true; }
  bool begin(bool) override {
    ++probe_.begins;
    return probe_.begin_result;
  }
  bool commit() override {
    ++probe_.commits;
    return probe_.commit_result;
  }
  bool rollback() override {
    ++probe_.rollbacks;
    return probe_.rollback_result;
  }
  bool backup(plinth::Client_IO&, const Backup_Option&, Backup_Set_Info&) override { return false; }
  bool restore(plinth::Client_IO&, const Backup_Set_Info&) override { return false; }
  // The caches() snapshot is taken here because errnum is the call the pool makes when it checks
  // the connection.
  int errnum() override {
    probe_.caches_cleared_when_pooled = caches() == nullptr;
    return probe_.errnum;
  }
  const char* errmsg() override { return ""; }

private:
  Probe& probe_;
};

// connect sets the connector back-pointer; a connection without one is deleted with a warning on
// its last release instead of going through disconnect.
class Test_Connector : public database::Connector {
public:
  explicit Test_Connector(Probe& probe) : probe_(probe) {}
  Connection* connect(const Database& db) override {
    Connection* c = new Test_Connection(db, probe_);
    c->connector(this);
    return c;
  }
  void disconnect(Connection* conn) override {
    ++probe_.disconnects;
    delete conn;
  }

private:
  Probe& probe_;
};

// Members are built in declaration order, so probe_ exists before connector_ binds to it; log_
// records every message for the empty-log checks.
class Connection_Test : public ::testing::Test {
protected:
  Connection_Test() { db_.name("db1"); }

  Database db_;
  Probe probe_;
  Test_Connector connector_{probe_};
  test_support::Log_Capture log_;
};

// The static add-ref and remove-ref calls must accept null without logging anything.
TEST_F(Connection_Test, NullPointersAreIgnored) {
  Connection::intrusive_add_ref(nullptr);
  Connection::intrusive_remove_ref(nullptr);
  Cursor::intrusive_add_ref(nullptr);
  Cursor::intrusive_remove_ref(nullptr);
  Connection_Ptr empty;
  Cursor_Ptr empty_cursor;
  EXPECT_EQ(empty.get(), nullptr);
  EXPECT_TRUE(log_.entries().empty()) << log_.dump();
}

// A fresh connection starts at count zero. Removing a reference at zero neither wraps the count
// nor releases the object; no handle ever owned c, so the test deletes it itself.
TEST_F(Connection_Test, RemoveRefAtZeroDoesNothing) {
  Connection* c = connector_.connect(db_);
  EXPECT_EQ(c->refcount(), 0);
  Connection::intrusive_remove_ref(c);
  EXPECT_EQ(c->refcount(), 0);
  EXPECT_EQ(probe_.disconnects, 0);
  EXPECT_EQ(probe_.deleted_connections, 0);

  // A stack cursor with no connection: if remove-ref at zero took the release path, it would
  // delete a stack object and log a warning.
  Cursor cursor(Cursor::SQL, nullptr);
  Cursor::intrusive_remove_ref(&cursor);
  EXPECT_EQ(cursor.refcount(), 0);
  EXPECT_TRUE(log_.entries().empty()) << log_.dump();
  delete c;
}

// Trace: the copy raises the count to 2, a.reset() lowers it to 1 without a disconnect, and b
// leaving scope takes it to 0. With no pool set, the connection goes to
// Test_Connector::disconnect, which deletes it.
TEST_F(Connection_Test, LastHandleWithoutPoolGoesToConnector) {
  {
    Connection_Ptr a(connector_.connect(db_));
    Connection_Ptr b(a);
    EXPECT_EQ(a->refcount(), 2);
    a.reset();
    EXPECT_EQ(probe_.disconnects, 0);
    EXPECT_EQ(b->refcount(), 1);
  }
  EXPECT_EQ(probe_.disconnects, 1);
  EXPECT_EQ(probe_.deleted_connections, 1);
  EXPECT_TRUE(log_.entries().empty()) << log_.dump();
}

TEST_F(Connection_Test, LastHandleWithoutConnectorDeletesAndWarns) {
  { Connection_Ptr c(new Test_Connection(db_, probe_)); }
  EXPECT_EQ(probe_.deleted_connections, 1);
  EXPECT_EQ(probe_.disconnects, 0);
  EXPECT_EQ(log_.count(LM_WARNING, "Database 'db1' had not set connector.\n"), 1u) << log_.dump();
}

// The connection keeps its own Database record from construction, so renaming db_ afterwards does
// not change it.
TEST_F(Connection_Test, CopyOfTheRecordIsPrivate) {
  Connection_Ptr c(connector_.connect(db_));
  db_.name("renamed");
  EXPECT_EQ(c->db().name(), "db1");
}

// With errnum 0 the pool accepts the released connection and holds one handle on it; close and
// then clear drop that handle, which triggers the single disconnect.
TEST_F(Connection_Test, PoolThatAcceptsKeepsTheConnection) {
  database::Connection_Pool pool(db_);
  Connection* raw = connector_.connect(db_);
  raw->pool(&pool);
  { Connection_Ptr c(raw); }
  EXPECT_EQ(probe_.disconnects, 0);
  EXPECT_EQ(probe_.deleted_connections, 0);
  EXPECT_EQ(raw->refcount(), 1);  // the idle list's handle
  EXPECT_EQ(raw->pool(), &pool);
  pool.close();
  pool.clear();
  EXPECT_EQ(probe_.disconnects, 1);
}

TEST_F(Connection_Test, PoolThatRefusesHandsOverToConnector) {
  database::Connection_Pool pool(db_);
  probe_.errnum = 2006;  // a broken connection is not worth keeping
  Connection* raw = connector_.connect(db_);
  raw->pool(&pool);
  { Connection_Ptr c(raw); }
  EXPECT_EQ(probe_.disconnects, 1);
  EXPECT_EQ(probe_.deleted_connections, 1);
}

// When the count reaches zero, the release clears both the cache entry and the connection's
// caches() link, and it does so before the pool calls errnum; the Probe snapshot shows that order.
TEST_F(Connection_Test, CacheEntryIsClearedBeforeThePoolSeesTheConnection) {
  database::Connection_Pool pool(db_);
  database::Connection_Cache_Map cache;
  Connection* raw = connector_.connect(db_);
  raw->pool(&pool);
  {
    Connection_Ptr c(raw);
    cache.insert("db1", c);
    c->caches(&cache);
    EXPECT_EQ(cache.find("db1").get(), raw);
  }
  EXPECT_TRUE(probe_.caches_cleared_when_pooled);
  EXPECT_EQ(raw->caches(), nullptr);
  EXPECT_EQ(cache.find("db1").get(), nullptr);
  EXPECT_EQ(raw->refcount(), 1);
  pool.close();
  pool.clear();
}

TEST_F(Connection_Test, CacheNeverRevivesAConnectionWhoseCountReachedZero) {
  // Between the last release on one thread and its cache reset, the owning thread may look its
  // cache up: the listed connection is already on its way back and must not be handed out.
  database::Connection_Cache_Map cache;
  Connection* raw = connector_.connect(db_);
  {
    // The false flag adopts raw without adding a reference, and release() detaches it without
    // removing one. The cache therefore lists a connection whose count is still 0.
    Connection_Ptr unowned(raw, false);  // lists the connection without a reference
    cache.insert("db1", unowned);
    unowned.release();
  }
  EXPECT_EQ(raw->refcount(), 0);
  // find must return null and leave the count at 0, not raise it to 1.
  EXPECT_EQ(cache.find("db1").get(), nullptr);
  EXPECT_EQ(raw->refcount(), 0);

  // The late reset of that release leaves a newer connection listed by the thread alone.
  Connection_Ptr newer(connector_.connect(db_));
  cache.insert("db1", newer);
  // reset clears the key only if it still lists the given connection: raw is no longer listed, so
  // newer survives; resetting with newer itself then empties the entry.
  cache.reset("db1", raw);
  EXPECT_EQ(cache.find("db1").get(), newer.get());
  cache.reset("db1", newer.get());
  EXPECT_EQ(cache.find("db1").get(), nullptr);
  // No handle ever held a reference to raw, so nothing else frees it.
  delete raw;
}

TEST_F(Connection_Test, ReplacedEntryNoLongerLeadsItsReleaseToTheCache) {
  // A release on another thread has taken the count to zero but not yet claimed caches(); the
  // owning thread meanwhile lists a newer connection and may end, freeing its cache. The old
  // connection must not still point at that cache, or its release would reset a freed map.
  Connection_Ptr newer(connector_.connect(db_));
  Connection* raw = connector_.connect(db_);
  {
    auto cache = std::make_unique<database::Connection_Cache_Map>();
    {
      Connection_Ptr unowned(raw, false);
      cache->insert("db1", unowned);
      unowned.release();
    }
    // raw now points at the cache although its entry was dropped by the find below; inserting
    // newer under the same key must also clear raw's link.
    raw->caches(cache.get());
    EXPECT_FALSE(cache->find("db1"));
    cache->insert("db1", newer);
    newer->caches(cache.get());
    EXPECT_EQ(raw->caches(), nullptr);
    newer.reset();
  }

  // The release claimed caches() first: its reset is still to come, and the cache lasts for it.
  std::atomic<bool> reset_started{false};
  std::thread releaser;
  {
    database::Connection_Cache_Map cache;
    Connection_Ptr newest(connector_.connect(db_));
    {
      Connection_Ptr unowned(raw, false);
      cache.insert("db1", unowned);
      unowned.release();
    }
    cache.insert("db1", newest);
    newest->caches(&cache);
    releaser = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      reset_started = true;
      cache.reset("db1", raw);
    });
  }
  EXPECT_TRUE(reset_started.load());
  releaser.join();
  delete raw;
}

// With one Connection_Ptr and one Cursor_Ptr the count is 2. Dropping conn leaves the connection
// alive; releasing the cursor goes through destroy_cursor and then drops the last connection
// reference, which causes the disconnect.
TEST_F(Connection_Test, CursorKeepsItsConnectionAlive) {
  Connection_Ptr conn(connector_.connect(db_));
  Cursor_Ptr cursor(conn->create_cursor(Cursor::KV));
  EXPECT_EQ(cursor->type(), Cursor::KV);
  EXPECT_EQ(cursor->connection(), conn.get());
  EXPECT_EQ(conn->refcount(), 2);

  conn.reset();
  EXPECT_EQ(probe_.disconnects, 0);

  cursor.reset();
  EXPECT_EQ(probe_.destroy_cursor_calls, 1);
  EXPECT_EQ(probe_.deleted_cursors, 1);
  EXPECT_EQ(probe_.disconnects, 1);
  EXPECT_TRUE(log_.entries().empty()) << log_.dump();
}

// A cursor with no connection is deleted directly on its last release, so destroy_cursor_calls
// stays 0 and a warning carrying its address is logged.
TEST_F(Connection_Test, CursorWithoutConnectionIsDeletedWithWarning) {
  Cursor* raw = new Test_Cursor(Cursor::SQL, nullptr, probe_);
  {
    Cursor_Ptr a(raw);
    Cursor_Ptr b(a);
    EXPECT_EQ(raw->refcount(), 2);
  }
  EXPECT_EQ(probe_.deleted_cursors, 1);
  EXPECT_EQ(probe_.destroy_cursor_calls, 0);
  // ASSERT, so the address check runs only when exactly one warning was logged.
  ASSERT_EQ(log_.count(LM_WARNING, "doesn't have connection object.\n"), 1u) << log_.dump();
  EXPECT_TRUE(log_.contains(LM_WARNING, "Cursor(address: ")) << log_.dump();
}

// commit and rollback before begin return false without calling the connection. The destructor
// rolls back only a transaction that is still active.
TEST_F(Connection_Test, TransactionRules) {
  Connection_Ptr conn(connector_.connect(db_));
  {
    database::Transaction t(*conn);
    EXPECT_EQ(&t.conn(), conn.get());
    EXPECT_FALSE(t.commit());
    EXPECT_FALSE(t.rollback());
    EXPECT_EQ(probe_.commits + probe_.rollbacks, 0);

    EXPECT_TRUE(t.begin(true));
    EXPECT_FALSE(t.begin(true));  // no nesting, and the connection is not asked
    EXPECT_EQ(probe_.begins, 1);
    EXPECT_TRUE(t.commit());
    EXPECT_FALSE(t.active());
  }
  EXPECT_EQ(probe_.rollbacks, 0);  // nothing left to undo

  {
    database::Transaction t(*conn);
    ASSERT_TRUE(t.begin(false));
    EXPECT_TRUE(t.rollback());
  }
  EXPECT_EQ(probe_.rollbacks, 1);

  // With commit failing, the transaction stays active, so its destructor's rollback takes the
  // count from 1 to 2.
  probe_.commit_result = false;
  {
    database::Transaction t(*conn);
    ASSERT_TRUE(t.begin(false));
    EXPECT_FALSE(t.commit());
    EXPECT_TRUE(t.active());  // a failed commit stays open...
  }
  EXPECT_EQ(probe_.rollbacks, 2);  // ...and is rolled back on scope exit

  // A failed begin leaves nothing active, so the destructor rolls nothing back and the count stays
  // at 2.
  probe_.begin_result = false;
  {
    database::Transaction t(*conn);
    EXPECT_FALSE(t.begin(false));
    EXPECT_FALSE(t.active());
  }
  EXPECT_EQ(probe_.rollbacks, 2);
}

}  // namespace
