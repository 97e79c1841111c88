// The legacy cursor over real SQLite files, where only SQLite shows the fault: a result cut short
// by an integer overflow, and the count statement around a statement ending in a comment.
#include <yajl/yajl_gen.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "models/database/sql/legacy_cursor.h"
#include "support/log_capture.h"
#include "support/sqlite_test_support.h"
#include "support/temp_dir.h"

namespace {

using namespace sqlite_test;
using sql::Legacy_Cursor;

// The cursor's whole output in its mode, as JSON text ("<failed>" when generation fails).
std::string json(Legacy_Cursor& cursor) {
  std::unique_ptr<yajl_gen_t, void (*)(yajl_gen)> gen(yajl_gen_alloc(nullptr), yajl_gen_free);
  if (!cursor.generate(gen.get())) return "<failed>";
  const unsigned char* buf = nullptr;
  size_t len = 0;
  yajl_gen_get_buf(gen.get(), &buf, &len);
  return std::string(reinterpret_cast<const char*>(buf), len);
}

class SQLite_Cursor : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_NE(connector(), nullptr);
    handle_ = open(make_db("inventory", dir_.file("inventory.db")));
    ASSERT_TRUE(handle_);
    ASSERT_TRUE(conn().execute("CREATE TABLE item(id INTEGER PRIMARY KEY, name TEXT, price REAL, note TEXT);"
                               "INSERT INTO item VALUES(1, 'bolt', 0.5, NULL);"
                               "INSERT INTO item VALUES(2, 'nut \"M4\"', 0.25, 'x');"
                               "INSERT INTO item VALUES(3, 'gear', 12.0, 'y');"))
        << conn().errmsg();
  }
  sql::Connection& conn() { return *as_sql(handle_); }

  test_support::Temp_Dir dir_;
  Connection_Ptr handle_;
};

// A result the back end stops after its first row: the plain row modes end as at the end of data
// and leave the error to errnum(); the modes with a total stop before their count statement, which
// would otherwise replace the error with a count of its own.
TEST_F(SQLite_Cursor, FetchErrorInTheRowsStaysVisible) {
  const vevaded::Text_SQL overflow("SELECT abs(column1) AS v FROM (VALUES(1),(-9223372036854775807-1))");
  const struct {
    const char* mode;
    std::string out;  // "<failed>" when generate reports the failure itself
  } cases[] = {
      {"rows", "[[1]]"},
      {"orm_rows", R"([{"v":1}])"},
      {"first_col", "[1]"},
      {"rb_std", "<failed>"},
      {"rb_orm", "<failed>"},
      {"rb_orm_rows", R"({"rows":[{"v":1}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    Legacy_Cursor cursor(conn(), overflow, Legacy_Cursor::name_to_mode(c.mode));
    EXPECT_EQ(json(cursor), c.out);
    EXPECT_NE(cursor.errnum(), 0);
    EXPECT_STREQ(cursor.errmsg(), "integer overflow");
  }
}

// The count statement wraps the text: a statement that ends in a line comment must not swallow
// the closing parenthesis.
TEST_F(SQLite_Cursor, CountOfAStatementEndingInAComment) {
  const vevaded::Text_SQL commented("SELECT id FROM item -- every item");
  Legacy_Cursor total(conn(), commented, Legacy_Cursor::MODE_TOTAL);
  EXPECT_EQ(json(total), "3");
  Legacy_Cursor rb(conn(), commented, Legacy_Cursor::MODE_RB_ORM);
  EXPECT_EQ(json(rb), R"({"rows":[{"id":1},{"id":2},{"id":3}],"total":3})");
}

}  // namespace
