// The value types of the key-value layer: keys, containers and the serializer.

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "models/database/kv/containers.h"
#include "models/database/kv/key.h"
#include "models/database/kv/serializer.h"
#include "support/log_capture.h"

namespace {

namespace kv = database::kv;
using json_spirit::Value;

TEST(KV_Key, SettersChainOnTheSameKey) {
  kv::Key key(std::string("a\0b", 3), 2);
  EXPECT_EQ(key.name(), std::string("a\0b", 3));
  EXPECT_EQ(key.expire_seconds(), 0);
  EXPECT_EQ(key.flags(), 2u);
  kv::Key& same = key.expire_seconds(30).flags(kv::Key::NO_PREFIX | 1);
  EXPECT_EQ(&same, &key);
  EXPECT_EQ(key.expire_seconds(), 30);
  EXPECT_EQ(key.flags(), 5u);
}

TEST(KV_Set, OrderedDistinctMembers) {
  kv::Set s;
  EXPECT_FALSE(s.find("a"));
  kv::Set& same = s.insert("b").insert(std::string("\0", 1)).insert("a").insert("b");
  EXPECT_EQ(&same, &s);
  EXPECT_EQ(s.size(), 3u);
  EXPECT_TRUE(s.find("b"));
  EXPECT_TRUE(s.find(std::string("\0", 1)));
  EXPECT_FALSE(s.find(""));
  EXPECT_EQ(std::vector<std::string>(s.begin(), s.end()), (std::vector<std::string>{std::string("\0", 1), "a", "b"}));
}

TEST(KV_ZSet, InsertFindEraseByMember) {
  kv::ZSet z;
  EXPECT_EQ(z.find("a"), 0u);
  EXPECT_FALSE(z.exists("a"));
  EXPECT_EQ(z.value("a"), nullptr);
  EXPECT_FALSE(z.erase("a"));

  z.insert(3, "c", 0).insert(1, "a", 0);
  std::string moved = "b";
  z.insert(2, std::move(moved), 0);
  ASSERT_EQ(z.size(), 3u);
  EXPECT_EQ(z.find("a"), 1u);  // insertion order, not score order

  // A present member: flags 0 keeps the old score, kv::ZSet::UPDATE replaces it in place.
  z.insert(9, "a", 0);
  EXPECT_EQ(z.size(), 3u);
  EXPECT_EQ(*z.value("a"), 1);
  z.insert(9, std::string("a"), kv::ZSet::UPDATE);
  EXPECT_EQ(z.size(), 3u);
  EXPECT_EQ(z.find("a"), 1u);
  EXPECT_EQ(*z.value("a"), 9);
  *z.value("c") = 4;  // the pointer addresses the stored score
  EXPECT_EQ(z.nodes[0].score, 4);

  // Equality of nodes is by member.
  EXPECT_EQ(kv::ZNode(1, "m"), kv::ZNode(2, "m"));
  EXPECT_NE(kv::ZNode(1, "m"), kv::ZNode(1, "n"));
  EXPECT_TRUE(kv::ZNode(1, "m") == std::string("m"));

  // Erase removes every node of the member (nodes appended directly may repeat one) and keeps
  // the order of the rest.
  z.nodes.emplace_back(5, "c");
  EXPECT_TRUE(z.erase("c"));
  ASSERT_EQ(z.size(), 2u);
  EXPECT_EQ(z.nodes[0].member, "a");
  EXPECT_EQ(z.nodes[1].member, "b");
  EXPECT_FALSE(z.erase("c"));
  EXPECT_EQ(z.size(), 2u);
}

TEST(KV_ZSet, OptionStartsWithItsInitialValuesOnce) {
  kv::ZSet z;
  EXPECT_EQ(z.option(), nullptr);
  kv::ZSet_Option* o = z.get_option();
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(z.get_option(), o);
  EXPECT_EQ(z.option(), o);
  const double min = o->min, max = o->max;
  unsigned long long min_bits, max_bits;
  std::memcpy(&min_bits, &min, sizeof min);
  std::memcpy(&max_bits, &max, sizeof max);
  EXPECT_EQ(min_bits, 0x0010000000000000ull);
  EXPECT_EQ(max_bits, 0x7FEFFFFFFFFFFFFFull);
  EXPECT_EQ(o->offset, 0);
  EXPECT_EQ(o->count, -1);

  // Copies carry their own option.
  o->count = 5;
  kv::ZSet copy(z);
  ASSERT_NE(copy.option(), nullptr);
  EXPECT_NE(copy.option(), z.option());
  EXPECT_EQ(copy.option()->count, 5);
  kv::ZSet assigned;
  assigned = z;
  EXPECT_EQ(assigned.get_option()->count, 5);
}

TEST(KV_Hashes_Map, BothValueTypes) {
  kv::Hashes_Map<std::string> text;
  EXPECT_EQ(text.value("f"), nullptr);
  EXPECT_FALSE(text.exists("f"));
  kv::Hashes_Map<std::string>& same = text.insert("f", "1").insert(std::string("\0", 1), "nul");
  EXPECT_EQ(&same, &text);
  text.insert("f", "2");
  EXPECT_EQ(text.size(), 2u);
  EXPECT_EQ(*text.value("f"), "2");
  EXPECT_EQ(*text.value(std::string("\0", 1)), "nul");

  kv::Hashes_Map<Value> values;
  values.insert("v", Value(1)).insert("v", Value("two"));
  ASSERT_TRUE(values.exists("v"));
  EXPECT_EQ(*values.value("v"), Value("two"));
  EXPECT_EQ(values.value("w"), nullptr);
}

Value sample_object() {
  json_spirit::Object inner;
  inner["k"] = Value(std::string("v\0w", 3));
  json_spirit::Object o;
  o["inner"] = Value(inner);
  o["list"] = Value(json_spirit::Array{Value(1), Value("x"), Value(), Value(false)});
  return Value(o);
}

TEST(KV_Serializer, RoundTrips) {
  const std::vector<Value> values = {
      sample_object(),
      Value(json_spirit::Array{}),
      Value(json_spirit::Object{}),
      Value("quote \" backslash \\ slash / tab \t"),
      Value(std::string("nul\0inside\0", 11)),
      Value(""),
      Value(LLONG_MAX),
      Value(LLONG_MIN),
      Value(ULLONG_MAX),
      Value(0),
      Value(0.1),
      Value(-1.5e-300),
      Value(1.7976931348623157e308),
      Value(true),
      Value(false),
      Value(),
  };
  for (const Value& v : values) {
    const std::string text = kv::Serializer::serialize(v);
    EXPECT_EQ(text.find('\0'), std::string::npos) << text;  // NULs are escaped, never raw
    const Value back = kv::Serializer::deserialize(text);
    EXPECT_EQ(back, v) << text;
    EXPECT_EQ(back.type(), v.type()) << text;
    EXPECT_EQ(kv::Serializer::deserialize(text.data(), text.size()), v) << text;
    Value checked;
    EXPECT_TRUE(kv::Serializer::try_deserialize(text, checked)) << text;
    EXPECT_EQ(checked, v) << text;
  }
  EXPECT_EQ(kv::Serializer::serialize(Value(json_spirit::Array{Value(1), Value("a")})), "[1,\"a\"]");
  // Stored text is JSON, and JSON text is UTF-8: a string with a byte that is not part of a UTF-8
  // sequence has no text (it would change on the way), and says why.
  std::string odd, why;
  EXPECT_FALSE(kv::Serializer::try_serialize(Value(std::string("\xff\xfe bytes", 8)), odd, why));
  EXPECT_TRUE(odd.empty());
  EXPECT_NE(why.find("not UTF-8"), std::string::npos) << why;
  EXPECT_EQ(kv::Serializer::serialize(Value(json_spirit::Array{Value(std::string("ok\xc3", 3))})), "");
}

TEST(KV_Serializer, ReadsOnlyTheGivenBytes) {
  const char buffer[] = {'[', '1', ',', '2', ']', 'x', 'y'};  // no NUL anywhere
  EXPECT_EQ(kv::Serializer::deserialize(buffer, 5), Value(json_spirit::Array{Value(1), Value(2)}));
  EXPECT_EQ(kv::Serializer::deserialize(std::string("12345", 2)), Value(12));
}

TEST(KV_Serializer, BadInput) {
  test_support::Log_Capture log;
  for (unsigned long long size : {0ull, 5ull, ~0ull}) EXPECT_TRUE(kv::Serializer::deserialize(nullptr, size).is_null());
  EXPECT_EQ(log.count(LM_EMERGENCY, "data is NULL:\n"), 3u) << log.dump();
  EXPECT_TRUE(log.contains(LM_EMERGENCY, "Unexpected error in ")) << log.dump();
  EXPECT_TRUE(log.contains(LM_EMERGENCY, "serializer.cpp:")) << log.dump();

  log.clear();
  for (const std::string& bad : {std::string("{\"a\": 1"), std::string("[1,]"), std::string("nul"), std::string(),
                                 std::string("1 2"), std::string("\"open")}) {
    EXPECT_TRUE(kv::Serializer::deserialize(bad).is_null()) << bad;
    EXPECT_TRUE(kv::Serializer::deserialize(bad.data(), bad.size()).is_null()) << bad;
    Value v(1);
    EXPECT_FALSE(kv::Serializer::try_deserialize(bad, v)) << bad;
    EXPECT_TRUE(v.is_null()) << bad;
  }
  EXPECT_TRUE(log.entries().empty()) << log.dump();
  // A stored null reads back as null and says so.
  Value v(1);
  EXPECT_TRUE(kv::Serializer::try_deserialize("null", v));
  EXPECT_TRUE(v.is_null());
}

// A value is nested `depth` arrays deep, an integer at the bottom.
Value nested(std::size_t depth) {
  Value v(7);
  for (std::size_t i = 0; i < depth; ++i) {
    Value outer{json_spirit::Array{}};
    outer.get_array().push_back(std::move(v));
    v = std::move(outer);
  }
  return v;
}

// Values without a JSON text that reads back are refused with a reason, not written as nothing
// (too deep for the reader) or as something else (NaN as null).
TEST(KV_Serializer, RefusesValuesWithoutJsonText) {
  std::string text, why;
  const Value deepest = nested(json_spirit::JSON_MAX_DEPTH);
  ASSERT_TRUE(kv::Serializer::try_serialize(deepest, text, why)) << why;
  EXPECT_TRUE(why.empty());
  Value back;
  EXPECT_TRUE(kv::Serializer::try_deserialize(text, back));
  EXPECT_EQ(back, deepest);

  json_spirit::Object with_nan;
  with_nan["ok"] = Value(1.5);
  with_nan["bad"] = Value(json_spirit::Array{Value(std::nan(""))});
  const std::vector<std::pair<Value, std::string>> refused = {
      {nested(json_spirit::JSON_MAX_DEPTH + 1), "nested deeper than 127"},
      {nested(1000), "nested deeper than 127"},
      {Value(with_nan), "not finite"},
      {Value(HUGE_VAL), "not finite"},
  };
  for (const auto& t : refused) {
    text = "stale";
    EXPECT_FALSE(kv::Serializer::try_serialize(t.first, text, why)) << t.second;
    EXPECT_EQ(text, "") << t.second;
    EXPECT_NE(why.find(t.second), std::string::npos) << why;
    EXPECT_EQ(kv::Serializer::serialize(t.first), "") << t.second;
  }
}

}  // namespace
