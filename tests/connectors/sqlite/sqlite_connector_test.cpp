// What only the SQLite connector does, against real database files: its folders and files,
// its parameter marks and messages, locking, journal modes and store removal. What every SQL
// connector does is in tests/connectors/sql/.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/sqlite_test_support.h"
#include "support/temp_dir.h"

namespace {

using namespace sqlite_test;
using Named = std::map<std::string, sql::Binding_Value>;
using Positional = std::vector<sql::Binding_Value>;
using test_support::Log_Capture;
using test_support::Temp_Dir;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

class SQLite_Connector : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_NE(connector(), nullptr) << "the plug-in did not load";
    db_ = make_db("inventory", dir_.file("inventory.db"));
    handle_ = open(db_);
    ASSERT_TRUE(handle_);
    conn_ = as_sql(handle_);
    ASSERT_NE(conn_, nullptr);
  }

  sql::Connection& conn() { return *conn_; }

  void two_rows() {
    ASSERT_TRUE(conn().execute("CREATE TABLE item(id INTEGER PRIMARY KEY, name TEXT);"
                               "INSERT INTO item VALUES(1, 'a');"
                               "INSERT INTO item VALUES(2, 'b');"))
        << conn().errmsg();
  }

  Temp_Dir dir_;
  Database db_;
  Connection_Ptr handle_;
  sql::Connection* conn_ = nullptr;
};

// Missing folders are made only inside the component's data folder, owner-only; a path under
// any other missing folder is refused with a message that names it, and nothing is created.
TEST_F(SQLite_Connector, ConnectsThroughItsRecordAndCreatesOnlyTheComponentsDataFolder) {
  // With APPDATA pointed into the temporary folder and COMPONENT set to "comp", the connector's
  // own data folder is the path built just below, and it is the only missing folder it may create.
  test_support::Env_Guard appdata("APPDATA", dir_.path().c_str());
  test_support::Env_Guard component("COMPONENT", "comp");
  const std::string data = dir_.file("korvane/tessark/comp/data");
  const std::string path = data + "/deep/store.db";
  Connection_Ptr other = open(make_db("deep", path));
  ASSERT_TRUE(other);
  EXPECT_TRUE(as_sql(other)->ping());
  EXPECT_TRUE(exists(path));
  struct stat st;
  // Both the data folder and the "deep" folder under it were missing before the open, and each is
  // created with mode 0700.
  for (const std::string& folder : {data, data + "/deep"}) {
    ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }

  // Three paths are refused: one under a missing folder outside the data folder, one that climbs
  // out of it through "..", and one in a folder beside the component's folder.
  for (const std::string& outside : {dir_.file("elsewhere/sub/x.db"), data + "/../other/x.db",
                                     dir_.file("korvane/tessark/data2/x.db")}) {
    SCOPED_TRACE(outside);
    Log_Capture log;
    Connection_Ptr refused = open(make_db("outside", outside));
    EXPECT_FALSE(refused);
    EXPECT_TRUE(log.contains(LM_ERROR, "of SQLite database 'outside' does not exist; only the component's data "
                                       "folder '" + data + "' is created when missing."))
        << log.dump();
  }
  // None of the refused opens created anything, not even the first missing level of its path.
  EXPECT_FALSE(exists(dir_.file("elsewhere")));
  EXPECT_FALSE(exists(dir_.file("korvane/tessark/comp/other")));
  EXPECT_FALSE(exists(dir_.file("korvane/tessark/data2")));
  // The refusals leave the earlier good connection working, with no error recorded on it.
  EXPECT_FALSE(as_sql(other)->server_version().empty());
  EXPECT_EQ(other->errnum(), 0);
  EXPECT_FALSE(other->skip_metadata_init());
  EXPECT_EQ(other->connector(), connector());
}

TEST_F(SQLite_Connector, NamedBindingsTakeEveryMarkSQLiteKnows) {
  ASSERT_TRUE(conn().execute("CREATE TABLE t(b BLOB, n)"));
  // The key "@b" carries its mark while "n" has none, yet "n" still binds to "$n". The row prints
  // blob bytes as hex and a NULL as the bare column name, so the result is "[ b:01 n ]".
  const Named binds{{"@b", vevaded::Binding_Value::blob("\x01", 1)}, {"n", sql::Binding_Value::null()}};
  std::unique_ptr<sql::Query> ins(conn().create_query("INSERT INTO t VALUES(@b, $n)", &binds, 0));
  ASSERT_TRUE(ins) << conn().errmsg();
  EXPECT_TRUE(ins->begin());
  EXPECT_EQ(rows(conn(), "SELECT * FROM t"), "[ b:01 n ]");
}

TEST_F(SQLite_Connector, CommentAfterTheStatementIsNoSecondStatement) {
  // Only a comment follows the semicolon, so there is no second statement and create_query accepts
  // the text. The null Named pointer means no bindings and picks the named overload.
  std::unique_ptr<sql::Query> trailing(conn().create_query("SELECT 1; -- done\n", static_cast<const Named*>(nullptr), 0));
  EXPECT_TRUE(trailing) << conn().errmsg();
}

TEST_F(SQLite_Connector, FailingStatementKeepsItsErrorOnTheConnection) {
  Log_Capture log;
  // On a syntax error create_query returns null and leaves SQLite's generic error code, 1, on the
  // connection.
  EXPECT_EQ(conn().create_query("SELEC 1", static_cast<const Named*>(nullptr), 0), nullptr);
  EXPECT_EQ(conn().errnum(), 1);
  EXPECT_NE(std::string(conn().errmsg()).find("syntax error"), std::string::npos) << conn().errmsg();
  Trace_Printer p;
  // query builds its statement through create_query, so a missing table fails there and is logged
  // at LM_EMERGENCY as "qry is NULL".
  EXPECT_FALSE(conn().query("SELECT * FROM missing", static_cast<const Named*>(nullptr), p, sql::Connection::GEN_ROWS));
  EXPECT_TRUE(log.contains(LM_EMERGENCY, "qry is NULL")) << log.dump();
  EXPECT_NE(std::string(conn().errmsg()).find("no such table"), std::string::npos);
  EXPECT_FALSE(conn().execute("CREATE TABLE a(x); CREATE TABLE a(x);"));
  EXPECT_NE(conn().errnum(), 0);
  // The first statement of the script ran; the failure stopped the rest.
  EXPECT_TRUE(conn().table_exists("a"));
  // Text after a NUL byte would never reach SQLite: refused rather than cut short.
  const std::string with_nul("CREATE TABLE b(x);\0CREATE TABLE c(x);", 37);
  // The explicit length of 37 keeps the NUL and the second statement inside the string; a C-string
  // view would stop at the NUL.
  EXPECT_FALSE(conn().execute(with_nul));
  EXPECT_EQ(conn().create_query(with_nul, static_cast<const Named*>(nullptr), 0), nullptr);
  EXPECT_NE(conn().errnum(), 0);
  EXPECT_FALSE(conn().table_exists("b"));
  // A successful ping resets the connection's error to 0 and its message to "OK".
  EXPECT_TRUE(conn().ping());
  EXPECT_EQ(conn().errnum(), 0);
  EXPECT_STREQ(conn().errmsg(), "OK");
}

TEST_F(SQLite_Connector, FetchErrorEndsTheWalkAndIsReportedByTheIterator) {
  // abs() of the smallest integer overflows while the row is being computed.
  ASSERT_TRUE(conn().execute("CREATE TABLE n(v INTEGER); INSERT INTO n VALUES(1),(2),(-9223372036854775808),(4);"));
  std::unique_ptr<sql::Query> q(conn().create_query("SELECT abs(v) FROM n ORDER BY rowid", static_cast<const Named*>(nullptr), 0));
  ASSERT_TRUE(q);
  auto it = q->begin();
  const auto end = q->end();
  int seen = 0;
  // The loop ends either at end() or when the iterator turns invalid on a failed step.
  for (; it && it != end; ++it) ++seen;
  EXPECT_EQ(seen, 2);
  EXPECT_FALSE(it);
  EXPECT_EQ(it, end);
  // With the rows in rowid order, 1 and 2 are read, and the third row fails. So seen is 2, and
  // index stays at 1, the zero-based position of the last good row.
  EXPECT_EQ(it.index(), 1);
  EXPECT_NE(it.errnum(), 0);
  EXPECT_NE(std::string(it.errmsg()).find("integer overflow"), std::string::npos) << it.errmsg();

  // Failing on the very first row: the row modes print nothing, the first-row modes fail.
  Trace_Printer rows_p, first_p;
  const char* first_fails = "SELECT abs(v) FROM n WHERE v < 0";
  // Only the overflowing row matches v < 0, so the very first step fails.
  EXPECT_TRUE(conn().query(first_fails, static_cast<const Named*>(nullptr), rows_p, sql::Connection::GEN_ROWS));
  EXPECT_EQ(rows_p.out, "");
  EXPECT_FALSE(conn().query(first_fails, static_cast<const Named*>(nullptr), first_p, sql::Connection::GEN_FIRST_ROW));

  // The statement runs again from the start on a new begin().
  it = sql::Query_Iterator();
  auto again = q->begin();
  EXPECT_TRUE(again);
  EXPECT_EQ(again.index(), 0);
  EXPECT_EQ(again->integer_value(0), 1);
  EXPECT_EQ(again.errnum(), 0);
}

TEST_F(SQLite_Connector, FinishedAndFailedWalksStayWhereTheyStopped) {
  // SQLite runs a finished or failed statement again when it is stepped once more; a walk must
  // not start over on its own.
  ASSERT_TRUE(conn().execute("CREATE TABLE n(v INTEGER); INSERT INTO n VALUES(1),(-9223372036854775808);"));
  // The walk ends three ways: past the last row (index 1, still valid), failing on the first row
  // (index 0, invalid), or with no rows at all (index -1, valid).
  const struct {
    const char* sql;
    int index;
    bool valid;
  } cases[] = {
      {"SELECT v FROM n ORDER BY rowid", 1, true},
      {"SELECT abs(v) FROM n ORDER BY rowid", 0, false},
      {"SELECT v FROM n WHERE v > 5", -1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    std::unique_ptr<sql::Query> q(conn().create_query(c.sql, static_cast<const Named*>(nullptr), 0));
    ASSERT_TRUE(q);
    auto it = q->begin();
    const auto end = q->end();
    while (it && it != end) ++it;
    const int errnum = it.errnum();
    // Each further step on an ended iterator must change nothing: index, validity, equality with
    // end() and the error number all stay as they were.
    for (int extra = 0; extra < 3; ++extra) {
      ++it;
      EXPECT_EQ(it.index(), c.index);
      EXPECT_EQ(bool(it), c.valid);
      EXPECT_EQ(it, end);
      EXPECT_EQ(it.errnum(), errnum);
    }
  }
}

TEST_F(SQLite_Connector, QuoteStringDoublesTheQuotes) {
  EXPECT_EQ(conn().quote_string("it's"), "'it''s'");
}

TEST_F(SQLite_Connector, ForeignKeySwitchIsRefusedInsideATransaction) {
  // Inside a transaction the switch does not take; say so instead of pretending.
  ASSERT_TRUE(conn().begin(false));
  // The switch is refused inside a transaction. After the rollback, inserting a child row whose
  // parent id 5 does not exist fails, so foreign keys are still enforced on this connection.
  EXPECT_FALSE(conn().foreign_restriction(false));
  ASSERT_TRUE(conn().rollback());
  ASSERT_TRUE(conn().execute("CREATE TABLE p(id INTEGER PRIMARY KEY); CREATE TABLE c(pid INTEGER REFERENCES p(id));"));
  EXPECT_FALSE(conn().execute("INSERT INTO c VALUES(5)"));
}

TEST_F(SQLite_Connector, ReadingARevisionCreatesNoTable) {
  // Reading the revision of a schema that was never written gives 0 and creates nothing; only
  // writing revision 3 creates the table.
  EXPECT_EQ(conn().revision("inventory"), 0);
  EXPECT_FALSE(conn().table_exists("_schema_revision"));
  ASSERT_TRUE(conn().revision("inventory", 3));
  EXPECT_TRUE(conn().table_exists("_schema_revision"));
}

TEST_F(SQLite_Connector, BusyDatabaseWaitsForTheLockWithinTheTimeout) {
  two_rows();
  // This connection now holds the write lock, with row 3 not yet committed.
  ASSERT_TRUE(conn().begin(true));
  ASSERT_TRUE(conn().execute("INSERT INTO item VALUES(3, 'c')"));

  // Past the timeout: refused with the busy code, and the writer's data stays.
  Connection_Ptr impatient = open(make_db("inventory", db_.path(), 1));
  ASSERT_TRUE(impatient);
  EXPECT_FALSE(impatient->begin(true));
  EXPECT_EQ(impatient->errnum() & 0xff, 5);  // SQLITE_BUSY
  EXPECT_EQ(value(*as_sql(impatient), "SELECT count(*) FROM item"), "i:2");  // readers are not blocked

  // Within the timeout: the waiter gets the lock once the writer commits.
  Connection_Ptr patient = open(make_db("inventory", db_.path(), 60));
  ASSERT_TRUE(patient);
  std::atomic<bool> began{false};
  // The thread asks for the write lock while it is still held. The 200 ms sleep lets it start
  // waiting before the commit releases the lock, after which its row 4 follows rows 1 to 3.
  std::thread waiter([&] {
    began = patient->begin(true);
    if (began) began = as_sql(patient)->execute("INSERT INTO item VALUES(4, 'd')") && patient->commit();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(conn().commit());
  waiter.join();
  EXPECT_TRUE(began) << patient->errmsg();
  EXPECT_EQ(rows(conn(), "SELECT id FROM item ORDER BY id"), "[ i:1 ] [ i:2 ] [ i:3 ] [ i:4 ]");
}

TEST_F(SQLite_Connector, RemoveStoreDeletesExactlyTheDatabaseFiles) {
  Database wal = make_db("wal", dir_.file("wal.db"));
  // In WAL mode an open connection leaves -wal and -shm files beside the database. The -journal
  // file is written by hand, so all four file names are checked.
  wal.journal_mode("WAL");
  Connection_Ptr w = open(wal);
  ASSERT_TRUE(w);
  ASSERT_TRUE(as_sql(w)->execute("CREATE TABLE x(a); INSERT INTO x VALUES(1);"));
  EXPECT_EQ(value(*as_sql(w), "PRAGMA journal_mode"), "s:wal");
  dir_.write("wal.db-journal", "");
  // These names only resemble the database's files. Since they are not exactly the database or its
  // -wal, -shm or -journal file, they must survive with their bytes.
  const std::string keep[] = {"wal.db.bak", "wal.db-other", "wal.dbx", "other.db"};
  for (const std::string& k : keep) dir_.write(k, "keep");
  ASSERT_TRUE(exists(dir_.file("wal.db-wal")));
  ASSERT_TRUE(exists(dir_.file("wal.db-shm")));

  ASSERT_TRUE(w->remove_store()) << w->errmsg();
  for (const char* gone : {"wal.db", "wal.db-wal", "wal.db-shm", "wal.db-journal"}) {
    EXPECT_FALSE(exists(dir_.file(gone))) << gone;
  }
  for (const std::string& k : keep) EXPECT_EQ(slurp(dir_.file(k)), "keep") << k;
  // The connection is closed afterwards and says so.
  EXPECT_FALSE(as_sql(w)->ping());
  EXPECT_NE(w->errnum(), 0);
}

TEST_F(SQLite_Connector, FilesThatAreNotDatabasesAreRefusedAndLeftAlone) {
  // A real database file, then damaged.
  ASSERT_TRUE(conn().execute("CREATE TABLE z(a); INSERT INTO z VALUES(1);"));
  // This drops the only connection, so the file is whole on disk before it is copied and damaged.
  // From here on conn() must not be used.
  handle_ = Connection_Ptr();
  std::string valid_header_bad_pages = slurp(db_.path());
  ASSERT_GE(valid_header_bad_pages.size(), 100u);
  // Bytes 16 and 17 of an SQLite header hold the page size, big-endian.
  valid_header_bad_pages[16] = 3;  // page size 0x0300 is not a power of two
  valid_header_bad_pages[17] = 0;
  const struct {
    const char* file;
    std::string content;
  } cases[] = {
      {"notes.db", std::string(5000, 'x')},
      {"short.db", "SQLite format 3"},
      {"damaged.db", valid_header_bad_pages},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = dir_.write(c.file, c.content);
    Log_Capture log;
    // Each refusal is logged with the file's path, leaves its bytes unchanged and creates no
    // -journal file beside it.
    EXPECT_FALSE(open(make_db("bad", path)));
    EXPECT_TRUE(log.contains(LM_ERROR, path)) << log.dump();
    EXPECT_EQ(slurp(path), c.content);
    EXPECT_FALSE(exists(path + "-journal"));
  }

  // A folder that cannot be made: its parent is a file.
  test_support::Env_Guard appdata("APPDATA", dir_.path().c_str());
  test_support::Env_Guard component("COMPONENT", "comp");
  // A plain file stands where the path needs a folder, so "sub" cannot be created under it even
  // inside the data folder.
  const std::string plain = dir_.write("korvane/tessark/comp/data/plain", "x");
  Log_Capture log;
  EXPECT_FALSE(open(make_db("nodir", plain + "/sub/x.db")));
  EXPECT_TRUE(log.contains(LM_ERROR, "plain/sub")) << log.dump();
  EXPECT_EQ(slurp(plain), "x");
}

TEST_F(SQLite_Connector, JournalModeIsTakenOnlyFromTheKnownNames) {
  Database good = make_db("j1", dir_.file("j1.db"));
  // The mode name is accepted in any letter case and reported back in lower case.
  good.journal_mode("Truncate");
  Connection_Ptr a = open(good);
  ASSERT_TRUE(a);
  EXPECT_EQ(value(*as_sql(a), "PRAGMA journal_mode"), "s:truncate");

  Database odd = make_db("j2", dir_.file("j2.db"));
  // An unknown name is only warned about; the connection still opens, with the default delete
  // mode.
  odd.journal_mode("wal; DROP TABLE x");
  Log_Capture log;
  Connection_Ptr b = open(odd);
  ASSERT_TRUE(b);
  EXPECT_TRUE(log.contains(LM_WARNING, "wal; DROP TABLE x")) << log.dump();
  EXPECT_EQ(value(*as_sql(b), "PRAGMA journal_mode"), "s:delete");
}

}  // namespace
