// The scan iterator's rules and the pattern syntax that every key-value back end shares.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "models/database/kv/scan.h"

namespace {

namespace kv = database::kv;

// Walks a fixed list of names; counts how often it is asked and whether it still lives.
class List_Executer : public kv::Scan_Executer {
public:
  // Counts itself into the shared counter so a test can watch the executer's lifetime, and loads
  // the first name at once. current() is therefore valid, or null for an empty list, before next()
  // is ever called.
  List_Executer(std::vector<std::string> names, int* alive) : names_(std::move(names)), alive_(alive) {
    if (alive_) ++*alive_;
    load();
  }
  // Takes itself off the counter again. When the counter is back at 0 after a scope, every shared
  // owner of the executer has let go of it.
  ~List_Executer() override {
    if (alive_) --*alive_;
  }
  // Null once the list is used up. An executer that is null from the start compares equal to an
  // end iterator, as EndIterators checks.
  kv::Key* current() override { return key_.get(); }
  // Each call is counted, steps on and reloads, and returns false once it has stepped past the
  // last name. For {"a", "b", "c"} a full walk calls next three times: true after "a" and after
  // "b", false after "c". That is the next_calls of 3 checked in the walk test.
  bool next() override {
    ++next_calls;
    ++at_;
    load();
    return key_ != nullptr;
  }
  int next_calls = 0;

private:
  // reset frees the key held before, so at most one Key lives at a time, and the pointer from
  // current() changes on each step.
  void load() {
    key_.reset(at_ < names_.size() ? new kv::Key(names_[at_], kv::Key::NO_PREFIX) : nullptr);
  }
  std::vector<std::string> names_;
  std::size_t at_ = 0;
  std::unique_ptr<kv::Key> key_;
  int* alive_;
};

// A default iterator and one built from nullptr are both end iterators. Incrementing an end
// iterator leaves it at the end with no executer, rather than failing.
TEST(KV_Scan_Iterator, EndIterators) {
  kv::Scan_Iterator end, other_end(nullptr);
  EXPECT_TRUE(end == other_end);
  EXPECT_FALSE(end != other_end);
  EXPECT_EQ(end.operator->(), nullptr);
  ++end;
  EXPECT_EQ(end.executer(), nullptr);
  EXPECT_TRUE(end == other_end);

  // An executer that stands on nothing from the start: the walk is empty.
  auto empty = std::make_shared<List_Executer>(std::vector<std::string>{}, nullptr);
  // An executer that stands on no key compares equal to the end iterator from both sides, so a
  // range loop over it runs zero times.
  kv::Scan_Iterator it(empty);
  EXPECT_TRUE(it == end);
  EXPECT_TRUE(end == it);
  EXPECT_EQ(it.operator->(), nullptr);
}

// The iterator and its copy share one executer through shared_ptr. Reaching the end drops only the
// iterator's share, so alive stays 1 until the copy leaves the scope.
TEST(KV_Scan_Iterator, WalkDropsTheExecuterAtTheEnd) {
  int alive = 0;
  std::vector<std::string> seen;
  {
    kv::Scan_Iterator it(std::make_shared<List_Executer>(std::vector<std::string>{"a", "b", "c"}, &alive));
    const kv::Scan_Iterator end;
    kv::Scan_Iterator copy = it;  // shares the executer
    EXPECT_TRUE(copy == it);
    EXPECT_FALSE(it == end);
    EXPECT_FALSE(end == it);
    for (; it != end; ++it) {
      seen.push_back((*it).name());
      EXPECT_EQ(it->name(), seen.back());
      EXPECT_TRUE(copy == it);  // the same executer, wherever it stands
    }
    // Stepping past the last key makes the iterator let go of its executer.
    EXPECT_EQ(it.executer(), nullptr);
    EXPECT_EQ(alive, 1);  // the copy still holds it
    // The copy still holds the used-up executer yet equals end. Equality therefore asks whether a
    // key is stood on, not only whether the executer pointers match.
    EXPECT_TRUE(copy == end);  // stands on no key any more
    EXPECT_EQ(static_cast<List_Executer*>(copy.executer().get())->next_calls, 3);
  }
  EXPECT_EQ(alive, 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));
}

// Two iterators on different executers differ while both stand on a key. Once each has stepped
// past its only key, both count as ends and compare equal.
TEST(KV_Scan_Iterator, TwoWalksDiffer) {
  kv::Scan_Iterator a(std::make_shared<List_Executer>(std::vector<std::string>{"x"}, nullptr));
  kv::Scan_Iterator b(std::make_shared<List_Executer>(std::vector<std::string>{"x"}, nullptr));
  EXPECT_FALSE(a == b);  // both stand on a key, through different executers
  ++a;
  EXPECT_FALSE(a == b);
  ++b;
  EXPECT_TRUE(a == b);
}

// A Scan that builds a fresh List_Executer on each execute() call, or returns null and reports
// errnum 5 when it is made to fail. The option it passes up is what opt() returns.
class Fixed_Scan : public kv::Scan {
public:
  Fixed_Scan(const database::Database& db, std::vector<std::string> names, bool fail)
      : kv::Scan(db, kv::Scan_Option("p-*", kv::Scan_Option::SET)), names_(std::move(names)), fail_(fail) {}
  // A new executer for each call is what lets a second range loop over the same handle start again
  // from the first name.
  std::shared_ptr<kv::Scan_Executer> execute() override {
    if (fail_) return nullptr;
    return std::make_shared<List_Executer>(names_, nullptr);
  }
  int errnum() const override { return fail_ ? 5 : 0; }

private:
  std::vector<std::string> names_;
  bool fail_;
};

TEST(KV_Scan_Handle, RangeLoopAndEmptyHandles) {
  database::Database db;
  kv::Scan_Handle handle(std::unique_ptr<kv::Scan>(new Fixed_Scan(db, {"a", "b"}, false)), nullptr);
  ASSERT_TRUE(handle);
  EXPECT_EQ(handle->opt().pattern, "p-*");
  EXPECT_EQ(handle->opt().type, kv::Scan_Option::SET);
  EXPECT_EQ(&handle->database(), &db);
  std::vector<std::string> seen;
  for (kv::Key& key : handle) seen.push_back(key.name());
  // The second loop yields "a", "b" again, because beginning a loop asks the scan to execute anew.
  for (kv::Key& key : handle) seen.push_back(key.name());  // each loop walks anew
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "a", "b"}));
  EXPECT_EQ(handle.errnum(), 0);

  // execute() gives null, so the loop body never runs and the handle passes on the scan's errnum.
  kv::Scan_Handle failing(std::unique_ptr<kv::Scan>(new Fixed_Scan(db, {"a"}, true)), nullptr);
  for (kv::Key& key : failing) ADD_FAILURE() << key.name();
  EXPECT_EQ(failing.errnum(), 5);

  // A default handle holds no scan: it tests false, walks nothing and reports errnum -1.
  kv::Scan_Handle none;
  EXPECT_FALSE(none);
  for (kv::Key& key : none) ADD_FAILURE() << key.name();
  EXPECT_EQ(none.errnum(), -1);
}

TEST(KV_Pattern, Matches) {
  struct Case {
    std::string pattern, name;
    bool match;
  };
  const std::string nul("\0", 1);
  // Rules shown by the cases. '*' takes any run of bytes, including none. '?' takes exactly one
  // byte, a NUL too. '[...]' is a class, with '^' to negate it and a range read in either order.
  // Backslash makes the next byte literal, and a trailing backslash stands for itself. An unclosed
  // class runs to the end of the pattern. Bytes compare unsigned, so 0xC3 lies in the range 0x80
  // to 0xFF.
  const std::vector<Case> cases = {
      {"*", "", true},
      {"*", "anything", true},
      {"", "", true},
      {"", "a", false},
      {"a*", "a", true},
      {"a*", "ba", false},
      {"*a", "bba", true},
      {"*a*b", "xaxxb", true},
      {"*a*b", "xaxxbx", false},
      {"a**b", "ab", true},
      {"?", "", false},
      {"?", nul, true},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"[abc]", "b", true},
      {"[abc]", "d", false},
      {"[^abc]", "d", true},
      {"[^abc]", "a", false},
      {"[a-c]x", "bx", true},
      {"[c-a]x", "bx", true},  // a backwards range reads forwards
      {"[a-c]x", "dx", false},
      {"[\\]]", "]", true},
      {"[\\-]", "-", true},
      {"[a-]", "-", true},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"\\?", "?", true},
      {"\\\\", "\\", true},
      {"\\[a]", "[a]", true},
      {"a\\", "a\\", true},  // a trailing backslash stands for itself
      {"[ab", "a", true},    // an unclosed class runs to the end
      {"[ab", "ab", false},
      {"a" + nul + "*", "a" + nul + "z", true},
      {"a" + nul + "*", "a", false},
      {"\xff?", "\xff\x80", true},
      {"[\x80-\xff]", "\xc3", true},  // bytes compare unsigned
      {"[\x80-\xff]", "a", false},
      {"%s*", "%sx", true},
  };
  // Pattern and name are streamed into the failure message, so a failing case is named.
  for (const Case& t : cases) EXPECT_EQ(kv::match_pattern(t.pattern, t.name), t.match) << t.pattern << " ~ " << t.name;
}

// With nine stars over 20000 bytes, retrying every split of the name would never finish. The test
// expects an answer either way, and false once the final 'b' cannot be found.
TEST(KV_Pattern, StarsDoNotBacktrackExponentially) {
  const std::string name(20000, 'a');
  EXPECT_FALSE(kv::match_pattern("*a*a*a*a*a*a*a*a*b", name));
  EXPECT_TRUE(kv::match_pattern("*a*a*a*a*a*a*a*a*", name));
}

// Each escaped text matches exactly itself. With "-*" appended it still matches only names that
// begin with the literal text, which is what scan patterns built from a key prefix rely on.
TEST(KV_Pattern, EscapedTextMatchesOnlyItself) {
  const std::string nul("\0", 1);
  for (const std::string& text : {std::string("a*"), std::string("?[x]\\"), std::string("plain-1"), nul + "*" + nul,
                                  std::string("[^a-z]")}) {
    const std::string escaped = kv::escape_pattern(text);
    EXPECT_TRUE(kv::match_pattern(escaped, text)) << text;
    EXPECT_TRUE(kv::match_pattern(escaped + "-*", text + "-key")) << text;
    EXPECT_FALSE(kv::match_pattern(escaped, text + "x")) << text;
    EXPECT_FALSE(kv::match_pattern(escaped, "z" + text.substr(1))) << text;
  }
  // Only '*', '?', '[', ']' and '\' get a backslash; '-' and '^' are left as they are.
  EXPECT_EQ(kv::escape_pattern("a*b?c[d]e\\f-^"), "a\\*b\\?c\\[d\\]e\\\\f-^");
  // The escaped '*' no longer stands for "b", so "ab-key" falls outside a prefix of "a*".
  EXPECT_FALSE(kv::match_pattern(kv::escape_pattern("a*") + "-*", "ab-key"));
}

}  // namespace
