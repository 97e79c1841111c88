// The generation modes of the SQL connection: the exact order of printer and handler calls.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "models/database/sql/connection.h"
#include "models/database/sql/query_result_handler.h"
#include "support/log_capture.h"
#include "support/scripted_sql.h"

using database::sql::Connection;
using database::sql::Query;
using database::sql::Query_Iterator;
using database::sql::Query_Result_Handler;
using database::sql::Query_Result_Printer;
using test_support::Recording_Printer;
using test_support::Scripted_Connection;
using test_support::Scripted_Result;
using V = test_support::Scripted_Value;
using Calls = std::vector<std::string>;
using Named = std::map<std::string, vevaded::Binding_Value>;
using Key_Row = database::Key2_Value_T<Query_Result_Handler::Key_Tran>;

namespace {

// Writes its hook calls into the printer's call list, so that their place among the printer
// calls shows.
class Tracing_Handler : public Query_Result_Handler {
public:
  // The key table is handed to the base class through key_trans; with no table, column names reach
  // the printer and the hooks unchanged, as the abort and empty-result tests show.
  explicit Tracing_Handler(Recording_Printer& log, const Key_Row* keys = nullptr) : log_(log) {
    key_trans(keys);
  }
  // Each hook returns its flag, so a test makes one hook refuse by setting it false; the default
  // true lets generation go on.
  bool preview_result = true;
  bool pre_end_names_result = true;
  bool pre_end_rows_result = true;
  bool skip_result = true;

protected:
  // The name logged is the name after key translation, so with the rename table this records
  // "title" rather than "name". In the worked cases it is called for the first row only.
  bool preview_name_i(int col, const char* name) override {
    log_.calls.push_back("preview_name(" + std::to_string(col) + "," + name + ")");
    return preview_result;
  }
  bool handle_pre_end_names_i(Connection&, Query_Result_Printer&) override {
    log_.calls.push_back("pre_end_names");
    return pre_end_names_result;
  }
  // The flag is logged as 1 in the map modes (6 and 8) and as 0 in the array modes (3 and 7),
  // which lets the tables tell the two row shapes apart.
  bool handle_pre_end_row_i(Connection&, bool orm, Query_Result_Printer&) override {
    log_.calls.push_back(std::string("pre_end_row(") + (orm ? "1" : "0") + ")");
    return true;
  }
  bool handle_pre_end_rows_i(Connection&, bool orm, Query_Result_Printer&) override {
    log_.calls.push_back(std::string("pre_end_rows(") + (orm ? "1" : "0") + ")");
    return pre_end_rows_result;
  }
  // Called in place of printing a column whose key action is KEY_SKIP. Generation takes its answer
  // as the answer of that value step, so returning false stops the run.
  bool skip_integer_i(Connection&, int col, const char* name, long long v) override {
    log_.calls.push_back("skip_integer(" + std::to_string(col) + "," + name + "," + std::to_string(v) + ")");
    return skip_result;
  }
  bool skip_string_i(Connection&, int col, const char* name, const char* text, unsigned long long len) override {
    log_.calls.push_back("skip_string(" + std::to_string(col) + "," + name + "," + std::string(text, len) + ")");
    return skip_result;
  }

private:
  // Holds a reference, so the printer must outlive the handler. Appending to the printer's own
  // list is what puts hook calls in order among the printer calls.
  Recording_Printer& log_;
};

// One rename entry: the key "name" with its length 4, translated to "title". The all-null row ends
// the table.
const Key_Row rename_name[] = {
    {"name", 4, {"title", Connection::KEY_RENAME, 0}},
    {nullptr, 0, {nullptr, 0, 0}},
};

// The standard input: two columns and two rows, so a mode that walks every row reports a count of
// 2.
Scripted_Result id_name_rows() {
  Scripted_Result r;
  r.names = {"id", "name"};
  r.rows = {{V::Int(1), V::Text("a")}, {V::Int(2), V::Text("b")}};
  return r;
}

// The count starts at 99, so a test can see whether the dispatcher overwrote it (to 0 or to the
// row count).
struct Generation_Test : ::testing::Test {
  Scripted_Connection conn;
  Recording_Printer printer;
  long long count = 99;

  // Scripts the result for the statement "select" and runs the dispatcher with no bindings. The
  // mode is cast from int, so out-of-range values such as 0 or 100 can be passed, and the
  // dispatcher's own result is returned.
  bool run(Scripted_Result result, int mode, Query_Result_Handler* handler = nullptr) {
    conn.script("select", std::move(result));
    return conn.query("select", static_cast<const Named*>(nullptr), printer,
                      static_cast<Connection::Gen_Mode>(mode), handler, &count);
  }
};

// One expected run: the mode, whether the renaming handler is passed, the exact calls, and the
// count left behind.
struct Worked_Case {
  int mode;
  bool with_handler;
  Calls calls;
  long long count;
};

// Mode 7 prints each row as its own array. Every value names its column index and name; strings
// also carry their length, for example "a" with length 1.
const Calls mode7_plain = {"start_array", "print_int(0,id,1)", "print_cstr(1,name,a,1)", "end_array",
                           "start_array", "print_int(0,id,2)", "print_cstr(1,name,b,1)", "end_array"};
// With the renaming handler, the name is previewed once per column in the first row only, under
// its new name. pre_end_row comes before each end_array, and pre_end_rows follows the last row.
const Calls mode7_renamed = {"start_array",         "preview_name(0,id)",  "print_int(0,id,1)",
                             "preview_name(1,title)", "print_cstr(1,title,a,1)", "pre_end_row(0)",
                             "end_array",           "start_array",         "print_int(0,id,2)",
                             "print_cstr(1,title,b,1)", "pre_end_row(0)",  "end_array",
                             "pre_end_rows(0)"};

// Takes the first list by value, so the callers' constants stay untouched.
Calls concat(Calls a, const Calls& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// In these expectations only modes 1, 7 and 8 set the count to 2; the others leave 0. Mode 4
// prints the first column of every row, and mode 5 prints only the first value. The handler never
// renames "id", so modes 4 and 5 look the same with and without it.
const std::vector<Worked_Case> worked_cases = {
    {7, false, mode7_plain, 2},
    {1, false, concat({"start_array", "print_name(0,id)", "print_name(1,name)", "end_array"}, mode7_plain), 2},
    {2, false, {"start_array", "print_name(0,id)", "print_name(1,name)", "end_array"}, 0},
    {3, false, {"print_int(0,id,1)", "print_cstr(1,name,a,1)"}, 0},
    {4, false, {"print_int(0,id,1)", "print_int(0,id,2)"}, 0},
    {5, false, {"print_int(0,id,1)"}, 0},
    {6, false, {"print_key(0,id)", "print_int(0,id,1)", "print_key(1,name)", "print_cstr(1,name,a,1)"}, 0},
    {8, false, {"start_map", "print_key(0,id)", "print_int(0,id,1)", "print_key(1,name)", "print_cstr(1,name,a,1)",
                "end_map", "start_map", "print_key(0,id)", "print_int(0,id,2)", "print_key(1,name)",
                "print_cstr(1,name,b,1)", "end_map"},
     2},
    {7, true, mode7_renamed, 2},
    {1, true,
     concat({"start_array", "print_name(0,id)", "print_name(1,title)", "pre_end_names", "end_array"}, mode7_renamed),
     2},
    {2, true, {"start_array", "print_name(0,id)", "print_name(1,title)", "pre_end_names", "end_array"}, 0},
    {3, true, {"print_int(0,id,1)", "print_cstr(1,title,a,1)", "pre_end_row(0)"}, 0},
    {4, true, {"print_int(0,id,1)", "print_int(0,id,2)"}, 0},
    {5, true, {"print_int(0,id,1)"}, 0},
    {6, true,
     {"print_key(0,id)", "print_int(0,id,1)", "print_key(1,title)", "print_cstr(1,title,a,1)", "pre_end_row(1)"},
     0},
    {8, true, {"start_map", "preview_name(0,id)", "print_key(0,id)", "print_int(0,id,1)", "preview_name(1,title)",
               "print_key(1,title)", "print_cstr(1,title,a,1)", "pre_end_row(1)", "end_map", "start_map",
               "print_key(0,id)", "print_int(0,id,2)", "print_key(1,title)", "print_cstr(1,title,b,1)",
               "pre_end_row(1)", "end_map", "pre_end_rows(1)"},
     2},
};

// The call list and the count are reset on each pass. A fresh handler is built each time but
// passed only when the case asks for it, so hook calls appear only in the handler cases.
TEST_F(Generation_Test, WorkedExampleEveryModeExactToTheCall) {
  for (const Worked_Case& c : worked_cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode) + (c.with_handler ? " with renaming handler" : ""));
    printer.calls.clear();
    count = 99;
    Tracing_Handler handler(printer, rename_name);
    EXPECT_TRUE(run(id_name_rows(), c.mode, c.with_handler ? &handler : nullptr));
    EXPECT_EQ(printer.calls, c.calls);
    EXPECT_EQ(count, c.count);
  }
}

// A plain handler without tables keeps every key, declines every value and lets every hook pass,
// so generation may leave it out: with it, with a derived handler that is consulted for the same
// answers, and without any handler, every mode prints the same calls.
TEST_F(Generation_Test, PlainHandlerWithoutTablesPrintsAsNoHandler) {
  // Each override counts the call and forwards it to the base. A nonzero count proves the handler
  // was really consulted, so the matching output does not come from its being ignored.
  struct Passing_Handler : Query_Result_Handler {
    int consulted = 0;
    bool preview_name_i(int col, const char* name) override {
      ++consulted;
      return Query_Result_Handler::preview_name_i(col, name);
    }
    bool handle_integer_i(Connection& c, int col, const char* name, long long v, Query_Result_Printer& p) override {
      ++consulted;
      return Query_Result_Handler::handle_integer_i(c, col, name, v, p);
    }
    bool handle_pre_end_names_i(Connection& c, Query_Result_Printer& p) override {
      ++consulted;
      return Query_Result_Handler::handle_pre_end_names_i(c, p);
    }
  };
  // Six columns cover integer, real, text, blob, null and a typed code with no printer. The second
  // row moves the null and uses empty text and blob, to catch zero-length handling.
  Scripted_Result r;
  r.names = {"i", "d", "s", "b", "n", "x"};
  r.rows = {{V::Int(-5), V::Real(2.5), V::Text("a"), V::Blob("hi"), V::Null(), V::Typed(7)},
            {V::Int(6), V::Null(), V::Text(""), V::Blob(""), V::Int(1), V::Typed(9)}};
  // In each mode, the run with no handler sets the result, calls and count that the plain and the
  // counting handlers must match.
  for (int mode = 1; mode <= 8; ++mode) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    printer.calls.clear();
    const bool bare_ok = run(r, mode);
    const Calls bare = printer.calls;
    const long long bare_count = count;
    EXPECT_FALSE(bare.empty());

    printer.calls.clear();
    Query_Result_Handler plain;
    EXPECT_EQ(run(r, mode, &plain), bare_ok);
    EXPECT_EQ(printer.calls, bare);
    EXPECT_EQ(count, bare_count);

    printer.calls.clear();
    Passing_Handler passing;
    EXPECT_EQ(run(r, mode, &passing), bare_ok);
    EXPECT_EQ(printer.calls, bare);
    EXPECT_EQ(count, bare_count);
    EXPECT_GT(passing.consulted, 0);
  }
}

// With no rows, modes 1 and 2 still print the names array, and mode 5 prints a null for the first
// column. Every other mode prints nothing, and every mode leaves a count of 0.
TEST_F(Generation_Test, EmptyResultEveryMode) {
  const std::vector<std::pair<int, Calls>> cases = {
      {1, {"start_array", "print_name(0,id)", "print_name(1,name)", "end_array"}},
      {2, {"start_array", "print_name(0,id)", "print_name(1,name)", "end_array"}},
      {3, {}},
      {4, {}},
      {5, {"print_null(0,id)"}},
      {6, {}},
      {7, {}},
      {8, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.first));
    printer.calls.clear();
    Scripted_Result r = id_name_rows();
    r.rows.clear();
    EXPECT_TRUE(run(r, c.first));
    EXPECT_EQ(printer.calls, c.second);
    EXPECT_EQ(count, 0);
  }
  // With a handler the empty row modes answer what the end-of-rows hook answers.
  for (int mode : {7, 8}) {
    printer.calls.clear();
    Scripted_Result r = id_name_rows();
    r.rows.clear();
    // There is no key table here, so the only call is the end-of-rows hook. It is logged with orm
    // 1 in mode 8 and 0 in mode 7, and its false answer becomes the run's result.
    Tracing_Handler handler(printer);
    handler.pre_end_rows_result = false;
    EXPECT_FALSE(run(r, mode, &handler));
    EXPECT_EQ(printer.calls, (Calls{std::string("pre_end_rows(") + (mode == 8 ? "1" : "0") + ")"}));
  }
}

// When the first fetch fails, modes 2, 7 and 8 still return true, and mode 2 still prints the
// names, which need no row. The other modes fail and print nothing.
TEST_F(Generation_Test, FailedFirstFetchEveryMode) {
  const std::vector<std::tuple<int, bool, Calls>> cases = {
      {1, false, {}},
      {2, true, {"start_array", "print_name(0,id)", "print_name(1,name)", "end_array"}},
      {3, false, {}},
      {4, false, {}},
      {5, false, {}},
      {6, false, {}},
      {7, true, {}},
      {8, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(std::get<0>(c)));
    printer.calls.clear();
    Scripted_Result r = id_name_rows();
    r.fail_fetch = 0;
    EXPECT_EQ(run(r, std::get<0>(c)), std::get<1>(c));
    EXPECT_EQ(printer.calls, std::get<2>(c));
  }
}

// When the second fetch fails, the first row stays printed, the array is closed, the count is 1
// and the call still succeeds.
TEST_F(Generation_Test, FetchErrorMidwayEndsRowsLikeEndOfData) {
  Scripted_Result r = id_name_rows();
  r.fail_fetch = 1;
  conn.script("select", r);
  // Flags are 0. The iterators are built here so that the error number can be read back after
  // generation.
  std::unique_ptr<Query> q(conn.create_query("select", static_cast<const Named*>(nullptr), 0));
  Query_Iterator it = q->begin();
  Query_Iterator end = q->end();
  EXPECT_TRUE(conn.query(it, end, printer, Connection::GEN_ROWS, nullptr, &count));
  EXPECT_EQ(printer.calls, (Calls{"start_array", "print_int(0,id,1)", "print_cstr(1,name,a,1)", "end_array"}));
  EXPECT_EQ(count, 1);
  EXPECT_NE(it.errnum(), 0);  // how a caller tells a truncated result from a complete one
}

// Each unknown mode fails without a printer call, yet the count is still reset from 5 to 0.
TEST_F(Generation_Test, UnknownModesPrintNothingAndResetCount) {
  for (int mode : {0, 9, -1, 100}) {
    count = 5;
    EXPECT_FALSE(run(id_name_rows(), mode));
    EXPECT_TRUE(printer.calls.empty());
    EXPECT_EQ(count, 0);
  }
}

// Preparing this statement fails. Both the named and the positional overloads log "qry is NULL" at
// emergency level, once per call, for 2 in all. Each attempt is still recorded, with whether it
// was named.
TEST_F(Generation_Test, UnpreparableStatementLogsOnceAndFails) {
  conn.fail_prepare("bad sql");
  test_support::Log_Capture log;
  EXPECT_FALSE(conn.query("bad sql", static_cast<const Named*>(nullptr), printer, Connection::GEN_ROWS));
  EXPECT_FALSE(conn.query("bad sql", static_cast<const std::vector<vevaded::Binding_Value>*>(nullptr), printer,
                          Connection::GEN_ROWS));
  EXPECT_EQ(log.count(LM_EMERGENCY, "qry is NULL"), 2u) << log.dump();
  EXPECT_TRUE(log.contains(LM_EMERGENCY, "Unexpected error in ")) << log.dump();
  EXPECT_TRUE(printer.calls.empty());
  ASSERT_EQ(conn.prepared.size(), 2u);
  EXPECT_TRUE(conn.prepared[0].named);
  EXPECT_FALSE(conn.prepared[1].named);
}

// Named and positional bindings reach the back end equal to what was passed, and the prepare flags
// are 0.
TEST_F(Generation_Test, BindingsReachTheBackEnd) {
  Named named = {{"id", vevaded::Binding_Value(7)}};
  std::vector<vevaded::Binding_Value> positional = {vevaded::Binding_Value("x")};
  conn.query("a", &named, printer, Connection::GEN_ROWS);
  conn.query("b", &positional, printer, Connection::GEN_ROWS);
  ASSERT_EQ(conn.prepared.size(), 2u);
  EXPECT_EQ(conn.prepared[0].named_binds, named);
  EXPECT_EQ(conn.prepared[1].positional_binds, positional);
  EXPECT_EQ(conn.prepared[0].flags, 0u);
}

// Each column type maps to its own printer call: text keeps its embedded NUL with length 3, and a
// blob is logged as hex with its byte length, 2. The typed column prints nothing in array rows.
TEST_F(Generation_Test, EveryColumnTypeInPlainAndOrmRows) {
  Scripted_Result r;
  r.names = {"i", "d", "s", "b", "n", "x"};
  r.rows = {{V::Int(-5), V::Real(2.5), V::Text(std::string("a\0b", 3)), V::Blob("hi"), V::Null(), V::Typed(7)}};
  EXPECT_TRUE(run(r, 7));
  EXPECT_EQ(printer.calls,
            (Calls{"start_array", "print_int(0,i,-5)", "print_double(1,d,2.5)", std::string("print_cstr(2,s,a\0b,3)", 21),
                   "print_custr(3,b,6869,2)", "print_null(4,n)", "end_array"}));
  printer.calls.clear();
  // In map rows the key of a column whose type is unknown has been printed already.
  EXPECT_TRUE(run(r, 8));
  // 13 calls: start_map, a key and a value for each of the five readable columns (10), the lone
  // key of the untyped column, and end_map.
  ASSERT_EQ(printer.calls.size(), 13u);
  EXPECT_EQ(printer.calls[10], "print_null(4,n)");
  EXPECT_EQ(printer.calls[11], "print_key(5,x)");
  EXPECT_EQ(printer.calls[12], "end_map");
}

// A decimal is printed as a number with its exact digits; a handler's string hooks see it as the
// text it is, and what they leave goes on as a number. Codes above CT_DECIMAL are still passed
// over.
TEST_F(Generation_Test, DecimalsArePrintedAsNumbersAndHandlersSeeTheirText) {
  // 35 nines before the point and 30 after is more digits than a double holds, so only the text
  // path keeps them exact.
  const std::string big = "-" + std::string(35, '9') + "." + std::string(30, '9');
  Scripted_Result r;
  r.names = {"d", "e", "x"};
  r.rows = {{V::Decimal("-0.5"), V::Decimal(big), V::Typed(7)}};
  EXPECT_TRUE(run(r, 7));
  EXPECT_EQ(printer.calls, (Calls{"start_array", "print_number(0,d,-0.5)", "print_number(1,e," + big + ")", "end_array"}));

  // Records every string it is offered and prints "half" for column 0 only. Returning false for
  // column 1 leaves that decimal to the default number printing.
  struct Text_Handler : Query_Result_Handler {
    Calls seen;
    bool handle_string_i(Connection&, int col, const char* name, const char* text, unsigned long long len,
                         Query_Result_Printer& p) override {
      seen.push_back(std::string(text, static_cast<std::size_t>(len)));
      return col == 0 && p.print_cstr(col, name, "half", 4);
    }
  } handler;
  printer.calls.clear();
  EXPECT_TRUE(run(r, 7, &handler));
  EXPECT_EQ(handler.seen, (Calls{"-0.5", big}));
  EXPECT_EQ(printer.calls, (Calls{"start_array", "print_cstr(0,d,half,4)", "print_number(1,e," + big + ")", "end_array"}));
}

// An invalid type code, a failing value access and a null column name each stop the row right
// after the first value, with no closing call. Mode 3 fails the same way, and mode 2 stops after
// the first name.
TEST_F(Generation_Test, UnreadableValuesAndNamesFailTheMode) {
  struct Case {
    const char* what;
    Scripted_Result result;
    Calls calls;
  };
  Scripted_Result invalid;
  invalid.names = {"id", "name"};
  invalid.rows = {{V::Int(1), V::Typed(database::sql::CT_INVALID)}};
  Scripted_Result failing;
  failing.names = {"id", "name"};
  failing.rows = {{V::Int(1), V::Failing(V::Text("a"))}};
  Scripted_Result nameless = id_name_rows();
  nameless.names = {std::string("id"), std::nullopt};
  const std::vector<Case> cases = {
      {"invalid type", invalid, {"start_array", "print_int(0,id,1)"}},
      {"failing access", failing, {"start_array", "print_int(0,id,1)"}},
      {"null name", nameless, {"start_array", "print_int(0,id,1)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    printer.calls.clear();
    EXPECT_FALSE(run(c.result, 7));
    EXPECT_EQ(printer.calls, c.calls);
    printer.calls.clear();
    EXPECT_FALSE(run(c.result, 3));
    EXPECT_EQ(printer.calls, (Calls{"print_int(0,id,1)"}));
  }
  printer.calls.clear();
  EXPECT_FALSE(run(nameless, 2));
  EXPECT_EQ(printer.calls, (Calls{"start_array", "print_name(0,id)"}));
}

// Calls that start with fail_prefix are refused but still logged, so generation stops right after
// the refused call.
TEST_F(Generation_Test, PrinterRefusalStopsGeneration) {
  printer.fail_prefix = "print_cstr";
  EXPECT_FALSE(run(id_name_rows(), 7));
  EXPECT_EQ(printer.calls, (Calls{"start_array", "print_int(0,id,1)", "print_cstr(1,name,a,1)"}));
  printer.calls.clear();
  printer.fail_prefix = "print_key";
  EXPECT_FALSE(run(id_name_rows(), 8));
  EXPECT_EQ(printer.calls, (Calls{"start_map", "print_key(0,id)"}));
  // Container results are not checked.
  printer.calls.clear();
  printer.fail_prefix = "start_array";
  // A refused start_array does not change the result of the names mode, which stays true.
  EXPECT_TRUE(run(id_name_rows(), 2));
}

// KEY_SKIP sends the id value to skip_integer instead of printing a key and value. KEY_COPY prints
// the column under both its own name and "title", and both names are previewed in the first row
// only.
TEST_F(Generation_Test, KeyActionsAcrossModes) {
  const Key_Row table[] = {
      {"id", 2, {nullptr, Connection::KEY_SKIP, 0}},
      {"name", 4, {"title", Connection::KEY_COPY, 0}},
      {nullptr, 0, {nullptr, 0, 0}},
  };
  Tracing_Handler handler(printer, table);
  EXPECT_TRUE(run(id_name_rows(), 8, &handler));
  EXPECT_EQ(printer.calls,
            (Calls{"start_map", "skip_integer(0,id,1)", "preview_name(1,name)", "preview_name(1,title)",
                   "print_key(1,name)", "print_cstr(1,name,a,1)", "print_key(1,title)", "print_cstr(1,title,a,1)",
                   "pre_end_row(1)", "end_map", "start_map", "skip_integer(0,id,2)", "print_key(1,name)",
                   "print_cstr(1,name,b,1)", "print_key(1,title)", "print_cstr(1,title,b,1)", "pre_end_row(1)",
                   "end_map", "pre_end_rows(1)"}));
  // A skipped first column prints nothing in the single-column modes, and is not even read.
  for (int mode : {4, 5}) {
    printer.calls.clear();
    EXPECT_TRUE(run(id_name_rows(), mode, &handler));
    EXPECT_TRUE(printer.calls.empty()) << printer.joined();
  }
  // The skip hook's answer is the value step's answer.
  printer.calls.clear();
  // With the skip hook refusing, mode 7 stops right after skip_integer, and the array is never
  // closed.
  handler.skip_result = false;
  EXPECT_FALSE(run(id_name_rows(), 7, &handler));
  EXPECT_EQ(printer.calls, (Calls{"start_array", "skip_integer(0,id,1)"}));
}

// In the names mode, the chain id → key → ident resolves all the way, while the copy adds "title"
// after "name".
TEST_F(Generation_Test, RenameChainsResolveAndCopyStaysSingleInFirstColumn) {
  const Key_Row table[] = {
      {"id", 2, {"key", Connection::KEY_RENAME, 0}},
      {"key", 3, {"ident", Connection::KEY_RENAME, 0}},
      {"name", 4, {"title", Connection::KEY_COPY, 0}},
      {nullptr, 0, {nullptr, 0, 0}},
  };
  Query_Result_Handler handler;
  handler.key_trans(table);
  EXPECT_TRUE(run(id_name_rows(), 2, &handler));
  EXPECT_EQ(printer.calls, (Calls{"start_array", "print_name(0,ident)", "print_name(1,name)",
                                  "print_name(1,title)", "end_array"}));
  printer.calls.clear();
  EXPECT_TRUE(run(id_name_rows(), 5, &handler));
  // A rename is resolved once for the first value; the chain is the name step's business.
  EXPECT_EQ(printer.calls, (Calls{"print_int(0,key,1)"}));
  printer.calls.clear();
  // The copied column is put first. The single-column mode 4 then prints it once per row under its
  // own name, without the copy.
  Scripted_Result names_first = id_name_rows();
  names_first.names = {"name", "id"};
  names_first.rows = {{V::Text("a"), V::Int(1)}, {V::Text("b"), V::Int(2)}};
  EXPECT_TRUE(run(names_first, 4, &handler));
  EXPECT_EQ(printer.calls, (Calls{"print_cstr(0,name,a,1)", "print_cstr(0,name,b,1)"}));
}

// Action code 9 is not one of the known actions, so every mode that reaches the "name" column
// fails. Modes 4 and 5 read only the first column, so there "name" is placed first.
TEST_F(Generation_Test, UnknownKeyActionFails) {
  const Key_Row table[] = {
      {"name", 4, {"x", 9, 0}},
      {nullptr, 0, {nullptr, 0, 0}},
  };
  Query_Result_Handler handler;
  handler.key_trans(table);
  for (int mode : {1, 2, 3, 7, 8}) {
    EXPECT_FALSE(run(id_name_rows(), mode, &handler)) << mode;
  }
  printer.calls.clear();
  Scripted_Result first = id_name_rows();
  first.names = {"name", "id"};
  EXPECT_FALSE(run(first, 4, &handler));
  EXPECT_FALSE(run(first, 5, &handler));
}

// A refused preview stops a map row before its first key. A refused end-of-names hook stops mode 2
// before end_array.
TEST_F(Generation_Test, HandlerHooksCanAbort) {
  Tracing_Handler handler(printer);
  handler.preview_result = false;
  EXPECT_FALSE(run(id_name_rows(), 8, &handler));
  EXPECT_EQ(printer.calls, (Calls{"start_map", "preview_name(0,id)"}));
  printer.calls.clear();
  handler.preview_result = true;
  handler.pre_end_names_result = false;
  EXPECT_FALSE(run(id_name_rows(), 2, &handler));
  EXPECT_EQ(printer.calls, (Calls{"start_array", "print_name(0,id)", "print_name(1,name)", "pre_end_names"}));
}

// gen_rows adds to the count it is given: 10 plus the 2 rows gives 12.
TEST_F(Generation_Test, DirectRowCallsAddToCount) {
  conn.script("select", id_name_rows());
  std::unique_ptr<Query> q(conn.create_query("select", static_cast<const Named*>(nullptr), 0));
  Query_Iterator it = q->begin();
  Query_Iterator end = q->end();
  count = 10;
  EXPECT_TRUE(conn.gen_rows(it, end, printer, nullptr, &count));
  EXPECT_EQ(count, 12);
}

// The first-row map prints a key and a value per column, giving 4 calls. Names plus rows give 4 +
// 8 = 12.
TEST_F(Generation_Test, QueryOverloadsAndIteratorPositions) {
  conn.script("select", id_name_rows());
  std::unique_ptr<Query> q(conn.create_query("select", static_cast<const Named*>(nullptr), 0));
  EXPECT_TRUE(conn.gen_orm_first_row(q.get(), printer));
  EXPECT_EQ(printer.calls.size(), 4u);
  printer.calls.clear();
  count = 0;  // only the dispatcher resets the count
  EXPECT_TRUE(conn.gen_rows_with_col_names(q.get(), printer, nullptr, &count));
  EXPECT_EQ(count, 2);
  EXPECT_EQ(printer.calls.size(), 12u);
  {
    Query_Iterator it = q->begin();
    Query_Iterator end = q->end();
    EXPECT_TRUE(conn.gen_first_row(it, end, printer));
    EXPECT_EQ(it.index(), 0);  // the first-row modes stay on the first row
    EXPECT_TRUE(conn.gen_first_value(it, end, printer));
    EXPECT_EQ(it.index(), 0);
    EXPECT_TRUE(conn.gen_first_col(it, end, printer));
    // Only gen_first_col walks the iterator to the end. Afterwards no scripted generator may still
    // be alive.
    EXPECT_EQ(it, end);
  }
  EXPECT_EQ(test_support::Scripted_Generator::alive(), 0);
}

// After one step, query_one prints the second row without a container: key and value calls when
// orm is true, and plain values renamed by the handler otherwise. It does not move the iterator,
// and a default iterator fails.
TEST_F(Generation_Test, QueryOneIsTheCurrentRowWithoutContainer) {
  conn.script("select", id_name_rows());
  std::unique_ptr<Query> q(conn.create_query("select", static_cast<const Named*>(nullptr), 0));
  Query_Iterator it = q->begin();
  ++it;
  EXPECT_TRUE(conn.query_one(it, printer, nullptr, true));
  EXPECT_EQ(printer.calls, (Calls{"print_key(0,id)", "print_int(0,id,2)", "print_key(1,name)", "print_cstr(1,name,b,1)"}));
  printer.calls.clear();
  Query_Result_Handler handler;
  handler.key_trans(rename_name);
  EXPECT_TRUE(conn.query_one(it, printer, &handler, false));
  EXPECT_EQ(printer.calls, (Calls{"print_int(0,id,2)", "print_cstr(1,title,b,1)"}));
  EXPECT_EQ(it.index(), 1);
  EXPECT_FALSE(conn.query_one(Query_Iterator(), printer, nullptr, true));
}

// Column names and values full of quotes, brackets, backslashes and percent signs reach the
// printer unchanged, each with its own length (6).
TEST_F(Generation_Test, DatabaseTextIsPassedAsData) {
  Scripted_Result r;
  r.names = {"\"},{\"x\":1", "%s%n"};
  r.rows = {{V::Text("]]}}\"\\"), V::Text("%n%n%n")}};
  EXPECT_TRUE(run(r, 8));
  EXPECT_EQ(printer.calls, (Calls{"start_map", "print_key(0,\"},{\"x\":1)", "print_cstr(0,\"},{\"x\":1,]]}}\"\\,6)",
                                  "print_key(1,%s%n)", "print_cstr(1,%s%n,%n%n%n,6)", "end_map"}));
}

}  // namespace
