/*
 * Checks the json_spirit value type in both directions. Text goes through loads_json or the
 * byte-at-a-time JSON_Reader into a Value, and comes back out through JSON_Dump or yajl_gen_value,
 * and the tests compare the two. Other tests cover JSON_Pointer lookups, the object_get family of
 * typed getters, update_json, and the JSON_Writer and JSON_Printer pair that turns a
 * plinth::JSON_Generator's yajl events into a Value. A JSON_Reader must be open()ed before read(),
 * read_end() finishes a document, and one reader is reopened after a failure. Every refused parse
 * is expected to leave the target Value null rather than keep its old content.
 */
#include "platform/json_spirit/json_spirit.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <yajl/yajl_gen.h>

#include "platform/zudedoder/json_generator.h"
#include "support/temp_dir.h"

using namespace json_spirit;

namespace {

// Parses text that is meant to be valid. A refusal marks the test failed and prints the text, but
// whatever loads_json left in v is still returned so the caller's later checks run.
Value parse(const std::string& text) {
  Value v;
  EXPECT_TRUE(loads_json(text, v)) << text;
  return v;
}

// The compact form, with beautify false, is the text most expectations in this file are written
// against.
std::string dump(const Value& v) { return JSON_Dump(v, false).str(); }

}  // namespace

// Each text is already in the writer's canonical compact form, so the dump must reproduce it byte
// for byte and parsing the dump must give an equal Value. The escaped quote, backslash and newline
// in the last text are written back as the same escapes.
TEST(JsonValue, CompactTextRoundTrips) {
  const char* texts[] = {
      "null", "true", "false", "0", "-7", "\"\"", "[]", "{}",
      "{\"a\":[1,-2,true,false,null,\"x\"],\"b\":{\"c\":{}}}",
      "[[[]],[{}],1.5,\"q\\\"uote\\\\back\\nline\"]",
  };
  for (const char* text : texts) {
    Value v = parse(text);
    EXPECT_EQ(dump(v), text);
    EXPECT_EQ(parse(dump(v)), v) << text;
  }
}

// Members come back sorted by key rather than in document order. When a key repeats, the last
// occurrence wins: b=1 is replaced by b=3, and then a sorts before b.
TEST(JsonValue, ObjectMembersStandInKeyOrderAndLaterDuplicateWins) {
  Value v = parse("{\"b\":1,\"a\":2,\"b\":3}");
  EXPECT_EQ(dump(v), "{\"a\":2,\"b\":3}");
}

TEST(JsonValue, EmbeddedNulSurvivesDumpAndParse) {
  const std::string with_nul("a\0b", 3);
  Object o;
  o[with_nul] = Value(with_nul);
  Value v(o);
  std::string text = dump(v);
  EXPECT_EQ(text, "{\"a\\u0000b\":\"a\\u0000b\"}");
  Value back = parse(text);
  ASSERT_EQ(back.type(), obj_type);
  ASSERT_EQ(back.get_obj().count(with_nul), 1u);
  EXPECT_EQ(back.get_obj().at(with_nul).get_str(), with_nul);
  // The constructor taking a pointer and a length keeps all 3 bytes instead of stopping at the
  // NUL.
  EXPECT_EQ(Value("a\0b", 3).get_str().size(), 3u);
}

TEST(JsonValue, UnicodeEscapesBecomeUtf8AndUtf8PassesThrough) {
  Value v = parse("\"\\u00e9\\ud83d\\ude00\"");
  EXPECT_EQ(v.get_str(), "\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(parse(dump(v)).get_str(), v.get_str());
}

// What a lenient parser lets through and JSON does not: refused with a reason and a place, both
// from whole text and fed a byte at a time (a sequence or escape split between chunks).
TEST(JsonValue, TextOutsideTheJSONRulesIsRefused) {
  // Each case gives the bad text, the column the message must cite, and a word its reason must
  // contain. For example, in "[1,\v2]" the vertical tab is the fourth byte, so the message cites
  // column 4.
  struct Case {
    std::string text;
    std::size_t column;  // where the error is placed, counted from 1
    const char* reason;
  } cases[] = {
      {"[\f]", 2, "form feed"},
      {"[1,\v2]", 4, "vertical tab"},
      {"\f1", 1, "form feed"},
      {"\"\\ud800\"", 8, "high surrogate"},            // a lone high surrogate
      {"\"\\uD888\\u1234\"", 13, "high surrogate"},     // followed by a non-surrogate
      {"\"\\ud83d\\ud83d\"", 13, "high surrogate"},     // followed by another high one
      {"\"\\ud83dx\"", 8, "high surrogate"},
      {"\"\\udc00\"", 7, "low surrogate"},             // a lone low surrogate
      {"{\"\\uDFFF\":1}", 8, "low surrogate"},           // in a member name
      {"\"\\u12g4\"", 6, "hexadecimal"},
      {"\"\xff\"", 2, "UTF-8"},                          // never a UTF-8 byte
      {"\"a\x80\"", 3, "UTF-8"},                         // a stray continuation byte
      {"\"\xc3\"", 3, "UTF-8"},                          // a truncated sequence
      {"\"\xc0\xaf\"", 2, "UTF-8"},                      // overlong "/"
      {"\"\xe0\x80\xaf\"", 3, "UTF-8"},                  // overlong, three bytes
      {"\"\xed\xa0\x80\"", 3, "UTF-8"},                  // an encoded surrogate
      {"\"\xf4\x90\x80\x80\"", 3, "UTF-8"},              // above U+10FFFF
      {"[\"ok\",\"\xe6\x97\"]", 10, "UTF-8"},             // cut before its last byte
  };
  for (const Case& c : cases) {
    // Starting from a non-null value shows that a refusal clears it rather than leaving the 7
    // behind.
    Value v(7);
    std::string error;
    EXPECT_FALSE(loads_json(c.text, v, error)) << c.text;
    EXPECT_TRUE(v.is_null()) << c.text;
    EXPECT_NE(error.find("line 1, column " + std::to_string(c.column) + ": "), std::string::npos) << c.text << ": " << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.text << ": " << error;

    // ok turns false at the first refused read(), and && then skips the remaining reads and
    // read_end(). On this path only the reason is compared, not the column.
    JSON_Parser parser;
    JSON_Reader reader(parser);
    ASSERT_TRUE(reader.open());
    bool ok = true;
    for (char ch : c.text) ok = ok && reader.read(&ch, 1);
    ok = ok && reader.read_end();
    EXPECT_FALSE(ok) << c.text;
    EXPECT_NE(reader.error().find(c.reason), std::string::npos) << c.text << ": " << reader.error();
  }
  // Allowed: the four whitespace characters, paired surrogates, every well-formed sequence,
  // and escapes that only look like the refused bytes.
  const std::pair<std::string, std::string> good[] = {
      {" \t\r\n[ \t\r\n1 \t\r\n] \t\r\n", ""},
      {"\"\\ud83d\\ude00\"", "\xf0\x9f\x98\x80"},
      {"\"\\uDBFF\\uDFFF\"", "\xf4\x8f\xbf\xbf"},
      {"\"\\ud7ff\\ue000\"", "\xed\x9f\xbf\xee\x80\x80"},
      {"\"\x7f\xc2\x80\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf\"",
       "\x7f\xc2\x80\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf"},
      {"\"\\f\\\"\\\\u\\u0000\"", std::string("\f\"\\u\0", 5)},
  };
  // The whitespace case yields an array, so there is no string to compare. Only str_type results
  // have their bytes checked, but every input must also pass one byte at a time and give the same
  // Value.
  for (const auto& g : good) {
    Value v = parse(g.first);
    if (v.type() == str_type) {
      EXPECT_EQ(v.get_str(), g.second) << g.first;
    }
    JSON_Parser parser;
    JSON_Reader reader(parser);
    ASSERT_TRUE(reader.open());
    for (char ch : g.first) ASSERT_TRUE(reader.read(&ch, 1)) << g.first;
    ASSERT_TRUE(reader.read_end()) << g.first;
    EXPECT_EQ(parser.result(), v);
  }
}

// Text is written as well-formed UTF-8 whatever the value holds: each byte outside a
// well-formed sequence becomes U+FFFD, in values and member names alike, by JSON_Dump and by
// yajl_gen_value; the text then reads back.
TEST(JsonValue, DumpNeverWritesInvalidUTF8) {
  // There is one replacement per rejected byte, so a three-byte bad sequence yields three copies.
  // The well-formed characters in the last case pass through untouched.
  const std::string fffd = "\xef\xbf\xbd";
  const std::pair<std::string, std::string> cases[] = {
      {"\xff\xfe\x80", fffd + fffd + fffd},
      {"a\xc3", "a" + fffd},
      {"\xc0\xaf", fffd + fffd},
      {"\xed\xa0\x80x", fffd + fffd + fffd + "x"},
      {"\xf4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"ok \xc3\xa9 \xf0\x9f\x98\x80", "ok \xc3\xa9 \xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) {
    Object o;
    o[c.first] = Value(c.first);
    // The same bytes appear as an array element and as a member name and value, so every string
    // path of the writer is exercised.
    const Value v(Array{Value(c.first), Value(o)});
    // Compact and beautified output must replace bytes in the same way.
    for (bool beautify : {false, true}) {
      const std::string text = JSON_Dump(v, beautify).str();
      Value back = parse(text);
      ASSERT_EQ(back.type(), array_type) << text;
      EXPECT_EQ(back.get_array()[0].get_str(), c.second);
      // The object has exactly one member, so begin() is that member.
      EXPECT_EQ(back.get_array()[1].get_obj().begin()->first, c.second);
      EXPECT_EQ(back.get_array()[1].get_obj().begin()->second.get_str(), c.second);
    }
    // Emitting the same Value through a freshly allocated yajl generator must give exactly the
    // compact JSON_Dump text.
    yajl_gen g = yajl_gen_alloc(nullptr);
    ASSERT_EQ(yajl_gen_value(g, v), yajl_gen_status_ok);
    const unsigned char* buf = nullptr;
    size_t len = 0;
    yajl_gen_get_buf(g, &buf, &len);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf), len), JSON_Dump(v, false).str());
    yajl_gen_free(g);
  }
}

// Integers that fit a signed 64-bit range stay int_type. Only magnitudes above that range, up to
// 2^64-1, become uint_type, and each prints back unchanged.
TEST(JsonValue, IntegersKeepTheirRangeAndSignedness) {
  struct Case {
    const char* text;
    Value_type type;
  } cases[] = {
      {"9223372036854775807", int_type},
      {"9223372036854775808", uint_type},
      {"18446744073709551615", uint_type},
      {"-9223372036854775808", int_type},
      {"-1", int_type},
  };
  for (const Case& c : cases) {
    Value v = parse(c.text);
    EXPECT_EQ(v.type(), c.type) << c.text;
    EXPECT_EQ(dump(v), c.text);
  }
  EXPECT_EQ(parse("18446744073709551615").get_uint64(), ULLONG_MAX);
  EXPECT_EQ(parse("-9223372036854775808").get_int64(), LLONG_MIN);
  EXPECT_EQ(dump(Value(ULLONG_MAX)), "18446744073709551615");
  // Past 64 bits the magnitude is kept as a real instead of refusing the document.
  Value huge = parse("18446744073709551616");
  EXPECT_EQ(huge.type(), real_type);
  // 18446744073709551616 is 2^64, one past the unsigned limit, and a double represents it exactly,
  // so the equality check is exact.
  EXPECT_EQ(huge.get_real(), 18446744073709551616.0);
}

// Comparing bytes with memcmp rather than == makes -0.0 and 0.0 differ. So the sign of zero must
// survive the text, along with every mantissa bit of each case.
TEST(JsonValue, DoublesRoundTripBitForBit) {
  const double cases[] = {0.1,  1e300, -0.0, 1.0, -2.5, 1.0 / 3, 5e-324, DBL_MAX, DBL_MIN,
                          123456789.125, 9007199254740993.0, 1e-7, 100.0};
  for (double d : cases) {
    std::string text = dump(Value(d));
    Value back = parse(text);
    ASSERT_EQ(back.type(), real_type) << text;
    double r = back.get_real();
    EXPECT_EQ(std::memcmp(&r, &d, sizeof d), 0) << text;
  }
  // The shortest text that reads back is written, so 0.1 is not expanded. A whole real keeps ".0",
  // which is what lets it parse as real_type rather than as an integer.
  EXPECT_EQ(dump(Value(0.1)), "0.1");
  EXPECT_EQ(dump(Value(1.0)), "1.0");
  EXPECT_EQ(dump(Value(-0.0)), "-0.0");
}

// JSON has no text for NaN or the infinities, so each is written as null, and reading the text
// back gives nulls rather than reals.
TEST(JsonValue, NonFiniteRealsAreWrittenAsNull) {
  Array a{Value(std::nan("")), Value(std::numeric_limits<double>::infinity()),
          Value(-std::numeric_limits<double>::infinity())};
  EXPECT_EQ(dump(Value(a)), "[null,null,null]");
}

TEST(JsonValue, MalformedTextIsRefusedAndLeavesNull) {
  // deep has 100000 opening brackets and no closers, and too_deep is balanced at 200 levels, above
  // the 127-level limit tested further down.
  const std::string deep(100000, '[');
  const std::string too_deep = std::string(200, '[') + std::string(200, ']');
  // Each case breaks one rule. They cover trailing commas, bare keys, single quotes, leading
  // zeros, a bare sign or dot, the NaN and Infinity words, an overflowing exponent, a raw tab in a
  // string, unknown or short escapes, comments, trailing content, and an embedded NUL built with
  // an explicit length.
  const std::string cases[] = {
      "", " ", "{", "}", "[1,]", "[1 2]", "{\"a\"}", "{\"a\":1,}", "{a:1}", "tru", "nul",
      "1 2", "[1] x", "'a'", "\"open", "01", "1.", ".5", "-", "+1", "NaN", "Infinity", "1e400",
      "\"tab\there\"", "\"\\x\"", "\"\\u12\"", "// c\n1", "/* c */ 1", std::string("[1,\0]", 5),
      deep, too_deep,
  };
  for (const std::string& text : cases) {
    Value v(42);
    // Only the first 40 characters are printed, so the deep cases do not flood the log.
    EXPECT_FALSE(loads_json(text, v)) << text.substr(0, 40);
    EXPECT_TRUE(v.is_null()) << text.substr(0, 40);
  }
  // A null pointer with zero length is refused like empty text and still clears the value.
  Value v(1);
  EXPECT_FALSE(loads_json(nullptr, 0, v));
  EXPECT_TRUE(v.is_null());
}

// 127 nested arrays is the deepest document that both reads and writes back unchanged.
TEST(JsonValue, NestingUpToTheWriterLimitReadsAndWritesBack) {
  const std::string text = std::string(127, '[') + std::string(127, ']');
  Value v = parse(text);
  EXPECT_EQ(dump(v), text);
  // One level more could not be written back, so it is not read either, and says so.
  EXPECT_FALSE(loads_json("[" + text + "]", v));
  std::string error;
  EXPECT_FALSE(loads_json("[" + text + "]", v, error));
  // The error points at column 128, which is the '[' that would open level 128.
  EXPECT_EQ(error, "line 1, column 128: nesting deeper than 127 levels");
  // The limit is exposed as JSON_MAX_DEPTH, so the message and the 127-level texts above must
  // follow it.
  EXPECT_EQ(json_spirit::JSON_MAX_DEPTH, 127u);

  // Writing a value one level deeper reports the failure instead of handing out empty text.
  Value deep = parse(text);
  // Follows first elements down to the innermost empty array and gives it a child. This builds 128
  // levels without going through the parser, which would refuse them.
  Value* innermost = &deep;
  while (!innermost->get_array().empty()) innermost = &innermost->get_array()[0];
  innermost->get_array().push_back(Value(Array()));
  JSON_Dump too_deep(deep, false);
  // A caller tells this failure apart only through ok(); the text is empty rather than a partial
  // document.
  EXPECT_FALSE(too_deep.ok());
  EXPECT_TRUE(too_deep.str().empty());
  // The unmodified 127-level value still writes, so the limit sits exactly at 127.
  EXPECT_TRUE(JSON_Dump(parse(text), false).ok());
}

TEST(JsonValue, ParseErrorsSayWhereAndWhat) {
  const struct {
    std::string text;
    const char* error;
  } cases[] = {
      {"{\n  \"a\": 1,\n}\n", "line 3, column 1: "},
      {"[1, 2", "line 1, column 6: "},
      {"{\"a\": 1e999}", "line 1, column 11: numeric overflow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Value v(1);
    std::string error;
    EXPECT_FALSE(loads_json(c.text, v, error));
    EXPECT_TRUE(v.is_null());
    // Only the prefix is fixed for each case, and the whole message must fit on a single line.
    EXPECT_EQ(error.compare(0, std::strlen(c.error), c.error), 0) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  }
}

TEST(JsonValue, CopyIsDeepMoveStealsAndAliasedAssignmentWorks) {
  Value a = parse("{\"k\":[1,2,{\"x\":\"y\"}]}");
  Value b = a;
  // Growing b's array must leave a's with three elements, which shows the copy owns separate
  // containers.
  b.get_obj()["k"].get_array().push_back(Value(3));
  EXPECT_EQ(a.get_obj().at("k").get_array().size(), 3u);
  EXPECT_NE(a, b);

  // Takes the address of a string deep inside a. After the move, c must hold that very string
  // object, so the tree was transferred rather than rebuilt, and a is left null.
  const std::string* payload = &a.get_obj().at("k").get_array()[2].get_obj().at("x").get_str();
  Value c = std::move(a);
  EXPECT_TRUE(a.is_null());
  EXPECT_EQ(&c.get_obj().at("k").get_array()[2].get_obj().at("x").get_str(), payload);

  // Assigning a value its own member must not free the member first.
  c = c.get_obj().at("k");
  EXPECT_EQ(dump(c), "[1,2,{\"x\":\"y\"}]");
  // Moving an element of c's own array into c must likewise keep the source alive until the
  // assignment has finished.
  c = std::move(c.get_array()[2]);
  EXPECT_EQ(dump(c), "{\"x\":\"y\"}");

  // to_new_array() replaces the object with an empty array and returns it for filling.
  c.to_new_array().push_back(Value("z"));
  EXPECT_EQ(dump(c), "[\"z\"]");
  EXPECT_TRUE(Value::null.is_null());
}

// Signed and unsigned kinds compare by number, yet -1 differs from 2^64-1. Neither a real nor a
// bool equals an integer of the same number, and a null char pointer builds a null Value.
TEST(JsonValue, IntegerTypesCompareByValue) {
  EXPECT_EQ(Value(5u), Value(5));
  EXPECT_EQ(Value(5), Value(5ull));
  EXPECT_NE(Value(-1), Value(ULLONG_MAX));
  EXPECT_NE(Value(1), Value(1.0));
  EXPECT_NE(Value(1), Value(true));
  EXPECT_EQ(Value(static_cast<const char*>(nullptr)), Value());
}

// Temp_Dir's write() yields a path to a file holding the text, and file() a path that was never
// written. A refused load also clears v.
TEST(JsonValue, LoadJsonReadsAFile) {
  test_support::Temp_Dir dir;
  Value v;
  ASSERT_TRUE(load_json(dir.write("a.json", "{\"x\": [1, 2]}\n"), v));
  EXPECT_EQ(dump(v), "{\"x\":[1,2]}");
  EXPECT_FALSE(load_json(dir.write("bad.json", "{\"x\": "), v));
  EXPECT_TRUE(v.is_null());
  EXPECT_FALSE(load_json(dir.file("missing.json"), v));
}

// Beautified output spans several lines yet parses back equal. size() must match the C-string
// length, so the text holds no NUL byte.
TEST(JsonValue, BeautifiedTextReadsBackEqual) {
  Value v = parse("{\"a\":[1,{\"b\":null}],\"c\":\"d\"}");
  JSON_Dump pretty(v, true);
  EXPECT_NE(pretty.str().find('\n'), std::string::npos);
  EXPECT_EQ(parse(pretty.str()), v);
  EXPECT_EQ(pretty.size(), std::strlen(pretty.c_str()));
}

TEST(JsonPointer, AddressesMembersAndArrayElements) {
  Value doc = parse(
      "{\"a\":[{\"name\":\"x\"},{\"name\":\"y\"}],\"a/b\":1,\"m~n\":2,\"\":3,\"0\":4,\"~1\":5,"
      "\"s\":\"text\"}");
  // ~1 stands for '/' and ~0 for '~', so "/~01" names the key "~1", and "/" names the empty-string
  // key. Array indexes must be plain in-range decimals with no leading zero, sign or '-', and a
  // string cannot be indexed.
  struct Case {
    const char* pointer;
    const char* expected;  // compact text, or null for "nothing addressed"
  } cases[] = {
      {"/a/1/name", "\"y\""}, {"/a/0", "{\"name\":\"x\"}"}, {"/a~1b", "1"}, {"/m~0n", "2"},
      {"/", "3"},             {"/0", "4"},                   {"/~01", "5"},  {"/a/01", nullptr},
      {"/a/-", nullptr},      {"/a/2", nullptr},             {"/a/x", nullptr}, {"/a/1/name/z", nullptr},
      {"/s/0", nullptr},      {"/missing", nullptr},        {"/a/-1", nullptr},
  };
  for (const Case& c : cases) {
    JSON_Pointer p;
    ASSERT_TRUE(p.path(c.pointer)) << c.pointer;
    const Value* v = p.get(doc);
    if (c.expected) {
      ASSERT_NE(v, nullptr) << c.pointer;
      EXPECT_EQ(dump(*v), c.expected) << c.pointer;
    } else {
      EXPECT_EQ(v, nullptr) << c.pointer;
    }
  }
  // The empty pointer addresses the document itself and returns its address.
  EXPECT_EQ(JSON_Pointer("").get(doc), &doc);
}

TEST(JsonPointer, MalformedPointersAddressNothing) {
  Value doc = parse("{\"a\":1}");
  // "a" and "a/b" lack the leading slash, while ~2 and a trailing ~ are not valid escapes.
  for (const char* text : {"a", "/m~2n", "/m~", "a/b"}) {
    JSON_Pointer p;
    EXPECT_FALSE(p.path(text)) << text;
    EXPECT_EQ(p.get(doc), nullptr) << text;
  }
  // A failed path() drops the pointer that was set before.
  JSON_Pointer p("/a");
  ASSERT_NE(p.get(doc), nullptr);
  EXPECT_FALSE(p.path("bad"));
  EXPECT_EQ(p.get(doc), nullptr);
}

// Top-level members are replaced whole, so b loses y instead of being merged, and from is left
// unchanged.
TEST(JsonHelpers, UpdateJsonReplacesTopLevelMembers) {
  Value into = parse("{\"a\":1,\"b\":{\"x\":1,\"y\":2}}");
  Value from = parse("{\"b\":{\"x\":9},\"c\":[3]}");
  update_json(from.get_obj(), into.get_obj(), 0);
  EXPECT_EQ(dump(into), "{\"a\":1,\"b\":{\"x\":9},\"c\":[3]}");
  EXPECT_EQ(dump(from), "{\"b\":{\"x\":9},\"c\":[3]}");
}

// Each case lists, per target type, whether object_get succeeds and what the output then holds. A
// refused key must leave the sentinel, so a failed call never writes its output. Negatives do not
// fit the unsigned types, 2^32 does not fit unsigned int, and 2^63 does not fit long long.
// Strings, reals, bools, nulls and absent keys are refused for all three, even "5".
TEST(JsonHelpers, ObjectGetTakesOnlyFittingValues) {
  Value doc = parse(
      "{\"s\":\"5\",\"t\":true,\"i\":7,\"neg\":-1,\"big32\":4294967296,\"max32\":4294967295,"
      "\"u63\":9223372036854775808,\"r\":5.0,\"n\":null}");
  const Object& o = doc.get_obj();
  const unsigned int u_sentinel = 12345;
  const long long ll_sentinel = -12345;
  const unsigned long long ull_sentinel = 12345;

  struct Case {
    const char* key;
    bool u_ok;
    unsigned int u;
    bool ll_ok;
    long long ll;
    bool ull_ok;
    unsigned long long ull;
  } cases[] = {
      {"i", true, 7, true, 7, true, 7},
      {"neg", false, u_sentinel, true, -1, false, ull_sentinel},
      {"max32", true, 4294967295u, true, 4294967295LL, true, 4294967295ULL},
      {"big32", false, u_sentinel, true, 4294967296LL, true, 4294967296ULL},
      {"u63", false, u_sentinel, false, ll_sentinel, true, 9223372036854775808ULL},
      {"s", false, u_sentinel, false, ll_sentinel, false, ull_sentinel},
      {"r", false, u_sentinel, false, ll_sentinel, false, ull_sentinel},
      {"t", false, u_sentinel, false, ll_sentinel, false, ull_sentinel},
      {"n", false, u_sentinel, false, ll_sentinel, false, ull_sentinel},
      {"absent", false, u_sentinel, false, ll_sentinel, false, ull_sentinel},
  };
  for (const Case& c : cases) {
    unsigned int u = u_sentinel;
    long long ll = ll_sentinel;
    unsigned long long ull = ull_sentinel;
    EXPECT_EQ(object_get(o, c.key, u), c.u_ok) << c.key;
    EXPECT_EQ(u, c.u) << c.key;
    EXPECT_EQ(object_get(o, c.key, ll), c.ll_ok) << c.key;
    EXPECT_EQ(ll, c.ll) << c.key;
    EXPECT_EQ(object_get(o, c.key, ull), c.ull_ok) << c.key;
    EXPECT_EQ(ull, c.ull) << c.key;
  }

  // The string and bool getters also refuse other types and keep their prior content.
  std::string s = "keep";
  EXPECT_FALSE(object_get(o, "i", s));
  EXPECT_EQ(s, "keep");
  EXPECT_TRUE(object_get(o, "s", s));
  EXPECT_EQ(s, "5");
  bool b = false;
  EXPECT_FALSE(object_get(o, "i", b));
  EXPECT_FALSE(b);
  EXPECT_TRUE(object_get(o, "t", b));
  EXPECT_TRUE(b);
}

// Each getter returns a pointer into the object, or nullptr when the key is absent or holds
// another type. object_get_value accepts any type, null included.
TEST(JsonHelpers, PointerGettersCheckPresenceAndType) {
  Value doc = parse("{\"s\":\"x\",\"a\":[1],\"n\":null}");
  const Object& o = doc.get_obj();
  ASSERT_NE(object_get_str(o, "s"), nullptr);
  EXPECT_EQ(*object_get_str(o, "s"), "x");
  EXPECT_EQ(object_get_str(o, "a"), nullptr);
  ASSERT_NE(object_get_array(o, "a"), nullptr);
  EXPECT_EQ(object_get_array(o, "a")->size(), 1u);
  EXPECT_EQ(object_get_array(o, "s"), nullptr);
  ASSERT_NE(object_get_value(o, "n"), nullptr);
  EXPECT_TRUE(object_get_value(o, "n")->is_null());
  EXPECT_EQ(object_get_value(o, "absent"), nullptr);
}

// One byte per read() splits the escape, the real and the 20-digit unsigned number at every
// possible point.
TEST(JsonReader, ChunkedTextGivesTheSameValueAsWholeText) {
  const std::string text = "{\"name\":\"caf\\u00e9\",\"list\":[1,2.5,-3,18446744073709551615],\"ok\":true}";
  JSON_Parser parser;
  JSON_Reader reader(parser);
  ASSERT_TRUE(reader.open());
  for (char c : text) ASSERT_TRUE(reader.read(&c, 1));
  ASSERT_TRUE(reader.read_end());
  EXPECT_EQ(parser.result(), parse(text));

  // A trailing number is only known to be complete at the end.
  ASSERT_TRUE(reader.open());
  ASSERT_TRUE(reader.read("12", 2));
  ASSERT_TRUE(reader.read("34", 2));
  ASSERT_TRUE(reader.read_end());
  EXPECT_EQ(parser.result(), Value(1234));
}

// read() before open() fails. A document cut short fails only at read_end(), which sets error()
// and leaves result() null, and open() clears the error again.
TEST(JsonReader, FailureIsReportedAndTheReaderCanBeReopened) {
  JSON_Parser parser;
  JSON_Reader reader(parser);
  EXPECT_FALSE(reader.read("1", 1));  // not open

  ASSERT_TRUE(reader.open());
  EXPECT_TRUE(reader.read("{\"a\":", 5));
  EXPECT_FALSE(reader.read_end());
  EXPECT_FALSE(reader.error().empty());
  EXPECT_TRUE(parser.result().is_null());

  ASSERT_TRUE(reader.open());
  EXPECT_TRUE(reader.error().empty());
  // Once a read() has failed, later read() and read_end() calls keep failing until the next
  // open().
  EXPECT_FALSE(reader.read("[1,}", 4));
  EXPECT_FALSE(reader.read("]", 1));
  EXPECT_FALSE(reader.read_end());

  ASSERT_TRUE(reader.open());
  ASSERT_TRUE(reader.read("[true]", 6));
  ASSERT_TRUE(reader.read_end());
  EXPECT_EQ(dump(parser.result()), "[true]");
}

namespace {

// Emits what it is told: a fixed document, a broken one, or a failure.
class Test_Generator : public plinth::JSON_Generator {
public:
  // DOCUMENT closes the map and reports success. UNFINISHED reports success with the map still
  // open, and FAILS closes the map but reports failure.
  enum Kind { DOCUMENT, UNFINISHED, FAILS };
  explicit Test_Generator(Kind kind) : kind_(kind) {}

  bool generate(yajl_gen_t* g) override {
    // Counts calls so a test can check that the writer runs the generator exactly once.
    ++calls;
    yajl_gen_map_open(g);
    key(g, "rows");
    yajl_gen_array_open(g);
    for (int i = 0; i < 3; ++i) {
      yajl_gen_array_open(g);
      yajl_gen_integer(g, i);
      // Three bytes with a NUL in the middle, passed with an explicit length.
      yajl_gen_string(g, reinterpret_cast<const unsigned char*>("v\0x"), 3);
      yajl_gen_array_close(g);
    }
    yajl_gen_array_close(g);
    key(g, "total");
    // yajl_gen_value puts a json_spirit Value into the same event stream, and 0.1 must arrive as a
    // real.
    yajl_gen_value(g, Value(0.1));
    if (kind_ == UNFINISHED) return true;
    yajl_gen_map_close(g);
    return kind_ == DOCUMENT;
  }

  int calls = 0;

private:
  // Member names go through yajl_gen_string with their strlen length.
  static void key(yajl_gen g, const char* k) {
    yajl_gen_string(g, reinterpret_cast<const unsigned char*>(k), std::strlen(k));
  }
  Kind kind_;
};

}  // namespace

// JSON_Writer::write runs the generator once, and JSON_Printer turns its events into v, replacing
// the 7. Beautified or not, the resulting Value is the same.
TEST(JsonWriter, CollectsGeneratorEventsIntoTheValue) {
  const std::string expected =
      "{\"rows\":[[0,\"v\\u0000x\"],[1,\"v\\u0000x\"],[2,\"v\\u0000x\"]],\"total\":0.1}";
  for (bool beautify : {false, true}) {
    Value v(7);
    JSON_Printer printer(&v);
    Test_Generator gen(Test_Generator::DOCUMENT);
    ASSERT_TRUE(JSON_Writer::write(gen, printer, beautify));
    EXPECT_EQ(gen.calls, 1);
    EXPECT_EQ(dump(v), expected);
    EXPECT_EQ(v.get_obj().at("total").type(), real_type);
  }
}

// Both a reported failure and a document left open make write() return false and leave v null.
TEST(JsonWriter, FailedOrIncompleteGenerationLeavesNull) {
  for (auto kind : {Test_Generator::FAILS, Test_Generator::UNFINISHED}) {
    Value v(7);
    JSON_Printer printer(&v);
    Test_Generator gen(kind);
    EXPECT_FALSE(JSON_Writer::write(gen, printer, false));
    EXPECT_TRUE(v.is_null());
    // The same printer serves a later, good generation.
    Test_Generator good(Test_Generator::DOCUMENT);
    EXPECT_TRUE(JSON_Writer::write(good, printer, false));
    EXPECT_EQ(v.type(), obj_type);
  }
}

// Chunks may split numbers, keys and literals anywhere, and finish() builds the value. A second
// finish() with nothing fed since fails and clears v.
TEST(JsonWriter, PrinterAssemblesArbitraryChunks) {
  Value v;
  JSON_Printer printer(&v);
  ASSERT_TRUE(printer.feed("[1", 2));
  ASSERT_TRUE(printer.feed("2,{\"a", 5));
  ASSERT_TRUE(printer.feed("\":nu", 4));
  ASSERT_TRUE(printer.feed("ll}]", 4));
  ASSERT_TRUE(printer.finish());
  EXPECT_EQ(dump(v), "[12,{\"a\":null}]");
  EXPECT_FALSE(printer.finish());  // nothing fed since
  EXPECT_TRUE(v.is_null());
}

// yajl_gen_value writes into a generator the caller already has open, here as the value of member
// "v". -0.0 keeps its sign, the largest unsigned stays exact, the NUL is escaped, and the appended
// NaN becomes null.
TEST(JsonGen, ValueIsEmittedThroughTheCallersGenerator) {
  yajl_gen g = yajl_gen_alloc(nullptr);
  ASSERT_NE(g, nullptr);
  yajl_gen_map_open(g);
  yajl_gen_string(g, reinterpret_cast<const unsigned char*>("v"), 1);
  Value v = parse("[1,-0.0,18446744073709551615,{\"k\":\"a\\u0000b\"},[],null,false]");
  v.get_array().push_back(Value(std::nan("")));
  ASSERT_EQ(yajl_gen_value(g, v), yajl_gen_status_ok);
  yajl_gen_map_close(g);
  const unsigned char* buf = nullptr;
  size_t len = 0;
  ASSERT_EQ(yajl_gen_get_buf(g, &buf, &len), yajl_gen_status_ok);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf), len),
            "{\"v\":[1,-0.0,18446744073709551615,{\"k\":\"a\\u0000b\"},[],null,false,null]}");
  // A value cannot stand where the generator expects a key.
  yajl_gen_clear(g);
  // Clearing the buffer and resetting the state returns the generator to top level, so a new map
  // can start.
  yajl_gen_reset(g, nullptr);
  yajl_gen_map_open(g);
  EXPECT_NE(yajl_gen_value(g, Value(1)), yajl_gen_status_ok);
  yajl_gen_free(g);
}
