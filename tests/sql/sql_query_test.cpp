// The query iterator's contract, the SQL connector's connect step and the SQL connection's cursor
// factory, against the scripted back end.

#include <cerrno>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "models/database/sql/connector.h"
#include "models/database/sql/cursor.h"
#include "models/database/sql/metadata.h"
#include "models/database/sql/query.h"
#include "support/log_capture.h"
#include "support/scripted_sql.h"

using database::Database;
using database::sql::Query;
using database::sql::Query_Iterator;
using test_support::Scripted_Connection;
using test_support::Scripted_Generator;
using test_support::Scripted_Query;
using test_support::Scripted_Result;
using V = test_support::Scripted_Value;
using Named = std::map<std::string, vevaded::Binding_Value>;

namespace {

// Builds a one-column result named "id" with one integer row per value, in order. An empty list
// gives the column with no rows, which is how the tests get an empty result set.
Scripted_Result rows_of(std::initializer_list<long long> ids) {
  Scripted_Result r;
  r.names = {"id"};
  for (long long id : ids) r.rows.push_back({V::Int(id)});
  return r;
}

struct Iterator_Test : ::testing::Test {
  Scripted_Connection conn;
  // The result is scripted under the statement text first, so the query created right after finds
  // it. The query gets no bindings and flags 0, and the returned pointer owns it.
  std::unique_ptr<Query> make(Scripted_Result r, const std::string& sql = "q") {
    conn.script(sql, std::move(r));
    return std::unique_ptr<Query>(conn.create_query(sql, static_cast<const Named*>(nullptr), 0));
  }
};

TEST_F(Iterator_Test, WalksRowsAndStopsAtEnd) {
  auto q = make(rows_of({1, 2, 3}));
  {
    std::vector<long long> seen;
    std::vector<int> indexes;
    Query_Iterator it = q->begin();
    Query_Iterator end = q->end();
    // Checking validity before comparing with end also stops the loop on a failed step. Here the
    // step past the third row reaches the end of data, which leaves the iterator valid and equal
    // to end.
    for (; it && it != end; ++it) {
      seen.push_back(it->integer_value(0));
      indexes.push_back(it.index());
    }
    EXPECT_EQ(seen, (std::vector<long long>{1, 2, 3}));
    EXPECT_EQ(indexes, (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(it);  // the end of data is not an error
    EXPECT_EQ(it, end);
    EXPECT_EQ(it.index(), 2);  // stays on the last row
    EXPECT_EQ(it.errnum(), 0);
    EXPECT_TRUE(it.generator()->end());
  }
  // The iterators are gone but q is still alive. A zero count here shows the generator is freed
  // with the last iterator, not with the query.
  EXPECT_EQ(Scripted_Generator::alive(), 0);
}

TEST_F(Iterator_Test, EmptyResultIsValidAndAtEnd) {
  auto q = make(rows_of({}));
  Query_Iterator it = q->begin();
  Query_Iterator end = q->end();
  EXPECT_TRUE(it);
  EXPECT_EQ(it, end);
  // No row was read, so the index is -1 even though the iterator is already valid and at end.
  EXPECT_EQ(it.index(), -1);
}

TEST_F(Iterator_Test, FailedFirstFetchIsInvalidAndEqualsEnd) {
  Scripted_Result r = rows_of({1});
  // fail_fetch counts fetches from zero, so 0 makes the very first one fail, before any row.
  r.fail_fetch = 0;
  auto q = make(r);
  Query_Iterator it = q->begin();
  Query_Iterator end = q->end();
  EXPECT_FALSE(it);
  EXPECT_EQ(it, end);
  // 42 and the message are what the scripted back end reports for a forced failure. The generator
  // is not at end, which tells a failure apart from running out of rows.
  EXPECT_EQ(it.errnum(), 42);
  EXPECT_STREQ(it.errmsg(), "scripted failure");
  EXPECT_FALSE(it.generator()->end());
}

TEST_F(Iterator_Test, FailureAfterRowsKeepsLastGoodIndex) {
  Scripted_Result r = rows_of({1, 2, 3});
  // Trace: begin reads index 0 and the first ++ reads index 1. The second ++ is fetch 2 and fails,
  // leaving the iterator invalid, equal to end and still at index 1.
  r.fail_fetch = 2;  // the third fetch fails
  auto q = make(r);
  Query_Iterator it = q->begin();
  Query_Iterator end = q->end();
  ASSERT_TRUE(it);
  ++it;
  ASSERT_TRUE(it);
  EXPECT_NE(it, end);
  ++it;
  EXPECT_FALSE(it);
  EXPECT_EQ(it, end);
  EXPECT_EQ(it.index(), 1);
  EXPECT_NE(it.errnum(), 0);
  // The failed state is final.
  ++it;
  EXPECT_FALSE(it);
  EXPECT_EQ(it.index(), 1);
}

TEST_F(Iterator_Test, CopiesShareThePositionButNotValidity) {
  auto q = make(rows_of({1, 2, 3}));
  Query_Iterator a = q->begin();
  // b copies a, and both walk one shared generator, so ++a also moves b to the second row.
  Query_Iterator b = a;
  ++a;
  EXPECT_EQ(b->integer_value(0), 2);
  EXPECT_EQ(b.index(), 1);
  EXPECT_EQ(a, b);
  Query_Iterator c;
  // c starts with no generator and takes b's by assignment. ++c then moves a to index 2, and a
  // single live generator confirms that all three share it.
  c = b;
  ++c;
  EXPECT_EQ(a.index(), 2);
  EXPECT_EQ(Scripted_Generator::alive(), 1);
}

TEST_F(Iterator_Test, IteratorsOfDifferentQueriesNeverCompareEqual) {
  auto q1 = make(rows_of({}), "q1");
  auto q2 = make(rows_of({}), "q2");
  Query_Iterator a = q1->begin();
  Query_Iterator b = q2->begin();
  // Both results are empty, so both begin iterators sit at end. They still differ because they
  // belong to different queries, while two end iterators of one query compare equal.
  EXPECT_NE(a, b);
  EXPECT_NE(q1->end(), q2->end());
  EXPECT_EQ(q1->end(), q1->end());
}

TEST_F(Iterator_Test, EndIteratorAndDefaultIterator) {
  auto q = make(rows_of({1}));
  Query_Iterator end = q->end();
  // An end iterator is invalid yet reports no error: index -1, errnum 0 and message "OK".
  EXPECT_FALSE(end);
  EXPECT_EQ(end.index(), -1);
  EXPECT_EQ(end.errnum(), 0);
  EXPECT_STREQ(end.errmsg(), "OK");
  Query_Iterator none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none, Query_Iterator());
  ++none;  // without a generator this does nothing
  EXPECT_FALSE(none);
}

TEST_F(Iterator_Test, QueryKeepsDatabaseAndFlags) {
  conn.script("q", rows_of({}));
  std::unique_ptr<Query> q(conn.create_query("q", static_cast<const Named*>(nullptr), 77));
  // The flags given at creation come back unchanged. db() refers to the connection's own Database
  // object, compared by address.
  EXPECT_EQ(q->flags(), 77u);
  EXPECT_EQ(&q->db(), &conn.db());
}

// --- connector ---

class Foreign_Connection : public database::Connection {
public:
  // A connection of the generic layer that is not an SQL connection. Each destruction bumps the
  // counter the test passes in, so the test can see that it was deleted exactly once.
  explicit Foreign_Connection(const Database& db, int* deleted) : database::Connection(db), deleted_(deleted) {}
  ~Foreign_Connection() override { ++*deleted_; }
  database::Cursor* create_cursor(database::Cursor::Type) override { return nullptr; }
  void destroy_cursor(database::Cursor* c) override { delete c; }
  bool skip_metadata_init() override { return true; }
  long long revision(const std::string&) override { return 0; }
  bool revision(const std::string&, long long) override { return true; }
  bool foreign_restriction(bool) override { return true; }
  bool remove_store() override { return true; }
  bool begin(bool) override { return true; }
  bool commit() override { return true; }
  bool rollback() override { return true; }
  bool backup(plinth::Client_IO&, const Backup_Option&, Backup_Set_Info&) override { return false; }
  bool restore(plinth::Client_IO&, const Backup_Set_Info&) override { return false; }
  int errnum() override { return 0; }
  const char* errmsg() override { return ""; }

private:
  int* deleted_;
};

TEST(Sql_Connector, ConnectSetsConnectorAndSkipsSchemaWhenAsked) {
  test_support::Scripted_Connector connector;
  Database db = Scripted_Connection::make_database(Database::SQLITE, "main");
  connector.make = [](const Database& d) {
    auto* c = new Scripted_Connection(d);
    // Asks connect to skip the schema step; the empty call log checked below confirms that no step
    // ran.
    c->skip_metadata = true;
    return c;
  };
  database::sql::Connection* conn = connector.connect(db);
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(conn->connector(), &connector);
  // The connection comes back from connect carrying no reference yet.
  EXPECT_EQ(conn->refcount(), 0);
  EXPECT_TRUE(static_cast<Scripted_Connection*>(conn)->calls.empty());
  // disconnect goes back to the connector, which records the pointer once.
  connector.disconnect(conn);
  ASSERT_EQ(connector.disconnected.size(), 1u);
  EXPECT_EQ(connector.disconnected[0], conn);
}

TEST(Sql_Connector, NullFromBackEndIsNull) {
  test_support::Scripted_Connector connector;
  Database db = Scripted_Connection::make_database(Database::SQLITE);
  // make is left unset, so the back end yields no connection. connect returns null and, having
  // nothing to release, disconnects nothing.
  EXPECT_EQ(connector.connect(db), nullptr);
  EXPECT_TRUE(connector.disconnected.empty());
}

TEST(Sql_Connector, ConnectionOfAnotherLayerIsReleasedNotLeaked) {
  test_support::Scripted_Connector connector;
  Database db = Scripted_Connection::make_database(Database::REDIS);
  int deleted = 0;
  database::Connection* made = nullptr;
  // The lambda also stores the pointer so the test can match it against the one handed to
  // disconnect.
  connector.make = [&](const Database& d) { return made = new Foreign_Connection(d, &deleted); };
  // A connection outside the SQL layer is not returned. connect hands it to disconnect, which
  // deletes it once, so it is neither returned nor leaked.
  EXPECT_EQ(connector.connect(db), nullptr);
  ASSERT_EQ(connector.disconnected.size(), 1u);
  EXPECT_EQ(connector.disconnected[0], made);
  EXPECT_EQ(deleted, 1);
}

TEST(Sql_Connector, FailedSchemaStepIsLoggedAndConnectionStillReturned) {
  test_support::Scripted_Connector connector;
  database::sql::Metadata meta("inventory", 3, 0);
  Database db = Scripted_Connection::make_database(Database::SQLITE, "stock");
  db.metadata(&meta);
  connector.make = [](const Database& d) {
    auto* c = new Scripted_Connection(d);
    // Forces the stored-revision read of the schema step to fail.
    c->fail_revision_read = true;
    return c;
  };
  test_support::Log_Capture log;
  database::sql::Connection* conn = connector.connect(db);
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(conn->connector(), &connector);
  // connect still returns the connection with its connector set; the failure shows only as an
  // LM_ERROR line naming the database. log.dump() prints the captured log if the line is missing.
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to init metadata on database 'stock'.\n")) << log.dump();
  connector.disconnect(conn);
}

// Unless the connection asks to skip it, connect runs the schema step: foreign keys off, the
// descriptor's stored revision read (when there is a descriptor), foreign keys on again.
TEST(Sql_Connector, SchemaStepRunsWhenNotSkipped) {
  database::sql::Metadata meta("inventory", 3, 0);
  // Each case pairs a descriptor, or none, with the exact sequence of calls the scripted
  // connection must record.
  const struct {
    const char* label;
    const database::Metadata* descriptor;
    std::vector<std::string> calls;
  } cases[] = {
      {"no descriptor", nullptr, {"foreign_restriction(0)", "foreign_restriction(1)"}},
      {"descriptor at its revision", &meta, {"foreign_restriction(0)", "revision(inventory)", "foreign_restriction(1)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh connector and log capture per case keep one case's disconnects and log lines out of
    // the next.
    test_support::Scripted_Connector connector;
    Database db = Scripted_Connection::make_database(Database::SQLITE, "plain");
    db.metadata(c.descriptor);
    connector.make = [](const Database& d) {
      auto* made = new Scripted_Connection(d);
      // The stored revision for inventory is 3, equal to the 3 given to the descriptor. So with a
      // descriptor, the step reads the revision and records nothing further.
      made->revisions["inventory"] = 3;
      return made;
    };
    test_support::Log_Capture log;
    database::sql::Connection* conn = connector.connect(db);
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(static_cast<Scripted_Connection*>(conn)->calls, c.calls);
    EXPECT_FALSE(log.contains("Failed to init metadata")) << log.dump();
    connector.disconnect(conn);
  }
}

// --- cursor factory ---

TEST(Sql_Connection, CreatesOnlySqlCursorsBoundToItself) {
  // A cursor holds a counted reference on its connection, so the connection must be one that a
  // connector can free.
  test_support::Scripted_Connector connector;
  // Created with new and not owned directly: the handle's last release goes through the connector
  // set next, whose disconnect log the test reads at the end.
  auto* conn = new Scripted_Connection();
  conn->connector(&connector);
  {
    database::Connection_Ptr handle(conn);
    // errno is cleared so the next check shows that refusing a non-SQL cursor leaves it untouched.
    errno = 0;
    EXPECT_EQ(conn->create_cursor(database::Cursor::KV), nullptr);
    EXPECT_EQ(errno, 0);
    database::Cursor* cursor = conn->create_cursor(database::Cursor::SQL);
    ASSERT_NE(cursor, nullptr);
    EXPECT_NE(dynamic_cast<database::sql::Cursor*>(cursor), nullptr);
    EXPECT_EQ(cursor->type(), database::Cursor::SQL);
    EXPECT_EQ(cursor->connection(), conn);
    // One reference is the handle's and the other is the cursor's.
    EXPECT_EQ(conn->refcount(), 2);
    conn->destroy_cursor(cursor);
    // Destroying null is accepted and changes no count, so the refcount drops by one only, for the
    // real cursor.
    conn->destroy_cursor(nullptr);
    EXPECT_EQ(conn->refcount(), 1);
    EXPECT_TRUE(connector.disconnected.empty());
  }
  // Leaving the block drops the handle's last reference, and the connector disconnects the
  // connection exactly once.
  EXPECT_EQ(connector.disconnected.size(), 1u);
}

}  // namespace
