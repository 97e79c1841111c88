// The legacy cursor: every output mode end to end (YAJL text and JSON values), typed and row
// reads, failures with their log messages; the legacy manager against the registry.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <yajl/yajl_gen.h>

#include "models/database/sql/legacy_cursor.h"
#include "models/database/sql/legacy_manager.h"
#include "models/database/sql/printers/query_result_pipe_printer.h"
#include "models/database/sql/printers/query_result_yajl_printer.h"
#include "support/log_capture.h"
#include "support/registry_fixture.h"
#include "support/scripted_sql.h"
#include "support/sqlite_test_support.h"

using database::Database;
using database::sql::Legacy_Cursor;
using database::sql::Legacy_Manager;
using database::sql::Query_Result_Handler;
using test_support::Log_Capture;
using test_support::Recording_Printer;
using test_support::Scripted_Connection;
using test_support::Scripted_Result;
using V = test_support::Scripted_Value;
using Calls = std::vector<std::string>;

namespace {

// Two columns and two rows, the fixture's default row result; most expected outputs below, such as
// [[1,"a"],[2,"b"]], are this data in the shape each mode gives.
Scripted_Result id_name_rows() {
  Scripted_Result r;
  r.names = {"id", "name"};
  r.rows = {{V::Int(1), V::Text("a")}, {V::Int(2), V::Text("b")}};
  return r;
}

// One column and one row standing for the answer of the count statement; its column name is the
// one that appears in the count failure message in TotalMode.
Scripted_Result count_of(V value) {
  Scripted_Result r;
  r.names = {"COUNT(*)"};
  r.rows = {{value}};
  return r;
}

// Runs the cursor's JSON generation on a fresh YAJL generator and returns the text.
std::string to_yajl(Legacy_Cursor& cursor, bool* ok = nullptr) {
  // The generator has a default allocator, and its output is copied into a std::string before
  // yajl_gen_free releases the buffer. Text is returned even when generation fails; only the
  // optional flag carries the result.
  yajl_gen gen = yajl_gen_alloc(nullptr);
  const bool result = cursor.generate(gen);
  const unsigned char* buf = nullptr;
  size_t len = 0;
  yajl_gen_get_buf(gen, &buf, &len);
  std::string text(reinterpret_cast<const char*>(buf), len);
  yajl_gen_free(gen);
  if (ok != nullptr) *ok = result;
  return text;
}

// Fixture shared by the cursor tests; the database type defaults to SQLite, and the Redis fixture
// passes its own type through this constructor.
struct Cursor_Test : ::testing::Test {
  explicit Cursor_Test(Database::Type type = Database::SQLITE) : conn(type) {}

  // Every test starts with the two id/name rows and a count of 2, which is where the "total":2 in
  // the expected JSON comes from.
  void SetUp() override { script(id_name_rows(), V::Int(2)); }

  // Any type other than MySQL, Redis included, gets SQLite's dialect, so the scripted texts match
  // what the cursor renders for that connection.
  vevaded::SQL::Database_Type dialect() const {
    return conn.db().type() == Database::MYSQL ? vevaded::SQL::DB_MYSQL : vevaded::SQL::DB_SQLITE;
  }
  // The scripted connection matches results by exact statement text, so results are registered
  // under the text get_sql renders for this dialect; the bindings are thrown away.
  std::string row_text() const {
    std::string text;
    vevaded::Named_Binds binds;
    return sql.get_sql(dialect(), text, binds);
  }
  // Same as row_text, for the count statement used by the modes that report a total.
  std::string count_text() const {
    std::string text;
    vevaded::Named_Binds binds;
    return sql.get_count_sql(dialect(), text, binds);
  }
  // Registers both statements; TotalMode relies on a later call for the same text being what the
  // next cursor receives.
  void script(Scripted_Result rows, V count) {
    conn.script(row_text(), std::move(rows));
    conn.script(count_text(), count_of(count));
  }

  Scripted_Connection conn;
  // One SQL object used by most cursors in a test; each output renders its text again from it.
  vevaded::Text_SQL sql{"SELECT id, name FROM t"};
  // Records each printer call as a string such as "print_int(0,id,1)", so exact call orders can be
  // compared.
  Recording_Printer printer;
};

// The second argument acts as a length, with 0 reading the whole string: "rowsx" with 4 matches
// "rows". Matching is case sensitive, a prefix such as "row" matches nothing, and empty or null
// names give MODE_NONE.
TEST(Legacy_Cursor_Names, ModeNamesTable) {
  EXPECT_EQ(Legacy_Cursor::name_to_mode("rows", 0), Legacy_Cursor::MODE_ROWS);
  EXPECT_EQ(Legacy_Cursor::name_to_mode("rowsx", 4), Legacy_Cursor::MODE_ROWS);
  EXPECT_EQ(Legacy_Cursor::name_to_mode("ROWS", 0), Legacy_Cursor::MODE_NONE);
  EXPECT_EQ(Legacy_Cursor::name_to_mode("", 0), Legacy_Cursor::MODE_NONE);
  EXPECT_EQ(Legacy_Cursor::name_to_mode(nullptr, 0), Legacy_Cursor::MODE_NONE);
  EXPECT_EQ(Legacy_Cursor::name_to_mode("row", 0), Legacy_Cursor::MODE_NONE);
  // MODE_NAME_ROWS has no name, so it can only be chosen by its value, never parsed from text.
  EXPECT_EQ(Legacy_Cursor::mode_to_name(Legacy_Cursor::MODE_NAME_ROWS), nullptr);
  EXPECT_EQ(Legacy_Cursor::mode_to_name(Legacy_Cursor::MODE_NONE), nullptr);
  // Every named mode goes both ways.
  const char* names[] = {"names", "first_row", "first_col", "first_val", "orm_first_row", "rows", "orm_rows",
                         "total", "header", "rb_std", "rb_orm", "rb_orm_total", "rb_orm_rows"};
  // Paired by index with names; each name must turn into its number and each number back into the
  // same name.
  const int modes[] = {1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14};
  for (std::size_t i = 0; i < sizeof modes / sizeof modes[0]; ++i) {
    EXPECT_EQ(Legacy_Cursor::name_to_mode(names[i]), modes[i]) << names[i];
    EXPECT_STREQ(Legacy_Cursor::mode_to_name(static_cast<Legacy_Cursor::Mode>(modes[i])), names[i]);
  }
}

// One mode with its expected JSON text and the out_rows_count after generating it.
struct Mode_Case {
  Legacy_Cursor::Mode mode;
  const char* json;
  // 2 only for the modes that emit every row; name, single-row, single-value and total modes leave
  // 0.
  long long rows_count;
};

const Mode_Case mode_cases[] = {
    {Legacy_Cursor::MODE_NAMES, R"(["id","name"])", 0},
    {Legacy_Cursor::MODE_FIRST_ROW, R"([1,"a"])", 0},
    {Legacy_Cursor::MODE_FIRST_COL, R"([1,2])", 0},
    {Legacy_Cursor::MODE_FIRST_VAL, R"(1)", 0},
    {Legacy_Cursor::MODE_ORM_FIRST_ROW, R"({"id":1,"name":"a"})", 0},
    {Legacy_Cursor::MODE_ROWS, R"([[1,"a"],[2,"b"]])", 2},
    {Legacy_Cursor::MODE_NAME_ROWS, R"([["id","name"],[1,"a"],[2,"b"]])", 2},
    {Legacy_Cursor::MODE_ORM_ROWS, R"([{"id":1,"name":"a"},{"id":2,"name":"b"}])", 2},
    {Legacy_Cursor::MODE_TOTAL, R"(2)", 0},
    {Legacy_Cursor::MODE_HEADER, R"({"names":["id","name"],"total":2})", 0},
    {Legacy_Cursor::MODE_RB_STD, R"({"names":["id","name"],"rows":[[1,"a"],[2,"b"]],"total":2})", 2},
    {Legacy_Cursor::MODE_RB_ORM, R"({"rows":[{"id":1,"name":"a"},{"id":2,"name":"b"}],"total":2})", 2},
    {Legacy_Cursor::MODE_RB_ORM_TOTAL, R"({"total":2})", 0},
    {Legacy_Cursor::MODE_RB_ORM_ROWS, R"({"rows":[{"id":1,"name":"a"},{"id":2,"name":"b"}]})", 2},
};

// Each case uses two fresh cursors, because a cursor that already produced output continues from
// its end. The value is set beforehand so the check shows that fetch replaces it.
TEST_F(Cursor_Test, EveryModeIntoYajlAndIntoJsonValue) {
  for (const Mode_Case& c : mode_cases) {
    SCOPED_TRACE(std::string("mode ") + std::to_string(c.mode));
    Legacy_Cursor to_text(conn, sql, c.mode);
    bool ok = false;
    EXPECT_EQ(to_yajl(to_text, &ok), c.json);
    EXPECT_TRUE(ok);
    EXPECT_EQ(to_text.out_rows_count(), c.rows_count);

    Legacy_Cursor to_value(conn, sql, c.mode);
    json_spirit::Value value("not reset");
    EXPECT_TRUE(to_value.fetch(value));
    EXPECT_EQ(json_spirit::JSON_Dump(value, false).str(), c.json);
  }
}

// On MySQL the named placeholder is rewritten to "?" with the value moved into a positional list,
// and the flags given to the cursor reach the prepare call unchanged.
TEST_F(Cursor_Test, MysqlUsesPositionalBindingsAndFlags) {
  Scripted_Connection my(Database::MYSQL);
  vevaded::Text_SQL q("SELECT name FROM t WHERE id = :id");
  q.bind("id", vevaded::Binding_Value(7));
  Legacy_Cursor cursor(my, q, Legacy_Cursor::MODE_ROWS, 0x55);
  EXPECT_TRUE(cursor.init());
  ASSERT_EQ(my.prepared.size(), 1u);
  EXPECT_FALSE(my.prepared[0].named);
  EXPECT_EQ(my.prepared[0].sql, "SELECT name FROM t WHERE id = ?");
  EXPECT_EQ(my.prepared[0].positional_binds, (std::vector<vevaded::Binding_Value>{vevaded::Binding_Value(7)}));
  EXPECT_EQ(my.prepared[0].flags, 0x55u);
  // sql_text reports the rewritten text that was prepared, not the text the SQL object was built
  // from.
  EXPECT_EQ(cursor.sql_text(), "SELECT name FROM t WHERE id = ?");

  // The same SQL object on the SQLite fixture keeps its named binding; the name is stored without
  // its colon.
  Legacy_Cursor lite(conn, q, Legacy_Cursor::MODE_ROWS);
  EXPECT_TRUE(lite.init());
  EXPECT_TRUE(conn.prepared.back().named);
  EXPECT_EQ(conn.prepared.back().named_binds.at("id"), vevaded::Binding_Value(7));
}

// The cursor keeps its own reference to the intrusive pointer, so dropping the test's reference
// before generating still leaves the SQL object alive.
TEST_F(Cursor_Test, SharedSqlObjectIsKeptAlive) {
  ACE_Intrusive_Auto_Ptr<vevaded::SQL> shared(new vevaded::Text_SQL("SELECT id, name FROM t"));
  Legacy_Cursor cursor(conn, shared, Legacy_Cursor::MODE_ROWS);
  shared = ACE_Intrusive_Auto_Ptr<vevaded::SQL>();
  EXPECT_EQ(to_yajl(cursor), R"([[1,"a"],[2,"b"]])");
}

TEST_F(Cursor_Test, EmptyResults) {
  Scripted_Result empty = id_name_rows();
  empty.rows.clear();
  // Same column names, no rows, and a count of 0.
  script(empty, V::Int(0));
  const std::vector<std::pair<Legacy_Cursor::Mode, const char*>> cases = {
      {Legacy_Cursor::MODE_ROWS, "[]"},
      {Legacy_Cursor::MODE_FIRST_VAL, "null"},
      {Legacy_Cursor::MODE_FIRST_ROW, "[]"},
      {Legacy_Cursor::MODE_ORM_FIRST_ROW, "{}"},
      {Legacy_Cursor::MODE_RB_STD, R"({"names":["id","name"],"rows":[],"total":0})"},
  };
  for (const auto& c : cases) {
    Legacy_Cursor cursor(conn, sql, c.first);
    json_spirit::Value value;
    EXPECT_TRUE(cursor.fetch(value));
    EXPECT_EQ(json_spirit::JSON_Dump(value, false).str(), c.second);
    // After fetching from an empty result the cursor reports end of data in every mode listed.
    EXPECT_TRUE(cursor.eof());
  }
}

// Keys and the total carry column index -1 because they belong to no result column; column names
// go through print_name with their index.
TEST_F(Cursor_Test, RowBaseStandardExactCalls) {
  Legacy_Cursor cursor(conn, sql, Legacy_Cursor::MODE_RB_STD);
  EXPECT_TRUE(cursor.generate(printer));
  EXPECT_EQ(printer.calls,
            (Calls{"start_map", "print_key(-1,names)", "start_array", "print_name(0,id)", "print_name(1,name)",
                   "end_array", "print_key(-1,rows)", "start_array", "start_array", "print_int(0,id,1)",
                   "print_cstr(1,name,a,1)", "end_array", "start_array", "print_int(0,id,2)",
                   "print_cstr(1,name,b,1)", "end_array", "end_array", "print_key(-1,total)",
                   "print_int(-1,total,2)", "end_map"}));
  EXPECT_EQ(cursor.out_rows_count(), 2);
  // The row statement runs once, the count statement once.
  ASSERT_EQ(conn.prepared.size(), 2u);
  // The row statement is prepared before the count statement.
  EXPECT_EQ(conn.prepared[0].sql, row_text());
  EXPECT_EQ(conn.prepared[1].sql, count_text());
}

TEST_F(Cursor_Test, TotalMode) {
  // Replaces the count answer with 42 for the cursor created next.
  script(id_name_rows(), V::Int(42));
  Legacy_Cursor cursor(conn, sql, Legacy_Cursor::MODE_TOTAL);
  EXPECT_TRUE(cursor.generate(printer));
  EXPECT_EQ(printer.calls, (Calls{"print_int(-1,total,42)"}));
  ASSERT_EQ(conn.prepared.size(), 1u);  // the row statement does not run
  // A null count reads as 0 and succeeds.
  script(id_name_rows(), V::Null());
  printer.calls.clear();
  // The Null count answer is scripted just above.
  Legacy_Cursor null_count(conn, sql, Legacy_Cursor::MODE_TOTAL);
  EXPECT_TRUE(null_count.generate(printer));
  EXPECT_EQ(printer.calls, (Calls{"print_int(-1,total,0)"}));
  // A count that cannot be read keeps what the accessor answered, and the failure is logged.
  script(id_name_rows(), V::Failing(V::Int(3)));
  printer.calls.clear();
  // The scripted value answers 0 while reporting an error; generation still succeeds, and the log
  // names the row, column, statement text, database and the connection's error code and text.
  Legacy_Cursor broken(conn, sql, Legacy_Cursor::MODE_TOTAL);
  Log_Capture log;
  EXPECT_TRUE(broken.generate(printer));
  EXPECT_EQ(printer.calls, (Calls{"print_int(-1,total,0)"}));
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to output integer at row 0, column 0(COUNT(*)) in SQL[" + count_text() +
                                         "] query result set from database 'scripted': 42, scripted failure\n"))
      << log.dump();
  // A count statement without a row leaves -1, which is printed and fails.
  Scripted_Result no_row = count_of(V::Int(1));
  no_row.rows.clear();
  conn.script(count_text(), no_row);
  printer.calls.clear();
  // With no row in the count result, -1 is printed and generate returns false.
  Legacy_Cursor none(conn, sql, Legacy_Cursor::MODE_TOTAL);
  EXPECT_FALSE(none.generate(printer));
  EXPECT_EQ(printer.calls, (Calls{"print_int(-1,total,-1)"}));
}

// Each typed read takes the next column, and a read past the last column moves to the next row.
// Reading the last column of the last row sets eof but leaves the cursor in a good state; only the
// read after that fails.
TEST_F(Cursor_Test, TypedReadsWalkColumnsThenRows) {
  Legacy_Cursor cursor(conn, sql, Legacy_Cursor::MODE_ROWS);
  int a = 0, b = 0, c = 0;
  cursor >> a >> b >> c;  // "a" read as an integer is 0: the third read starts the next row
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0);
  EXPECT_EQ(c, 2);
  std::string name;
  cursor >> name;
  EXPECT_EQ(name, "b");
  EXPECT_TRUE(cursor.eof());
  EXPECT_TRUE(cursor);
  // Past the end: the check fails and the target is untouched.
  long long untouched = 77;
  cursor >> untouched;
  EXPECT_EQ(untouched, 77);
  EXPECT_FALSE(cursor);
}

// One row of every stored kind and one row of nulls, read into a range of C++ target types.
TEST_F(Cursor_Test, TypedReadsOfEveryKind) {
  Scripted_Result r;
  r.names = {"i", "d", "s", "b", "j", "n", "t"};
  r.rows = {{V::Int(70000), V::Real(2.5), V::Text("text"), V::Blob(std::string("\0\x01", 2)),
             V::Text("{\"k\":[1]}"), V::Null(), V::Int(-1)},
            {V::Null(), V::Null(), V::Null(), V::Null(), V::Null(), V::Null(), V::Null()}};
  script(r, V::Int(2));
  Legacy_Cursor cursor(conn, sql, Legacy_Cursor::MODE_ROWS);
  short sh = 0;
  double d = 0;
  plinth::secure_string ss;
  std::basic_string<unsigned char> us;
  json_spirit::Value j;
  bool flag = true;
  unsigned short ush = 0;
  cursor >> sh >> d >> ss >> us >> j >> flag >> ush;
  // 70000 does not fit a short, so the value is cut to the target type rather than rejected;
  // likewise -1 becomes the largest unsigned short.
  EXPECT_EQ(sh, static_cast<short>(70000));  // truncated to the target type
  EXPECT_EQ(d, 2.5);
  EXPECT_EQ(std::string(ss.begin(), ss.end()), "text");
  // The blob's two bytes, the first of them zero, arrive whole, so the embedded zero does not end
  // the value.
  EXPECT_EQ(us, (std::basic_string<unsigned char>{0, 1}));
  EXPECT_EQ(json_spirit::JSON_Dump(j, false).str(), R"({"k":[1]})");
  EXPECT_FALSE(flag);
  EXPECT_EQ(ush, static_cast<unsigned short>(-1));
  // Nulls: numbers 0, texts cleared, JSON null, false.
  long l = 5;
  int i = 5;
  std::string s = "x";
  plinth::secure_ustring sus(2, 'y');
  // Every target is given a non-empty starting value, so each check shows that a null overwrites
  // it.
  cursor >> l >> d >> s >> sus >> j >> i >> flag;
  EXPECT_EQ(l, 0);
  EXPECT_EQ(d, 0);
  EXPECT_TRUE(s.empty());
  EXPECT_TRUE(sus.empty());
  EXPECT_TRUE(j.is_null());
  EXPECT_EQ(i, 0);
  EXPECT_FALSE(flag);
  EXPECT_TRUE(cursor.eof());
  EXPECT_TRUE(cursor);
}

// The second column of the first row fails to read. The target keeps its value, the cursor goes
// into a failed state, and the error is logged with the row, column and name.
TEST_F(Cursor_Test, FailedReadStopsUntilClearRow) {
  Scripted_Result r = id_name_rows();
  r.rows[0][1] = V::Failing(V::Text("a"));
  script(r, V::Int(2));
  Legacy_Cursor cursor(conn, sql, Legacy_Cursor::MODE_ROWS);
  Log_Capture log;
  int id = 0;
  std::string name = "kept";
  cursor >> id >> name;
  EXPECT_EQ(id, 1);
  EXPECT_EQ(name, "kept");
  EXPECT_FALSE(cursor);
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to output string at row 0, column 1(name) in SQL[SELECT id, name FROM t] "
                                     "query result set from database 'scripted': 42, scripted failure\n"))
      << log.dump();
  cursor >> id;  // does nothing while failed
  EXPECT_EQ(id, 1);
  // clear_row returns the failed cursor to the first column of the current row and returns true,
  // so reading can go on.
  EXPECT_TRUE(cursor.clear_row());  // the row can be read again from its first column
  cursor >> id;
  EXPECT_EQ(id, 1);
  cursor.next();  // step over the unreadable column
  cursor >> id >> name;
  EXPECT_EQ(id, 2);
  EXPECT_EQ(name, "b");
}

// Reading into a map replaces the whole map, so the stale entry is gone, while reading into a
// vector takes the row's values in column order.
TEST_F(Cursor_Test, RowReads) {
  Legacy_Cursor cursor(conn, sql, Legacy_Cursor::MODE_ROWS);
  std::map<std::string, json_spirit::Value> row = {{"stale", json_spirit::Value(1)}};
  cursor >> row;
  EXPECT_EQ(json_spirit::JSON_Dump(json_spirit::Value(json_spirit::Object(row)), false).str(), R"({"id":1,"name":"a"})");
  std::vector<json_spirit::Value> values;
  cursor >> values;
  EXPECT_EQ(json_spirit::JSON_Dump(json_spirit::Value(json_spirit::Array(values)), false).str(), R"([2,"b"])");
  EXPECT_TRUE(cursor.eof());
  Recording_Printer p;
  // A printer read past the last row makes no call and puts the cursor into the failed state.
  cursor >> p;  // past the end
  EXPECT_TRUE(p.calls.empty());
  EXPECT_FALSE(cursor);
}

TEST_F(Cursor_Test, RowReadThroughHandlerAndItsFailure) {
  // Key table closed by a null entry; each entry has the key, its length and the translation, here
  // renaming "name" to "title".
  const database::Key2_Value_T<Query_Result_Handler::Key_Tran> keys[] = {
      {"name", 4, {"title", database::sql::Connection::KEY_RENAME, 0}}, {nullptr, 0, {nullptr, 0, 0}}};
  Legacy_Cursor cursor(conn, sql, Legacy_Cursor::MODE_ROWS);
  cursor.key_trans(keys);
  cursor >> printer;
  // A row read into a printer emits a key and a value per column, with the renamed key in both.
  EXPECT_EQ(printer.calls, (Calls{"print_key(0,id)", "print_int(0,id,1)", "print_key(1,title)", "print_cstr(1,title,a,1)"}));
  printer.calls.clear();
  // From now on the printer fails each call whose name starts with "print_cstr", so the second
  // row's name fails.
  printer.fail_prefix = "print_cstr";
  Log_Capture log;
  cursor >> printer;
  EXPECT_FALSE(cursor);
  // The row number counts from 0, so row 1 is the second row. The connection itself has no error,
  // hence "0, OK".
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to output row 1 in SQL[SELECT id, name FROM t] query result set from "
                                     "database 'scripted': 0, OK\n"))
      << log.dump();
}

TEST_F(Cursor_Test, HandlerTranslatesAndDeltasRestartPerOutput) {
  // The delta translation on "id" prints each value minus the one before it: 1, then 2 - 1 = 1.
  const database::Key2_Value_T<Query_Result_Handler::Val_Tran> vals[] = {
      {"id", 2, {Query_Result_Handler::VAL_DELTA, 0}}, {nullptr, 0, {Query_Result_Handler::VAL_NONE, 0}}};
  Query_Result_Handler handler;
  handler.val_trans(vals);
  Legacy_Cursor cursor(conn, sql, Legacy_Cursor::MODE_FIRST_COL, handler);
  EXPECT_EQ(to_yajl(cursor), "[1,1]");
  // The delta state starts over on the second output, so the second output again reads [1,1].
  cursor.mode(Legacy_Cursor::MODE_FIRST_COL);  // a setter: the next output runs the statement again
  EXPECT_EQ(to_yajl(cursor), "[1,1]");
  // FIRST_COL needs no count, so each of the two outputs prepared only the row statement.
  EXPECT_EQ(conn.prepared.size(), 2u);
  // Back to the cursor's own handler, which has no tables.
  Query_Result_Handler* own = cursor.result_handler(nullptr);
  EXPECT_EQ(own, cursor.result_handler());
  EXPECT_NE(own, &handler);
  cursor.flags(1);
  EXPECT_EQ(to_yajl(cursor), "[1,2]");
}

// With no setter called between outputs, the second output finds the rows used up and gives an
// empty array.
TEST_F(Cursor_Test, SecondOutputWithoutSetterContinuesFromTheEnd) {
  Legacy_Cursor cursor(conn, sql, Legacy_Cursor::MODE_ROWS);
  EXPECT_EQ(to_yajl(cursor), R"([[1,"a"],[2,"b"]])");
  EXPECT_EQ(to_yajl(cursor), "[]");
}

TEST_F(Cursor_Test, PipePrinterCarriesTheOutputAndIsLeftAsItWas) {
  Legacy_Cursor cursor(conn, sql, Legacy_Cursor::MODE_NAMES);
  // The cursor owns the pipe printer through the unique_ptr; the pipe keeps the address of the
  // fixture's printer, which lives as long as the fixture.
  cursor.result_printer(std::unique_ptr<database::sql::Query_Result_Pipe_Printer>(
      new database::sql::Query_Result_Pipe_Printer(&printer)));
  ASSERT_NE(cursor.result_printer(), nullptr);
  EXPECT_EQ(to_yajl(cursor), R"(["id","name"])");
  EXPECT_EQ(cursor.result_printer()->target(), &printer);
  // Outputs to a printer go straight to it, not through the pipe.
  EXPECT_TRUE(printer.calls.empty());
}

// One broken setup: setup breaks the connection or the cursor before generation, and the log must
// hold the message at the given priority.
struct Failure_Case {
  const char* what;
  std::function<void(Scripted_Connection&, Legacy_Cursor&)> setup;
  ACE_Log_Priority priority;
  std::string message;
};

// Each case has its own connection scripted with only the row statement, which is all MODE_ROWS
// needs. After the failed generation, typed reads and fetch must fail too.
TEST_F(Cursor_Test, BadInputIsLoggedAndFails) {
  vevaded::Text_SQL empty_sql("");
  const std::string text = row_text();
  const std::vector<Failure_Case> cases = {
      {"statement that does not prepare", [&](Scripted_Connection& c, Legacy_Cursor&) { c.fail_prepare(text); },
       LM_ERROR, "Failed init query for cursor generation: SELECT id, name FROM t\n"},
      {"statement whose first fetch fails",
       [&](Scripted_Connection& c, Legacy_Cursor&) {
         Scripted_Result r = id_name_rows();
         // The first fetch of this result fails, which is reported the same way as a failed
         // prepare.
         r.fail_fetch = 0;
         c.script(text, r);
       },
       LM_ERROR, "Failed init query for cursor generation: SELECT id, name FROM t\n"},
      {"SQL object without text", [&](Scripted_Connection&, Legacy_Cursor& c) { c.sql(&empty_sql); }, LM_ERROR,
       "Failed to generate SQL for cursor.\n"},
      {"unknown mode", [](Scripted_Connection&, Legacy_Cursor& c) { c.mode(static_cast<Legacy_Cursor::Mode>(15)); },
       LM_ERROR, "Unknown cursor generation mode: 15.\n"},
      {"mode none", [](Scripted_Connection&, Legacy_Cursor& c) { c.mode(Legacy_Cursor::MODE_NONE); }, LM_ERROR,
       "Unknown cursor generation mode: 0.\n"},
      {"no SQL object",
       [](Scripted_Connection&, Legacy_Cursor& c) { c.sql(static_cast<const vevaded::SQL*>(nullptr)); }, LM_EMERGENCY,
       "sql_ is NULL:\n"},
      {"no connection", [](Scripted_Connection&, Legacy_Cursor& c) { c.conn(nullptr); }, LM_EMERGENCY,
       "conn_ is NULL:\n"},
      {"column without name",
       [&](Scripted_Connection& c, Legacy_Cursor&) {
         Scripted_Result r = id_name_rows();
         // A column without a name makes the query itself fail.
         r.names[1] = std::nullopt;
         c.script(text, r);
       },
       LM_ERROR, "Failed to query database.\n"},
  };
  for (const Failure_Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scripted_Connection fresh;
    fresh.script(text, id_name_rows());
    Legacy_Cursor cursor(fresh, sql, Legacy_Cursor::MODE_ROWS);
    c.setup(fresh, cursor);
    Log_Capture log;
    Recording_Printer out;
    // Every case fails the same way whether it breaks the connection, the SQL object or the mode.
    EXPECT_FALSE(cursor.generate(out));
    EXPECT_TRUE(log.contains(c.priority, c.message)) << log.dump();
    // Cases at LM_EMERGENCY also log the source file of the cursor.
    if (c.priority == LM_EMERGENCY) {
      EXPECT_TRUE(log.contains(LM_EMERGENCY, "legacy_cursor.cpp:")) << log.dump();
    }
    int untouched = 9;
    cursor >> untouched;
    // The target is checked only while the mode is still ROWS, and the case of the nameless column
    // is left out, so the test makes no claim about the target there.
    if (cursor.mode() == Legacy_Cursor::MODE_ROWS && std::string(c.what) != "column without name") {
      EXPECT_EQ(untouched, 9);
    }
    // fetch must fail, leave the value null and log its own message.
    json_spirit::Value value;
    EXPECT_FALSE(cursor.fetch(value));
    EXPECT_TRUE(value.is_null());
    EXPECT_TRUE(log.contains(LM_ERROR, "Failed to fetch result: ")) << log.dump();
  }
}

// With no connection, JSON output fails with a message of its own, different from the "conn_ is
// NULL" one logged on the printer path.
TEST_F(Cursor_Test, NullConnectionForJsonOutput) {
  Legacy_Cursor cursor(conn, sql, Legacy_Cursor::MODE_ROWS);
  cursor.conn(nullptr);
  Log_Capture log;
  bool ok = true;
  // Nothing at all is written to the generator.
  EXPECT_EQ(to_yajl(cursor, &ok), "");
  EXPECT_FALSE(ok);
  EXPECT_TRUE(log.contains(LM_ERROR, "Session or SQL is null.\n")) << log.dump();
}

TEST_F(Cursor_Test, DatabaseTextNeverChangesTheShape) {
  Scripted_Result r;
  // Column names and values full of JSON punctuation must end up as plain keys and strings, never
  // changing the structure of the result.
  r.names = {"\"],[\"", "k\\\"}"};
  r.rows = {{V::Text("\"}]}{,"), V::Blob(std::string("\0\"\n", 3))}};
  script(r, V::Int(1));
  Legacy_Cursor cursor(conn, sql, Legacy_Cursor::MODE_RB_ORM);
  json_spirit::Value value;
  ASSERT_TRUE(cursor.fetch(value));
  const auto& rows = value.get_obj().at("rows").get_array();
  ASSERT_EQ(rows.size(), 1u);
  const auto& row = rows[0].get_obj();
  ASSERT_EQ(row.size(), 2u);
  EXPECT_EQ(row.at("\"],[\"").get_str(), "\"}]}{,");
  // Blob bytes become lowercase hex inside x'...', so the zero byte, the quote and the newline
  // stay text.
  EXPECT_EQ(row.at("k\\\"}").get_str(), "x'00220a'");  // bytes in the binary form
  EXPECT_EQ(value.get_obj().at("total").get_int64(), 1);
}

// The Redis type still renders SQLite text through dialect, so only the cursor's handling of the
// database type differs.
struct Redis_Cursor_Test : Cursor_Test {
  Redis_Cursor_Test() : Cursor_Test(Database::REDIS) {}
};

// With a database type the cursor does not handle, init fails and logs the type, and after that
// every operation does nothing.
TEST_F(Redis_Cursor_Test, UnknownDatabaseTypeReadsNothing) {
  Legacy_Cursor cursor(conn, sql, Legacy_Cursor::MODE_ROWS);
  Log_Capture log;
  EXPECT_FALSE(cursor.init());
  EXPECT_TRUE(log.contains(LM_ERROR, "Unknown database type: 3.\n")) << log.dump();
  int v = 4;
  cursor >> v;
  EXPECT_EQ(v, 4);
  EXPECT_TRUE(cursor.eof());
  EXPECT_FALSE(cursor.check());
  // With no row, next does nothing and clear_row returns false.
  cursor.next();  // no row to step over
  EXPECT_FALSE(cursor.clear_row());
  EXPECT_FALSE(cursor.generate(printer));
  EXPECT_TRUE(printer.calls.empty());
  EXPECT_TRUE(conn.prepared.empty());
}

// --- legacy manager ---

class Legacy_Manager_Test : public test_support::Registry_Fixture {
protected:
  // The singleton is closed before the registry fixture tears down, so no manager instance carries
  // over into the next test.
  void TearDown() override {
    Legacy_Manager::close_instance();
    Registry_Fixture::TearDown();
  }
};

// instance returns the same pointer until close_instance; a later call creates a new instance, so
// the result is not null.
TEST_F(Legacy_Manager_Test, SingletonLifecycle) {
  Legacy_Manager* first = Legacy_Manager::instance();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, Legacy_Manager::instance());
  Legacy_Manager::close_instance();
  EXPECT_NE(Legacy_Manager::instance(), nullptr);
}

// Four rounds of both getters make eight requests, more than the pool's limit of 5. Without each
// refused connection being returned, the plain request after the loop would fail.
TEST_F(Legacy_Manager_Test, ConnectionOfAnotherLayerIsRefusedAndReturned) {
  // The test connector makes plain connections, not SQL ones.
  ASSERT_TRUE(load_connectors({test_support::connector_record("sqlite")}));
  const Database& db = add_database(options("main"));
  Legacy_Manager* lm = Legacy_Manager::instance();
  ASSERT_NE(lm, nullptr);
  for (int i = 0; i < 4; ++i) {
    EXPECT_FALSE(lm->get_connection("main"));
    EXPECT_FALSE(lm->get_connection_r("main"));
  }
  EXPECT_FALSE(lm->create_connection(db));
  EXPECT_FALSE(lm->get_connection("nobody"));
  // Every refused connection went back: the pool's limit of 5 is not used up.
  ACE_Intrusive_Auto_Ptr<database::Connection> plain = manager().get_connection("main");
  EXPECT_TRUE(plain);
  // At most two connections are still open after all the refused ones.
  EXPECT_LE(connector->live.load(), 2);
}

// Runs against real SQLite through the manager: a named binding, a NULL text and a NULL real in
// JSON output and in typed reads.
TEST_F(Legacy_Manager_Test, SqliteConnectionEndToEnd) {
  ASSERT_NE(sqlite_test::connector(), nullptr);
  database::Options o = options("real");
  add_database(o);
  ACE_Intrusive_Auto_Ptr<database::sql::Connection> conn = Legacy_Manager::instance()->get_connection("real");
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->execute(std::string("CREATE TABLE t(id INTEGER, name TEXT, data BLOB, v REAL);"
                                        "INSERT INTO t VALUES(1, 'a', x'00ff', 0.5), (2, NULL, NULL, NULL);")));
  // The blob column is left out of the select on purpose, so only the integer, text and real paths
  // are checked here.
  vevaded::Text_SQL q("SELECT id, name, v FROM t WHERE id >= :min ORDER BY id");
  q.bind("min", vevaded::Binding_Value(1));
  Legacy_Cursor rb(*conn, q, Legacy_Cursor::MODE_RB_STD);
  json_spirit::Value value;
  ASSERT_TRUE(rb.fetch(value));
  EXPECT_EQ(json_spirit::JSON_Dump(value, false).str(),
            R"({"names":["id","name","v"],"rows":[[1,"a",0.5],[2,null,null]],"total":2})");
  Legacy_Cursor reader(*conn, q, Legacy_Cursor::MODE_ROWS);
  long long id = 0;
  std::string name;
  double v = 0;
  reader >> id >> name >> v;
  EXPECT_EQ(id, 1);
  EXPECT_EQ(name, "a");
  EXPECT_EQ(v, 0.5);
  reader >> id >> name >> v;
  EXPECT_EQ(id, 2);
  // The NULL name clears the string that held "a" from the first row.
  EXPECT_TRUE(name.empty());
  EXPECT_TRUE(reader.eof());
  EXPECT_TRUE(reader);
}

}  // namespace
