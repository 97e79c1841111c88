// The legacy cursor over real SQLite files: every named mode to JSON text, typed reads, and the
// count statement built around a statement with named bindings.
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

TEST_F(SQLite_Cursor, EveryNamedModeToJSON) {
  vevaded::Text_SQL query("SELECT id, name, price, note FROM item WHERE id <= :top ORDER BY id");
  query.bind("top", 2);
  const char* names = R"(["id","name","price","note"])";
  const char* row1 = R"([1,"bolt",0.5,null])";
  const char* row2 = R"([2,"nut \"M4\"",0.25,"x"])";
  const char* orm1 = R"({"id":1,"name":"bolt","price":0.5,"note":null})";
  const char* orm2 = R"({"id":2,"name":"nut \"M4\"","price":0.25,"note":"x"})";
  const std::string rows = std::string("[") + row1 + "," + row2 + "]";
  const std::string orm_rows = std::string("[") + orm1 + "," + orm2 + "]";
  const struct {
    const char* mode;
    std::string out;
  } cases[] = {
      {"names", names},
      {"first_row", row1},
      {"first_col", "[1,2]"},
      {"first_val", "1"},
      {"orm_first_row", orm1},
      {"rows", rows},
      {"orm_rows", orm_rows},
      {"total", "2"},
      {"header", std::string(R"({"names":)") + names + R"(,"total":2})"},
      {"rb_std", std::string(R"({"names":)") + names + R"(,"rows":)" + rows + R"(,"total":2})"},
      {"rb_orm", R"({"rows":)" + orm_rows + R"(,"total":2})"},
      {"rb_orm_total", R"({"total":2})"},
      {"rb_orm_rows", R"({"rows":)" + orm_rows + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const Legacy_Cursor::Mode mode = Legacy_Cursor::name_to_mode(c.mode);
    ASSERT_NE(mode, Legacy_Cursor::MODE_NONE);
    Legacy_Cursor cursor(conn(), query, mode);
    EXPECT_EQ(json(cursor), c.out);
  }
  Legacy_Cursor name_rows(conn(), query, Legacy_Cursor::MODE_NAME_ROWS);
  EXPECT_EQ(json(name_rows), std::string("[") + names + "," + row1 + "," + row2 + "]");
  EXPECT_EQ(name_rows.out_rows_count(), 2);
}

TEST_F(SQLite_Cursor, EmptyResultsAndFailures) {
  vevaded::Text_SQL none("SELECT id, name FROM item WHERE id > :top");
  none.bind("top", 100);
  const struct {
    Legacy_Cursor::Mode mode;
    const char* out;
  } cases[] = {
      {Legacy_Cursor::MODE_ROWS, "[]"},
      {Legacy_Cursor::MODE_FIRST_VAL, "null"},
      {Legacy_Cursor::MODE_RB_STD, R"({"names":["id","name"],"rows":[],"total":0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    Legacy_Cursor cursor(conn(), none, c.mode);
    EXPECT_EQ(json(cursor), c.out);
  }

  vevaded::Text_SQL broken("SELECT nothing FROM nowhere");
  test_support::Log_Capture log;
  Legacy_Cursor cursor(conn(), broken, Legacy_Cursor::MODE_ROWS);
  EXPECT_EQ(json(cursor), "<failed>");
  EXPECT_TRUE(log.contains(LM_ERROR, "SELECT nothing FROM nowhere")) << log.dump();
  EXPECT_FALSE(cursor);

  // An unbound parameter is refused rather than compared with null.
  vevaded::Text_SQL unbound("SELECT id FROM item WHERE id = :id");
  Legacy_Cursor missing(conn(), unbound, Legacy_Cursor::MODE_ROWS);
  EXPECT_EQ(json(missing), "<failed>");
}

TEST_F(SQLite_Cursor, TypedReadsWalkColumnsThenRows) {
  vevaded::Text_SQL query("SELECT id, name, price, note FROM item ORDER BY id");
  Legacy_Cursor cursor(conn(), query, Legacy_Cursor::MODE_ROWS);
  long long id = 0;
  std::string name, note = "untouched";
  double price = 0;
  cursor >> id >> name >> price >> note;
  ASSERT_TRUE(cursor) << cursor.errmsg();
  EXPECT_EQ(id, 1);
  EXPECT_EQ(name, "bolt");
  EXPECT_EQ(price, 0.5);
  EXPECT_EQ(note, "");  // null clears
  int id2 = 0;
  cursor >> id2 >> name >> price >> note;
  EXPECT_EQ(id2, 2);
  EXPECT_EQ(name, "nut \"M4\"");
  EXPECT_EQ(note, "x");
  std::map<std::string, json_spirit::Value> row;
  cursor >> row;
  ASSERT_TRUE(cursor);
  EXPECT_EQ(row.size(), 4u);
  EXPECT_TRUE(cursor.eof());
  long long past = -7;
  cursor >> past;
  EXPECT_FALSE(cursor);
  EXPECT_EQ(past, -7);
}

}  // namespace
