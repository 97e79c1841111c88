/*
 * Tests the vevaded SQL builders: Text_SQL for hand-written text with named parameters, Select_SQL
 * and Insert_SQL for statements built from calls, and SQL::to_positional, which turns :name
 * markers into '?'. get_sql renders a named form that fills Named_Binds or a positional form that
 * fills an ordered Positional_Binds, depending on which container is passed, and the tests check
 * that both forms agree. A failure returns empty text and empties the output containers. The last
 * test shares an SQL object through ACE_Intrusive_Auto_Ptr.
 */
#include "platform/vevaded/sql.h"

#include <string>

#include <ace/Intrusive_Auto_Ptr.h>
#include <gtest/gtest.h>

using vevaded::Binding_Value;
using vevaded::Insert_SQL;
using vevaded::Named_Binds;
using vevaded::Positional_Binds;
using vevaded::Select_SQL;
using vevaded::SQL;
using vevaded::Text_SQL;

namespace {

// Named form, chosen by the Named_Binds overload. The returned string is the statement text, which
// is empty on failure.
std::string named(const SQL& sql, Named_Binds& binds, SQL::Database_Type type = SQL::DB_SQLITE) {
  std::string text;
  return sql.get_sql(type, text, binds);
}

// Positional form, rendered with DB_MYSQL as the database type.
std::string positional(const SQL& sql, Positional_Binds& binds) {
  std::string text;
  return sql.get_sql(SQL::DB_MYSQL, text, binds);
}

}  // namespace

// ':a' inside quotes and after '--' stays as text. In the positional form each remaining :a
// becomes its own '?' with its value repeated, so a, used twice, yields two bound 1s. bind()
// accepts a name with or without the leading colon.
TEST(VevadedText, BothFormsBindByNameAndLeaveQuotedTextAlone) {
  Text_SQL sql("SELECT * FROM t WHERE a = :a AND b = ':a' AND c = :b -- :a\n AND d = :a");
  sql.bind("a", 1).bind(":b", "x");

  Named_Binds nb;
  // The named form returns the text unchanged and holds each bound name once.
  EXPECT_EQ(named(sql, nb), sql.text());
  EXPECT_EQ(nb, (Named_Binds{{"a", Binding_Value(1)}, {"b", Binding_Value("x")}}));

  Positional_Binds pb{Binding_Value(99)};  // stale content is replaced
  EXPECT_EQ(positional(sql, pb), "SELECT * FROM t WHERE a = ? AND b = ':a' AND c = ? -- :a\n AND d = ?");
  EXPECT_EQ(pb, (Positional_Binds{Binding_Value(1), Binding_Value("x"), Binding_Value(1)}));
}

// A name used in the text but never bound makes both forms return empty text and empty the text
// argument and binds, even ones passed in. Count SQL fails the same way, and a default Text_SQL is
// empty and renders nothing.
TEST(VevadedText, AnUnboundNameFailsBothFormsAndLeavesThemEmpty) {
  Text_SQL sql("SELECT * FROM t WHERE a = :a AND b = :missing");
  sql.bind("a", 1);
  std::string text = "stale";
  Named_Binds nb{{"old", Binding_Value(1)}};
  EXPECT_EQ(sql.get_sql(SQL::DB_SQLITE, text, nb), "");
  EXPECT_EQ(text, "");
  EXPECT_TRUE(nb.empty());
  text = "stale";
  Positional_Binds pb{Binding_Value(1)};
  EXPECT_EQ(sql.get_sql(SQL::DB_MYSQL, text, pb), "");
  EXPECT_EQ(text, "");
  EXPECT_TRUE(pb.empty());
  EXPECT_EQ(sql.get_count_sql(SQL::DB_MYSQL, text, pb), "");

  Text_SQL blank;
  EXPECT_TRUE(blank.empty());
  EXPECT_EQ(named(blank, nb), "");
}

// Conversion skips single, double and backquoted literals (including doubled or backslashed
// quotes), block comments, and '#' and '-- ' line comments. '::' and ':=' are not parameters, and
// a name runs over letters, digits and '_'.
TEST(VevadedText, PositionalConversionKnowsLiteralsAndComments) {
  struct Case {
    const char* in;
    const char* out;
    int params;
  } cases[] = {
      {"':a'", "':a'", 0},
      {"'it''s :a' :a", "'it''s :a' ?", 1},
      {"'it\\'s :a' :a", "'it\\'s :a' ?", 1},
      {"\":a\" :a", "\":a\" ?", 1},
      {"`:a` `x``:a` :a", "`:a` `x``:a` ?", 1},
      {"/* :a */ :a", "/* :a */ ?", 1},
      {"# :a\n:a", "# :a\n?", 1},
      {"-- :a\n:a", "-- :a\n?", 1},
      {"5--:a", "5--?", 1},  // not a comment without the space
      {"x::a", "x::a", 0},
      {"@v:=1", "@v:=1", 0},
      {":a1_b,:a)", "?,?)", 2},
      {"':a", "':a", 0},  // an unterminated literal swallows the rest
  };
  Named_Binds binds{{"a", Binding_Value(1)}, {"a1_b", Binding_Value(2)}};
  for (const Case& c : cases) {
    std::string text = c.in;
    Positional_Binds out;
    ASSERT_TRUE(SQL::to_positional(text, binds, out)) << c.in;
    EXPECT_EQ(text, c.out) << c.in;
    EXPECT_EQ(out.size(), static_cast<std::size_t>(c.params)) << c.in;
  }
  // An unknown name makes to_positional return false and leaves the text as it was.
  std::string text = "SELECT :nope";
  Positional_Binds out;
  EXPECT_FALSE(SQL::to_positional(text, binds, out));
  EXPECT_EQ(text, "SELECT :nope");
}

// The space and ';' are dropped, and the wrapped text ends with a newline before ") AS t". The
// binds match those of the unwrapped text.
TEST(VevadedText, CountStatementWrapsTheTextWithoutItsTerminator) {
  Text_SQL sql("SELECT a FROM t WHERE b = :b ; \n");
  sql.bind("b", 2);
  std::string text;
  Named_Binds nb;
  EXPECT_EQ(sql.get_count_sql(SQL::DB_SQLITE, text, nb), "SELECT COUNT(*) FROM (SELECT a FROM t WHERE b = :b\n) AS t");
  EXPECT_EQ(nb.at("b"), Binding_Value(2));
  Positional_Binds pb;
  EXPECT_EQ(sql.get_count_sql(SQL::DB_MYSQL, text, pb), "SELECT COUNT(*) FROM (SELECT a FROM t WHERE b = ?\n) AS t");
  EXPECT_EQ(pb, Positional_Binds{Binding_Value(2)});
  // A lone terminator leaves nothing to count.
  EXPECT_EQ(Text_SQL(" ; ").get_count_sql(SQL::DB_SQLITE, text, nb), "");
}

// Identifiers are backquoted with inner backquotes doubled, and each where_equal value binds as w
// plus its index. The null value becomes IS NULL and uses up index 1 without a bind, so z takes
// w2.
TEST(VevadedSelect, QuotesIdentifiersAndBindsValues) {
  Select_SQL sql("t");
  sql.column("a").column("b`c").where_equal("x", 5).where_equal("y", Binding_Value::null()).where_equal("z", "q");
  sql.order_by("a", true).order_by("b").limit(10);
  Named_Binds nb;
  EXPECT_EQ(named(sql, nb),
            "SELECT `a`,`b``c` FROM `t` WHERE `x` = :w0 AND `y` IS NULL AND `z` = :w2 ORDER BY `a` DESC,`b` LIMIT 10");
  EXPECT_EQ(nb, (Named_Binds{{"w0", Binding_Value(5)}, {"w2", Binding_Value("q")}}));
  Positional_Binds pb;
  EXPECT_EQ(positional(sql, pb),
            "SELECT `a`,`b``c` FROM `t` WHERE `x` = ? AND `y` IS NULL AND `z` = ? ORDER BY `a` DESC,`b` LIMIT 10");
  EXPECT_EQ(pb, (Positional_Binds{Binding_Value(5), Binding_Value("q")}));

  // clear() drops the columns, conditions, order and limit but keeps the table. An empty table
  // name renders nothing.
  sql.clear();
  EXPECT_EQ(named(sql, nb), "SELECT * FROM `t`");
  EXPECT_TRUE(nb.empty());
  EXPECT_EQ(named(Select_SQL(""), nb), "");
}

// The column list is the union of all rows, and each bind is named v<row>_<column>. A column a row
// never set binds null, and an empty trailing row is skipped.
TEST(VevadedInsert, RowsRenderAsOneStatementWithEveryValueBound) {
  Insert_SQL sql("t");
  EXPECT_TRUE(sql.empty());
  sql.set("a", 1).set("b", "x");
  sql.new_entry();
  sql("a", 2);  // no b: binds null
  sql.new_entry();  // started, never filled: not rendered
  EXPECT_FALSE(sql.empty());
  // The row that was started but never filled is still stored as a third entry.
  ASSERT_EQ(sql.entries().size(), 3u);
  EXPECT_EQ(sql.entries()[0].size(), 2u);
  EXPECT_TRUE(sql.entries()[2].empty());

  const char* expected = "INSERT INTO `t`(`a`,`b`) VALUES(:v0_0,:v0_1),(:v1_0,:v1_1)";
  Named_Binds nb;
  EXPECT_EQ(named(sql, nb), expected);
  EXPECT_EQ(nb, (Named_Binds{{"v0_0", Binding_Value(1)},
                             {"v0_1", Binding_Value("x")},
                             {"v1_0", Binding_Value(2)},
                             {"v1_1", Binding_Value()}}));
  Positional_Binds pb;
  EXPECT_EQ(positional(sql, pb), "INSERT INTO `t`(`a`,`b`) VALUES(?,?),(?,?)");
  EXPECT_EQ(pb, (Positional_Binds{Binding_Value(1), Binding_Value("x"), Binding_Value(2), Binding_Value()}));
}

// The positional form is built straight, not through names: for rows that set their columns in
// another order, set fewer, or add one, it is still the named form with each name made "?".
TEST(VevadedInsert, PositionalFormIsTheNamedOneWhateverTheRowsSet) {
  // The table's backquote is doubled, and columns appear in the order first seen across rows, so
  // c, added by a later row, comes last. The empty fourth entry is not rendered, leaving five
  // rows.
  Insert_SQL sql("t`q");
  sql("a", 1)("b", "x");
  sql.new_entry();
  sql("b", "y")("a", 2);  // another order
  sql.new_entry();
  sql("a", 3);  // no b
  sql.new_entry();
  sql.new_entry();  // empty, between filled rows
  sql("c", 4.5)("a", 5);  // a column no row had
  sql.new_entry();
  sql("b", Binding_Value::blob(std::string("\0z", 2)));
  Named_Binds nb;
  std::string text = named(sql, nb, SQL::DB_MYSQL);
  Positional_Binds expected;
  ASSERT_TRUE(SQL::to_positional(text, nb, expected));
  EXPECT_EQ(text, "INSERT INTO `t``q`(`a`,`b`,`c`) VALUES(?,?,?),(?,?,?),(?,?,?),(?,?,?),(?,?,?)");
  for (const SQL::Database_Type type : {SQL::DB_MYSQL, SQL::DB_SQLITE}) {
    Positional_Binds pb{Binding_Value(99)};  // stale content is replaced
    std::string got;
    EXPECT_EQ(sql.get_sql(type, got, pb), text);
    EXPECT_EQ(pb, expected);
  }
  // Binds run row by row in column order a, b, c. Indexes 3 and 4 are the second row's a and b
  // even though it set b first. Index 12 is the last row's a, which that row never set, so it is
  // null.
  EXPECT_EQ(expected[3], Binding_Value(2));
  EXPECT_EQ(expected[4], Binding_Value("y"));
  EXPECT_EQ(expected[12], Binding_Value());
}

// A row with no value counts as empty and renders nothing. Setting the same column again replaces
// its value in place, keeping a single pair.
TEST(VevadedInsert, CollectionLifecycle) {
  Insert_SQL sql("t");
  Named_Binds nb;
  EXPECT_EQ(named(sql, nb), "");  // nothing to insert

  sql.new_entry();
  EXPECT_TRUE(sql.empty());  // an empty row holds no value
  sql.set("a", 1).set("a", 3);  // replaces
  ASSERT_EQ(sql.entries().back().size(), 1u);
  EXPECT_EQ(sql.entries().back()[0].second, Binding_Value(3));
  EXPECT_EQ(named(sql, nb), "INSERT INTO `t`(`a`) VALUES(:v0_0)");

  // clear_entries() drops all rows, and a later set() starts a new row by itself. clear() empties
  // the statement but keeps the table name.
  sql.clear_entries();
  EXPECT_TRUE(sql.empty());
  EXPECT_TRUE(sql.entries().empty());
  sql.set("b", 4);  // the first set() starts a row again
  EXPECT_EQ(sql.entries().size(), 1u);
  sql.clear();
  EXPECT_TRUE(sql.empty());
  EXPECT_EQ(sql.table(), "t");
}

// A column first set in a later row still joins the column list, and the earlier row binds null
// for it.
TEST(VevadedInsert, ColumnOnlyALaterRowSetsIsKept) {
  Insert_SQL sql("t");
  sql.set("a", 1);
  sql.new_entry();
  sql.set("b", 2).set("a", 3);
  Named_Binds nb;
  EXPECT_EQ(named(sql, nb), "INSERT INTO `t`(`a`,`b`) VALUES(:v0_0,:v0_1),(:v1_0,:v1_1)");
  EXPECT_EQ(nb.at("v0_1"), Binding_Value());
  EXPECT_EQ(nb.at("v1_0"), Binding_Value(3));
  EXPECT_EQ(nb.at("v1_1"), Binding_Value(2));
}

// The blob type and its bytes, NUL included, pass through to the bind. quote_identifier doubles
// each backquote and wraps the result, so two backquotes become six.
TEST(VevadedInsert, IdentifiersWithBackquotesAreEscaped) {
  Insert_SQL sql("we`ird");
  sql.set("c`ol", Binding_Value::blob(std::string("\0\1", 2)));
  Positional_Binds pb;
  EXPECT_EQ(positional(sql, pb), "INSERT INTO `we``ird`(`c``ol`) VALUES(?)");
  ASSERT_EQ(pb.size(), 1u);
  EXPECT_EQ(pb[0].type(), Binding_Value::BLOB);
  EXPECT_EQ(pb[0].text(), std::string("\0\1", 2));
  EXPECT_EQ(SQL::quote_identifier("``"), "``````");
}

// A null char pointer gives a null value. Text and blob differ even with equal bytes, as do int
// and real, and a null blob pointer gives empty text despite length 5.
TEST(VevadedValue, TypesCompareWithTheirContent) {
  EXPECT_EQ(Binding_Value(static_cast<const char*>(nullptr)).type(), Binding_Value::NULL_VALUE);
  EXPECT_NE(Binding_Value("ab"), Binding_Value::blob("ab", 2));
  EXPECT_NE(Binding_Value(1), Binding_Value(1.0));
  EXPECT_EQ(Binding_Value(7L).integer(), 7);
  EXPECT_EQ(Binding_Value::blob(nullptr, 5).text(), "");
}

namespace {

// Sets the caller's flag from its destructor, so a test can see exactly when the object is
// deleted.
class Tracked_SQL : public Text_SQL {
public:
  explicit Tracked_SQL(bool& deleted) : Text_SQL("SELECT 1"), deleted_(deleted) {}
  ~Tracked_SQL() override { deleted_ = true; }

private:
  bool& deleted_;
};

}  // namespace

// Copies and assignment share one object, which survives the inner handles and is deleted only
// when a, the last handle, goes out of scope.
TEST(VevadedSql, SharedHandlesDeleteTheObjectWithTheLastOne) {
  bool deleted = false;
  {
    ACE_Intrusive_Auto_Ptr<SQL> a(new Tracked_SQL(deleted));
    {
      ACE_Intrusive_Auto_Ptr<SQL> b(a);
      ACE_Intrusive_Auto_Ptr<SQL> c;
      c = b;
    }
    EXPECT_FALSE(deleted);
    std::string text;
    Named_Binds nb;
    EXPECT_EQ(a->get_sql(SQL::DB_SQLITE, text, nb), "SELECT 1");
  }
  EXPECT_TRUE(deleted);
}
