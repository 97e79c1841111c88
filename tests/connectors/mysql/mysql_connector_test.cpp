// What only the MySQL-family connector does, against the real MariaDB test server: connecting
// (server variant, database creation, TLS, socket, refused logins), the value kinds each column
// type yields, unbuffered rows that stay readable while other commands run, multi-statement
// scripts, and the logical backup and restore.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <string>

#include <ace/ARGV.h>
#include <gtest/gtest.h>

#include "models/database/manager.h"
#include "models/database/sql/legacy_cursor.h"
#include "models/database/sql/metadata.h"
#include "models/database/sql/table.h"
#include "platform/vevaded/sql.h"
#include "mysql_test_support.h"
#include "platform/zudedoder/client_io.h"
#include "support/sql_trace.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using namespace mysql_test;
using test_support::Trace_Printer;
using test_support::Log_Capture;
using test_support::Temp_Dir;
using Named = std::map<std::string, sql::Binding_Value>;
using Positional = std::vector<sql::Binding_Value>;

std::string rows(sql::Connection& conn, const std::string& text, const Positional& binds = Positional()) {
  Trace_Printer p;
  EXPECT_TRUE(conn.query(text, &binds, p, sql::Connection::GEN_ROWS)) << conn.errmsg();
  return p.out;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class MySQL_Connector : public ::testing::Test {
protected:
  void SetUp() override {
    TESSARK_REQUIRE_MARIADB();
    ASSERT_NE(connector(), nullptr) << "the plug-in did not load";
    db_ = make_db(db_name("conn"));
    handle_ = open(db_);
    ASSERT_TRUE(handle_);
    conn_ = as_sql(handle_);
    ASSERT_NE(conn_, nullptr);
  }
  void TearDown() override {
    if (conn_ != nullptr && conn_->errnum() == 0) conn_->remove_store();
  }

  sql::Connection& conn() { return *conn_; }

  Database db_;
  Connection_Ptr handle_;
  sql::Connection* conn_ = nullptr;
};

TEST_F(MySQL_Connector, ConnectingCreatesTheDatabaseAndNamesTheServerVariant) {
  // The record handed to connect learns the variant too: the schema filter reads it there.
  Database record = make_db("tessark_odd`name " + std::to_string(::getpid()));
  Connection_Ptr other = open(record);
  ASSERT_TRUE(other);
  sql::Connection& c = *as_sql(other);
  EXPECT_EQ(record.subtype(), Database::MariaDB);
  EXPECT_EQ(other->db().subtype(), Database::MariaDB);
  EXPECT_NE(c.server_version().find("MariaDB"), std::string::npos);
  Trace_Printer p;
  ASSERT_TRUE(c.query("SELECT DATABASE()", static_cast<const Positional*>(nullptr), p, sql::Connection::GEN_FIRST_VALUE));
  EXPECT_EQ(p.out, "s:" + record.name());
  EXPECT_EQ(other->connector(), connector());
  EXPECT_TRUE(other->remove_store());
  EXPECT_FALSE(c.table_exists("anything"));
}

TEST_F(MySQL_Connector, TheRecordsSessionSettingsApplyAndNamesThatAreNotPlainAreRefused) {
  Database record = make_db(db_name("session"));
  record.options().charset = "latin1";
  record.options().collation = "latin1_bin";
  record.options().init_command = "SET @tessark_init = 42";
  Connection_Ptr c = open(record);
  ASSERT_TRUE(c);
  EXPECT_EQ(rows(*as_sql(c), "SELECT @@character_set_connection, @@collation_connection, @tessark_init,"
                             " @@character_set_database"),
            "[ s:latin1 s:latin1_bin i:42 s:latin1 ]");
  EXPECT_TRUE(c->remove_store());

  // Names go into statement text, so anything but a plain name never reaches the server.
  Log_Capture log;
  Database odd = make_db(db_name("session"));
  odd.options().collation = "utf8mb4_bin; DROP DATABASE x";
  EXPECT_FALSE(open(odd));
  EXPECT_TRUE(log.contains(LM_ERROR, "invalid collation name")) << log.dump();
}

TEST_F(MySQL_Connector, RefusedLoginsFailWithTheServersReasonAndNoPasswordInTheLog) {
  Log_Capture log;
  Database wrong = make_db(db_name("conn"));
  wrong.password(plinth::secure_string("not-the-password"));
  EXPECT_FALSE(open(wrong));
  EXPECT_TRUE(log.contains(LM_ERROR, "Access denied")) << log.dump();
  EXPECT_FALSE(log.contains("not-the-password"));

  log.clear();
  Database other_db = make_db("not_granted_" + std::to_string(::getpid()));
  EXPECT_FALSE(open(other_db));
  EXPECT_TRUE(log.contains(LM_ERROR, "not_granted_")) << log.dump();

  log.clear();
  Database nowhere = make_db(db_name("conn"), 2);
  nowhere.port(1);  // nothing listens there
  EXPECT_FALSE(open(nowhere));
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to connect to MySQL database")) << log.dump();
  // The reason, not the client library's "(115)" (EINPROGRESS, the state of its connect).
  EXPECT_TRUE(log.contains(LM_ERROR, "(" + std::to_string(ECONNREFUSED) + " \"" + std::strerror(ECONNREFUSED) + "\")"))
      << log.dump();
  EXPECT_FALSE(log.contains("(" + std::to_string(EINPROGRESS) + ")")) << log.dump();
}

// A server that accepts connections and never greets (a stopped process: the system completes
// the TCP handshake for it) costs a connection the connector's handshake timeout, then the next
// server of the record's list serves, even for a record with no timeouts of its own. Without
// that bound the connect would wait for good, under the pool's lock.
TEST_F(MySQL_Connector, ServerThatNeverGreetsIsPassedOverAfterTheHandshakeTimeout) {
  const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(silent, 8), 0);  // never accepted
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string hosts = "127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "," + env("TESSARK_TEST_MARIADB_HOST") +
                            ":" + env("TESSARK_TEST_MARIADB_PORT");
  Database db = make_db(db_name("silent"), 0);
  db.host(hosts);
  ACE_ARGV quick(ACE_TEXT("--handshake-timeout 1"));
  ASSERT_EQ(connector()->init(quick.argc(), quick.argv()), 0);
  Log_Capture log;
  auto attempt = std::async(std::launch::async, [&db] { return open(db); });
  const bool returned = attempt.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  ::close(silent);  // ends a wait that did not end by itself
  ACE_ARGV usual(ACE_TEXT("--handshake-timeout 5"));
  connector()->init(usual.argc(), usual.argv());
  ASSERT_TRUE(returned) << "the connect waited on the silent server";
  Connection_Ptr c = attempt.get();
  ASSERT_TRUE(c) << log.dump();
  EXPECT_EQ(rows(*as_sql(c), "SELECT @@port"), "[ i:" + env("TESSARK_TEST_MARIADB_PORT") + " ]");
  EXPECT_TRUE(log.contains(LM_WARNING, "cannot be used")) << log.dump();
  EXPECT_TRUE(c->remove_store());
}

TEST_F(MySQL_Connector, TlsIsVerifiedAgainstTheGivenAuthorityAndTheSocketPathIsUsed) {
  const std::string ca = env("TESSARK_TEST_MARIADB_SSL_CA");
  if (ca.empty()) GTEST_SKIP() << "the test server has no TLS";
  Database tls = make_db(db_name("conn"));
  tls.options().ssl_ca = ca;
  Connection_Ptr secured = open(tls);
  ASSERT_TRUE(secured);
  Trace_Printer p;
  ASSERT_TRUE(as_sql(secured)->query("SHOW SESSION STATUS LIKE 'Ssl_version'", static_cast<const Positional*>(nullptr),
                                     p, sql::Connection::GEN_FIRST_ROW));
  EXPECT_NE(p.out.find("s:TLSv1"), std::string::npos) << p.out;

  // An authority that did not sign the server's certificate: no connection, not even in clear.
  Temp_Dir dir;
  const std::string foreign = dir.file("foreign.pem");
  ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=other -keyout " +
                         dir.file("k.pem") + " -out " + foreign + " >/dev/null 2>&1")
                            .c_str()),
            0);
  Database distrusted = make_db(db_name("conn"));
  distrusted.options().ssl_ca = foreign;
  Log_Capture log;
  EXPECT_FALSE(open(distrusted));
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to connect")) << log.dump();

  const std::string socket = env("TESSARK_TEST_MARIADB_SOCKET");
  if (socket.empty()) return;
  Database local = make_db(db_name("conn"));
  local.host("");
  local.path(socket);
  Connection_Ptr via_socket = open(local);
  ASSERT_TRUE(via_socket);
  Trace_Printer q;
  const Positional where{socket};
  ASSERT_TRUE(as_sql(via_socket)->query("SELECT @@socket = ?", &where, q, sql::Connection::GEN_FIRST_VALUE));
  EXPECT_EQ(q.out, "i:1");
}

TEST_F(MySQL_Connector, EachColumnTypeYieldsItsValueKindWithoutLosingDigits) {
  ASSERT_TRUE(conn().execute(
      "CREATE TABLE t(i TINYINT, b BIGINT, u BIGINT UNSIGNED, d DECIMAL(38,10), f FLOAT, g DOUBLE,"
      " v VARCHAR(20), vb VARBINARY(8), bl BLOB, tx TEXT, dt DATETIME(6), da DATE, tm TIME, y YEAR, bit1 BIT(12),"
      " j JSON, n INT)"))
      << conn().errmsg();
  ASSERT_TRUE(conn().execute(
      "INSERT INTO t VALUES(-128, -9223372036854775808, 18446744073709551615,"
      " 1234567890123456789012345678.0123456789, 0.5, 0.1, 'a''b\\\\c', x'00ff', x'', 'é',"
      " '2024-02-29 23:59:59.123456', '2024-02-29', '-838:59:59', 2024, b'101010101010', '{\"k\": [1]}', NULL)"))
      << conn().errmsg();
  ASSERT_TRUE(conn().execute("INSERT INTO t(u, b) VALUES(9223372036854775807, 9223372036854775807)"));
  // Numbers no integer or double carries are handed out as their exact digits ("#:").
  EXPECT_EQ(rows(conn(), "SELECT * FROM t ORDER BY u DESC"),
            "[ i:-128 i:-9223372036854775808 #:18446744073709551615 #:1234567890123456789012345678.0123456789 d:0.5 "
            "d:0.10000000000000001 s:a'b\\c b:00ff b: s:é s:2024-02-29 23:59:59.123456 s:2024-02-29 s:-838:59:59 "
            "i:2024 b:0aaa s:{\"k\": [1]} n ] "
            "[ n i:9223372036854775807 i:9223372036854775807 n n n n n n n n n n n n n n ]");
}

// DECIMAL keeps every digit, FLOAT reads as the double of its shortest text, and the typed reads
// of the legacy cursor take both: exactly when the value fits, refused when it does not.
TEST_F(MySQL_Connector, DecimalsFloatsAndBigUnsignedIntegersAreNumbersWithTheirDigits) {
  const std::string d65 = "-" + std::string(35, '9') + "." + std::string(29, '9') + "5";
  ASSERT_TRUE(conn().execute("CREATE TABLE n(id INT PRIMARY KEY, d DECIMAL(65,30), f FLOAT, u BIGINT UNSIGNED)"))
      << conn().errmsg();
  ASSERT_TRUE(conn().execute("INSERT INTO n VALUES(1, -0.5, 0.1, 18446744073709551615),"
                             " (2, " + d65 + ", 3.4028234e38, 9223372036854775808),"
                             " (3, 12345, -1.5e-7, 42), (4, 9223372036854775808, 16777217, 0)"))
      << conn().errmsg();
  const std::string z30(30, '0');
  auto real = [](double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "d:%.17g", v);
    return std::string(buf);
  };
  // A FLOAT holding 0.1 gives the double 0.1, not 0.10000000149011612; the largest float the
  // double of "3.4028235e+38"; 16777217 is stored as the float 16777216.
  EXPECT_EQ(rows(conn(), "SELECT d, f, u FROM n ORDER BY id"),
            "[ #:-0.5" + z30.substr(1) + " " + real(0.1) + " #:18446744073709551615 ] "
            "[ #:" + d65 + " " + real(3.4028235e38) + " #:9223372036854775808 ] "
            "[ #:12345." + z30 + " " + real(-1.5e-7) + " i:42 ] "
            "[ #:9223372036854775808." + z30 + " " + real(16777216.0) + " i:0 ]");

  Log_Capture log;
  vevaded::Text_SQL query("SELECT d, f, u FROM n ORDER BY id");
  sql::Legacy_Cursor cursor(conn(), query, sql::Legacy_Cursor::MODE_ROWS);
  double d = 0, f = 0;
  long long i = 0, u = 0;
  cursor >> d >> f;
  ASSERT_TRUE(cursor) << cursor.errmsg();
  EXPECT_EQ(d, -0.5);
  EXPECT_EQ(f, 0.1);
  u = 7;
  cursor >> u;  // 18446744073709551615 does not fit: refused rather than wrapped to -1
  EXPECT_FALSE(cursor);
  EXPECT_EQ(u, 0);
  EXPECT_TRUE(log.contains(LM_ERROR, "the value 18446744073709551615 does not fit a signed 64-bit integer")) << log.dump();
  std::string text;
  sql::Legacy_Cursor as_text(conn(), query, sql::Legacy_Cursor::MODE_ROWS);
  as_text >> text >> f >> text;
  EXPECT_EQ(text, "18446744073709551615");

  vevaded::Text_SQL third("SELECT d, d, f, u FROM n WHERE id = 3");
  sql::Legacy_Cursor exact(conn(), third, sql::Legacy_Cursor::MODE_ROWS);
  exact >> i >> d >> f >> u;
  ASSERT_TRUE(exact) << exact.errmsg();
  EXPECT_EQ(i, 12345);
  EXPECT_EQ(d, 12345.0);
  EXPECT_EQ(f, -1.5e-7);
  EXPECT_EQ(u, 42);

  // Any float, subnormals and the extremes included, reads back as a double whose shortest text
  // is the float's own shortest text, and which converts back to the same float.
  const float floats[] = {1e-45f, 1.17549435e-38f, 0.3f, 1.0f / 3, -123456.7f, 3.14159274f, 1e10f, 16777215.0f};
  ASSERT_TRUE(conn().execute("CREATE TABLE fl(id INT PRIMARY KEY, f FLOAT)"));
  for (std::size_t k = 0; k < std::size(floats); ++k) {
    const Positional values{sql::Binding_Value(static_cast<long long>(k)), sql::Binding_Value(static_cast<double>(floats[k]))};
    std::unique_ptr<sql::Query> insert(conn().create_query("INSERT INTO fl VALUES(?, ?)", &values, 0));
    ASSERT_TRUE(insert) << conn().errmsg();
    ASSERT_TRUE(insert->begin()) << conn().errmsg();
  }
  vevaded::Text_SQL all_floats("SELECT f FROM fl ORDER BY id");
  sql::Legacy_Cursor float_cursor(conn(), all_floats, sql::Legacy_Cursor::MODE_ROWS);
  for (float expected : floats) {
    double back = 0;
    float_cursor >> back;
    ASSERT_TRUE(float_cursor) << float_cursor.errmsg();
    char want[32], got[40];
    const std::string want_text(want, std::to_chars(want, want + sizeof want, expected).ptr);
    const std::string got_text(got, std::to_chars(got, got + sizeof got, back).ptr);
    EXPECT_EQ(got_text, want_text);
    EXPECT_EQ(static_cast<float>(back), expected) << want_text;
  }

  // The whole part of a decimal beyond 64 bits is refused, not wrapped; a fraction is cut off.
  vevaded::Text_SQL wide("SELECT d FROM n WHERE id = 4");
  sql::Legacy_Cursor too_wide(conn(), wide, sql::Legacy_Cursor::MODE_ROWS);
  i = 7;
  too_wide >> i;
  EXPECT_FALSE(too_wide);
  vevaded::Text_SQL half("SELECT d FROM n WHERE id = 1");
  sql::Legacy_Cursor cut(conn(), half, sql::Legacy_Cursor::MODE_ROWS);
  cut >> i;
  ASSERT_TRUE(cut) << cut.errmsg();
  EXPECT_EQ(i, 0);
}

TEST_F(MySQL_Connector, BoundValuesArriveByteForByte) {
  ASSERT_TRUE(conn().execute("CREATE TABLE v(id INT PRIMARY KEY, t LONGTEXT, b LONGBLOB)"));
  std::string all_bytes;
  for (int i = 0; i < 256; ++i) all_bytes += static_cast<char>(i);
  const std::string awkward = std::string("it's \"quoted\" \\ back\0slash ; -- not a comment", 46);
  const std::string big(3 << 20, 'x');  // larger than every buffer the reader starts with
  const Positional values[] = {
      {sql::Binding_Value(1), sql::Binding_Value(awkward), sql::Binding_Value::blob(all_bytes)},
      {sql::Binding_Value(2), sql::Binding_Value(big), sql::Binding_Value::blob(big + all_bytes)},
      {sql::Binding_Value(3), sql::Binding_Value::null(), sql::Binding_Value::blob(std::string())},
  };
  for (const Positional& row : values) {
    std::unique_ptr<sql::Query> q(conn().create_query("INSERT INTO v VALUES(?, ?, ?)", &row, 0));
    ASSERT_TRUE(q) << conn().errmsg();
    sql::Query_Iterator it = q->begin();
    EXPECT_TRUE(it) << it.errmsg();
  }
  std::unique_ptr<sql::Query> q(conn().create_query("SELECT t, b FROM v ORDER BY id",
                                                    static_cast<const Positional*>(nullptr), 0));
  ASSERT_TRUE(q);
  sql::Query_Iterator it = q->begin();
  const sql::Query_Iterator end = q->end();
  for (const Positional& row : values) {
    ASSERT_TRUE(it && it != end) << it.errmsg();
    for (int col = 0; col < 2; ++col) {
      const sql::Binding_Value& want = row[static_cast<std::size_t>(col) + 1];
      if (want.is_null()) {
        EXPECT_EQ(it->column_type(col), sql::CT_NULL);
        continue;
      }
      EXPECT_EQ(it->column_type(col), col == 0 ? sql::CT_STRING : sql::CT_BINARY);
      const char* p = it->string_value(col);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(std::string(p, static_cast<std::size_t>(it->value_length(col))), want.text());
    }
    ++it;
  }
  EXPECT_TRUE(it == end);
  EXPECT_EQ(it.errnum(), 0);

  // Bytes that are not UTF-8 are refused by a text column, with the server's reason, and kept
  // as they are by a binary one.
  const std::string invalid("\xff\xfe\xc3(", 4);
  const Positional as_text{sql::Binding_Value(4), sql::Binding_Value(invalid), sql::Binding_Value::null()};
  std::unique_ptr<sql::Query> bad(conn().create_query("INSERT INTO v VALUES(?, ?, ?)", &as_text, 0));
  ASSERT_TRUE(bad);
  sql::Query_Iterator refused = bad->begin();
  EXPECT_FALSE(refused);
  EXPECT_EQ(refused.errnum(), 1366) << refused.errmsg();
  EXPECT_EQ(conn().errnum(), 1366);
  const Positional as_bytes{sql::Binding_Value(5), sql::Binding_Value::null(), sql::Binding_Value::blob(invalid)};
  EXPECT_EQ(rows(conn(), "SELECT COUNT(*) FROM v WHERE id = 4"), "[ i:0 ]");
  std::unique_ptr<sql::Query> kept(conn().create_query("INSERT INTO v VALUES(?, ?, ?)", &as_bytes, 0));
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->begin());
  EXPECT_EQ(rows(conn(), "SELECT HEX(b) FROM v WHERE id = 5"), "[ s:FFFEC328 ]");
}

TEST_F(MySQL_Connector, NamedAndPositionalParametersAreBoundNeverSpliced) {
  ASSERT_TRUE(conn().execute("CREATE TABLE p(id INT, name VARCHAR(50)); INSERT INTO p VALUES(1, ':id'), (2, 'x')"));
  const Named named{{"id", 2}, {":unused", 7}};
  Trace_Printer p;
  ASSERT_TRUE(conn().query("SELECT name, ':id' FROM p WHERE id = :id -- :comment\n", &named, p,
                           sql::Connection::GEN_ROWS))
      << conn().errmsg();
  EXPECT_EQ(p.out, "[ s:x s::id ]");
  // A value that looks like SQL stays a value.
  EXPECT_EQ(rows(conn(), "SELECT id FROM p WHERE name = ?", {sql::Binding_Value("x' OR '1'='1")}), "");

  const Named missing{{"other", 1}};
  EXPECT_EQ(conn().create_query("SELECT :id", &missing, 0), nullptr);
  EXPECT_NE(conn().errnum(), 0);
  const Positional too_many{1, 2};
  EXPECT_EQ(conn().create_query("SELECT ?", &too_many, 0), nullptr);
  EXPECT_NE(std::string(conn().errmsg()).find("1 parameters but 2 values"), std::string::npos) << conn().errmsg();
}

TEST_F(MySQL_Connector, ScriptsRunEveryStatementAndStopAtTheFirstError) {
  // Result sets in the middle of a script are read off and dropped.
  // A ';' ends a statement only outside quotes and comments; inside a versioned comment the
  // statement is the comment's.
  EXPECT_TRUE(conn().execute("CREATE TABLE s(id INT); SELECT 1; INSERT INTO s VALUES(1),(2); SELECT * FROM s;"
                             "/*!00000 INSERT INTO s VALUES(3);*/ -- a comment; still one\n"
                             "INSERT INTO s SELECT LENGTH('a;\\';b') /* ; */ # and ; this\n;;"
                             "/*!00000 INSERT INTO s VALUES(6); INSERT INTO s VALUES(7);*/"))
      << conn().errmsg();
  EXPECT_EQ(conn().total_changes(), 6);
  EXPECT_EQ(rows(conn(), "SELECT id FROM s ORDER BY id"), "[ i:1 ] [ i:2 ] [ i:3 ] [ i:5 ] [ i:6 ] [ i:7 ]");
  EXPECT_FALSE(conn().execute("INSERT INTO s VALUES(4); INSERT INTO nowhere VALUES(1); INSERT INTO s VALUES(5)"));
  EXPECT_EQ(conn().errnum(), 1146);
  EXPECT_NE(std::string(conn().errmsg()).find("nowhere"), std::string::npos);
  // The connection is usable again, and the statement before the failure stays applied.
  EXPECT_EQ(rows(conn(), "SELECT COUNT(*) FROM s"), "[ i:7 ]");
  EXPECT_TRUE(conn().execute("-- nothing but a comment\n"));
  EXPECT_EQ(conn().errnum(), 0);
}

TEST_F(MySQL_Connector, ScriptsSayWhichStatementFailedAfterHowMany) {
  sql::Connection::Statement_Report report;
  EXPECT_FALSE(conn().execute_counted("CREATE TABLE w(id INT); /* ; */ INSERT INTO w VALUES(1);\n"
                                      "  INSERT INTO nowhere VALUES(2); INSERT INTO w VALUES(3)",
                                      report));
  EXPECT_EQ(report.completed, 2);
  EXPECT_EQ(report.failed, 3);
  EXPECT_EQ(report.statement, "INSERT INTO nowhere VALUES(2)");
  EXPECT_EQ(conn().errnum(), 1146);
  EXPECT_TRUE(conn().execute_counted("INSERT INTO w VALUES(4); -- done\n", report));
  EXPECT_EQ(report.completed, 1);
  EXPECT_EQ(report.failed, 0);
}

// A schema step holds a server-wide lock over the database and the schema key: a second
// connection (another process, in real life) cannot start the same step until the first ends.
TEST_F(MySQL_Connector, SchemaStepsOfOneDatabaseAndKeyExcludeEachOther) {
  Database quick = db_;
  quick.connect_timeout(2);
  Connection_Ptr other = open(quick);
  ASSERT_TRUE(other);
  sql::Connection& second = *as_sql(other);
  ASSERT_TRUE(conn().begin_schema_step("inventory")) << conn().errmsg();
  EXPECT_FALSE(second.begin_schema_step("inventory"));
  EXPECT_NE(std::string(second.errmsg()).find("schema lock"), std::string::npos) << second.errmsg();
  // Another key, or the same key of another database, is a lock of its own.
  EXPECT_TRUE(second.begin_schema_step("audit")) << second.errmsg();
  EXPECT_TRUE(second.end_schema_step("audit", true));
  ASSERT_TRUE(conn().end_schema_step("inventory", false));
  EXPECT_FALSE(conn().schema_steps_atomic());
  EXPECT_TRUE(second.begin_schema_step("inventory")) << second.errmsg();
  EXPECT_TRUE(second.end_schema_step("inventory", true));
  // Ending a step that is not held says so.
  EXPECT_FALSE(second.end_schema_step("inventory", true));
}

// A schema of two tables whose creation, while `slow`, pauses after the first one: long enough
// for a process creating it to be killed right there.
class Two_Table_Metadata : public sql::Metadata {
public:
  Two_Table_Metadata() : sql::Metadata("journal", 4, 0) {
    sql::Table* book = add_table("journal_book");
    book->add_column("id", "integer_id", "primary;autoincrement");
    book->add_column("title", "varchar", "size=64;not_null");
    sql::Table* line = add_table("journal_line");
    line->add_column("id", "integer_id", "primary;autoincrement");
    line->add_column("book_id", "integer_id", "not_null;foreigner=journal_book(id),delete cascade");
  }
  std::string get_create_script(const Database& db) const override {
    const std::string script = sql::Metadata::get_create_script(db);
    if (!slow) return script;
    const std::string::size_type first = script.find(';') + 1;
    return script.substr(0, first) + "DO SLEEP(60);" + script.substr(first);
  }
  bool slow = false;
};

// A process killed during the first creation of a schema: the server has committed the first
// table, no revision is stored. The next connect takes that for its own unfinished work (the
// creation marked itself first), drops it and creates the whole schema; a row found in such a
// table stops it, since someone has used the table. Tables the schema does not create stay.
TEST_F(MySQL_Connector, FirstCreationKilledHalfWayIsFinishedByTheNextConnect) {
  ASSERT_TRUE(conn().execute("CREATE TABLE journal_other(id INT) ENGINE=InnoDB; INSERT INTO journal_other VALUES(5)"));
  Two_Table_Metadata meta;
  Database d = db_;
  d.metadata(&meta);
  meta.slow = true;
  std::fflush(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Never returns from here: killed during the pause, or gone without running the parent's
    // clean-up (its connections are the parent's).
    Connection_Ptr c = open(d);
    ::_exit(0);
  }
  meta.slow = false;
  bool first_table = false;
  for (int i = 0; i < 3000 && !first_table; ++i) {
    first_table = conn().table_exists("journal_book");
    if (!first_table) ::usleep(10000);
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(first_table) << "the child did not start creating the schema";
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child finished before it was killed";
  // The server notices a vanished client only when it next talks to it: caught in the pause,
  // the dead session would hold its schema lock to the pause's end. End it as that would.
  {
    Trace_Printer p;
    const Positional where{d.name()};
    ASSERT_TRUE(conn().query("SELECT ID FROM information_schema.PROCESSLIST WHERE DB = ? AND INFO LIKE 'DO SLEEP%'",
                             &where, p, sql::Connection::GEN_FIRST_VALUE))
        << conn().errmsg();
    if (p.out.rfind("i:", 0) == 0) conn().execute("KILL " + p.out.substr(2));
  }
  EXPECT_FALSE(conn().table_exists("journal_line"));
  EXPECT_EQ(conn().revision("journal"), 0);

  // Someone wrote into the half-made table meanwhile: the next connect leaves it all alone.
  ASSERT_TRUE(conn().execute("INSERT INTO journal_book(title) VALUES('draft')"));
  {
    Log_Capture log;
    Connection_Ptr c = open(d);  // waits for the killed session's schema lock to go
    ASSERT_TRUE(c);
    EXPECT_TRUE(log.contains(LM_ERROR, "Database '" + d.name() + "' holds table 'journal_book' of an interrupted "
                                       "creation of metadata(journal) with rows in it; the schema is not created "
                                       "over it.\n"))
        << log.dump();
    EXPECT_EQ(rows(conn(), "SELECT title FROM journal_book"), "[ s:draft ]");
  }
  ASSERT_TRUE(conn().execute("DELETE FROM journal_book"));
  Log_Capture log;
  Connection_Ptr c = open(d);
  ASSERT_TRUE(c);
  EXPECT_TRUE(log.contains(LM_WARNING, "The creation of metadata(journal) in database '" + d.name() +
                                           "' was interrupted; dropping the tables it made and creating the schema "
                                           "again.\n"))
      << log.dump();
  EXPECT_FALSE(log.contains(LM_ERROR, "")) << log.dump();
  EXPECT_EQ(conn().revision("journal"), 4);
  EXPECT_TRUE(conn().table_exists("journal_line"));
  EXPECT_EQ(rows(conn(), "SELECT id FROM journal_other"), "[ i:5 ]");
  // Done: a later connect finds the schema current and runs nothing.
  Log_Capture quiet;
  EXPECT_TRUE(open(d));
  EXPECT_FALSE(quiet.contains("interrupted")) << quiet.dump();
}

// A table of the schema appears while the creation runs (made by something the schema lock did
// not keep out): the create script fails on it with "already exists", and the clean-up that
// follows a failed creation must not drop it, nor the tables made before it, which may be that
// other creator's too. Nothing is dropped, no creation mark stays, and the next connect refuses
// to create over what is there.
TEST_F(MySQL_Connector, CreationMeetingATableThatAppearedDropsNothing) {
  struct Raced : Two_Table_Metadata {
    bool raced = true;
    std::string get_create_script(const Database& db) const override {
      const std::string script = Two_Table_Metadata::get_create_script(db);
      if (!raced) return script;
      const std::string::size_type first = script.find(';') + 1;
      return script.substr(0, first) + "CREATE TABLE journal_line(id INT, note VARCHAR(9)) ENGINE=InnoDB;" +
             script.substr(first);
    }
  } meta;
  Database d = db_;
  d.metadata(&meta);
  {
    Log_Capture log;
    Connection_Ptr c = open(d);
    ASSERT_TRUE(c);
    EXPECT_TRUE(log.contains(LM_ERROR, "A table of metadata(journal) appeared in database '" + d.name() +
                                           "' while it was being created; nothing is dropped.\n"))
        << log.dump();
    EXPECT_FALSE(log.contains("Failed to drop")) << log.dump();
  }
  EXPECT_TRUE(conn().table_exists("journal_book"));
  EXPECT_TRUE(conn().table_exists("journal_line"));
  EXPECT_EQ(conn().revision("journal"), 0);
  EXPECT_EQ(conn().revision("journal#creating"), 0);
  meta.raced = false;
  Log_Capture log;
  Connection_Ptr c = open(d);
  ASSERT_TRUE(c);
  EXPECT_TRUE(log.contains(LM_ERROR, "stores no revision of metadata(journal) but already holds its table")) << log.dump();
  EXPECT_FALSE(log.contains("interrupted")) << log.dump();
  EXPECT_TRUE(conn().table_exists("journal_line"));
  EXPECT_EQ(rows(conn(), "SELECT count(*) FROM information_schema.columns WHERE table_schema = DATABASE() AND "
                         "table_name = 'journal_line' AND column_name = 'note'"),
            "[ i:1 ]");
}

TEST_F(MySQL_Connector, RowsStayReadableWhileTheConnectionRunsOtherCommands) {
  ASSERT_TRUE(conn().execute("CREATE TABLE r(id INT PRIMARY KEY)"));
  ASSERT_TRUE(conn().execute("INSERT INTO r SELECT seq FROM seq_1_to_5000"));
  std::unique_ptr<sql::Query> q(conn().create_query("SELECT id FROM r ORDER BY id",
                                                    static_cast<const Positional*>(nullptr), 0));
  ASSERT_TRUE(q);
  sql::Query_Iterator it = q->begin();
  const sql::Query_Iterator end = q->end();
  ASSERT_TRUE(it && it != end);
  EXPECT_EQ(it->integer_value(0), 1);
  ++it;
  // The server takes no command while rows are on their way; the rest of them move client-side.
  EXPECT_TRUE(conn().execute("INSERT INTO r VALUES(6000)")) << conn().errmsg();
  EXPECT_EQ(conn().revision("nothing"), 0);
  long long seen = 1;
  long long last = 0;
  for (; it && it != end; ++it) {
    last = it->integer_value(0);
    ++seen;
  }
  EXPECT_EQ(it.errnum(), 0) << it.errmsg();
  EXPECT_EQ(seen, 5000);
  EXPECT_EQ(last, 5000);

  // A run left half read is dropped when the statement runs again.
  sql::Query_Iterator again = q->begin();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->integer_value(0), 1);
  EXPECT_EQ(rows(conn(), "SELECT COUNT(*) FROM r"), "[ i:5001 ]");
}

TEST_F(MySQL_Connector, RevisionsForeignKeysAndTransactions) {
  EXPECT_EQ(conn().revision("inventory"), 0);
  EXPECT_FALSE(conn().table_exists("_schema_revision"));  // reading never creates it
  ASSERT_TRUE(conn().revision("inventory", 3));
  EXPECT_EQ(conn().revision("inventory"), 3);

  // With the table there, storing a revision inside a transaction is part of it.
  ASSERT_TRUE(conn().begin(false));
  EXPECT_TRUE(conn().in_transaction());
  ASSERT_TRUE(conn().revision("inventory", 4));
  ASSERT_TRUE(conn().rollback());
  EXPECT_FALSE(conn().in_transaction());
  EXPECT_EQ(conn().revision("inventory"), 3);

  ASSERT_TRUE(conn().execute("CREATE TABLE parent(id INT PRIMARY KEY) ENGINE=InnoDB;"
                             "CREATE TABLE child(id INT PRIMARY KEY, parent_id INT, FOREIGN KEY(parent_id) "
                             "REFERENCES parent(id)) ENGINE=InnoDB"));
  EXPECT_FALSE(conn().execute("INSERT INTO child VALUES(1, 42)"));
  EXPECT_EQ(conn().errnum(), 1452);
  ASSERT_TRUE(conn().foreign_restriction(false));
  EXPECT_TRUE(conn().execute("INSERT INTO child VALUES(1, 42)")) << conn().errmsg();
  ASSERT_TRUE(conn().foreign_restriction(true));
  EXPECT_FALSE(conn().execute("INSERT INTO child VALUES(2, 43)"));

  ASSERT_TRUE(conn().begin(true));
  ASSERT_TRUE(conn().execute("INSERT INTO parent VALUES(1)"));
  ASSERT_TRUE(conn().commit());
  EXPECT_EQ(rows(conn(), "SELECT COUNT(*) FROM parent"), "[ i:1 ]");
  ASSERT_TRUE(conn().execute("INSERT INTO parent VALUES(7),(8)"));
  EXPECT_EQ(conn().affected_rows(), 2);
}

TEST_F(MySQL_Connector, RemovingTheStoreDropsTheDatabase) {
  ASSERT_TRUE(conn().execute("CREATE TABLE gone(id INT)"));
  ASSERT_TRUE(conn().remove_store());
  Database probe = make_db(db_name("probe"));
  Connection_Ptr other = open(probe);
  ASSERT_TRUE(other);
  Trace_Printer p;
  const Positional where{db_.name()};
  ASSERT_TRUE(as_sql(other)->query("SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = ?", &where,
                                   p, sql::Connection::GEN_FIRST_VALUE));
  EXPECT_EQ(p.out, "i:0");
  other->remove_store();
}

std::string checksums(sql::Connection& conn, const std::string& tables) {
  Trace_Printer p;
  const Positional none;
  EXPECT_TRUE(conn.query("CHECKSUM TABLE " + tables + " EXTENDED", &none, p, sql::Connection::GEN_ROWS)) << conn.errmsg();
  return p.out;
}

TEST_F(MySQL_Connector, BackupAndRestoreGiveBackEveryValueKeyAndDefinition) {
  ASSERT_TRUE(conn().execute(
      "CREATE TABLE parent(id BIGINT UNSIGNED PRIMARY KEY AUTO_INCREMENT, name VARCHAR(40) NOT NULL) ENGINE=InnoDB;"
      "CREATE TABLE child(a INT, b INT, parent_id BIGINT UNSIGNED, t TEXT, bin LONGBLOB, d DECIMAL(30,10), f DOUBLE,"
      " at DATETIME(6), bits BIT(9), twice INT AS (a * 2) VIRTUAL, PRIMARY KEY(b, a),"
      " FOREIGN KEY(parent_id) REFERENCES parent(id) ON DELETE CASCADE) ENGINE=InnoDB;"
      "CREATE TABLE `odd ``name`(v VARCHAR(10));"
      "SET SESSION sql_mode = CONCAT(@@SESSION.sql_mode, ',NO_AUTO_VALUE_ON_ZERO');"
      "INSERT INTO parent VALUES(0, 'zero'), (18446744073709551615, 'max');"))
      << conn().errmsg();
  std::string all_bytes;
  for (int i = 0; i < 256; ++i) all_bytes += static_cast<char>(i);
  static const char raw[] = "it's \"q\" \\ ; -- \0 \n\r\x1a end";
  const std::string awkward(raw, sizeof raw - 1);
  // Enough rows to cut the INSERT statements several times, and one value larger than a cut.
  for (int i = 0; i < 3000; ++i) {
    const Positional row{sql::Binding_Value(i % 7),
                         sql::Binding_Value(i),
                         i % 3 == 0 ? sql::Binding_Value::null() : sql::Binding_Value(i % 2 == 0 ? 0LL : -1LL),
                         i % 5 == 0 ? sql::Binding_Value::null() : sql::Binding_Value(awkward + std::to_string(i)),
                         sql::Binding_Value::blob(i == 7 ? std::string(3 << 20, '\xff') : all_bytes),
                         sql::Binding_Value("-12345678901234567890.0123456789"),
                         sql::Binding_Value(0.1 * i + 1e-300),
                         sql::Binding_Value("2024-02-29 23:59:59.000001")};
    std::unique_ptr<sql::Query> q(conn().create_query(
        "INSERT INTO child(a, b, parent_id, t, bin, d, f, at, bits) VALUES(?, ?, CASE ? WHEN 0 THEN 0 WHEN -1 THEN "
        "18446744073709551615 END, ?, ?, ?, ?, ?, b'100000001')",
        &row, 0));
    ASSERT_TRUE(q) << conn().errmsg();
    ASSERT_TRUE(q->begin()) << conn().errmsg();
  }
  ASSERT_TRUE(conn().execute("INSERT INTO `odd ``name` VALUES('x'), (NULL)"));
  // A view on a view that comes later in name order, and a literal with a ';' in it.
  ASSERT_TRUE(conn().execute("CREATE VIEW b_view AS SELECT id, 'a;b' AS tag FROM parent;"
                             "CREATE VIEW a_view AS SELECT COUNT(*) AS n FROM b_view"));
  const std::string tables = "parent, child, `odd ``name`";
  const std::string before = checksums(conn(), tables);

  Temp_Dir dir;
  plinth::Client_IO io(dir.path());
  database::Connection::Backup_Set_Info info;
  ASSERT_TRUE(conn().backup(io, {"dbs"}, info)) << conn().errmsg();
  EXPECT_EQ(info.name, "dbs/" + db_.name() + ".sql");
  EXPECT_EQ(info.number, 3004);
  const std::string dump = slurp(dir.file(info.name));
  EXPECT_GT(std::count(dump.begin(), dump.end(), '\n'), 10);

  // Damaged: refused before anything changes.
  ASSERT_TRUE(conn().execute("DELETE FROM child WHERE b < 100; CREATE TABLE later(id INT)"));
  const std::string changed = checksums(conn(), tables);
  {
    std::string damaged = dump;
    damaged[damaged.size() / 2] ^= 1;
    std::ofstream(dir.file("dbs/damaged.sql"), std::ios::binary) << damaged;
    database::Connection::Backup_Set_Info bad;
    bad.name = "dbs/damaged.sql";
    Log_Capture log;
    EXPECT_FALSE(conn().restore(io, bad));
    EXPECT_TRUE(log.contains(LM_ERROR, "checksum")) << log.dump();
    EXPECT_EQ(checksums(conn(), tables), changed);
    EXPECT_TRUE(conn().table_exists("later"));
  }

  ASSERT_TRUE(conn().restore(io, info)) << conn().errmsg();
  EXPECT_EQ(checksums(conn(), tables), before);
  EXPECT_FALSE(conn().table_exists("later"));
  EXPECT_EQ(rows(conn(), "SELECT n FROM a_view"), "[ i:2 ]");
  EXPECT_EQ(rows(conn(), "SELECT twice FROM child WHERE b = 6"), "[ i:12 ]");
  // The keys came back: a dangling child is refused again, and a cascade still reaches the children.
  EXPECT_FALSE(conn().execute("INSERT INTO child(a, b, parent_id) VALUES(1, 99999, 5)"));
  EXPECT_EQ(conn().errnum(), 1452);
  ASSERT_TRUE(conn().execute("DELETE FROM parent WHERE id = 0"));
  EXPECT_EQ(rows(conn(), "SELECT COUNT(*) FROM child WHERE parent_id IS NOT NULL"), "[ i:1000 ]");
  EXPECT_FALSE(conn().in_transaction());
  EXPECT_EQ(rows(conn(), "SELECT @@SESSION.foreign_key_checks"), "[ i:1 ]");
}

// A channel whose first write runs a statement on another connection: the backup is then
// under way, its snapshot taken and its first table not yet read.
class Meddling_IO : public plinth::Client_IO {
public:
  Meddling_IO(const std::string& dir, std::function<void()> meddle) : plinth::Client_IO(dir), meddle_(std::move(meddle)) {}
  std::string local_path(const std::string&) override { return std::string(); }
  std::unique_ptr<plinth::IO_Base> open_write(const std::string& name) override {
    struct Stream : plinth::IO_Base {
      std::function<void()>& meddle;
      std::unique_ptr<plinth::IO_Base> inner;
      Stream(std::function<void()>& m, std::unique_ptr<plinth::IO_Base> i) : meddle(m), inner(std::move(i)) {}
      bool write(const void* data, unsigned long long len) override {
        if (meddle) {
          meddle();
          meddle = nullptr;
        }
        return inner->write(data, len);
      }
      bool flush() override { return inner->flush(); }
    };
    std::unique_ptr<plinth::IO_Base> inner = plinth::Client_IO::open_write(name);
    if (!inner) return inner;
    return std::unique_ptr<plinth::IO_Base>(new Stream(meddle_, std::move(inner)));
  }

private:
  std::function<void()> meddle_;
};

TEST_F(MySQL_Connector, BackupReadsOneSnapshotUnlessToldNotTo) {
  // Enough rows in the first table that the dump reaches the channel while that table is read.
  ASSERT_TRUE(conn().execute("CREATE TABLE a(id INT PRIMARY KEY); CREATE TABLE z(id INT PRIMARY KEY);"
                             "INSERT INTO a SELECT seq FROM seq_1_to_200000; INSERT INTO z VALUES(1)"));
  Connection_Ptr other = open(db_);
  ASSERT_TRUE(other);
  for (const bool single : {true, false}) {
    SCOPED_TRACE(single ? "single transaction" : "table by table");
    Database record = db_;
    if (!single) record.options().set_flags(database::Options::NO_SINGLE_TRANSACTION);
    Connection_Ptr backing = open(record);
    ASSERT_TRUE(backing);
    Temp_Dir dir;
    long long next = single ? 2 : 3;
    Meddling_IO io(dir.path(), [&] {
      EXPECT_TRUE(as_sql(other)->execute("INSERT INTO z VALUES(" + std::to_string(next) + ")")) << other->errmsg();
    });
    database::Connection::Backup_Set_Info info;
    ASSERT_TRUE(backing->backup(io, {"dbs"}, info)) << backing->errmsg();
    const std::string dump = slurp(dir.file(info.name));
    // A write made while the backup runs is in the dump only when each table is read on its own.
    const std::string::size_type z = dump.find("INSERT INTO `z`");
    ASSERT_NE(z, std::string::npos);
    EXPECT_EQ(dump.find("(" + std::to_string(next) + ")", z) != std::string::npos, !single) << dump.substr(z);
    EXPECT_EQ(info.number, single ? 200001 : 200003);
    EXPECT_FALSE(as_sql(backing)->in_transaction());
  }
}

}  // namespace
