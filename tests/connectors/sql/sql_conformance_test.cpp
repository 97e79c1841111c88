// What every SQL connector does alike, run against each connector of the build through its
// context (sql_context.h): values of every kind in and out, named and positional bindings, every
// generation mode through a real query, a large result walked row by row, errors with errnum and
// errmsg, transactions, revisions, foreign keys, store removal, the legacy cursor, and the backup
// and restore round trip, and the inventory example's schema created and updated from its scripts.
#include <yajl/yajl_gen.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <ace/Log_Msg.h>
#include <gtest/gtest.h>

#include "connectors/sql/sql_context.h"
#include "models/database/connection_pool.h"
#include "models/database/manager.h"
#include "models/database/sql/connection.h"
#include "models/database/sql/connector.h"
#include "models/database/sql/legacy_cursor.h"
#include "models/database/sql/metadata.h"
#include "models/database/sql/multi_rows_inserter.h"
#include "models/database/sql/table.h"
#include "platform/vevaded/sql.h"
#include "platform/zudedoder/client_io.h"
#include "plinth/dll_object_entry_t.h"
#include "support/log_capture.h"
#include "support/sql_trace.h"
#include "support/temp_dir.h"

namespace conformance {

namespace {

using database::Connection;
using database::Connection_Ptr;
using database::Database;
namespace sql = database::sql;
using Named = std::map<std::string, sql::Binding_Value>;
using Positional = std::vector<sql::Binding_Value>;
using test_support::Log_Capture;
using test_support::rows;
using test_support::Trace_Printer;
using test_support::value;

const Named* const no_binds = nullptr;

class SQL_Conformance : public ::testing::TestWithParam<const SQL_Context*> {
protected:
  const SQL_Context& ctx() const { return *GetParam(); }

  void SetUp() override {
    const std::string missing = unavailable(ctx());
    if (!missing.empty()) GTEST_SKIP() << missing;
    std::string why;
    ASSERT_TRUE(ctx().load(why)) << why;
    db_ = ctx().make_db("conformance", dir_);
    handle_ = open(db_);
    ASSERT_TRUE(handle_) << "no connection to the case's store";
    conn_ = dynamic_cast<sql::Connection*>(handle_.get());
    ASSERT_NE(conn_, nullptr);
  }

  // A connection outside any pool, through the connector registered for the record's type.
  Connection_Ptr open(const Database& db) {
    auto* c = dynamic_cast<sql::Connector*>(database::Manager::instance()->get_connector(db.type()));
    if (c == nullptr) return Connection_Ptr();
    return Connection_Ptr(c->connect(db));
  }

  sql::Connection& conn() { return *conn_; }

  // CREATE TABLE with the context's table options.
  bool create(const std::string& table, const std::string& columns) {
    return conn().execute("CREATE TABLE " + table + "(" + columns + ")" + ctx().table_suffix);
  }

  void two_rows() {
    ASSERT_TRUE(create("item", "id " + ctx().integer_type + " PRIMARY KEY, name " + ctx().text_type)) << conn().errmsg();
    ASSERT_TRUE(conn().execute("INSERT INTO item VALUES(1, 'a');"
                               "INSERT INTO item VALUES(2, 'b');"))
        << conn().errmsg();
  }

  test_support::Temp_Dir dir_;
  Database db_;
  Connection_Ptr handle_;
  sql::Connection* conn_ = nullptr;
};

TEST_P(SQL_Conformance, ConnectionAnswersWhenOpen) {
  EXPECT_TRUE(conn().ping());
  EXPECT_FALSE(conn().server_version().empty());
  EXPECT_EQ(conn().errnum(), 0);
  EXPECT_FALSE(conn().skip_metadata_init());
  EXPECT_EQ(conn().connector(), database::Manager::instance()->get_connector(db_.type()));
  EXPECT_FALSE(conn().in_transaction());
}

TEST_P(SQL_Conformance, EveryGenerationModeOverNamedAndPositionalQueries) {
  two_rows();
  struct Case {
    sql::Connection::Gen_Mode mode;
    const char* out;
    long long count;
  };
  const Case cases[] = {
      {sql::Connection::GEN_ROWS_WITH_COL_NAMES, "[ N:id N:name ] [ i:1 s:a ] [ i:2 s:b ]", 2},
      {sql::Connection::GEN_COL_NAMES, "[ N:id N:name ]", 0},
      {sql::Connection::GEN_FIRST_ROW, "i:1 s:a", 0},
      {sql::Connection::GEN_FIRST_COL, "i:1 i:2", 0},
      {sql::Connection::GEN_FIRST_VALUE, "i:1", 0},
      {sql::Connection::GEN_ORM_FIRST_ROW, "k:id i:1 k:name s:a", 0},
      {sql::Connection::GEN_ROWS, "[ i:1 s:a ] [ i:2 s:b ]", 2},
      {sql::Connection::GEN_ORM_ROWS, "{ k:id i:1 k:name s:a } { k:id i:2 k:name s:b }", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const Named named{{"low", 0}};
    const Positional positional{sql::Binding_Value(0)};
    Trace_Printer p1, p2;
    long long n1 = -1, n2 = -1;
    EXPECT_TRUE(conn().query("SELECT id, name FROM item WHERE id > :low ORDER BY id", &named, p1, c.mode, nullptr, &n1));
    EXPECT_TRUE(conn().query("SELECT id, name FROM item WHERE id > ? ORDER BY id", &positional, p2, c.mode, nullptr, &n2));
    EXPECT_EQ(p1.out, c.out);
    EXPECT_EQ(p2.out, c.out);
    EXPECT_EQ(n1, c.count);
    EXPECT_EQ(n2, c.count);
  }
}

TEST_P(SQL_Conformance, EmptyResultStillNamesItsColumns) {
  two_rows();
  struct Case {
    sql::Connection::Gen_Mode mode;
    const char* out;
  };
  const Case cases[] = {
      {sql::Connection::GEN_ROWS_WITH_COL_NAMES, "[ N:id N:name ]"},
      {sql::Connection::GEN_COL_NAMES, "[ N:id N:name ]"},
      {sql::Connection::GEN_FIRST_ROW, ""},
      {sql::Connection::GEN_FIRST_VALUE, "n"},
      {sql::Connection::GEN_ROWS, ""},
      {sql::Connection::GEN_ORM_ROWS, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    Trace_Printer p;
    EXPECT_TRUE(conn().query("SELECT id, name FROM item WHERE 1 = 0", no_binds, p, c.mode));
    EXPECT_EQ(p.out, c.out);
  }
}

// Each kind of value goes in through a positional binding and comes back as stored, with its
// length and its column type.
TEST_P(SQL_Conformance, ValuesComeBackAsStoredWithTheirLengths) {
  const std::string nul_text("a\0b", 3);
  const std::string bytes("\x00\xff\x10", 3);
  const struct {
    const char* table;
    std::string type;
    std::vector<sql::Binding_Value> values;
    std::string out;
    sql::Column_Type column_type;
  } cases[] = {
      {"v_int", ctx().integer_type,
       {sql::Binding_Value(42LL), sql::Binding_Value(-9223372036854775807LL - 1),
        sql::Binding_Value(9223372036854775807LL), sql::Binding_Value(0LL)},
       "[ i:42 ] [ i:-9223372036854775808 ] [ i:9223372036854775807 ] [ i:0 ]", sql::CT_INTEGER},
      {"v_real", ctx().real_type,
       {sql::Binding_Value(2.5), sql::Binding_Value(-0.125), sql::Binding_Value(1e300)},
       "[ d:2.5 ] [ d:-0.125 ] [ d:1.0000000000000001e+300 ]", sql::CT_DOUBLE},
      {"v_text", ctx().text_type,
       {sql::Binding_Value(std::string("h\xc3\xa9llo \xe6\x9d\xb1")), sql::Binding_Value(nul_text),
        sql::Binding_Value(std::string()), sql::Binding_Value(std::string("it's \"q\" \\"))},
       "[ s:h\xc3\xa9llo \xe6\x9d\xb1 ] [ s:" + nul_text + " ] [ s: ] [ s:it's \"q\" \\ ]", sql::CT_STRING},
      {"v_blob", ctx().blob_type,
       {vevaded::Binding_Value::blob(bytes), vevaded::Binding_Value::blob(std::string())},
       "[ b:00ff10 ] [ b: ]", sql::CT_BINARY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    ASSERT_TRUE(create(c.table, "k " + ctx().integer_type + " PRIMARY KEY, x " + c.type)) << conn().errmsg();
    long long k = 0;
    for (const sql::Binding_Value& v : c.values) {
      const Positional binds{sql::Binding_Value(++k), v};
      std::unique_ptr<sql::Query> q(conn().create_query(std::string("INSERT INTO ") + c.table + " VALUES(?, ?)", &binds, 0));
      ASSERT_TRUE(q) << conn().errmsg();
      auto it = q->begin();
      EXPECT_TRUE(it);
      EXPECT_EQ(it, q->end());
    }
    const Positional null_row{sql::Binding_Value(++k), sql::Binding_Value::null()};
    std::unique_ptr<sql::Query> n(conn().create_query(std::string("INSERT INTO ") + c.table + " VALUES(?, ?)", &null_row, 0));
    ASSERT_TRUE(n && n->begin()) << conn().errmsg();
    EXPECT_EQ(rows(conn(), std::string("SELECT x FROM ") + c.table + " ORDER BY k"), c.out + " [ n ]");

    // The entry reports each type, and a read past the end fails.
    std::unique_ptr<sql::Query> q(conn().create_query(std::string("SELECT x FROM ") + c.table + " ORDER BY k", no_binds, 0));
    ASSERT_TRUE(q);
    auto it = q->begin();
    const auto end = q->end();
    for (std::size_t i = 0; i < c.values.size(); ++i, ++it) {
      ASSERT_TRUE(it && it != end);
      EXPECT_EQ(it->column_type(0), c.column_type) << i;
    }
    ASSERT_TRUE(it && it != end);
    EXPECT_EQ(it->column_type(0), sql::CT_NULL);
    ++it;
    EXPECT_TRUE(it);
    EXPECT_EQ(it, end);
    EXPECT_EQ(it->column_type(0), sql::CT_INVALID);
    EXPECT_EQ(it->string_value(0), nullptr);
    EXPECT_NE(it.errnum(), 0);
  }
}

TEST_P(SQL_Conformance, NamedBindingsTakeKeysWithOrWithoutTheirMark) {
  ASSERT_TRUE(create("t", "i " + ctx().integer_type + ", d " + ctx().real_type + ", s " + ctx().text_type + ", b " +
                              ctx().blob_type + ", n " + ctx().integer_type));
  const Named binds{{"i", 7}, {":d", 0.25}, {"s", std::string("it's")}, {":b", vevaded::Binding_Value::blob("\x01", 1)},
                    {"n", sql::Binding_Value::null()}, {"unused", 1}};
  std::unique_ptr<sql::Query> ins(conn().create_query("INSERT INTO t VALUES(:i, :d, :s, :b, :n)", &binds, 0));
  ASSERT_TRUE(ins) << conn().errmsg();
  EXPECT_TRUE(ins->begin());
  EXPECT_EQ(conn().affected_rows(), 1);
  EXPECT_EQ(rows(conn(), "SELECT * FROM t"), "[ i:7 d:0.25 s:it's b:01 n ]");
  // A name used twice takes the same value at both places.
  const Named twice{{"x", 3}};
  Trace_Printer p;
  EXPECT_TRUE(conn().query("SELECT i FROM t WHERE i > :x AND i < :x + 5", &twice, p, sql::Connection::GEN_FIRST_VALUE))
      << conn().errmsg();
  EXPECT_EQ(p.out, "i:7");
}

TEST_P(SQL_Conformance, BindingMistakesYieldNoQuery) {
  two_rows();
  const Named missing{{"other", 1}};
  const Positional too_few{};
  const Positional too_many{sql::Binding_Value(1), sql::Binding_Value(2)};
  EXPECT_EQ(conn().create_query("SELECT * FROM item WHERE id = :id", &missing, 0), nullptr);
  EXPECT_NE(conn().errnum(), 0);
  EXPECT_NE(std::string(conn().errmsg()).find(":id"), std::string::npos) << conn().errmsg();
  EXPECT_EQ(conn().create_query("SELECT * FROM item WHERE id = :id", no_binds, 0), nullptr);
  EXPECT_EQ(conn().create_query("SELECT * FROM item WHERE id = ?", &too_few, 0), nullptr);
  EXPECT_EQ(conn().create_query("SELECT * FROM item WHERE id = ?", &too_many, 0), nullptr);
  // A second statement in a query would never run; it is refused rather than dropped.
  EXPECT_EQ(conn().create_query("SELECT 1; DELETE FROM item", no_binds, 0), nullptr);
  EXPECT_EQ(value(conn(), "SELECT count(*) FROM item"), "i:2");
  EXPECT_EQ(conn().errnum(), 0);
}

TEST_P(SQL_Conformance, FailuresKeepTheirErrorOnTheConnectionUntilTheNextSuccess) {
  Log_Capture log;
  EXPECT_EQ(conn().create_query("SELEC 1", no_binds, 0), nullptr);
  EXPECT_NE(conn().errnum(), 0);
  EXPECT_STRNE(conn().errmsg(), "");
  Trace_Printer p;
  EXPECT_FALSE(conn().query("SELECT * FROM missing", no_binds, p, sql::Connection::GEN_ROWS));
  EXPECT_TRUE(log.contains(LM_EMERGENCY, "qry is NULL")) << log.dump();
  EXPECT_NE(conn().errnum(), 0);
  EXPECT_NE(std::string(conn().errmsg()).find("missing"), std::string::npos) << conn().errmsg();
  EXPECT_FALSE(conn().execute("CREATE TABLE b(x " + ctx().integer_type + "); INSERT INTO nowhere VALUES(1); CREATE TABLE c(x " +
                              ctx().integer_type + ")"));
  EXPECT_NE(conn().errnum(), 0);
  // The statements before the failure ran; the failure stopped the rest.
  EXPECT_TRUE(conn().table_exists("b"));
  EXPECT_FALSE(conn().table_exists("c"));
  EXPECT_TRUE(conn().ping());
  EXPECT_EQ(conn().errnum(), 0);
}

// Failures of real statements, each with the kind every back end gives it; the link stays sound
// and the next success clears the kind.
TEST_P(SQL_Conformance, StatementFailuresHaveTheirKinds) {
  using database::Error_Kind;
  two_rows();
  ASSERT_TRUE(create("named", "id " + ctx().integer_type + " PRIMARY KEY, name " + ctx().integer_type + " NOT NULL"));
  ASSERT_TRUE(create("child", "pid " + ctx().integer_type + " REFERENCES item(id)")) << conn().errmsg();
  struct Case {
    std::string statement;
    Error_Kind kind;
  };
  const Case cases[] = {
      {"SELEC 1", Error_Kind::SYNTAX},
      {"SELECT id FROM item WHERE", Error_Kind::SYNTAX},
      {"SELECT * FROM missing_table", Error_Kind::NOT_FOUND},
      {"SELECT nope FROM item", Error_Kind::NOT_FOUND},
      {"INSERT INTO item VALUES(1, 'again')", Error_Kind::CONSTRAINT},
      {"INSERT INTO named(id) VALUES(1)", Error_Kind::CONSTRAINT},
      {"INSERT INTO named VALUES(2, NULL)", Error_Kind::CONSTRAINT},
      {"INSERT INTO child VALUES(99)", Error_Kind::CONSTRAINT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    EXPECT_FALSE(conn().execute(c.statement));
    EXPECT_EQ(conn().error_kind(), c.kind) << conn().errnum() << " " << conn().errmsg() << " is "
                                           << database::error_kind_name(conn().error_kind());
    // The same code and text met elsewhere (a query's, a cursor's) are of the same kind.
    EXPECT_EQ(conn().error_kind(conn().errnum(), conn().errmsg()), c.kind);
    EXPECT_TRUE(conn().ping()) << conn().errmsg();
    EXPECT_EQ(conn().error_kind(), Error_Kind::NONE);
  }
  EXPECT_EQ(value(conn(), "SELECT count(*) FROM item"), "i:2");
}

// A row another connection's open transaction holds: the write gives up with the kind the
// context names (at once for a store that refuses, after a short lock wait for one that waits).
TEST_P(SQL_Conformance, WriteToARowAnotherTransactionHoldsFailsAsLocked) {
  two_rows();
  Connection_Ptr holder_handle = open(db_);
  ASSERT_TRUE(holder_handle);
  auto& holder = dynamic_cast<sql::Connection&>(*holder_handle);
  ASSERT_TRUE(holder.begin(true)) << holder.errmsg();
  ASSERT_TRUE(holder.execute("UPDATE item SET name = 'held' WHERE id = 1")) << holder.errmsg();

  Database quick = db_;
  quick.busy_timeout(100);
  Connection_Ptr waiter_handle = open(quick);
  ASSERT_TRUE(waiter_handle);
  auto& waiter = dynamic_cast<sql::Connection&>(*waiter_handle);
  if (!ctx().short_lock_wait.empty()) {
    ASSERT_TRUE(waiter.execute(ctx().short_lock_wait)) << waiter.errmsg();
  }
  EXPECT_FALSE(waiter.execute("UPDATE item SET name = 'mine' WHERE id = 1"));
  EXPECT_EQ(waiter.error_kind(), ctx().lock_wait_kind)
      << waiter.errnum() << " " << waiter.errmsg() << " is " << database::error_kind_name(waiter.error_kind());

  ASSERT_TRUE(holder.rollback());
  EXPECT_TRUE(waiter.execute("UPDATE item SET name = 'mine' WHERE id = 1")) << waiter.errmsg();
  EXPECT_EQ(waiter.error_kind(), database::Error_Kind::NONE);
}

// A connection whose link went away: every later failure says so, and the pool lets it go while
// it keeps one whose last statement merely failed.
TEST_P(SQL_Conformance, LostLinkIsReportedAndDropsThePooledConnection) {
  if (!ctx().break_connection) GTEST_SKIP() << "the connection cannot be broken on purpose";
  static int serial = 0;
  const Database db = ctx().make_db("pooled" + std::to_string(++serial), dir_);
  database::Manager* manager = database::Manager::instance();
  const bool manual = manager->manual_open_db();
  manager->manual_open_db(true);
  ASSERT_TRUE(manager->register_database(db));
  manager->manual_open_db(manual);
  database::Connection_Pool* pool = manager->get_pool(manager->get_databases().at(db.name()));
  ASSERT_NE(pool, nullptr);
  Connection* first = nullptr;
  {
    Connection_Ptr h = manager->get_connection(db.name());
    ASSERT_TRUE(h);
    first = h.get();
    auto& c = dynamic_cast<sql::Connection&>(*h);
    EXPECT_FALSE(c.execute("SELEC 1"));
    EXPECT_EQ(c.error_kind(), database::Error_Kind::SYNTAX);
  }
  EXPECT_EQ(pool->conn_count(), 1u);
  {
    Connection_Ptr h = manager->get_connection(db.name());
    ASSERT_TRUE(h);
    EXPECT_EQ(h.get(), first);
    auto& c = dynamic_cast<sql::Connection&>(*h);
    EXPECT_TRUE(c.ping()) << c.errmsg();
    ctx().break_connection(c);
    EXPECT_FALSE(c.execute("SELECT 1"));
    EXPECT_EQ(c.error_kind(), database::Error_Kind::CONNECTION_LOST)
        << c.errnum() << " " << c.errmsg() << " is " << database::error_kind_name(c.error_kind());
    EXPECT_FALSE(c.ping());
    EXPECT_EQ(c.error_kind(), database::Error_Kind::CONNECTION_LOST) << c.errnum() << " " << c.errmsg();
  }
  EXPECT_EQ(pool->conn_count(), 0u);  // disconnected, not kept idle
}

// Every way the context knows to make a connect fail: no connection, and the connector left its
// reason with connect_failed() under the right kind.
TEST_P(SQL_Conformance, ConnectsThatFailLeaveTheirReasonAndKind) {
  if (!ctx().failed_connects) GTEST_SKIP() << "the context knows no connect that fails";
  const auto failing = ctx().failed_connects(dir_);
  ASSERT_FALSE(failing.empty());
  for (const auto& f : failing) {
    SCOPED_TRACE(f.what);
    database::Connector::clear_connect_failure();
    Log_Capture log;
    EXPECT_FALSE(open(f.record));
    const std::string why = database::Connector::last_connect_failure();
    EXPECT_FALSE(why.empty()) << log.dump();
    EXPECT_EQ(database::Connector::last_connect_failure_kind(), f.kind)
        << why << " is " << database::error_kind_name(database::Connector::last_connect_failure_kind());
  }
}

TEST_P(SQL_Conformance, ScriptsAndStatementObjectsRun) {
  ASSERT_TRUE(conn().execute("-- schema\nCREATE TABLE s(id " + ctx().auto_key + ", v " + ctx().text_type + ")" +
                             ctx().table_suffix +
                             ";\n/* two rows */ INSERT INTO s(v) VALUES('x');\nINSERT INTO s(v) VALUES('y');\n"))
      << conn().errmsg();
  // Keys rise but need not be consecutive: a cluster steps them by its number of nodes.
  const auto key_of = [this](const char* v) {
    return std::atoll(value(conn(), std::string("SELECT id FROM s WHERE v = '") + v + "'").substr(2).c_str());
  };
  const long long x = key_of("x");
  EXPECT_GT(x, 0);
  EXPECT_GT(key_of("y"), x);
  EXPECT_EQ(conn().last_insert_id(), key_of("y"));
  vevaded::Text_SQL update("UPDATE s SET v = :v WHERE id = :id");
  update.bind("v", std::string("z")).bind("id", x);
  EXPECT_TRUE(conn().execute(update)) << conn().errmsg();
  EXPECT_EQ(conn().affected_rows(), 1);
  vevaded::Insert_SQL insert("s");
  insert.set("v", std::string("p"));
  insert.new_entry();
  insert.set("v", std::string("q"));
  EXPECT_TRUE(conn().execute(insert)) << conn().errmsg();
  EXPECT_EQ(conn().affected_rows(), 2);
  EXPECT_EQ(rows(conn(), "SELECT v FROM s ORDER BY id"), "[ s:z ] [ s:y ] [ s:p ] [ s:q ]");
  vevaded::Text_SQL broken("INSERT INTO nowhere VALUES(:v)");
  broken.bind("v", 1);
  EXPECT_FALSE(conn().execute(broken));
  EXPECT_NE(conn().errnum(), 0);
  EXPECT_EQ(conn().total_changes(), 5);
}

// Multi-row INSERTs of one text in a row (an import's batches): each batch's own values go in,
// a refused batch leaves nothing and the same text goes through afterwards, and a column added
// between two batches is seen (back ends keep the last such statement prepared).
TEST_P(SQL_Conformance, BatchesOfOneInsertTextKeepTheirOwnValues) {
  ASSERT_TRUE(create("b", "a " + ctx().integer_type + " PRIMARY KEY, v " + ctx().text_type)) << conn().errmsg();
  const auto batch = [this](int first) {
    vevaded::Insert_SQL ins("b");
    for (int r = first; r < first + 3; ++r) {
      if (r != first) ins.new_entry();
      ins.set("a", vevaded::Binding_Value(r)).set("v", vevaded::Binding_Value("row " + std::to_string(r)));
    }
    return conn().execute(static_cast<const vevaded::SQL&>(ins));
  };
  ASSERT_TRUE(batch(0)) << conn().errmsg();
  ASSERT_TRUE(batch(3)) << conn().errmsg();
  EXPECT_FALSE(batch(5));  // 5 is there already: the whole statement is refused
  EXPECT_NE(conn().errnum(), 0);
  ASSERT_TRUE(batch(10)) << conn().errmsg();
  EXPECT_EQ(rows(conn(), "SELECT a, v FROM b ORDER BY a"),
            "[ i:0 s:row 0 ] [ i:1 s:row 1 ] [ i:2 s:row 2 ] [ i:3 s:row 3 ] [ i:4 s:row 4 ] [ i:5 s:row 5 ] "
            "[ i:10 s:row 10 ] [ i:11 s:row 11 ] [ i:12 s:row 12 ]");
  ASSERT_TRUE(conn().execute("ALTER TABLE b ADD COLUMN c " + ctx().text_type + " DEFAULT 'new'")) << conn().errmsg();
  ASSERT_TRUE(batch(20)) << conn().errmsg();
  EXPECT_EQ(value(conn(), "SELECT COUNT(*) FROM b WHERE c = 'new'"), "i:12");
}

TEST_P(SQL_Conformance, TransactionsAndHelpers) {
  two_rows();
  EXPECT_FALSE(conn().in_transaction());
  {
    database::Transaction t(conn());
    ASSERT_TRUE(t.begin(false));
    EXPECT_TRUE(conn().in_transaction());
    EXPECT_FALSE(conn().begin(true));  // no nesting
    ASSERT_TRUE(conn().execute("DELETE FROM item"));
  }  // rolled back
  EXPECT_FALSE(conn().in_transaction());
  EXPECT_EQ(value(conn(), "SELECT count(*) FROM item"), "i:2");
  ASSERT_TRUE(conn().begin(true));
  ASSERT_TRUE(conn().execute("DELETE FROM item WHERE id = 1"));
  ASSERT_TRUE(conn().commit());
  EXPECT_EQ(value(conn(), "SELECT count(*) FROM item"), "i:1");
  EXPECT_FALSE(conn().commit());

  EXPECT_TRUE(conn().table_exists("item"));
  EXPECT_FALSE(conn().table_exists("it'em"));
  // quote_string makes a whole literal, quotes included, that reads back as the text.
  for (const char* text : {"it's", "a'';--b", "back\\slash", ""}) {
    EXPECT_EQ(value(conn(), "SELECT " + conn().quote_string(text)), std::string("s:") + text) << text;
  }
}

TEST_P(SQL_Conformance, ForeignKeysAreEnforcedUnlessSwitchedOff) {
  ASSERT_TRUE(create("p", "id " + ctx().integer_type + " PRIMARY KEY"));
  ASSERT_TRUE(create("c", "pid " + ctx().integer_type + " REFERENCES p(id)")) << conn().errmsg();
  EXPECT_FALSE(conn().execute("INSERT INTO c VALUES(5)"));
  ASSERT_TRUE(conn().foreign_restriction(false));
  EXPECT_TRUE(conn().execute("INSERT INTO c VALUES(5)")) << conn().errmsg();
  ASSERT_TRUE(conn().foreign_restriction(true));
  EXPECT_FALSE(conn().execute("INSERT INTO c VALUES(6)"));
}

TEST_P(SQL_Conformance, RevisionsAreStoredPerSchemaNameAndGoWithTheStore) {
  EXPECT_EQ(conn().revision("inventory"), 0);
  ASSERT_TRUE(conn().revision("inventory", 3));
  ASSERT_TRUE(conn().revision("audit", 7));
  ASSERT_TRUE(conn().revision("inventory", 4));
  EXPECT_EQ(conn().revision("inventory"), 4);
  EXPECT_EQ(conn().revision("audit"), 7);
  EXPECT_EQ(conn().revision("other"), 0);
  Connection_Ptr second = open(db_);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->revision("inventory"), 4);
  ASSERT_TRUE(second->remove_store()) << second->errmsg();
  EXPECT_LT(second->revision("inventory"), 0);
  EXPECT_FALSE(second->revision("inventory", 5));
  EXPECT_NE(second->errnum(), 0);
}

// Several thousand rows walked row by row and through a printer: each row exactly once, in order.
TEST_P(SQL_Conformance, LargeResultIsWalkedRowByRow) {
  ASSERT_TRUE(create("big", "id " + ctx().integer_type + " PRIMARY KEY, v " + ctx().text_type));
  const long long total = 20000;
  ASSERT_TRUE(conn().begin(false));
  for (long long first = 1; first <= total; first += 1000) {
    vevaded::Insert_SQL insert("big");
    for (long long id = first; id < first + 1000; ++id) {
      if (id != first) insert.new_entry();
      insert.set("id", id);
      insert.set("v", "row " + std::to_string(id));
    }
    ASSERT_TRUE(conn().execute(insert)) << conn().errmsg();
  }
  ASSERT_TRUE(conn().commit());

  std::unique_ptr<sql::Query> q(conn().create_query("SELECT id, v FROM big ORDER BY id", no_binds, 0));
  ASSERT_TRUE(q) << conn().errmsg();
  long long expected = 0;
  auto it = q->begin();
  for (const auto end = q->end(); it && it != end; ++it) {
    ++expected;
    if (it->integer_value(0) != expected || it->string_value(1) != "row " + std::to_string(expected)) {
      ADD_FAILURE() << "row " << expected << " reads " << it->integer_value(0);
      break;
    }
  }
  EXPECT_TRUE(it);
  EXPECT_EQ(it.errnum(), 0);
  EXPECT_EQ(expected, total);

  Trace_Printer p;
  EXPECT_TRUE(conn().query("SELECT id FROM big ORDER BY id", no_binds, p, sql::Connection::GEN_FIRST_COL));
  ASSERT_GT(p.out.size(), 20u);
  EXPECT_EQ(p.out.substr(0, 12), "i:1 i:2 i:3 ");
  EXPECT_EQ(p.out.substr(p.out.size() - 8), " i:20000");
}

// --- the legacy cursor ----------------------------------------------------------------------

// The cursor's whole output in its mode, as JSON text ("<failed>" when generation fails).
std::string json(sql::Legacy_Cursor& cursor) {
  std::unique_ptr<yajl_gen_t, void (*)(yajl_gen)> gen(yajl_gen_alloc(nullptr), yajl_gen_free);
  if (!cursor.generate(gen.get())) return "<failed>";
  const unsigned char* buf = nullptr;
  size_t len = 0;
  yajl_gen_get_buf(gen.get(), &buf, &len);
  return std::string(reinterpret_cast<const char*>(buf), len);
}

class SQL_Conformance_Cursor : public SQL_Conformance {
protected:
  void SetUp() override {
    SQL_Conformance::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_TRUE(create("item", "id " + ctx().integer_type + " PRIMARY KEY, name " + ctx().text_type + ", price " +
                                   ctx().real_type + ", note " + ctx().text_type));
    ASSERT_TRUE(conn().execute("INSERT INTO item VALUES(1, 'bolt', 0.5, NULL);"
                               "INSERT INTO item VALUES(2, 'nut \"M4\"', 0.25, 'x');"
                               "INSERT INTO item VALUES(3, 'gear', 12.0, 'y');"))
        << conn().errmsg();
  }
};

using sql::Legacy_Cursor;

TEST_P(SQL_Conformance_Cursor, EveryNamedModeToJSON) {
  vevaded::Text_SQL query("SELECT id, name, price, note FROM item WHERE id <= :top ORDER BY id");
  query.bind("top", 2);
  const char* names = R"(["id","name","price","note"])";
  const char* row1 = R"([1,"bolt",0.5,null])";
  const char* row2 = R"([2,"nut \"M4\"",0.25,"x"])";
  const char* orm1 = R"({"id":1,"name":"bolt","price":0.5,"note":null})";
  const char* orm2 = R"({"id":2,"name":"nut \"M4\"","price":0.25,"note":"x"})";
  const std::string all = std::string("[") + row1 + "," + row2 + "]";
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
      {"rows", all},
      {"orm_rows", orm_rows},
      {"total", "2"},
      {"header", std::string(R"({"names":)") + names + R"(,"total":2})"},
      {"rb_std", std::string(R"({"names":)") + names + R"(,"rows":)" + all + R"(,"total":2})"},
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

TEST_P(SQL_Conformance_Cursor, EmptyResultsAndFailures) {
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

  // A statement the back end refuses: the cursor answers the back end's error, not 0 and "OK",
  // through errnum()/errmsg(), its log line and fetch()'s.
  vevaded::Text_SQL broken("SELECT nothing FROM nowhere");
  Log_Capture log;
  Legacy_Cursor cursor(conn(), broken, Legacy_Cursor::MODE_ROWS);
  EXPECT_EQ(json(cursor), "<failed>");
  EXPECT_TRUE(log.contains(LM_ERROR, "SELECT nothing FROM nowhere")) << log.dump();
  EXPECT_FALSE(cursor);
  EXPECT_NE(cursor.errnum(), 0);
  EXPECT_EQ(cursor.errnum(), conn().errnum());
  EXPECT_STREQ(cursor.errmsg(), conn().errmsg());
  EXPECT_STRNE(cursor.errmsg(), "OK");
  json_spirit::Value fetched;
  Legacy_Cursor fetching(conn(), broken, Legacy_Cursor::MODE_ROWS);
  EXPECT_FALSE(fetching.fetch(fetched));
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to fetch result: " + std::to_string(conn().errnum()) + ", " +
                                         conn().errmsg()))
      << log.dump();
  EXPECT_FALSE(log.contains(LM_ERROR, "Failed to fetch result: 0, OK")) << log.dump();

  // An unbound parameter is refused rather than compared with null, and named.
  vevaded::Text_SQL unbound("SELECT id FROM item WHERE id = :id AND name = :name");
  unbound.bind("id", 1);
  Legacy_Cursor missing(conn(), unbound, Legacy_Cursor::MODE_ROWS);
  EXPECT_EQ(json(missing), "<failed>");
  EXPECT_EQ(missing.errnum(), EINVAL);
  EXPECT_STREQ(missing.errmsg(), "no value bound for parameter :name");

  // A mode without a name is refused before the statement runs or the printer hears of it.
  vevaded::Text_SQL insert("INSERT INTO item(id, name) VALUES(9, 'never')");
  for (int bad : {static_cast<int>(Legacy_Cursor::MODE_NONE), 99}) {
    SCOPED_TRACE(bad);
    Legacy_Cursor no_mode(conn(), insert, static_cast<Legacy_Cursor::Mode>(bad));
    Trace_Printer trace;
    EXPECT_FALSE(no_mode.generate(trace));
    EXPECT_EQ(trace.out, "");
    EXPECT_EQ(no_mode.errnum(), EINVAL);
  }
  vevaded::Text_SQL count("SELECT count(*) FROM item WHERE id = 9");
  Legacy_Cursor check(conn(), count, Legacy_Cursor::MODE_FIRST_VAL);
  EXPECT_EQ(json(check), "0");
}

TEST_P(SQL_Conformance_Cursor, TypedReadsWalkColumnsThenRows) {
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

// --- backup and restore ---------------------------------------------------------------------

// A backup through a folder channel, the store changed, and the restore bringing back every row;
// a damaged backup stream is refused and changes nothing.
TEST_P(SQL_Conformance, BackupAndRestoreRoundTrip) {
  ASSERT_TRUE(create("orders", "id " + ctx().integer_type + " PRIMARY KEY, customer " + ctx().text_type + ", total " +
                                   ctx().real_type + ", memo " + ctx().blob_type));
  ASSERT_TRUE(conn().begin(false));
  for (long long id = 1; id <= 500; ++id) {
    const Positional binds{sql::Binding_Value(id), sql::Binding_Value("customer-" + std::to_string(id % 37) + " 'q' \xc3\xa9"),
                           sql::Binding_Value(id * 1.25),
                           id % 5 == 0 ? sql::Binding_Value::null()
                                       : vevaded::Binding_Value::blob(std::string(static_cast<std::size_t>(id % 64), '\0') + "x")};
    std::unique_ptr<sql::Query> q(conn().create_query("INSERT INTO orders VALUES(?, ?, ?, ?)", &binds, 0));
    ASSERT_TRUE(q && q->begin()) << conn().errmsg();
  }
  ASSERT_TRUE(conn().commit());
  const char* const all = "SELECT * FROM orders ORDER BY id";
  const std::string snapshot = rows(conn(), all);

  plinth::Client_IO io(dir_.file("backups"));
  Connection::Backup_Option option;
  option.prefix = "dbs";
  Connection::Backup_Set_Info info;
  ASSERT_TRUE(conn().backup(io, option, info)) << conn().errmsg();
  EXPECT_EQ(conn().errnum(), 0);
  EXPECT_EQ(info.name.compare(0, 4, "dbs/"), 0) << info.name;
  EXPECT_GT(info.number, 0);

  ASSERT_TRUE(conn().execute("DELETE FROM orders WHERE id > 250; UPDATE orders SET customer = 'x'"));
  ASSERT_TRUE(create("later", "a " + ctx().integer_type));
  const std::string changed = rows(conn(), all);

  // A stream cut short: refused, the store as it was.
  const std::string stream = io.directory() + "/" + info.name;
  std::string whole;
  {
    std::ifstream in(stream, std::ios::binary);
    whole.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ASSERT_FALSE(whole.empty());
  {
    std::ofstream out(stream, std::ios::binary | std::ios::trunc);
    out.write(whole.data(), static_cast<std::streamsize>(whole.size() / 2));
  }
  {
    Log_Capture quiet;
    EXPECT_FALSE(conn().restore(io, info));
  }
  Connection_Ptr check = open(db_);
  ASSERT_TRUE(check);
  EXPECT_EQ(rows(*dynamic_cast<sql::Connection*>(check.get()), all), changed);

  {
    std::ofstream out(stream, std::ios::binary | std::ios::trunc);
    out.write(whole.data(), static_cast<std::streamsize>(whole.size()));
  }
  ASSERT_TRUE(conn().restore(io, info)) << conn().errmsg();
  EXPECT_EQ(conn().errnum(), 0);
  Connection_Ptr after = open(db_);
  ASSERT_TRUE(after);
  auto* restored = dynamic_cast<sql::Connection*>(after.get());
  EXPECT_EQ(rows(*restored, all), snapshot);
  EXPECT_FALSE(restored->table_exists("later"));
  EXPECT_EQ(rows(conn(), all), snapshot);
}

// A channel whose streams for reading can fail part way or let another connection write: the
// `fail_open`-th stream opened (1-based) gives `fail_after` bytes and then fails; `on_read` runs at
// the first read of every stream.
class Reading_IO : public plinth::Client_IO {
public:
  explicit Reading_IO(const std::string& dir) : plinth::Client_IO(dir) {}
  int fail_open = 0;
  unsigned long long fail_after = 0;
  std::function<void()> on_read;
  std::unique_ptr<plinth::IO_Base> open_read(const std::string& name) override {
    struct Stream : plinth::IO_Base {
      Reading_IO& owner;
      std::unique_ptr<plinth::IO_Base> inner;
      bool failing;
      bool first = true;
      unsigned long long given = 0;
      Stream(Reading_IO& o, std::unique_ptr<plinth::IO_Base> i, bool f) : owner(o), inner(std::move(i)), failing(f) {}
      bool write(const void*, unsigned long long) override { return false; }
      long long read(void* data, unsigned long long len) override {
        if (first && owner.on_read) owner.on_read();
        first = false;
        if (failing) {
          if (given >= owner.fail_after) return -1;
          len = std::min(len, owner.fail_after - given);
        }
        const long long n = inner->read(data, len);
        if (n > 0) given += static_cast<unsigned long long>(n);
        return n;
      }
    };
    std::unique_ptr<plinth::IO_Base> inner = plinth::Client_IO::open_read(name);
    if (!inner) return inner;
    return std::unique_ptr<plinth::IO_Base>(new Stream(*this, std::move(inner), ++opened_ == fail_open));
  }

private:
  int opened_ = 0;
};

// A restore whose stream fails part way, at whichever reading of it (a back end may read it more
// than once: to check it, then to load it), leaves the store exactly as it was; once the stream
// reads whole, the restore gives back what was taken.
TEST_P(SQL_Conformance, RestoreThatFailsPartWayLeavesTheStoreAsItWas) {
  two_rows();
  ASSERT_TRUE(create("other", "id " + ctx().integer_type + " PRIMARY KEY"));
  ASSERT_TRUE(conn().execute("INSERT INTO other VALUES(7)"));
  const char* const all = "SELECT id, name FROM item ORDER BY id";
  const std::string taken = rows(conn(), all);
  plinth::Client_IO backups(dir_.file("backups"));
  Connection::Backup_Set_Info info;
  ASSERT_TRUE(conn().backup(backups, {"dbs"}, info)) << conn().errmsg();
  ASSERT_TRUE(conn().execute("UPDATE item SET name = 'changed'; DELETE FROM other"));
  ASSERT_TRUE(create("later", "a " + ctx().integer_type));
  const std::string changed = rows(conn(), all);
  std::ifstream in(backups.directory() + "/" + info.name, std::ios::binary | std::ios::ate);
  const unsigned long long size = static_cast<unsigned long long>(in.tellg());

  int failures = 0;
  bool restored = false;
  for (int reading = 1; reading <= 4 && !restored; ++reading) {
    SCOPED_TRACE("failing reading " + std::to_string(reading));
    Reading_IO io(dir_.file("backups"));
    io.fail_open = reading;
    io.fail_after = size / 2;
    Log_Capture quiet;
    restored = conn().restore(io, info);
    if (restored) break;
    ++failures;
    EXPECT_NE(conn().errnum(), 0);
    Connection_Ptr check = open(db_);
    ASSERT_TRUE(check);
    auto* c = dynamic_cast<sql::Connection*>(check.get());
    EXPECT_EQ(rows(*c, all), changed);
    EXPECT_EQ(rows(*c, "SELECT COUNT(*) FROM other"), rows(conn(), "SELECT 0"));
    EXPECT_TRUE(c->table_exists("later"));
  }
  EXPECT_GE(failures, 1);
  ASSERT_TRUE(restored) << conn().errmsg();
  Connection_Ptr after = open(db_);
  ASSERT_TRUE(after);
  auto* c = dynamic_cast<sql::Connection*>(after.get());
  EXPECT_EQ(rows(*c, all), taken);
  EXPECT_FALSE(c->table_exists("later"));
}

// Another connection writing while a restore runs: writes it commits before the restore replaces
// the store are gone, and the store is the one taken; a transaction it keeps open across the
// restore makes the restore fail after a bounded wait, and then the store is exactly as it was
// (on a cluster, where the swap rolls the open transaction back instead, the restore goes
// through and nothing of that transaction stays).
TEST_P(SQL_Conformance, RestoreUnderAnotherWriter) {
  two_rows();
  const char* const all = "SELECT id, name FROM item ORDER BY id";
  const std::string taken = rows(conn(), all);
  Reading_IO io(dir_.file("backups"));
  Connection::Backup_Set_Info info;
  ASSERT_TRUE(conn().backup(io, {"dbs"}, info)) << conn().errmsg();
  Connection_Ptr writer = open(db_);
  ASSERT_TRUE(writer);
  auto* w = dynamic_cast<sql::Connection*>(writer.get());
  long long next = 10;
  io.on_read = [&] {
    EXPECT_TRUE(w->execute("INSERT INTO item VALUES(" + std::to_string(next++) + ", 'written meanwhile')")) << w->errmsg();
  };
  ASSERT_TRUE(conn().restore(io, info)) << conn().errmsg();
  EXPECT_GT(next, 10);
  EXPECT_EQ(rows(conn(), all), taken);

  io.on_read = nullptr;
  ASSERT_TRUE(conn().execute("DELETE FROM item WHERE id = 2"));
  const std::string before = rows(conn(), all);
  Database quick = db_;
  quick.connect_timeout(2);
  Connection_Ptr restoring = open(quick);
  ASSERT_TRUE(restoring);
  ASSERT_TRUE(w->begin(false));
  ASSERT_TRUE(w->execute("INSERT INTO item VALUES(3, 'uncommitted')"));
  bool restored = false;
  {
    Log_Capture quiet;
    restored = restoring->restore(io, info);
  }
  if (ctx().ddl_rolls_back_open_transactions) {
    EXPECT_TRUE(restored) << restoring->errmsg();
    w->rollback();
    EXPECT_EQ(rows(conn(), all), taken);
    return;
  }
  EXPECT_FALSE(restored);
  EXPECT_NE(restoring->errnum(), 0);
  ASSERT_TRUE(w->rollback());
  EXPECT_EQ(rows(conn(), all), before);
}

// --- schema from a descriptor and update scripts ------------------------------------------

std::string plugin_path(const std::string& name) {
  const char* dir = std::getenv("TESSARK_PLUGIN_DIR");
  return std::string(dir != nullptr ? dir : TESSARK_PLUGIN_DIR) + "/lib" + name + ".so";
}

// The inventory example's descriptor (revision 3) and its update scripts where the library looks
// for them: $APPDATA/korvane/tessark/$COMPONENT/conf/schema_updates.
class SQL_Conformance_Schema : public SQL_Conformance {
protected:
  void SetUp() override {
    SQL_Conformance::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_TRUE(meta_) << "the inventory plug-in did not load";
    const std::filesystem::path updates = dir_.path() + "/korvane/tessark/inventory/conf/schema_updates";
    std::filesystem::create_directories(updates.parent_path());
    std::filesystem::copy(std::string(TESSARK_SOURCE_DIR) + "/examples/schema_updates", updates,
                          std::filesystem::copy_options::recursive);
    // A back end the examples do not know brings its scripts in its context.
    if (ctx().inventory_updates.empty()) return;
    const std::string type = Database::type_value_to_name(ctx().make_db("probe", dir_).type());
    for (const auto& step : ctx().inventory_updates) std::ofstream(updates / step.first / (type + ".sql")) << step.second;
  }

  Database inventory_db(const std::string& name) {
    Database d = ctx().make_db(name, dir_);
    d.metadata(meta_.object());
    d.table_name("audit_log", "audit_log");
    return d;
  }

  // Fills the store of `d` with the inventory as revision 1 left it, without its descriptor.
  void store_at_revision_one(const Database& d) {
    Database bare = d;
    bare.metadata(nullptr);
    Connection_Ptr c = open(bare);
    ASSERT_TRUE(c);
    auto* conn = dynamic_cast<sql::Connection*>(c.get());
    ASSERT_TRUE(conn->execute(ctx().inventory_revision_1)) << conn->errmsg();
    ASSERT_TRUE(conn->revision("inventory", 1)) << conn->errmsg();
  }

  test_support::Env_Guard appdata_{"APPDATA", dir_.path().c_str()};
  test_support::Env_Guard component_{"COMPONENT", "inventory"};
  plinth::DLL_Object_Entry_T2<database::Metadata> meta_{plugin_path("inventory_metadata"), "_make_Inventory_Metadata"};
};

TEST_P(SQL_Conformance_Schema, EmptyStoreGetsTheWholeSchemaAtTheDescriptorRevision) {
  const Database d = inventory_db("fresh");
  Log_Capture log;
  Connection_Ptr c = open(d);
  ASSERT_TRUE(c);
  EXPECT_FALSE(log.contains(LM_ERROR, "")) << log.dump();
  auto* conn = dynamic_cast<sql::Connection*>(c.get());
  EXPECT_EQ(conn->revision("inventory"), 3);
  for (const char* table : {"audit_log", "category", "item", "stock_movement"}) EXPECT_TRUE(conn->table_exists(table)) << table;
  // Foreign keys are enforced again once the step is over.
  EXPECT_FALSE(conn->execute("INSERT INTO item(category_id, name) VALUES(42, 'orphan')"));
}

TEST_P(SQL_Conformance_Schema, StoreAtRevisionOneIsUpdatedThroughTheScripts) {
  ASSERT_FALSE(ctx().inventory_revision_1.empty()) << "the context has no revision-1 inventory script";
  Database d = inventory_db("stock");
  ASSERT_NO_FATAL_FAILURE(store_at_revision_one(d));
  Log_Capture log;
  Connection_Ptr c = open(d);
  ASSERT_TRUE(c);
  // A server back end names the store uniquely: the message carries the record's name.
  const std::string updated = "Metadata(inventory) in database '" + d.name() + "' updated from revision ";
  EXPECT_EQ(log.count(LM_INFO, updated + "1 to 2.\n"), 1u) << log.dump();
  EXPECT_EQ(log.count(LM_INFO, updated + "2 to 3.\n"), 1u) << log.dump();
  EXPECT_FALSE(log.contains(LM_ERROR, "")) << log.dump();
  auto* conn = dynamic_cast<sql::Connection*>(c.get());
  EXPECT_EQ(conn->revision("inventory"), 3);
  EXPECT_TRUE(conn->table_exists("stock_movement"));
  // The data came along, and the steps filled what they add.
  EXPECT_EQ(rows(*conn, "SELECT c.name, c.description, i.name, i.sku FROM item i JOIN category c ON c.id = i.category_id"),
            "[ s:tools s:tools s:hammer n ]");
}

// A step that fails after its statements ran (a bad statement at its end) leaves the revision at
// the last step completed; once the script is mended the next connect runs that step again from
// its top and finishes the job. Where the back end commits every DDL statement at once, the rerun
// meets what the failed attempt left, which the scripts are written to take.
TEST_P(SQL_Conformance_Schema, StepFailingHalfWayStopsAtTheLastRevisionAndTheNextConnectFinishes) {
  ASSERT_FALSE(ctx().inventory_revision_1.empty()) << "the context has no revision-1 inventory script";
  Database d = inventory_db("halfway");
  ASSERT_NO_FATAL_FAILURE(store_at_revision_one(d));
  const std::string script = dir_.path() + "/korvane/tessark/inventory/conf/schema_updates/r2_to_r3/" +
                             Database::type_value_to_name(d.type()) + ".sql";
  std::string good;
  {
    std::ifstream in(script);
    good.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ASSERT_FALSE(good.empty()) << script;
  std::ofstream(script) << good << "\nINSERT INTO no_such_table VALUES(1);\n";
  {
    Log_Capture log;
    Connection_Ptr c = open(d);
    ASSERT_TRUE(c);  // the connection is made; the schema waits for the next one
    EXPECT_TRUE(log.contains(LM_ERROR, "Failed to execute metadata update script '" + script + "'.\n")) << log.dump();
    EXPECT_TRUE(log.contains(LM_ERROR, "to revision 3.\n")) << log.dump();
    EXPECT_EQ(dynamic_cast<sql::Connection*>(c.get())->revision("inventory"), 2);
  }
  std::ofstream(script) << good;
  Log_Capture log;
  Connection_Ptr c = open(d);
  ASSERT_TRUE(c);
  EXPECT_FALSE(log.contains(LM_ERROR, "")) << log.dump();
  EXPECT_TRUE(log.contains(LM_INFO, "updated from revision 2 to 3.\n")) << log.dump();
  EXPECT_FALSE(log.contains("1 to 2")) << log.dump();
  auto* conn = dynamic_cast<sql::Connection*>(c.get());
  EXPECT_EQ(conn->revision("inventory"), 3);
  EXPECT_TRUE(conn->table_exists("audit_log"));
  EXPECT_EQ(rows(*conn, "SELECT c.name, c.description, i.name, i.sku FROM item i JOIN category c ON c.id = i.category_id"),
            "[ s:tools s:tools s:hammer n ]");
}

// A descriptor whose creation is cut off half-way the first time, leaving behind what it made as
// a process killed in the middle of it would: its create script fails after the first table, and
// the clean-up that follows a failed creation fails too. From then on it is the plain schema.
class Interrupted_Metadata : public sql::Metadata {
public:
  Interrupted_Metadata() : sql::Metadata("ledger", 2, 0) {
    sql::Table* account = add_table("ledger_account");
    account->add_column("id", "integer_id", "primary;autoincrement");
    account->add_column("name", "varchar", "size=64;not_null");
    sql::Table* entry = add_table("ledger_entry");
    entry->add_column("id", "integer_id", "primary;autoincrement");
    entry->add_column("account_id", "integer_id", "not_null;foreigner=ledger_account(id),delete cascade");
  }
  std::string get_create_script(const Database& db) const override {
    const std::string script = sql::Metadata::get_create_script(db);
    if (!interrupted) return script;
    const std::string::size_type first = script.find(';') + 1;
    return script.substr(0, first) + "INSERT INTO no_such_table VALUES(1);" + script.substr(first);
  }
  std::string get_drop_script(const Database& db) const override {
    return interrupted ? std::string("DROP TABLE no_such_table;") : sql::Metadata::get_drop_script(db);
  }
  bool interrupted = true;
};

// The first creation of a schema stopped half-way. Where DDL commits as it goes, its first table
// stays and no revision is stored; the next connect must tell that from a database whose revision
// record was lost (which it must leave alone), take away only what the creation made, and create
// the schema whole. Where a step is one transaction nothing stayed at all. Either way the next
// connect ends with the whole schema at its revision, and a table of anything else is never
// touched. A revision record lost afterwards is still refused.
TEST_P(SQL_Conformance_Schema, InterruptedFirstCreationIsFinishedByTheNextConnect) {
  Interrupted_Metadata meta;
  Database d = ctx().make_db("ledger", dir_);
  d.metadata(&meta);
  {
    Database bare = d;
    bare.metadata(nullptr);
    Connection_Ptr c = open(bare);
    ASSERT_TRUE(c);
    auto* conn = dynamic_cast<sql::Connection*>(c.get());
    ASSERT_TRUE(conn->execute("CREATE TABLE ledger_notes(id " + ctx().integer_type + ")" + ctx().table_suffix +
                              "; INSERT INTO ledger_notes VALUES(7)"))
        << conn->errmsg();
  }
  {
    Log_Capture log;
    Connection_Ptr c = open(d);
    ASSERT_TRUE(c);
    EXPECT_TRUE(log.contains(LM_ERROR, "Failed to add metadata(ledger) to database '" + d.name() + "': ")) << log.dump();
    auto* conn = dynamic_cast<sql::Connection*>(c.get());
    EXPECT_EQ(conn->revision("ledger"), 0);
    EXPECT_FALSE(conn->table_exists("ledger_entry"));
  }

  meta.interrupted = false;
  {
    Log_Capture log;
    Connection_Ptr c = open(d);
    ASSERT_TRUE(c);
    EXPECT_FALSE(log.contains(LM_ERROR, "")) << log.dump();
    auto* conn = dynamic_cast<sql::Connection*>(c.get());
    EXPECT_EQ(conn->revision("ledger"), 2);
    EXPECT_TRUE(conn->table_exists("ledger_account"));
    EXPECT_TRUE(conn->table_exists("ledger_entry"));
    EXPECT_EQ(rows(*conn, "SELECT id FROM ledger_notes"), "[ i:7 ]");
    ASSERT_TRUE(conn->execute("INSERT INTO ledger_account(name) VALUES('cash')")) << conn->errmsg();
    // The revision record lost: the schema and its rows are left as they are.
    ASSERT_TRUE(conn->revision("ledger", 0)) << conn->errmsg();
  }
  Log_Capture log;
  Connection_Ptr c = open(d);
  ASSERT_TRUE(c);
  EXPECT_TRUE(log.contains(LM_ERROR, "Database '" + d.name() +
                                         "' stores no revision of metadata(ledger) but already holds its table "
                                         "'ledger_account'; the schema is not created over it.\n"))
      << log.dump();
  EXPECT_FALSE(log.contains("interrupted")) << log.dump();
  auto* conn = dynamic_cast<sql::Connection*>(c.get());
  EXPECT_EQ(rows(*conn, "SELECT name FROM ledger_account"), "[ s:cash ]");
  EXPECT_TRUE(conn->table_exists("ledger_entry"));
  EXPECT_EQ(rows(*conn, "SELECT id FROM ledger_notes"), "[ i:7 ]");
}

// The statement log. Debug priority is on while a Log_Capture lives; these turn it off to see
// what a host without it gets.
class Debug_Off {
public:
  Debug_Off() : process_(ACE_LOG_MSG->priority_mask(ACE_Log_Msg::PROCESS)), thread_(ACE_LOG_MSG->priority_mask()) {
    ACE_LOG_MSG->priority_mask(process_ & ~static_cast<u_long>(LM_DEBUG), ACE_Log_Msg::PROCESS);
    ACE_LOG_MSG->priority_mask(thread_ & ~static_cast<u_long>(LM_DEBUG));
  }
  ~Debug_Off() {
    ACE_LOG_MSG->priority_mask(process_, ACE_Log_Msg::PROCESS);
    ACE_LOG_MSG->priority_mask(thread_);
  }

private:
  u_long process_;
  u_long thread_;
};

// The debug lines that name `needle`.
std::vector<std::string> statement_lines(const Log_Capture& log, const std::string& needle) {
  std::vector<std::string> out;
  for (const auto& e : log.entries()) {
    if (e.priority == LM_DEBUG && e.text.find("Statement on database") != std::string::npos &&
        e.text.find(needle) != std::string::npos) {
      out.push_back(e.text);
    }
  }
  return out;
}

TEST_P(SQL_Conformance, StatementLogShowsValuesButNeverSecrets) {
  ASSERT_TRUE(create("acct", "id " + ctx().integer_type + " PRIMARY KEY, pw " + ctx().text_type + ", api_token " +
                                 ctx().text_type + ", name " + ctx().text_type + ", note " + ctx().text_type +
                                 ", data " + ctx().blob_type))
      << conn().errmsg();
  const std::string long_note(500, 'x');
  Log_Capture log;
  vevaded::Text_SQL insert("INSERT INTO acct(id, pw, api_token, name, note, data) "
                           "VALUES(:id, :pw, :api_token, :name, :note, :data)");
  insert.bind("id", 1)
      .bind("pw", vevaded::Binding_Value::password("hunter2-secret-pw"))
      .bind("api_token", "tok-5f1e-value")
      .bind("name", "bob")
      .bind("note", long_note)
      .bind("data", vevaded::Binding_Value::blob(std::string(1000, '\x01')));
  ASSERT_TRUE(conn().execute(insert)) << conn().errmsg();

  const std::vector<std::string> lines = statement_lines(log, "INSERT INTO acct");
  ASSERT_EQ(lines.size(), 1u) << log.dump();
  const std::string& line = lines[0];
  EXPECT_NE(line.find("Statement on database '" + db_.name() + "' ("), std::string::npos) << line;
  EXPECT_NE(line.find("1 row changed"), std::string::npos) << line;
  EXPECT_NE(line.find(" -- "), std::string::npos) << line;
  EXPECT_NE(line.find(":id = 1"), std::string::npos) << line;
  EXPECT_NE(line.find(":pw = <redacted>"), std::string::npos) << line;         // the password helper
  EXPECT_NE(line.find(":api_token = <redacted>"), std::string::npos) << line;  // by its name
  EXPECT_NE(line.find(":name = 'bob'"), std::string::npos) << line;
  EXPECT_NE(line.find(":note = '" + std::string(200, 'x') + "...' (500 bytes)"), std::string::npos) << line;
  EXPECT_NE(line.find(":data = <blob 1000 bytes>"), std::string::npos) << line;
  EXPECT_FALSE(log.contains("hunter2")) << log.dump();
  EXPECT_FALSE(log.contains("tok-5f1e")) << log.dump();

  // A query with the secret as a parameter: once, with the rows it returned.
  log.clear();
  const Named by_token{{"api_token", "tok-5f1e-value"}, {"who", "bob"}};
  Trace_Printer p;
  ASSERT_TRUE(conn().query("SELECT id FROM acct WHERE api_token = :api_token AND name = :who", &by_token, p,
                           sql::Connection::GEN_ROWS))
      << conn().errmsg();
  EXPECT_EQ(p.out, "[ i:1 ]");
  const std::vector<std::string> q = statement_lines(log, "SELECT id FROM acct");
  ASSERT_EQ(q.size(), 1u) << log.dump();
  EXPECT_NE(q[0].find("1 row returned"), std::string::npos) << q[0];
  EXPECT_NE(q[0].find(":api_token = <redacted>"), std::string::npos) << q[0];
  EXPECT_NE(q[0].find(":who = 'bob'"), std::string::npos) << q[0];
  EXPECT_FALSE(log.contains("tok-5f1e")) << log.dump();
}

TEST_P(SQL_Conformance, StatementLogWritesEveryStatementOnce) {
  two_rows();
  Log_Capture log;
  // Text of two statements: one line each.
  ASSERT_TRUE(conn().execute("UPDATE item SET name = 'c' WHERE id = 1; DELETE FROM item WHERE id = 2")) << conn().errmsg();
  EXPECT_EQ(statement_lines(log, "UPDATE item SET name = 'c'").size(), 1u) << log.dump();
  EXPECT_EQ(statement_lines(log, "DELETE FROM item WHERE id = 2").size(), 1u) << log.dump();
  // A prepared query run twice is two runs.
  const Positional one{sql::Binding_Value(1)};
  std::unique_ptr<sql::Query> q(conn().create_query("SELECT name FROM item WHERE id = ?", &one, 0));
  ASSERT_TRUE(q) << conn().errmsg();
  for (int run = 0; run < 2; ++run) {
    Trace_Printer p;
    ASSERT_TRUE(conn().query(q.get(), p, sql::Connection::GEN_ROWS)) << conn().errmsg();
  }
  q.reset();
  const std::vector<std::string> runs = statement_lines(log, "SELECT name FROM item WHERE id = ?");
  ASSERT_EQ(runs.size(), 2u) << log.dump();
  EXPECT_NE(runs[0].find("?1 = 1"), std::string::npos) << runs[0];
  // A multi-row insert: one line per batch, values by column, the secret column hidden.
  {
    ASSERT_TRUE(create("login", "id " + ctx().integer_type + ", password " + ctx().text_type)) << conn().errmsg();
    sql::Multi_Rows_Inserter ins(conn(), "login", 6);  // two rows of two columns a batch
    for (int i = 1; i <= 3; ++i) {
      ASSERT_TRUE(ins.new_row()) << conn().errmsg();
      ins("id", i)("password", "pw-of-" + std::to_string(i));
    }
    ASSERT_TRUE(ins.empty() || conn().execute(ins)) << conn().errmsg();
  }
  const std::vector<std::string> batches = statement_lines(log, "(:id = ");
  ASSERT_EQ(batches.size(), 2u) << log.dump();
  EXPECT_NE(batches[0].find("(:id = 1, :password = <redacted>), (:id = 2, :password = <redacted>)"), std::string::npos)
      << batches[0];
  EXPECT_NE(batches[1].find("(:id = 3, :password = <redacted>)"), std::string::npos) << batches[1];
  EXPECT_FALSE(log.contains("pw-of-")) << log.dump();

  // Debug priority off: not a line.
  log.clear();
  {
    Debug_Off off;
    EXPECT_EQ(value(conn(), "SELECT COUNT(*) FROM item"), "i:1");
  }
  EXPECT_TRUE(statement_lines(log, "SELECT COUNT(*) FROM item").empty()) << log.dump();
}

TEST_P(SQL_Conformance, StatementLogRedactsTheDatabasesOwnList) {
  Database d = db_;
  d.options().log_redact = " Name ,other";
  Connection_Ptr c = open(d);
  ASSERT_TRUE(c);
  auto* conn = dynamic_cast<sql::Connection*>(c.get());
  Log_Capture log;
  const Named binds{{"name", "alice"}, {"token", "visible"}};
  Trace_Printer p;
  ASSERT_TRUE(conn->query("SELECT :name AS a, :token AS b", &binds, p, sql::Connection::GEN_ROWS)) << conn->errmsg();
  const std::vector<std::string> lines = statement_lines(log, " AS b");
  ASSERT_EQ(lines.size(), 1u) << log.dump();
  // The list replaces the built-in names: "name" hidden, "token" shown.
  EXPECT_NE(lines[0].find(":name = <redacted>"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(":token = 'visible'"), std::string::npos) << lines[0];
  EXPECT_FALSE(log.contains("alice")) << log.dump();
}

TEST_P(SQL_Conformance, SlowStatementWarnedOnceWithoutValuesUnlessDebug) {
  // Rows of recursion far beyond a threshold of 1 ms: a few million on SQLite, fewer on a
  // server, whose recursion is much slower per row (and whose reads time out after a while).
  const std::string slow = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < :n) "
                           "SELECT COUNT(*) FROM c";
  const long long rows = db_.type() == Database::SQLITE ? 2000000 : 50000;
  const Named n{{"n", rows}};
  struct Case {
    const char* what;
    long long threshold_ms;
    bool debug;
    std::size_t warnings;
  };
  const Case cases[] = {
      {"slow, debug off", 1, false, 1},
      {"slow, debug on", 1, true, 1},
      {"under the threshold", 600000, true, 0},
      {"threshold off", 0, true, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Database d = db_;
    d.options().slow_statement_ms = k.threshold_ms;
    Connection_Ptr c = open(d);
    ASSERT_TRUE(c);
    auto* conn = dynamic_cast<sql::Connection*>(c.get());
    if (d.type() == Database::MYSQL) {
      // The MySQL family stops a recursion at a thousand rows unless told otherwise (each flavour
      // names the setting its own way; the other one fails).
      conn->execute("SET SESSION max_recursive_iterations = 1000000");
      conn->execute("SET SESSION cte_max_recursion_depth = 1000000");
    }
    Log_Capture log;
    std::unique_ptr<Debug_Off> off(k.debug ? nullptr : new Debug_Off);
    Trace_Printer p;
    ASSERT_TRUE(conn->query(slow, &n, p, sql::Connection::GEN_FIRST_VALUE)) << conn->errmsg();
    off.reset();
    EXPECT_EQ(p.out, "i:" + std::to_string(rows));
    // Only the recursion is sure to be slow: what the connector ran while connecting may be too.
    ASSERT_EQ(log.count(LM_WARNING, "WITH RECURSIVE c(x)"), k.warnings) << log.dump();
    if (k.warnings == 0) continue;
    EXPECT_EQ(log.count(LM_WARNING, "Slow statement on database '" + d.name() + "' ("), 1u) << log.dump();
    EXPECT_EQ(log.count(LM_WARNING, "slow-statement-ms is 1): WITH RECURSIVE c(x)"), 1u) << log.dump();
    EXPECT_EQ(log.count(LM_WARNING, ":n = " + std::to_string(rows)), k.debug ? 1u : 0u) << log.dump();
  }
}

INSTANTIATE_TEST_SUITE_P(Connectors, SQL_Conformance, ::testing::ValuesIn(all_contexts<SQL_Context>()),
                         context_name<SQL_Context>);
INSTANTIATE_TEST_SUITE_P(Connectors, SQL_Conformance_Cursor, ::testing::ValuesIn(all_contexts<SQL_Context>()),
                         context_name<SQL_Context>);
INSTANTIATE_TEST_SUITE_P(Connectors, SQL_Conformance_Schema, ::testing::ValuesIn(all_contexts<SQL_Context>()),
                         context_name<SQL_Context>);
// A build without any SQL connector has nothing to run here.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(SQL_Conformance);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(SQL_Conformance_Cursor);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(SQL_Conformance_Schema);

}  // namespace

}  // namespace conformance
