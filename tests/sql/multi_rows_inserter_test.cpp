// Batch arithmetic of the multi-row inserter and its retry after a failed execution; runs
// against real SQLite, which keeps the last batch's statement prepared for the next.

#include <string>

#include <gtest/gtest.h>

#include "models/database/sql/legacy_cursor.h"
#include "models/database/sql/multi_rows_inserter.h"
#include "support/scripted_sql.h"
#include "support/sqlite_test_support.h"
#include "support/temp_dir.h"

using database::sql::Multi_Rows_Inserter;
using test_support::Scripted_Connection;

namespace {

// Counts the row tuples of a rendered multi-row INSERT.
std::size_t tuples(const std::string& sql) {
  std::size_t n = 0;
  for (std::size_t at = sql.find("VALUES"); at != std::string::npos && (at = sql.find('(', at)) != std::string::npos;
       ++at)
    ++n;
  return n;
}

void fill(Multi_Rows_Inserter& ins, int row, int columns) {
  for (int c = 0; c < columns; ++c) ins.set("c" + std::to_string(c), vevaded::Binding_Value(row * 10 + c));
}

struct Batch_Case {
  unsigned batch;
  int columns;
  std::size_t rows_at_flush;  // rows collected when new_row() executes
};

TEST(Multi_Rows_Inserter, FlushesWhenOneMoreRowWouldReachTheLimit) {
  const Batch_Case cases[] = {
      {10, 2, 4},  // (4 + 1) * 2 = 10; with three rows (3 + 1) * 2 = 8 stays below
      {10, 3, 3},  // (3 + 1) * 3 = 12; with two rows 9
      {4, 2, 1},   // 2 * c already reaches the limit: one row per statement
      {0, 1, 1},
      {1000, 1, 999},
  };
  for (const Batch_Case& c : cases) {
    SCOPED_TRACE("batch " + std::to_string(c.batch) + ", columns " + std::to_string(c.columns));
    Scripted_Connection conn;
    Multi_Rows_Inserter ins(conn, "t", c.batch);
    EXPECT_EQ(ins.batch(), c.batch);
    fill(ins, 0, c.columns);
    int row = 1;
    while (conn.executed.empty()) {
      const std::size_t before = ins.entries().size();
      ASSERT_TRUE(ins.new_row());
      if (!conn.executed.empty()) {
        EXPECT_EQ(before, c.rows_at_flush);
        EXPECT_EQ(tuples(conn.executed[0]), c.rows_at_flush);
        EXPECT_TRUE(ins.entries().empty());  // no new row was started
        break;
      }
      ASSERT_LT(row, 2000);
      fill(ins, row++, c.columns);
    }
    // The values set next begin the first row of the new batch.
    fill(ins, 99, c.columns);
    EXPECT_EQ(ins.entries().size(), 1u);
  }
}

TEST(Multi_Rows_Inserter, FailedExecutionKeepsRowsForARetry) {
  Scripted_Connection conn;
  Multi_Rows_Inserter ins(conn, "t", 6);
  for (int r = 0; r < 2; ++r) {
    if (r) {
      ASSERT_TRUE(ins.new_row());
    }
    fill(ins, r, 2);
  }
  conn.fail_executes = 1;
  EXPECT_FALSE(ins.new_row());  // (2 + 1) * 2 = 6
  EXPECT_EQ(ins.entries().size(), 2u);
  EXPECT_EQ(conn.executed.size(), 1u);
  EXPECT_TRUE(ins.new_row());  // the same batch again
  ASSERT_EQ(conn.executed.size(), 2u);
  EXPECT_EQ(conn.executed[0], conn.executed[1]);
  EXPECT_EQ(conn.executed_binds[0], conn.executed_binds[1]);
  EXPECT_EQ(conn.executed_binds[1].size(), 4u);
  EXPECT_TRUE(ins.entries().empty());
}

TEST(Multi_Rows_Inserter, NothingCollectedNothingExecuted) {
  Scripted_Connection conn;
  {
    Multi_Rows_Inserter ins(conn, "t", 1);
    EXPECT_TRUE(ins.new_row());
    EXPECT_TRUE(ins.new_row());
    EXPECT_TRUE(ins.entries().empty());
    Multi_Rows_Inserter keeps(conn, "t", 100);
    for (int r = 0; r < 3; ++r) {
      if (r) {
        ASSERT_TRUE(keeps.new_row());
      }
      fill(keeps, r, 2);
    }
    EXPECT_EQ(keeps.entries().size(), 3u);
  }
  // Destroying an inserter with collected rows executes nothing.
  EXPECT_TRUE(conn.executed.empty());
}

TEST(Multi_Rows_Inserter, RealSqliteReceivesEveryRow) {
  test_support::Temp_Dir tmp;
  database::Connection_Ptr handle = sqlite_test::open(sqlite_test::make_db("ins", tmp.file("ins.db")));
  database::sql::Connection* conn = sqlite_test::as_sql(handle);
  ASSERT_NE(conn, nullptr);
  ASSERT_TRUE(conn->execute(std::string("CREATE TABLE t(a INTEGER, b TEXT);")));
  Multi_Rows_Inserter ins(*conn, "t", 7);
  for (int r = 0; r < 25; ++r) {
    if (r) {
      ASSERT_TRUE(ins.new_row());
    }
    ins.set("a", vevaded::Binding_Value(r)).set("b", vevaded::Binding_Value("row " + std::to_string(r)));
  }
  ASSERT_TRUE(conn->execute(static_cast<const vevaded::SQL&>(ins)));  // the rows after the last flush
  vevaded::Text_SQL q("SELECT COUNT(*), SUM(a), MAX(b) FROM t");
  database::sql::Legacy_Cursor cursor(*conn, q, database::sql::Legacy_Cursor::MODE_ROWS);
  long long count = 0, sum = 0;
  std::string max;
  cursor >> count >> sum >> max;
  EXPECT_EQ(count, 25);
  EXPECT_EQ(sum, 300);
  EXPECT_EQ(max, "row 9");
}

// SQLite runs the next batch of the same text through the statement it kept: each batch's own
// values go in, a refused batch leaves nothing behind and the same text goes through afterwards,
// and a table changed between two batches is seen.
TEST(Multi_Rows_Inserter, RealSqliteRunsBatchesOfOneTextThroughOneStatement) {
  test_support::Temp_Dir tmp;
  database::Connection_Ptr handle = sqlite_test::open(sqlite_test::make_db("same", tmp.file("same.db")));
  database::sql::Connection* conn = sqlite_test::as_sql(handle);
  ASSERT_NE(conn, nullptr);
  ASSERT_TRUE(conn->execute(std::string("CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT);")));
  const auto batch = [&](int first) {
    vevaded::Insert_SQL ins("t");
    for (int r = first; r < first + 3; ++r) {
      if (r != first) ins.new_entry();
      ins.set("a", vevaded::Binding_Value(r)).set("b", vevaded::Binding_Value("row " + std::to_string(r)));
    }
    return conn->execute(static_cast<const vevaded::SQL&>(ins));
  };
  const auto rows = [&]() {
    vevaded::Text_SQL q("SELECT COUNT(*) || ' ' || SUM(a) || ' ' || GROUP_CONCAT(b, ',') FROM t");
    database::sql::Legacy_Cursor cursor(*conn, q, database::sql::Legacy_Cursor::MODE_ROWS);
    std::string out;
    cursor >> out;
    return out;
  };
  ASSERT_TRUE(batch(0)) << conn->errmsg();
  ASSERT_TRUE(batch(3)) << conn->errmsg();
  EXPECT_EQ(rows(), "6 15 row 0,row 1,row 2,row 3,row 4,row 5");
  EXPECT_FALSE(batch(5));  // 5 is there already: the whole statement is refused
  ASSERT_TRUE(batch(10)) << conn->errmsg();
  EXPECT_EQ(rows(), "9 48 row 0,row 1,row 2,row 3,row 4,row 5,row 10,row 11,row 12");
  ASSERT_TRUE(conn->execute(std::string("ALTER TABLE t ADD COLUMN c TEXT DEFAULT 'new';")));
  ASSERT_TRUE(batch(20)) << conn->errmsg();
  vevaded::Text_SQL q("SELECT COUNT(*) FROM t WHERE c = 'new'");
  database::sql::Legacy_Cursor cursor(*conn, q, database::sql::Legacy_Cursor::MODE_ROWS);
  long long count = 0;
  cursor >> count;
  EXPECT_EQ(count, 12);
}

}  // namespace
