// The printer interface, its guards, and the printers that need no output stream: pipe, token,
// YAJL and JSON-row; plus the number texts every stream printer writes.

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <yajl/yajl_gen.h>

#include "models/database/sql/printers/printer_text.h"
#include "models/database/sql/printers/query_result_json_row_printer.h"
#include "models/database/sql/printers/query_result_pipe_printer.h"
#include "models/database/sql/printers/query_result_token_printer.h"
#include "models/database/sql/printers/query_result_yajl_printer.h"

using namespace database::sql;
using json_spirit::Value;

namespace {

// Records every call as text and answers with a configurable result.
class Recording_Printer : public Query_Result_Printer {
public:
  // Each entry is the call's name, then its index, name and value as text, so a whole call
  // sequence can be compared with one vector equality.
  std::vector<std::string> calls;
  // Every override returns this, so setting it to false makes the printer refuse every call while
  // still logging it.
  bool result = true;

  bool start_map() override { return log("start_map"); }
  bool end_map() override { return log("end_map"); }
  bool start_array() override { return log("start_array"); }
  bool end_array() override { return log("end_array"); }
  bool print_key(int i, const char* k) override { return log("key " + std::to_string(i) + " " + s(k)); }
  bool print_name(int i, const char* n) override { return log("name " + std::to_string(i) + " " + s(n)); }
  bool print_int(int i, const char* n, long long v) override {
    return log("int " + std::to_string(i) + " " + s(n) + " " + std::to_string(v));
  }
  bool print_uint(int i, const char* n, unsigned long long v) override {
    return log("uint " + std::to_string(i) + " " + s(n) + " " + std::to_string(v));
  }
  bool print_null(int i, const char* n) override { return log("null " + std::to_string(i) + " " + s(n)); }
  // std::to_string writes six decimals, so 0.5 is logged as "0.500000", the form ALL_CALLS
  // expects.
  bool print_double(int i, const char* n, double v) override {
    return log("double " + std::to_string(i) + " " + s(n) + " " + std::to_string(v));
  }
  bool print_bool(int i, const char* n, bool v) override {
    return log("bool " + std::to_string(i) + " " + s(n) + (v ? " true" : " false"));
  }
  // Exactly len bytes are logged, so "text" with a length of 2 is logged as "te" and an embedded
  // NUL is kept. print_str and print_ustr are not overridden here; the expected log records them
  // as cstr and custr entries.
  bool print_cstr(int i, const char* n, const char* p, unsigned long long len) override {
    return log("cstr " + std::to_string(i) + " " + s(n) + " " + std::string(p, len));
  }
  bool print_custr(int i, const char* n, const unsigned char* p, unsigned long long len) override {
    return log("custr " + std::to_string(i) + " " + s(n) + " " + std::string(reinterpret_cast<const char*>(p), len));
  }
  bool print_json(int i, const char* n, const Value& v) override {
    return log("json " + std::to_string(i) + " " + s(n) + " " + json_spirit::JSON_Dump(v, false).str());
  }
  bool print_number(int i, const char* n, const char* p, unsigned long long len) override {
    return log("number " + std::to_string(i) + " " + s(n) + " " + std::string(p, len));
  }

private:
  // A null name is logged as "(null)", since a std::string cannot be built from a null pointer.
  static std::string s(const char* p) { return p ? p : "(null)"; }
  // Takes the entry by value and moves it into the log, then answers with the configured result.
  bool log(std::string c) {
    calls.push_back(std::move(c));
    return result;
  }
};

// Every operation once, in a fixed order, with fixed arguments; the results in order.
std::vector<bool> call_all(Query_Result_Printer& p) {
  // The NUL in the middle means any printer that stops at the first zero byte would log "b"
  // instead of three bytes.
  static const unsigned char bytes[] = {'b', 0, 'y'};
  // The length is given explicitly because the literal constructor would stop at the NUL and leave
  // "s".
  const std::string with_nul("s\0t", 3);
  // The elements of a braced list are evaluated left to right, so the calls happen in the listed
  // order and each result lines up with its entry in ALL_CALLS.
  return {p.start_map(),
          p.end_map(),
          p.start_array(),
          p.end_array(),
          p.print_key(-1, "k"),
          p.print_name(0, "n"),
          p.print_int(1, "i", -5),
          p.print_uint(2, "u", 18446744073709551615ULL),
          p.print_null(3, "z"),
          p.print_double(4, "d", 0.5),
          p.print_bool(5, "b", true),
          p.print_cstr(6, "c", "text", 2),
          p.print_str(7, "s", with_nul),
          p.print_custr(8, "x", bytes, 3),
          p.print_ustr(9, "y", std::basic_string<unsigned char>(bytes, 3)),
          p.print_json(10, "j", Value(json_spirit::Array{Value(1), Value("a")})),
          p.print_number(11, "m", "-0.50", 5)};
}

// Entries holding a NUL are built with explicit lengths; for example, "cstr 7 s s" is 10 bytes,
// plus the NUL and "t", which gives 12.
const std::vector<std::string> ALL_CALLS = {
    "start_map", "end_map", "start_array", "end_array", "key -1 k", "name 0 n", "int 1 i -5",
    "uint 2 u 18446744073709551615", "null 3 z", "double 4 d 0.500000", "bool 5 b true", "cstr 6 c te",
    std::string("cstr 7 s s\0t", 12), std::string("custr 8 x b\0y", 13), std::string("custr 9 y b\0y", 13),
    "json 10 j [1,\"a\"]", "number 11 m -0.50"};

}  // namespace

// With every opening call refused, the guards still issue the closing calls when they are
// destroyed, in reverse order of construction, so the array closes before the map.
TEST(Printer_Guards, CloseEvenWhenTheOpeningCallFailed) {
  Recording_Printer p;
  p.result = false;
  {
    Printer_Map_Guard map(p);
    Printer_Array_Guard array(p);
  }
  EXPECT_EQ(p.calls, (std::vector<std::string>{"start_map", "start_array", "end_array", "end_map"}));
}

// A default-constructed pipe has no target, and each of the 17 operations in call_all answers
// false.
TEST(Pipe_Printer, WithoutTargetEveryOperationFails) {
  Query_Result_Pipe_Printer pipe;
  EXPECT_EQ(pipe.target(), nullptr);
  for (bool r : call_all(pipe)) EXPECT_FALSE(r);
}

TEST(Pipe_Printer, ForwardsEveryCallAndItsResultToTheCurrentTarget) {
  Recording_Printer first, second;
  // Constructing the pipe with a null target behaves like having no target: the call fails and
  // nothing is recorded anywhere.
  Query_Result_Pipe_Printer pipe(nullptr);
  EXPECT_FALSE(pipe.start_map());
  // reset points the pipe at a new target, and target() reports which one is current.
  pipe.reset(&first);
  EXPECT_EQ(pipe.target(), &first);
  for (bool r : call_all(pipe)) EXPECT_TRUE(r);
  // Strings of both kinds arrive as counted bytes, NULs included.
  EXPECT_EQ(first.calls, ALL_CALLS);

  // The second target refuses everything; its false answers must come back through the pipe
  // unchanged.
  second.result = false;
  pipe.reset(&second);
  for (bool r : call_all(pipe)) EXPECT_FALSE(r);
  EXPECT_EQ(second.calls, ALL_CALLS);
  // The first log keeps its size, which shows that calls made after reset reach only the current
  // target.
  EXPECT_EQ(first.calls.size(), ALL_CALLS.size());

  // Clearing the target makes calls fail again without touching the previous target.
  pipe.reset(nullptr);
  EXPECT_FALSE(pipe.print_null(0, "z"));
  EXPECT_EQ(second.calls.size(), ALL_CALLS.size());
}

// print_key sets the current token; opening a map or an array pushes that token onto tokens() and
// clears it; closing pops it back. Trace: "a", then map gives {"a"}, then "b", then array gives
// {"a","b"} with token "", then two closes restore "a" with an empty path. A null key clears the
// token.
TEST(Token_Printer, FollowsTheKeyPath) {
  Query_Result_Token_Printer t;
  EXPECT_TRUE(t.print_key(-1, "a"));
  EXPECT_TRUE(t.start_map());
  EXPECT_TRUE(t.print_key(0, "b"));
  EXPECT_EQ(t.token(), "b");
  EXPECT_EQ(t.tokens(), std::vector<std::string>{"a"});
  EXPECT_TRUE(t.start_array());
  EXPECT_EQ(t.token(), "");
  EXPECT_EQ(t.tokens(), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(t.end_array());
  EXPECT_TRUE(t.end_map());
  EXPECT_EQ(t.token(), "a");
  EXPECT_TRUE(t.tokens().empty());
  EXPECT_TRUE(t.print_key(0, nullptr));
  EXPECT_EQ(t.token(), "");
}

// Closing with an empty path still answers true and leaves the path empty.
TEST(Token_Printer, AcceptsEverythingAndSurvivesAnUnmatchedClose) {
  Query_Result_Token_Printer t;
  for (bool r : call_all(t)) EXPECT_TRUE(r);
  EXPECT_TRUE(t.end_map());
  EXPECT_TRUE(t.end_array());
  EXPECT_TRUE(t.tokens().empty());
}

namespace {

// Owns one generator and frees it on destruction; text() copies the generator's buffered output
// without clearing it.
struct Gen {
  yajl_gen g = yajl_gen_alloc(nullptr);
  ~Gen() { yajl_gen_free(g); }
  std::string text() const {
    const unsigned char* buf = nullptr;
    size_t len = 0;
    yajl_gen_get_buf(g, &buf, &len);
    return std::string(reinterpret_cast<const char*>(buf), len);
  }
};

}  // namespace

// The members come from print_key; the value calls write only the value, so the name passed to
// print_int does not appear in the output.
TEST(YAJL_Printer, WritesAnObject) {
  Gen gen;
  Query_Result_YAJL_Printer p(gen.g);
  EXPECT_TRUE(p.start_map());
  EXPECT_TRUE(p.print_key(0, "id"));
  EXPECT_TRUE(p.print_int(0, "id", 7));
  EXPECT_TRUE(p.print_key(1, "n"));
  EXPECT_TRUE(p.print_null(1, "n"));
  EXPECT_TRUE(p.end_map());
  EXPECT_EQ(gen.text(), "{\"id\":7,\"n\":null}");
}

TEST(YAJL_Printer, WritesEveryValueKind) {
  Gen gen;
  Query_Result_YAJL_Printer p(gen.g);
  const unsigned char bytes[] = {0x61, 0x00, 0x62};
  EXPECT_TRUE(p.start_array());
  EXPECT_TRUE(p.print_name(0, "id"));
  EXPECT_TRUE(p.print_custr(1, "b", bytes, 3));
  EXPECT_TRUE(p.print_str(2, "s", std::string("x\0y", 3)));
  EXPECT_TRUE(p.print_uint(3, "u", 42));
  // Above the signed range the digits stay exact rather than turning negative.
  EXPECT_TRUE(p.print_uint(3, "u", 18446744073709551615ULL));
  // LLONG_MIN is written with all of its digits, -9223372036854775808.
  EXPECT_TRUE(p.print_int(4, "i", LLONG_MIN));
  EXPECT_TRUE(p.print_bool(5, "t", false));
  EXPECT_TRUE(p.print_double(6, "d", 0.25));
  EXPECT_TRUE(p.print_json(7, "j", Value(json_spirit::Object{{"a", Value(1)}})));
  // A null pointer with a length of 5 is written as an empty string.
  EXPECT_TRUE(p.print_cstr(8, "e", nullptr, 5));
  EXPECT_TRUE(p.end_array());
  // Bytes in the printers' binary form: JSON text is UTF-8, bytes are not.
  EXPECT_EQ(gen.text(), "[\"id\",\"x'610062'\",\"x\\u0000y\",42,18446744073709551615,-9223372036854775808,"
                        "false,0.25,{\"a\":1},\"\"]");
}

// Refusals come from the generator's own state checks: a close with nothing open, and a value
// where a map expects a key. A printer with no generator refuses every call.
TEST(YAJL_Printer, ReportsTheGeneratorsRefusals) {
  Gen gen;
  Query_Result_YAJL_Printer p(gen.g);
  EXPECT_FALSE(p.end_map());  // close without open
  Gen gen2;
  Query_Result_YAJL_Printer q(gen2.g);
  EXPECT_TRUE(q.start_map());
  EXPECT_FALSE(q.print_int(0, "a", 1));  // a value where a key is due

  Query_Result_YAJL_Printer none(nullptr);
  for (bool r : call_all(none)) EXPECT_FALSE(r);
}

// Text that is not UTF-8 reaches the JSON output by every path (key, name, text value, a JSON
// value's strings and member names) and always comes out as well-formed UTF-8, each stray byte
// as U+FFFD; the strict reader takes the document back.
TEST(YAJL_Printer, OutputIsWellFormedUTF8WhateverTheText) {
  // Each stray byte becomes one replacement character, so a two-byte overlong form gives two, a
  // three-byte encoded surrogate gives three, a four-byte form above the Unicode range gives four,
  // and a truncated sequence gives one per byte present. The last case is valid and must pass
  // unchanged.
  const std::string fffd = "\xef\xbf\xbd";
  const std::pair<std::string, std::string> cases[] = {
      {"\xff", fffd},                        {"a\x80" "b", "a" + fffd + "b"},
      {"\xc3", fffd},                        {"\xc0\xaf", fffd + fffd},
      {"\xed\xa0\x80", fffd + fffd + fffd},  {"\xf4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"\xe6\x97", fffd + fffd},             {"caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) {
    Gen gen;
    Query_Result_YAJL_Printer p(gen.g);
    const char* text = c.first.c_str();
    EXPECT_TRUE(p.start_map());
    EXPECT_TRUE(p.print_key(0, text));
    EXPECT_TRUE(p.start_array());
    EXPECT_TRUE(p.print_name(0, text));
    EXPECT_TRUE(p.print_cstr(0, "v", text, c.first.size()));
    EXPECT_TRUE(p.print_json(0, "j", Value(json_spirit::Object{{c.first, Value(c.first)}})));
    EXPECT_TRUE(p.end_array());
    EXPECT_TRUE(p.end_map());
    const std::string out = gen.text();
    Value back;
    ASSERT_TRUE(json_spirit::loads_json(out, back)) << out;
    // The row is looked up under the repaired key, which proves the key path was repaired too.
    // Inside the row, the name, the text value and both the member name and the value of the JSON
    // object must all come back repaired.
    const Value& row = back.get_obj().at(c.second);
    const Value expected(json_spirit::Array{Value(c.second), Value(c.second),
                                            Value(json_spirit::Object{{c.second, Value(c.second)}})});
    EXPECT_EQ(row, expected) << out;
  }
}

// Values inside a map are stored under the name passed with them, and print_key(-1, "tags") names
// the array that is opened next.
TEST(JSON_Row_Printer, BuildsNestedValues) {
  Value root;
  Query_Result_JSON_Row_Printer p(root);
  EXPECT_TRUE(p.start_map());
  EXPECT_TRUE(p.print_int(0, "id", 7));
  EXPECT_TRUE(p.print_key(-1, "tags"));
  EXPECT_TRUE(p.start_array());
  EXPECT_TRUE(p.print_cstr(1, "t", "x", 1));
  EXPECT_TRUE(p.end_array());
  EXPECT_TRUE(p.end_map());
  EXPECT_EQ(root, Value(json_spirit::Object{{"id", Value(7)}, {"tags", Value(json_spirit::Array{Value("x")})}}));
}

// The 17 calls give 13 elements: the map and array pairs each add one empty container, print_key
// and print_name add nothing inside an array, and each of the 11 value calls adds one.
TEST(JSON_Row_Printer, EveryValueKindInAnArray) {
  Value root;
  Query_Result_JSON_Row_Printer p(root);
  ASSERT_TRUE(p.start_array());
  for (bool r : call_all(p)) EXPECT_TRUE(r);
  ASSERT_TRUE(p.end_array());
  // The call_all sequence opens and closes a map and an array first.
  json_spirit::Array expected{Value(json_spirit::Object{}),
                              Value(json_spirit::Array{}),
                              Value(-5LL),
                              Value(18446744073709551615ULL),
                              Value(),
                              Value(0.5),
                              Value(true),
                              Value("te"),
                              Value(std::string("s\0t", 3)),
                              Value(std::string("b\0y", 3)),
                              Value(std::string("b\0y", 3)),
                              Value(json_spirit::Array{Value(1), Value("a")}),
                              Value(-0.5)};
  // The number text "-0.50" is stored as the real -0.5, the maximum unsigned value stays an
  // unsigned integer, and the length-2 cstr is stored as "te".
  EXPECT_EQ(root, Value(expected));
}

// Numbers given as text: a JSON number token with every digit; the in-memory value the exact
// integer when one fits, else the nearest double. Text that is not a number stays text.
TEST(Number_Printing, DecimalTextIsANumberWithEveryDigit) {
  // A minus sign, 35 nines, a point and 30 ones make 65 digits. This is too long for any integer
  // type, so the stored value is the nearest double, -1e35, while the JSON text keeps every digit.
  const std::string digits65 = "-" + std::string(35, '9') + "." + std::string(30, '1');
  struct Case {
    std::string text;
    std::string json;  // what the YAJL printer writes
    Value value;       // what the JSON-row printer stores
  } cases[] = {
      {"-0.5", "-0.5", Value(-0.5)},
      {"0", "0", Value(0)},
      {"-12", "-12", Value(-12)},
      {"1.50", "1.50", Value(1.5)},
      {digits65, digits65, Value(-1e35)},
      {"18446744073709551615", "18446744073709551615", Value(18446744073709551615ULL)},
      {"18446744073709551616", "18446744073709551616", Value(18446744073709551616.0)},
      {"1e+10", "1e+10", Value(1e10)},
      {"2.5E-3", "2.5E-3", Value(0.0025)},
      {"1e400", "1e400", Value("1e400")},  // a number, but no double holds it
      {"", "\"\"", Value("")},
      {"01", "\"01\"", Value("01")},
      {".5", "\".5\"", Value(".5")},
      {"1.", "\"1.\"", Value("1.")},
      {"-", "\"-\"", Value("-")},
      {"+1", "\"+1\"", Value("+1")},
      {"1e", "\"1e\"", Value("1e")},
      {"NaN", "\"NaN\"", Value("NaN")},
      {"1 ", "\"1 \"", Value("1 ")},
  };
  for (const Case& c : cases) {
    Gen gen;
    Query_Result_YAJL_Printer yajl(gen.g);
    // The YAJL printer writes valid number grammar as a bare token, even "1e400", which no double
    // holds. Anything else, such as a leading zero, a bare point, a plus sign, a lone minus, a
    // missing exponent digit, "NaN" or a trailing space, is written as a quoted string.
    EXPECT_TRUE(yajl.print_number(0, "n", c.text.data(), c.text.size()));
    EXPECT_EQ(gen.text(), c.json) << c.text;

    Value root;
    Query_Result_JSON_Row_Printer row(root);
    // An open array gives the row printer a place for the value; the results of opening and
    // closing are not checked here.
    row.start_array();
    EXPECT_TRUE(row.print_number(0, "n", c.text.data(), c.text.size()));
    row.end_array();
    ASSERT_EQ(root.get_array().size(), 1u);
    EXPECT_EQ(root.get_array()[0], c.value) << c.text;
    // The type is compared as well, so "0" must be stored as an integer and "1.50" as a real, and
    // one past the unsigned maximum must be stored as a double.
    EXPECT_EQ(root.get_array()[0].type(), c.value.type()) << c.text;
  }
}

// Neither a preceding print_key nor print_name supplies the member name for a value inside a map;
// only the name passed with the value counts.
TEST(JSON_Row_Printer, ValuesGoUnderTheirNameNotTheLastKey) {
  Value root;
  Query_Result_JSON_Row_Printer p(root);
  p.start_map();
  p.print_key(0, "other");
  p.print_int(0, "id", 1);
  p.print_name(1, "ignored");
  p.print_null(1, "n");
  p.end_map();
  EXPECT_EQ(root, Value(json_spirit::Object{{"id", Value(1)}, {"n", Value()}}));
}

// A value outside any container is accepted but dropped, and the root keeps its old content.
TEST(JSON_Row_Printer, TopLevelValuesAndRows) {
  Value root("untouched");
  Query_Result_JSON_Row_Printer p(root);
  // Outside any container a value has nowhere to go.
  EXPECT_TRUE(p.print_int(0, "id", 1));
  EXPECT_EQ(root, Value("untouched"));
  // Two rows in a row: each replaces the root, the last one stays.
  for (long long id : {1LL, 2LL}) {
    p.start_map();
    p.print_key(0, "id");
    p.print_int(0, "id", id);
    p.end_map();
  }
  EXPECT_EQ(root, Value(json_spirit::Object{{"id", Value(2LL)}}));
}

// Both an unmatched end_map and an unmatched end_array answer true. The key string is destroyed
// before the map is checked, and the array still appears under "k", so the key was copied when the
// array was opened. A map opened with no pending key goes under the empty name.
TEST(JSON_Row_Printer, OutOfContractSequencesStaySafe) {
  Value root;
  Query_Result_JSON_Row_Printer p(root);
  EXPECT_TRUE(p.end_map());  // nothing open
  p.start_map();
  {
    std::string key = "k";
    p.print_key(0, key.c_str());
    p.start_array();  // the key is used here and not kept
    p.end_array();
  }
  p.start_map();  // no key this time
  p.print_int(0, "a", 1);
  p.end_map();
  p.end_map();
  EXPECT_TRUE(p.end_array());
  EXPECT_EQ(root, Value(json_spirit::Object{{"k", Value(json_spirit::Array{})},
                                            {"", Value(json_spirit::Object{{"a", Value(1)}})}}));
}

namespace {

// format_double writes into a buffer of NUMBER_BUFFER_SIZE bytes and returns the text's length,
// which is used to build the string.
std::string fixed6(double v) {
  char buf[printer_text::NUMBER_BUFFER_SIZE];
  return std::string(buf, printer_text::format_double(buf, v));
}

// A 512-byte buffer is enough for %f of DBL_MAX: 309 integer digits plus a sign, a point and six
// decimals.
std::string printf_f(double v) {
  char buf[512];
  std::snprintf(buf, sizeof buf, "%f", v);
  return buf;
}

}  // namespace

// The integer formatters are compared with %lld and %llu at zero, at small values and at both ends
// of their ranges.
TEST(Number_Text, MatchesPrintf) {
  char buf[printer_text::NUMBER_BUFFER_SIZE];
  for (long long v : {0LL, -1LL, 42LL, LLONG_MIN, LLONG_MAX}) {
    char expected[64];
    std::snprintf(expected, sizeof expected, "%lld", v);
    EXPECT_EQ(std::string(buf, printer_text::format_int(buf, v)), expected);
  }
  for (unsigned long long v : {0ULL, 7ULL, ULLONG_MAX}) {
    char expected[64];
    std::snprintf(expected, sizeof expected, "%llu", v);
    EXPECT_EQ(std::string(buf, printer_text::format_uint(buf, v)), expected);
  }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Several of these values, such as 5e-7, 0.0000005 and 0.1234565, lie near a point where
  // rounding to six decimals can go either way, so the result depends on rounding the exact binary
  // value.
  for (double v : {0.0, -0.0, 1.0, -1.5, 0.5, 2.5e-7, 5e-7, 1.5e-6, 0.0000005, 0.1234565, 1e15, 123456789.987654321,
                   1e300, -DBL_MAX, DBL_MIN, DBL_TRUE_MIN, inf, -inf, nan, -nan})
    EXPECT_EQ(fixed6(v), printf_f(v)) << v;
  // Arbitrary bit patterns cover rounding at every magnitude.
  std::mt19937_64 rng(12345);
  // Random 64-bit patterns reinterpreted as doubles cover every exponent, subnormals and NaN
  // payloads. The fixed seed makes a failure repeatable, and the bits are printed in hex so the
  // value can be rebuilt. ASSERT stops at the first mismatch instead of reporting thousands.
  for (int i = 0; i < 20000; ++i) {
    unsigned long long bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    ASSERT_EQ(fixed6(v), printf_f(v)) << std::hex << bits;
  }
}
