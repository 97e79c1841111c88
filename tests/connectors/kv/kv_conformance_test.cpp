// What every key-value back end does alike, run against each through its context (kv_context.h):
// strings, JSON values, expiry, counters, sets, sorted sets, hashes, scans, prefixes that keep
// databases apart, failures with their kinds, connects that fail, and backup and restore.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "connectors/kv/kv_context.h"
#include "models/database/connection_pool.h"
#include "models/database/kv/connection.h"
#include "models/database/kv/cursor.h"
#include "models/database/kv/serializer.h"
#include "platform/zudedoder/client_io.h"
#include "platform/zudedoder/text_util.h"
#include "support/log_capture.h"
#include "support/registry_fixture.h"

namespace conformance {

namespace {

using database::Connection_Ptr;
using database::kv::Hashes_Map;
using database::kv::Key;
using database::kv::Result;
using database::kv::Scan_Option;
using database::kv::Set;
using database::kv::ZSet;
namespace kv = database::kv;

// Bytes that text-based code tends to lose: NUL, a high byte, a format directive, glob characters.
const std::string kOddBytes = std::string("a\0b\xff%s*?[]\\\n", 13);

// Each case runs once per registered key-value context and starts with a fresh registry, the
// context's connector loaded, an emptied store, and two databases, "a" under prefix "pa" and "b"
// under prefix "pb". As the cases show, a key's stored name is the prefix, a "-", then the key's
// own name, so "shared" of "a" is stored as "pa-shared".
class KV_Conformance : public test_support::Registry_Fixture, public ::testing::WithParamInterface<const KV_Context*> {
protected:
  // The parameter points into the deque that all_contexts() walked, so it stays valid for the
  // whole run.
  const KV_Context& ctx() const { return *GetParam(); }

  // The order matters: the base fixture sets up the registry first, and an unavailable context is
  // skipped before its connector is loaded.
  void SetUp() override {
    Registry_Fixture::SetUp();
    const std::string why = unavailable(ctx());
    // A skip raised in SetUp keeps the test body from running at all, so the body never needs to
    // check availability again.
    if (!why.empty()) GTEST_SKIP() << ctx().name << " not available: " << why;
    // A fatal failure here stops SetUp, and gtest then does not run the test body.
    ASSERT_TRUE(load_connectors({ctx().connector_record()}));
    // The store is emptied before the databases are registered, so no case sees keys left behind
    // by an earlier case or an earlier context.
    ctx().clear_store(tmp);
    add("a", "pa");
    add("b", "pb");
  }

  // Registers a database of the context under `name` with key prefix `prefix`. manual_open_db is
  // switched on only for the registration, and the caller's setting is put back afterwards, so the
  // fixture does not change the manager's mode for the rest of the case.
  void add(const std::string& name, const std::string& prefix) {
    const bool manual = manager().manual_open_db();
    manager().manual_open_db(true);
    ASSERT_TRUE(manager().register_database(ctx().options(tmp, name, prefix)));
    manager().manual_open_db(manual);
  }

  // A pooled connection of `name` and its key-value view.
  struct Handle {
    // The pooled connection is held for as long as the handle lives. Once the handle is gone the
    // connection goes back to the pool, as the two pool cases below check through conn_count().
    Connection_Ptr conn;
    // Looks up the key-value view afresh on each use instead of caching it.
    kv::Connection* operator->() const { return kv::connection_of(conn); }
    kv::Connection& operator*() const { return *kv::connection_of(conn); }
  };
  // The null check is non-fatal, so the case keeps going and the failure message names the
  // database that gave no key-value connection.
  Handle open(const std::string& name) {
    Handle h{manager().get_connection(name)};
    EXPECT_NE(kv::connection_of(h.conn), nullptr) << name;
    return h;
  }

  // Lets `seconds` pass on the store's clock: moved where it can be, waited out where not.
  void pass_time(long long seconds) {
    // A context that can move its store's clock makes expiry cases instant. Any other context pays
    // real time, for example 3 seconds becomes a 3100 ms sleep, where the extra 100 ms makes sure
    // the expiry has passed.
    if (ctx().advance_clock) {
      ctx().advance_clock(seconds);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(seconds * 1000 + 100));
    }
  }

  // The stored names of the keys of `name`, through its scan.
  std::set<std::string> keys_of(const std::string& name) {
    Handle c = open(name);
    std::set<std::string> out;
    kv::Scan_Handle keys = c->make_scan(Scan_Option("*"));
    for (Key& key : keys) out.insert(key.name());
    // The scan's error is read only after the loop, because a scan that breaks off simply ends its
    // iteration.
    EXPECT_EQ(keys.errnum(), 0) << c->errmsg();
    return out;
  }

  // Backs up the whole database `name` through `io` and fills `info`. The cases below read
  // info.number as the count of keys written, for example 5 after five keys.
  bool backup(const std::string& name, plinth::Client_IO& io, database::Connection::Backup_Set_Info& info) {
    database::Connection::Backup_Option option;
    option.prefix = "dbs";
    return manager().backup(name, io, option, info);
  }

  // Asserts that the last operation failed with details and that the connection still works.
  static void expect_failed(kv::Connection& c, Result r, const std::string& what) {
    EXPECT_EQ(r, Result::FAILED) << what;
    EXPECT_NE(c.errnum(), 0) << what;
    EXPECT_STRNE(c.errmsg(), "") << what;
  }
};

// Checks that a key and a value made of kOddBytes (NUL, 0xff, "%s", glob characters, a backslash
// and a newline) are stored without loss. It also checks how the reads report their results: get
// of a missing key gives NONE and clears the output, and set_if_absent on a present key gives NONE
// and leaves the value alone.
TEST_P(KV_Conformance, StringsTellFoundNotFoundAndStoreEveryByte) {
  Handle c = open("a");
  const Key k = c->make_key(kOddBytes);
  std::string v = "stale";
  // v holds "stale" beforehand, so the next check proves that NONE resets the output and does not
  // just leave it untouched.
  EXPECT_EQ(c->get(k, v), Result::NONE);
  EXPECT_EQ(v, "");
  EXPECT_EQ(c->errnum(), 0);

  EXPECT_EQ(c->set(k, kOddBytes + kOddBytes), Result::OK);
  EXPECT_EQ(c->get(k, v), Result::OK);
  EXPECT_EQ(v, kOddBytes + kOddBytes);

  // An empty value is a value, not an absent key.
  const Key empty = c->make_key("empty");
  EXPECT_EQ(c->set(empty, ""), Result::OK);
  v = "stale";
  EXPECT_EQ(c->get(empty, v), Result::OK);
  EXPECT_EQ(v, "");

  // Still holds the doubled kOddBytes, so "other" must not get in.
  EXPECT_EQ(c->set_if_absent(k, "other"), Result::NONE);
  EXPECT_EQ(c->get(k, v), Result::OK);
  EXPECT_EQ(v, kOddBytes + kOddBytes);
  const Key fresh = c->make_key("fresh");
  EXPECT_EQ(c->set_if_absent(fresh, "first"), Result::OK);
  EXPECT_EQ(c->get(fresh, v), Result::OK);
  EXPECT_EQ(v, "first");
  EXPECT_EQ(c->set(fresh, "second"), Result::OK);
  EXPECT_EQ(c->get(fresh, v), Result::OK);
  EXPECT_EQ(v, "second");
  EXPECT_EQ(c->errnum(), 0);
}

// The value covers the edge cases of JSON text: a string with a quote, a backslash, an
// escaped-looking "\n" and a NUL, both 64-bit integer limits, 0.1 (which has no exact binary
// form), and an array holding true and null.
TEST_P(KV_Conformance, JsonValuesRoundTripAndBadTextFails) {
  Handle c = open("a");
  json_spirit::Object obj;
  obj["text"] = json_spirit::Value(std::string("q\"b\\n\0x", 7));
  obj["max"] = json_spirit::Value(LLONG_MAX);
  obj["min"] = json_spirit::Value(LLONG_MIN);
  obj["real"] = json_spirit::Value(0.1);
  obj["list"] = json_spirit::Value(json_spirit::Array{json_spirit::Value(true), json_spirit::Value()});
  const json_spirit::Value value(obj);
  const Key k = c->make_key("doc");
  ASSERT_EQ(c->set_json(k, value), Result::OK);
  json_spirit::Value back;
  EXPECT_EQ(c->get_json(k, back), Result::OK);
  EXPECT_EQ(back, value);
  // Stored as plain JSON text: what get() reads is what the serializer writes.
  std::string text;
  EXPECT_EQ(c->get(k, text), Result::OK);
  EXPECT_EQ(text, kv::Serializer::serialize(value));

  // back starts as 1, so a missing key has to reset it to null and not just leave it as it was.
  back = json_spirit::Value(1);
  EXPECT_EQ(c->get_json(c->make_key("none"), back), Result::NONE);
  EXPECT_TRUE(back.is_null());

  const Key bad = c->make_key("bad");
  // The text is not closed, so it can be stored as a plain string but cannot be read as JSON.
  ASSERT_EQ(c->set(bad, "{\"a\": 1"), Result::OK);
  expect_failed(*c, c->get_json(bad, back), "get_json of text that is not JSON");
  EXPECT_TRUE(back.is_null());
  // The next operation clears the error.
  EXPECT_EQ(c->exists(bad), Result::OK);
  EXPECT_EQ(c->errnum(), 0);
}

// Covers the ttl rules. A missing key gives NONE and leaves `left` as it was (7). A key without
// expiry reports -1. An expiry of 0 seconds removes the expiry and does not delete the key.
TEST_P(KV_Conformance, KeysDeleteExistAndExpire) {
  Handle c = open("a");
  const Key k = c->make_key("k");
  long long left = 7;
  EXPECT_EQ(c->del(k), Result::NONE);
  EXPECT_EQ(c->exists(k), Result::NONE);
  EXPECT_EQ(c->ttl(k, left), Result::NONE);
  EXPECT_EQ(left, 7);
  // Key(k) copies the key, so the expiry is set on the copy and k itself keeps no expiry.
  EXPECT_EQ(c->expire(Key(k).expire_seconds(10)), Result::NONE);

  ASSERT_EQ(c->set(k, "v"), Result::OK);
  EXPECT_EQ(c->exists(k), Result::OK);
  EXPECT_EQ(c->ttl(k, left), Result::OK);
  EXPECT_EQ(left, -1);

  EXPECT_EQ(c->expire(Key(k).expire_seconds(100)), Result::OK);
  EXPECT_EQ(c->ttl(k, left), Result::OK);
  EXPECT_GT(left, 0);
  EXPECT_LE(left, 100);
  // Zero means "no expiry" here: the next ttl reads -1 and the key is still there.
  EXPECT_EQ(c->expire(Key(k).expire_seconds(0)), Result::OK);
  EXPECT_EQ(c->ttl(k, left), Result::OK);
  EXPECT_EQ(left, -1);

  // set writes the key's expiry; set without one drops an earlier one.
  EXPECT_EQ(c->set(Key(k).expire_seconds(50), "v2"), Result::OK);
  EXPECT_EQ(c->ttl(k, left), Result::OK);
  EXPECT_GT(left, 0);
  EXPECT_LE(left, 50);
  EXPECT_EQ(c->set(k, "v3"), Result::OK);
  EXPECT_EQ(c->ttl(k, left), Result::OK);
  EXPECT_EQ(left, -1);

  EXPECT_EQ(c->del(k), Result::OK);
  EXPECT_EQ(c->exists(k), Result::NONE);
  EXPECT_EQ(c->errnum(), 0);
}

// Every write that takes an expiry must refuse a negative one and change nothing. The checks after
// the refusals confirm that "k" still holds "v" and that "new" was never created.
TEST_P(KV_Conformance, NegativeExpiryIsRefused) {
  Handle c = open("a");
  const Key k = c->make_key("k");
  ASSERT_EQ(c->set(k, "v"), Result::OK);
  Key negative = Key(k).expire_seconds(-5);
  expect_failed(*c, c->set(negative, "x"), "set");
  expect_failed(*c, c->set_if_absent(c->make_key("new").expire_seconds(-1), "x"), "set_if_absent");
  expect_failed(*c, c->set_json(negative, json_spirit::Value(1)), "set_json");
  expect_failed(*c, c->expire(negative), "expire");
  std::string v;
  EXPECT_EQ(c->get(k, v), Result::OK);
  EXPECT_EQ(v, "v");
  EXPECT_EQ(c->exists(c->make_key("new")), Result::NONE);
}

// The times are chosen so the two expiries come out apart. After 11 seconds, the string with 10
// seconds is gone while the set with 20 seconds remains. After 21 seconds in total the set is gone
// too, from exists and from the scan.
TEST_P(KV_Conformance, ExpiredKeysAreGone) {
  if (!ctx().advance_clock) GTEST_SKIP() << "the store's clock cannot be moved";
  Handle c = open("a");
  const Key k = c->make_key("k").expire_seconds(10);
  ASSERT_EQ(c->set(k, "v"), Result::OK);
  ASSERT_EQ(c->sadd(c->make_key("s"), "m"), Result::OK);
  ASSERT_EQ(c->expire(c->make_key("s").expire_seconds(20)), Result::OK);
  ctx().advance_clock(11);
  std::string v;
  EXPECT_EQ(c->get(k, v), Result::NONE);
  // An expired key counts as absent for set_if_absent as well, not only for get.
  EXPECT_EQ(c->set_if_absent(k, "again"), Result::OK);
  EXPECT_EQ(c->sismember(c->make_key("s"), "m"), Result::OK);
  ctx().advance_clock(10);
  EXPECT_EQ(c->exists(c->make_key("s")), Result::NONE);
  int seen = 0;
  kv::Scan_Handle keys = c->make_scan(Scan_Option("*"));
  // Counts the set's stored name, "pa-s"; the scan must not list an expired key either.
  for (Key& key : keys) seen += key.name() == "pa-s";
  EXPECT_EQ(seen, 0);
}

// Counts are stored as decimal text: 0+5 gives 5, 5-7 gives -2, and get reads back "-2". At the
// limits, LLONG_MAX+1 and LLONG_MIN-1 must fail and leave both the output and the stored value
// unchanged.
TEST_P(KV_Conformance, IncrementBySignedAmounts) {
  Handle c = open("a");
  const Key k = c->make_key("n");
  long long v = 0;
  EXPECT_EQ(c->incr(k, 5, v), Result::OK);
  EXPECT_EQ(v, 5);
  EXPECT_EQ(c->incr(k, -7, v), Result::OK);
  EXPECT_EQ(v, -2);
  std::string text;
  EXPECT_EQ(c->get(k, text), Result::OK);
  EXPECT_EQ(text, "-2");

  ASSERT_EQ(c->set(k, std::to_string(LLONG_MAX)), Result::OK);
  v = 1;
  expect_failed(*c, c->incr(k, 1, v), "overflow");
  EXPECT_EQ(v, 1);
  EXPECT_EQ(c->get(k, text), Result::OK);
  EXPECT_EQ(text, std::to_string(LLONG_MAX));
  ASSERT_EQ(c->set(k, std::to_string(LLONG_MIN)), Result::OK);
  expect_failed(*c, c->incr(k, -1, v), "underflow");
  // LLONG_MIN + LLONG_MAX is -1, which fits in the range, so adding the largest amount is allowed
  // when the sum does not overflow.
  EXPECT_EQ(c->incr(k, LLONG_MAX, v), Result::OK);
  EXPECT_EQ(v, -1);

  // Text that is not a whole decimal integer, including the empty string, must fail incr.
  for (const char* bad : {"abc", "1.5", "", "12x"}) {
    ASSERT_EQ(c->set(k, bad), Result::OK);
    expect_failed(*c, c->incr(k, 1, v), std::string("incr of '") + bad + "'");
  }
}

// Members are byte strings, the empty string included. Adding a member that is already there gives
// NONE, and removing a member that is not there gives NONE.
TEST_P(KV_Conformance, SetsOfByteStrings) {
  Handle c = open("a");
  const Key k = c->make_key("s");
  Set members;
  members.insert("stale");
  // members is filled with "stale" first, so a missing key must empty it.
  EXPECT_EQ(c->smembers(k, members), Result::NONE);
  EXPECT_TRUE(members.empty());
  EXPECT_EQ(c->sismember(k, "x"), Result::NONE);
  EXPECT_EQ(c->srem(k, "x"), Result::NONE);

  EXPECT_EQ(c->sadd(k, kOddBytes), Result::OK);
  EXPECT_EQ(c->sadd(k, "b"), Result::OK);
  EXPECT_EQ(c->sadd(k, "b"), Result::NONE);
  EXPECT_EQ(c->sadd(k, ""), Result::OK);
  EXPECT_EQ(c->sismember(k, kOddBytes), Result::OK);
  EXPECT_EQ(c->sismember(k, "a"), Result::NONE);  // a prefix of a member is not a member
  EXPECT_EQ(c->smembers(k, members), Result::OK);
  EXPECT_EQ(members.members(), (std::set<std::string>{"", "b", kOddBytes}));

  EXPECT_EQ(c->srem(k, "b"), Result::OK);
  EXPECT_EQ(c->srem(k, "b"), Result::NONE);
  EXPECT_EQ(c->srem(k, ""), Result::OK);
  EXPECT_EQ(c->srem(k, kOddBytes), Result::OK);
  EXPECT_EQ(c->exists(k), Result::NONE);  // the last member took the key with it
  EXPECT_EQ(c->errnum(), 0);
}

// Scores used: neg -4, zero 0, "a" 1, kOddBytes 2, "c" 3. Adding the same nodes again, or an empty
// ZSet, adds nothing and gives NONE.
TEST_P(KV_Conformance, SortedSetsAddRangeAndScore) {
  Handle c = open("a");
  const Key k = c->make_key("z");
  ZSet nodes;
  nodes.insert(3, "c", 0).insert(1, "a", 0).insert(2, kOddBytes, 0).insert(-4, "neg", 0).insert(0, "zero", 0);
  EXPECT_EQ(c->zadd(k, nodes, 0), Result::OK);
  EXPECT_EQ(c->zadd(k, nodes, 0), Result::NONE);
  EXPECT_EQ(c->zadd(k, ZSet(), 0), Result::NONE);

  double score = 0;
  EXPECT_EQ(c->zscore(k, kOddBytes, score), Result::OK);
  EXPECT_EQ(score, 2);
  EXPECT_EQ(c->zscore(k, "missing", score), Result::NONE);
  EXPECT_EQ(c->zscore(c->make_key("none"), "a", score), Result::NONE);

  // Without ZSet::UPDATE a present member keeps its score; with it the score is replaced.
  ZSet change;
  change.insert(10, "a", 0);
  EXPECT_EQ(c->zadd(k, change, 0), Result::NONE);
  EXPECT_EQ(c->zscore(k, "a", score), Result::OK);
  EXPECT_EQ(score, 1);
  EXPECT_EQ(c->zadd(k, change, ZSet::UPDATE), Result::OK);
  EXPECT_EQ(c->zscore(k, "a", score), Result::OK);
  EXPECT_EQ(score, 10);

  // The default option starts at the smallest positive double: 0 and below are left out.
  ZSet range;
  // Gives score order: kOddBytes 2, "c" 3, "a" 10. "neg" and "zero" are left out because their
  // scores are not positive.
  EXPECT_EQ(c->zrange_by_score(k, range), Result::OK);
  ASSERT_EQ(range.size(), 3u);
  EXPECT_EQ(range.nodes[0].member, kOddBytes);
  EXPECT_EQ(range.nodes[1].member, "c");
  EXPECT_EQ(range.nodes[2].member, "a");
  EXPECT_EQ(range.nodes[2].score, 10);

  struct Case {
    double min, max;
    long long offset;
    int count;
    std::vector<std::string> members;
  };
  // The cases run in score order: neg -4, zero 0, kOddBytes 2, c 3, a 10. Offset 1 with count 2
  // takes "zero" and kOddBytes, and offset 4 with count 10 takes only "a". A count of -1 means no
  // limit and a count of 0 returns nothing. An offset past the end (9) or a score range above
  // every member (11 to 20) returns nothing as well.
  const std::vector<Case> cases = {
      {-HUGE_VAL, HUGE_VAL, 0, -1, {"neg", "zero", kOddBytes, "c", "a"}},
      {0, 3, 0, -1, {"zero", kOddBytes, "c"}},        // both ends inclusive
      {-HUGE_VAL, HUGE_VAL, 1, 2, {"zero", kOddBytes}},  // offset and count
      {-HUGE_VAL, HUGE_VAL, 4, 10, {"a"}},
      {-HUGE_VAL, HUGE_VAL, 0, 0, {}},
      {11, 20, 0, -1, {}},
      {-HUGE_VAL, HUGE_VAL, 9, -1, {}},
  };
  for (const Case& t : cases) {
    ZSet r;
    // Fills the result with a stale node first, so each case shows that the range replaces the
    // nodes and does not append to them.
    r.insert(99, "stale", 0);
    *r.get_option() = kv::ZSet_Option{t.min, t.max, t.offset, t.count};
    const Result got = c->zrange_by_score(k, r);
    // An empty result must come back as NONE, and any other result as OK.
    EXPECT_EQ(got, t.members.empty() ? Result::NONE : Result::OK) << t.min << ".." << t.max << " +" << t.offset;
    std::vector<std::string> members;
    for (const kv::ZNode& n : r.nodes) members.push_back(n.member);
    EXPECT_EQ(members, t.members) << t.min << ".." << t.max << " +" << t.offset;
  }
  ZSet none;
  EXPECT_EQ(c->zrange_by_score(c->make_key("none"), none), Result::NONE);

  EXPECT_EQ(c->zrem(k, "c"), Result::OK);
  EXPECT_EQ(c->zrem(k, "c"), Result::NONE);
  for (const char* m : {"a", "neg", "zero"}) EXPECT_EQ(c->zrem(k, m), Result::OK);
  EXPECT_EQ(c->zrem(k, kOddBytes), Result::OK);
  EXPECT_EQ(c->exists(k), Result::NONE);
  EXPECT_EQ(c->errnum(), 0);
}

// A missing hash gives NONE for hget, hgetall and hdel, and clears the outputs that were filled
// with stale values beforehand. hset on a field that already exists replaces it and gives OK.
TEST_P(KV_Conformance, HashesOfFields) {
  Handle c = open("a");
  const Key k = c->make_key("h");
  std::string v = "stale";
  Hashes_Map<std::string> all;
  all.insert("stale", "x");
  EXPECT_EQ(c->hget(k, "f", v), Result::NONE);
  EXPECT_EQ(v, "");
  EXPECT_EQ(c->hgetall(k, all), Result::NONE);
  EXPECT_TRUE(all.empty());
  EXPECT_EQ(c->hdel(k, "f"), Result::NONE);

  EXPECT_EQ(c->hset(k, kOddBytes, kOddBytes), Result::OK);
  EXPECT_EQ(c->hset(k, "n", "1"), Result::OK);
  EXPECT_EQ(c->hset(k, "n", "[1,\"two\"]"), Result::OK);  // replaces
  EXPECT_EQ(c->hget(k, kOddBytes, v), Result::OK);
  EXPECT_EQ(v, kOddBytes);
  EXPECT_EQ(c->hget(k, "other", v), Result::NONE);
  EXPECT_EQ(c->hgetall(k, all), Result::OK);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(*all.value("n"), "[1,\"two\"]");
  EXPECT_EQ(*all.value(kOddBytes), kOddBytes);

  // As JSON: every field must hold JSON text.
  Hashes_Map<json_spirit::Value> values;
  // The kOddBytes field holds raw bytes that are not JSON text, so the whole read fails and leaves
  // the map empty.
  expect_failed(*c, c->hgetall_json(k, values), "hgetall_json with a field that is not JSON");
  EXPECT_TRUE(values.empty());
  // The 0xff byte is not UTF-8, so it is replaced before the text is made into a JSON string.
  // After that, every field of the hash holds JSON text.
  const std::string clean = plinth::to_valid_utf8(kOddBytes.data(), kOddBytes.size());
  EXPECT_EQ(c->hset(k, kOddBytes, kv::Serializer::serialize(json_spirit::Value(clean))), Result::OK);
  EXPECT_EQ(c->hgetall_json(k, values), Result::OK);
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(*values.value(kOddBytes), json_spirit::Value(clean));
  // The "n" field holds the array [1,"two"], so its second element is the string "two".
  EXPECT_EQ(values.value("n")->get_array().at(1), json_spirit::Value("two"));
  EXPECT_EQ(c->hgetall_json(c->make_key("none"), values), Result::NONE);

  EXPECT_EQ(c->hdel(k, "n"), Result::OK);
  EXPECT_EQ(c->hdel(k, "n"), Result::NONE);
  EXPECT_EQ(c->hdel(k, kOddBytes), Result::OK);
  EXPECT_EQ(c->exists(k), Result::NONE);
}

// Each operation that reads or changes one kind of value, run on a key of another kind.
TEST_P(KV_Conformance, KeysOfAnotherKindFail) {
  // One key of each kind is made. Each case below then runs an operation on a key of another kind,
  // for example get on a set or zadd on a set.
  Handle c = open("a");
  const Key str = c->make_key("str"), set = c->make_key("set"), zset = c->make_key("zset"), hash = c->make_key("hash");
  ASSERT_EQ(c->set(str, "text"), Result::OK);
  ASSERT_EQ(c->sadd(set, "m"), Result::OK);
  ZSet nodes;
  nodes.insert(1, "m", 0);
  ASSERT_EQ(c->zadd(zset, nodes, 0), Result::OK);
  ASSERT_EQ(c->hset(hash, "f", "v"), Result::OK);

  std::string s;
  json_spirit::Value j;
  long long n = 0;
  double d = 0;
  Set members;
  ZSet range;
  Hashes_Map<std::string> fields;
  Hashes_Map<json_spirit::Value> jfields;
  // The lambdas capture by reference, so all of them share the same output variables and the same
  // connection.
  const std::vector<std::pair<const char*, std::function<Result()>>> cases = {
      {"get", [&] { return c->get(set, s); }},
      {"get_json", [&] { return c->get_json(hash, j); }},
      {"incr", [&] { return c->incr(zset, 1, n); }},
      {"sadd", [&] { return c->sadd(str, "m"); }},
      {"srem", [&] { return c->srem(hash, "f"); }},
      {"smembers", [&] { return c->smembers(zset, members); }},
      {"sismember", [&] { return c->sismember(str, "text"); }},
      {"zadd", [&] { return c->zadd(set, nodes, 0); }},
      {"zrem", [&] { return c->zrem(hash, "m"); }},
      {"zrange_by_score", [&] { return c->zrange_by_score(str, range); }},
      {"zscore", [&] { return c->zscore(set, "m", d); }},
      {"hset", [&] { return c->hset(str, "f", "v"); }},
      {"hget", [&] { return c->hget(set, "m", s); }},
      {"hdel", [&] { return c->hdel(zset, "m"); }},
      {"hgetall", [&] { return c->hgetall(str, fields); }},
      {"hgetall_json", [&] { return c->hgetall_json(set, jfields); }},
  };
  for (const auto& t : cases) {
    expect_failed(*c, t.second(), t.first);
    // A kind mismatch must be reported as CONSTRAINT, which is an error about the data and not
    // about the link to the store.
    EXPECT_EQ(c->error_kind(), database::Error_Kind::CONSTRAINT) << t.first << ": " << c->errmsg();
  }
  // Nothing was changed by the refused operations.
  EXPECT_EQ(c->get(str, s), Result::OK);
  EXPECT_EQ(s, "text");
  EXPECT_EQ(c->sismember(set, "m"), Result::OK);
  EXPECT_EQ(c->zscore(zset, "m", d), Result::OK);
  EXPECT_EQ(c->hget(hash, "f", s), Result::OK);
  // set replaces a value of any kind.
  EXPECT_EQ(c->set(set, "now text"), Result::OK);
  // set is the only write here that overwrites a key whatever kind it holds.
  EXPECT_EQ(c->get(set, s), Result::OK);
}

// A lost link fails every operation with details, and the pool drops the connection on release.
TEST_P(KV_Conformance, BrokenConnectionFailsEveryOperationAndIsNotPooled) {
  // Only a context that can cut its own link runs this case.
  if (!ctx().break_connection) GTEST_SKIP() << "the connection cannot be broken on purpose";
  // The pool is looked up through the database record, so conn_count() can be watched while the
  // handle is held and after it is released.
  database::Connection_Pool* pool = manager().get_pool(manager().get_databases().at("a"));
  ASSERT_NE(pool, nullptr);
  {
    Handle c = open("a");
    ASSERT_EQ(c->set(c->make_key("k"), "v"), Result::OK);
    EXPECT_TRUE(c->ping()) << c->errmsg();
    EXPECT_EQ(c->errnum(), 0);
    // The "v" written above stays in the store and is read back at the end through a new
    // connection.
    ctx().break_connection(*c.conn);
    // The pool's idle check: the lost link shows without touching a key.
    EXPECT_FALSE(c->ping());
    EXPECT_NE(c->errnum(), 0);
    const Key k = c->make_key("k");
    std::string s;
    json_spirit::Value j;
    long long n = 0;
    double d = 0;
    Set members;
    ZSet nodes, range;
    nodes.insert(1, "m", 0);
    Hashes_Map<std::string> fields;
    Hashes_Map<json_spirit::Value> jfields;
    // Every operation of the interface, reads and writes alike, must fail with CONNECTION_LOST
    // while the link is down.
    const std::vector<std::pair<const char*, std::function<Result()>>> cases = {
        {"get", [&] { return c->get(k, s); }},
        {"set", [&] { return c->set(k, "v"); }},
        {"set_if_absent", [&] { return c->set_if_absent(k, "v"); }},
        {"get_json", [&] { return c->get_json(k, j); }},
        {"set_json", [&] { return c->set_json(k, j); }},
        {"del", [&] { return c->del(k); }},
        {"exists", [&] { return c->exists(k); }},
        {"expire", [&] { return c->expire(Key(k).expire_seconds(5)); }},
        {"ttl", [&] { return c->ttl(k, n); }},
        {"incr", [&] { return c->incr(k, 1, n); }},
        {"sadd", [&] { return c->sadd(k, "m"); }},
        {"srem", [&] { return c->srem(k, "m"); }},
        {"smembers", [&] { return c->smembers(k, members); }},
        {"sismember", [&] { return c->sismember(k, "m"); }},
        {"zadd", [&] { return c->zadd(k, nodes, 0); }},
        {"zrem", [&] { return c->zrem(k, "m"); }},
        {"zrange_by_score", [&] { return c->zrange_by_score(k, range); }},
        {"zscore", [&] { return c->zscore(k, "m", d); }},
        {"hset", [&] { return c->hset(k, "f", "v"); }},
        {"hget", [&] { return c->hget(k, "f", s); }},
        {"hdel", [&] { return c->hdel(k, "f"); }},
        {"hgetall", [&] { return c->hgetall(k, fields); }},
        {"hgetall_json", [&] { return c->hgetall_json(k, jfields); }},
    };
    for (const auto& t : cases) {
      expect_failed(*c, t.second(), t.first);
      EXPECT_EQ(c->error_kind(), database::Error_Kind::CONNECTION_LOST) << t.first << ": " << c->errmsg();
    }
    kv::Scan_Handle keys = c->make_scan(Scan_Option("*"));
    int seen = 0;
    for (Key& key : keys) seen += !key.name().empty();
    EXPECT_EQ(seen, 0);
    // The scan yields no key, and its error shows only after the iteration has ended.
    EXPECT_NE(keys.errnum(), 0);
    // While the handle lives, the pool still counts the connection as its own.
    EXPECT_EQ(pool->conn_count(), 1u);
  }
  EXPECT_EQ(pool->conn_count(), 0u);  // disconnected, not kept idle
  Handle again = open("a");
  std::string v;
  EXPECT_EQ(again->get(again->make_key("k"), v), Result::OK);
  EXPECT_EQ(v, "v");
}

// An error about the data leaves the link sound: the pool keeps the connection and hands the same
// one out again, and its next operation succeeds.
TEST_P(KV_Conformance, ConnectionWhoseLastOperationHitAKeyOfAnotherKindIsPooled) {
  // Checks that a CONSTRAINT failure does not make the pool throw the connection away. The raw
  // pointer is compared only, never used after the handle is released.
  database::Connection_Pool* pool = manager().get_pool(manager().get_databases().at("a"));
  ASSERT_NE(pool, nullptr);
  database::Connection* first = nullptr;
  {
    Handle c = open("a");
    first = c.conn.get();
    ASSERT_EQ(c->set(c->make_key("str"), "text"), Result::OK);
    expect_failed(*c, c->sadd(c->make_key("str"), "m"), "sadd on a string");
    EXPECT_EQ(c->error_kind(), database::Error_Kind::CONSTRAINT) << c->errmsg();
  }
  EXPECT_EQ(pool->conn_count(), 1u);
  Handle again = open("a");
  // The same Connection object is handed out again, so the pool kept it idle.
  EXPECT_EQ(again.conn.get(), first);
  std::string v;
  EXPECT_EQ(again->get(again->make_key("str"), v), Result::OK);
  // A successful operation resets the error kind that the earlier failure left.
  EXPECT_EQ(again->error_kind(), database::Error_Kind::NONE);
}

// Every way the context knows to make a connect fail: the pool gets nothing, and the connector
// left its reason with connect_failed() under the right kind, which the pool's failure names.
TEST_P(KV_Conformance, ConnectsThatFailLeaveTheirReasonAndKind) {
  // Runs only for contexts that can describe connects that fail.
  if (!ctx().failed_connects) GTEST_SKIP() << "the context knows no connect that fails";
  {
    // Opening "a" and writing a key happens first, so each failing connect meets a store that
    // another prefixed database is already using.
    Handle a = open("a");  // the store now has a prefixed database in use
    ASSERT_EQ(a->set(a->make_key("k"), "v"), Result::OK);
  }
  const auto failing = ctx().failed_connects(tmp);
  ASSERT_FALSE(failing.empty());
  for (const auto& f : failing) {
    SCOPED_TRACE(f.what);
    // Registration works the same way as add(), but with the failing record. The context supplies
    // this record, not one built from prefix options.
    const bool manual = manager().manual_open_db();
    manager().manual_open_db(true);
    ASSERT_TRUE(manager().register_database(f.record));
    manager().manual_open_db(manual);
    // The log is captured so that a missing reason can be explained by what was logged.
    test_support::Log_Capture log;
    // get_connection gives a null pointer, so the connect itself, not the registration, is the
    // step that fails.
    EXPECT_FALSE(manager().get_connection(f.record.name));
    const std::string why = database::Connector::last_connect_failure();
    EXPECT_FALSE(why.empty()) << log.dump();
    EXPECT_EQ(database::Connector::last_connect_failure_kind(), f.kind)
        << why << " is " << database::error_kind_name(database::Connector::last_connect_failure_kind());
    // The manager's own failure message must contain the connector's reason word for word.
    EXPECT_NE(manager().last_connection_failure().find(why), std::string::npos)
        << manager().last_connection_failure();
  }
  // The store itself is fine.
  Handle a = open("a");
  std::string v;
  EXPECT_EQ(a->get(a->make_key("k"), v), Result::OK);
}

// Both databases write the same key name, "shared", and each must read back only its own value.
TEST_P(KV_Conformance, PrefixesKeepDatabasesApart) {
  Handle a = open("a"), b = open("b");
  ASSERT_EQ(a->set(a->make_key("shared"), "from a"), Result::OK);
  ASSERT_EQ(b->set(b->make_key("shared"), "from b"), Result::OK);
  ASSERT_EQ(a->sadd(a->make_key("only-a"), "m"), Result::OK);

  std::string v;
  EXPECT_EQ(a->get(a->make_key("shared"), v), Result::OK);
  EXPECT_EQ(v, "from a");
  EXPECT_EQ(b->get(b->make_key("shared"), v), Result::OK);
  EXPECT_EQ(v, "from b");
  EXPECT_EQ(b->exists(b->make_key("only-a")), Result::NONE);
  // The stored names: Key::NO_PREFIX reaches a stored name as it is.
  EXPECT_EQ(b->get(b->make_key("shared", Key::NO_PREFIX), v), Result::NONE);
  EXPECT_EQ(b->get(b->make_key("pa-shared", Key::NO_PREFIX), v), Result::OK);
  EXPECT_EQ(v, "from a");

  // "only-a" exists only under a's prefix, so b's del finds nothing there.
  EXPECT_EQ(b->del(b->make_key("only-a")), Result::NONE);
  EXPECT_EQ(b->del(b->make_key("shared")), Result::OK);
  EXPECT_EQ(a->get(a->make_key("shared"), v), Result::OK);
  EXPECT_EQ(v, "from a");

  std::vector<std::string> seen;
  // b's only key was just deleted and a's keys are outside b's prefix, so b's scan must yield
  // nothing.
  for (Key& key : b->make_scan(Scan_Option("*"))) seen.push_back(key.name());
  EXPECT_TRUE(seen.empty());

  // remove_store() of a prefixed database takes its keys only.
  ASSERT_EQ(b->set(b->make_key("gone"), "x"), Result::OK);
  // b's store is removed while a's keys stay in place.
  ASSERT_TRUE(b->remove_store()) << b->errmsg();
  EXPECT_EQ(b->exists(b->make_key("gone")), Result::NONE);
  EXPECT_EQ(a->exists(a->make_key("shared")), Result::OK);
}

TEST_P(KV_Conformance, ScanYieldsEveryKeyOfItsPrefixOnce) {
  Handle a = open("a"), b = open("b");
  // Writes 3000 keys under "a" and 200 keys with the same names under "b". Counting with a
  // multiset catches a key that is yielded twice, and checking the exact names catches keys of "b"
  // mixed in.
  const int count = 3000;
  for (int i = 0; i < count; ++i) ASSERT_EQ(a->set(a->make_key("key:" + std::to_string(i)), "v"), Result::OK);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(b->set(b->make_key("key:" + std::to_string(i)), "v"), Result::OK);

  std::multiset<std::string> seen;
  kv::Scan_Handle keys = a->make_scan(Scan_Option("key:*"));
  ASSERT_TRUE(keys);
  for (Key& key : keys) {
    seen.insert(key.name());
    // Scanned keys carry NO_PREFIX, so using one as a key does not add the prefix a second time.
    EXPECT_TRUE(key.flags() & Key::NO_PREFIX) << key.name();
  }
  EXPECT_EQ(keys.errnum(), 0);
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) EXPECT_EQ(seen.count("pa-key:" + std::to_string(i)), 1u) << i;

  // What a scan yields is the stored name, usable as a key as it is.
  kv::Scan_Handle one = a->make_scan(Scan_Option("key:12?"));
  std::set<std::string> names;
  for (Key& key : one) {
    std::string v;
    // A scanned key is passed to get as it is, which works only because it carries NO_PREFIX.
    EXPECT_EQ(a->get(key, v), Result::OK) << key.name();
    names.insert(key.name());
  }
  EXPECT_EQ(names.size(), 10u);
}

TEST_P(KV_Conformance, ScanPatternsAndKinds) {
  Handle a = open("a");
  // The names hold glob characters themselves, so the patterns below can tell escaped characters
  // from active ones.
  for (const std::string& name : {std::string("x*1"), std::string("x?2"), std::string("xab"), kOddBytes,
                                  std::string("[x]"), std::string("y\\z")})
    ASSERT_EQ(a->set(a->make_key(name), "v"), Result::OK);
  ASSERT_EQ(a->sadd(a->make_key("set1"), "m"), Result::OK);
  ASSERT_EQ(a->hset(a->make_key("hash1"), "f", "v"), Result::OK);
  ZSet nodes;
  nodes.insert(1, "m", 0);
  ASSERT_EQ(a->zadd(a->make_key("zset1"), nodes, 0), Result::OK);

  const auto scan = [&](const std::string& pattern, Scan_Option::Type type = Scan_Option::ANY) {
    std::set<std::string> out;
    // substr(3) drops the stored prefix "pa-" so the checks can compare against the names as they
    // were written.
    for (Key& key : a->make_scan(Scan_Option(pattern, type))) out.insert(key.name().substr(3));  // drop "pa-"
    return out;
  };
  EXPECT_EQ(scan("x\\*1"), (std::set<std::string>{"x*1"}));
  // "?" matches any one character, so "x*1" matches as well as "x?2".
  EXPECT_EQ(scan("x?[12]"), (std::set<std::string>{"x*1", "x?2"}));
  // The negated class leaves out the names whose second character is "*" or "?", so only "xab"
  // remains.
  EXPECT_EQ(scan("x[^*?]*"), (std::set<std::string>{"xab"}));
  EXPECT_EQ(scan("\\[x\\]"), (std::set<std::string>{"[x]"}));
  EXPECT_EQ(scan("y\\\\z"), (std::set<std::string>{"y\\z"}));
  EXPECT_EQ(scan(kv::escape_pattern(kOddBytes)), (std::set<std::string>{kOddBytes}));
  // The pattern is the three bytes 'a', NUL and '*', so it matches kOddBytes, which begins with
  // 'a' and a NUL.
  EXPECT_EQ(scan(std::string("a\0*", 3)), (std::set<std::string>{kOddBytes}));
  EXPECT_TRUE(scan("nothing*").empty());
  EXPECT_EQ(scan("*", Scan_Option::SET), (std::set<std::string>{"set1"}));
  EXPECT_EQ(scan("*", Scan_Option::ZSET), (std::set<std::string>{"zset1"}));
  EXPECT_EQ(scan("*", Scan_Option::HASH), (std::set<std::string>{"hash1"}));
  // The STRING type leaves out set1, hash1 and zset1, which also end in "1".
  EXPECT_EQ(scan("*1", Scan_Option::STRING), (std::set<std::string>{"x*1"}));
  // Nine keys in all: six strings, set1, hash1 and zset1.
  EXPECT_EQ(scan("*").size(), 9u);
}

// A prefix holding pattern characters matches only itself in a scan.
TEST_P(KV_Conformance, PrefixWithPatternCharactersScansOnlyItsOwnKeys) {
  // If the prefix were not escaped in the scan pattern, "q*-*" would also match "qq-k", because
  // "*" matches the second "q".
  add("star", "q*");
  add("plain", "qq");
  Handle star = open("star"), plain = open("plain");
  ASSERT_EQ(star->set(star->make_key("k"), "v"), Result::OK);
  ASSERT_EQ(plain->set(plain->make_key("k"), "v"), Result::OK);
  std::vector<std::string> seen;
  for (Key& key : star->make_scan(Scan_Option("*"))) seen.push_back(key.name());
  EXPECT_EQ(seen, std::vector<std::string>{"q*-k"});
}

// Every kind of value comes back with its contents and its expiry; keys written after the backup
// go; the other prefix is neither in the backup nor touched by the restore.
TEST_P(KV_Conformance, BackupAndRestoreBringBackEveryKindOfTheirPrefixOnly) {
  {
    Handle a = open("a"), b = open("b");
    // The keys cover each kind of value and each detail the backup must keep: a string with a NUL
    // and an expiry of 1000 seconds, a string without expiry, a set with an expiry of 2000 seconds
    // and a member that starts with a NUL, a sorted set with a fractional and a negative score,
    // and a hash with a field of 100000 bytes.
    ASSERT_EQ(a->set(a->make_key("str").expire_seconds(1000), std::string("a\0b", 3)), Result::OK);
    ASSERT_EQ(a->set(a->make_key("plain"), "forever"), Result::OK);
    ASSERT_EQ(a->sadd(a->make_key("set"), "m1"), Result::OK);
    ASSERT_EQ(a->sadd(a->make_key("set"), std::string("\0m2", 3)), Result::OK);
    ASSERT_EQ(a->expire(a->make_key("set").expire_seconds(2000)), Result::OK);
    ZSet z;
    z.insert(1.5, "a", 0).insert(-2, "b", 0);
    ASSERT_EQ(a->zadd(a->make_key("zset"), z, 0), Result::OK);
    ASSERT_EQ(a->hset(a->make_key("hash"), "f", "v"), Result::OK);
    ASSERT_EQ(a->hset(a->make_key("hash"), "g", std::string(100000, 'x')), Result::OK);
    ASSERT_EQ(b->set(b->make_key("other"), "before"), Result::OK);
  }
  plinth::Client_IO io(tmp.path());
  database::Connection::Backup_Set_Info info;
  ASSERT_TRUE(backup("a", io, info));
  // Five keys of "a" were backed up; the key of "b" is not counted.
  EXPECT_EQ(info.number, 5);
  {
    // Changes after the backup: a loses, changes and gains keys; b changes.
    Handle a = open("a"), b = open("b");
    ASSERT_EQ(a->del(a->make_key("set")), Result::OK);
    ASSERT_EQ(a->set(a->make_key("str"), "changed"), Result::OK);
    ASSERT_EQ(a->set(a->make_key("new"), "written later"), Result::OK);
    ASSERT_EQ(b->set(b->make_key("other"), "after"), Result::OK);
  }
  // After the restore, the manager is opened again before any connection is taken.
  ASSERT_TRUE(manager().restore("a", io, info));
  ASSERT_TRUE(manager().open());
  Handle a = open("a"), b = open("b");
  std::string v;
  long long ttl = 0;
  EXPECT_EQ(a->get(a->make_key("str"), v), Result::OK);
  EXPECT_EQ(v, std::string("a\0b", 3));
  EXPECT_EQ(a->ttl(a->make_key("str"), ttl), Result::OK);
  // The expiry carries over: it must still be close to 1000 seconds, and not dropped or reset to
  // some other value.
  EXPECT_GT(ttl, 900);
  EXPECT_LE(ttl, 1000);
  EXPECT_EQ(a->ttl(a->make_key("plain"), ttl), Result::OK);
  EXPECT_EQ(ttl, -1);
  Set members;
  EXPECT_EQ(a->smembers(a->make_key("set"), members), Result::OK);
  EXPECT_EQ(members.members(), (std::set<std::string>{"m1", std::string("\0m2", 3)}));
  EXPECT_EQ(a->ttl(a->make_key("set"), ttl), Result::OK);
  EXPECT_GT(ttl, 1900);
  double score = 0;
  EXPECT_EQ(a->zscore(a->make_key("zset"), "b", score), Result::OK);
  EXPECT_EQ(score, -2);
  EXPECT_EQ(a->hget(a->make_key("hash"), "g", v), Result::OK);
  EXPECT_EQ(v.size(), 100000u);
  // A key written after the backup does not survive the restore.
  EXPECT_EQ(a->exists(a->make_key("new")), Result::NONE);
  // The exact set of stored names shows that the restore brought back five keys and nothing more.
  EXPECT_EQ(keys_of("a"), (std::set<std::string>{"pa-str", "pa-plain", "pa-set", "pa-zset", "pa-hash"}));
  EXPECT_EQ(b->get(b->make_key("other"), v), Result::OK);
  // Database b keeps the value it got after the backup, so the restore did not touch it.
  EXPECT_EQ(v, "after");
}

// A backup keeps each key's expiry as a time: time that passes between backup and restore counts,
// and a key whose time ran out in between is not brought back to life.
TEST_P(KV_Conformance, RestoredExpiryIsATime) {
  {
    Handle a = open("a");
    // Three keys: "brief" expires after 2 seconds, "long" after 1000 seconds, and "forever" never
    // expires.
    ASSERT_EQ(a->set(a->make_key("brief").expire_seconds(2), "v"), Result::OK);
    ASSERT_EQ(a->set(a->make_key("long").expire_seconds(1000), "v"), Result::OK);
    ASSERT_EQ(a->set(a->make_key("forever"), "v"), Result::OK);
  }
  plinth::Client_IO io(tmp.path());
  database::Connection::Backup_Set_Info info;
  ASSERT_TRUE(backup("a", io, info));
  EXPECT_EQ(info.number, 3);
  // Three seconds pass, which is more than the 2 seconds of "brief".
  pass_time(3);
  {
    // The live key is gone by now; put another in its place, which the restore removes.
    Handle a = open("a");
    ASSERT_EQ(a->exists(a->make_key("brief")), Result::NONE);
    ASSERT_EQ(a->set(a->make_key("brief"), "written later"), Result::OK);
  }
  ASSERT_TRUE(manager().restore("a", io, info));
  ASSERT_TRUE(manager().open());
  Handle a = open("a");
  EXPECT_EQ(a->exists(a->make_key("brief")), Result::NONE);
  long long ttl = 0;
  EXPECT_EQ(a->ttl(a->make_key("long"), ttl), Result::OK);
  // 1000 seconds minus the 3 that passed gives at most 997, so the restore counted the time
  // between backup and restore.
  EXPECT_LE(ttl, 997);  // three seconds of it went by
  EXPECT_GT(ttl, 900);
  EXPECT_EQ(a->ttl(a->make_key("forever"), ttl), Result::OK);
  EXPECT_EQ(ttl, -1);
  // The expired "brief" is not brought back, and the "brief" written after the backup is removed
  // by the restore.
  EXPECT_EQ(keys_of("a"), (std::set<std::string>{"pa-long", "pa-forever"}));
}

// A stream that is cut short, or that holds keys of another prefix, is refused with the reason
// before any key of the database is touched.
TEST_P(KV_Conformance, RestoreRefusesDamagedAndForeignStreamsUntouched) {
  {
    Handle a = open("a"), b = open("b");
    ASSERT_EQ(a->set(a->make_key("k"), "a's"), Result::OK);
    ASSERT_EQ(b->set(b->make_key("k"), "b's"), Result::OK);
  }
  plinth::Client_IO io(tmp.path());
  database::Connection::Backup_Set_Info a_info, b_info;
  // Each database is backed up separately, so b's set can be offered to a as a stream from another
  // prefix.
  ASSERT_TRUE(backup("a", io, a_info));
  ASSERT_TRUE(backup("b", io, b_info));
  Handle a = open("a"), b = open("b");
  ASSERT_EQ(a->set(a->make_key("k"), "a's now"), Result::OK);
  ASSERT_EQ(a->set(a->make_key("later"), "x"), Result::OK);

  // The restore goes through a's connection directly, without the manager.
  EXPECT_FALSE(a->restore(io, b_info));
  EXPECT_NE(std::string(a->errmsg()).find("outside this database's prefix"), std::string::npos) << a->errmsg();

  const std::string path = tmp.path() + "/" + a_info.name;
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Cuts a's own backup file to half its size, so the stream ends partway through.
  ASSERT_EQ(::truncate(path.c_str(), st.st_size / 2), 0);
  EXPECT_FALSE(a->restore(io, a_info));
  EXPECT_NE(std::string(a->errmsg()).find("cut short"), std::string::npos) << a->errmsg();

  std::string v;
  // Both refusals happen before anything is written: a keeps the values it got after the backups,
  // "later" is still there, and b is untouched.
  EXPECT_EQ(a->get(a->make_key("k"), v), Result::OK);
  EXPECT_EQ(v, "a's now");
  EXPECT_EQ(keys_of("a"), (std::set<std::string>{"pa-k", "pa-later"}));
  EXPECT_EQ(b->get(b->make_key("k"), v), Result::OK);
  EXPECT_EQ(v, "b's");
}

// A value nested a thousand arrays deep, holding NaN or a string that is not UTF-8, has no JSON
// text that reads back as it was: set_json refuses it with the reason and stores nothing, and a
// key keeps what it held.
TEST_P(KV_Conformance, ValuesWithoutJsonTextAreRefusedAndStoreNothing) {
  Handle a = open("a");
  // Wraps 7 in `depth` single-element arrays, for example depth 2 gives [[7]].
  auto nested = [](std::size_t depth) {
    json_spirit::Value v(7);
    for (std::size_t i = 0; i < depth; ++i) {
      json_spirit::Value outer{json_spirit::Array{}};
      outer.get_array().push_back(std::move(v));
      v = std::move(outer);
    }
    return v;
  };
  const Key fresh = a->make_key("fresh"), held = a->make_key("held");
  ASSERT_EQ(a->set_json(held, json_spirit::Value(1)), Result::OK);
  // Each refused value is paired with the part of the message that must explain the refusal.
  const std::vector<std::pair<json_spirit::Value, std::string>> refused = {
      {nested(json_spirit::JSON_MAX_DEPTH + 1), "nested deeper than"},
      {nested(1000), "nested deeper than"},
      {json_spirit::Value(std::nan("")), "not finite"},
      {json_spirit::Value(json_spirit::Object{{"k", json_spirit::Value(kOddBytes)}}), "not UTF-8"},
  };
  for (const auto& t : refused) {
    // Each value is tried on a key that does not exist and on one that holds 1. Neither may be
    // created or changed.
    for (const Key& k : {fresh, held}) {
      expect_failed(*a, a->set_json(k, t.first), t.second);
      // A refusal for the value itself reports EINVAL.
      EXPECT_EQ(a->errnum(), EINVAL);
      EXPECT_NE(std::string(a->errmsg()).find(t.second), std::string::npos) << a->errmsg();
    }
    EXPECT_EQ(a->exists(fresh), Result::NONE);
    json_spirit::Value back;
    EXPECT_EQ(a->get_json(held, back), Result::OK);
    EXPECT_EQ(back, json_spirit::Value(1));
  }
  // As deep as the reader goes is fine.
  const json_spirit::Value deepest = nested(json_spirit::JSON_MAX_DEPTH);
  ASSERT_EQ(a->set_json(fresh, deepest), Result::OK) << a->errmsg();
  json_spirit::Value back;
  EXPECT_EQ(a->get_json(fresh, back), Result::OK);
  EXPECT_EQ(back, deepest);
}

// A database without prefix owns every name of its store, those of a prefixed database too: the
// two may not share a store, in either order, and the refusal names both.
TEST_P(KV_Conformance, DatabaseWithoutPrefixNeedsItsStoreToItself) {
  // The database without a prefix is registered alongside "a".
  add("bare", "");
  test_support::Log_Capture log;
  {
    Handle a = open("a");
    // While a's connection is held, the store already has a prefixed database in use, so the
    // connect of "bare" must fail. The log must name both databases.
    EXPECT_FALSE(manager().get_connection("bare"));
    EXPECT_TRUE(log.contains(LM_ERROR, "database 'bare' keeps its keys without a key prefix")) << log.dump();
    EXPECT_TRUE(log.contains(LM_ERROR, "database 'a' keeps its keys under prefix 'pa'")) << log.dump();
  }
  // The store is emptied so that "bare" can then connect and use it alone.
  ctx().clear_store(tmp);
  log.clear();
  Handle bare = open("bare");
  ASSERT_EQ(bare->set(bare->make_key("k"), "v"), Result::OK);
  // With manual_open_db off, the conflict with "c" is refused by register_database itself, and
  // "bare" keeps its key.
  manager().manual_open_db(false);
  EXPECT_FALSE(manager().register_database(ctx().options(tmp, "c", "pc")));
  EXPECT_TRUE(log.contains(LM_ERROR, "database 'bare' keeps its keys without a key prefix")) << log.dump();
  EXPECT_TRUE(log.contains(LM_ERROR, "database 'c' keeps its keys under prefix 'pc'")) << log.dump();
  std::string v;
  EXPECT_EQ(bare->get(bare->make_key("k"), v), Result::OK);
}

// Prefixes near the library's reserved one are a database's like any other.
TEST_P(KV_Conformance, ReservedPrefixIsRefused) {
  // The first prefix is reserved, so its connect must fail. The second only shares the beginning
  // of the reserved prefix, and it must work like any other prefix.
  add("lib", "__tessark__-restore");
  add("near", "__tessark__x");
  test_support::Log_Capture log;
  EXPECT_FALSE(manager().get_connection("lib"));
  EXPECT_TRUE(log.contains(LM_ERROR, "key prefix '__tessark__-restore' is reserved")) << log.dump();
  EXPECT_NE(database::Connector::last_connect_failure().find("is reserved"), std::string::npos)
      << database::Connector::last_connect_failure();
  Handle near = open("near");
  ASSERT_EQ(near->set(near->make_key("k"), "v"), Result::OK);
  // The near prefix is stored like any other: its prefix, a "-", then the key name.
  EXPECT_EQ(keys_of("near"), (std::set<std::string>{"__tessark__x-k"}));
}

TEST_P(KV_Conformance, CursorsAreKeyValueOnly) {
  Handle c = open("a");
  // A cursor of kind KV is made on a key-value connection and must point back to that same
  // connection.
  database::Cursor_Ptr cursor(c->create_cursor(database::Cursor::KV));
  ASSERT_TRUE(cursor);
  EXPECT_EQ(cursor->type(), database::Cursor::KV);
  auto* kv_cursor = dynamic_cast<kv::Cursor*>(cursor.get());
  ASSERT_NE(kv_cursor, nullptr);
  EXPECT_EQ(kv_cursor->kv_connection(), &*c);
  // The count of 2 is the handle's reference plus the cursor's.
  EXPECT_EQ(c.conn->refcount(), 2);  // the cursor keeps its connection
  // A cursor of kind SQL is refused with null on a key-value connection.
  EXPECT_EQ(c->create_cursor(database::Cursor::SQL), nullptr);
}

// Each context registered through Registrar gives one run of every case, named by the context's
// name and not by its address.
INSTANTIATE_TEST_SUITE_P(Connectors, KV_Conformance, ::testing::ValuesIn(all_contexts<KV_Context>()),
                         context_name<KV_Context>);
// A build without any key-value back end has nothing to run here.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(KV_Conformance);

}  // namespace

}  // namespace conformance
