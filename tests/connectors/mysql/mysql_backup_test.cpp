// The MySQL-family dump and its restore against the real MariaDB test server (which runs in the
// zone Europe/Berlin, see scripts/servers.sh): a database holding every object kind comes back as
// it was, through the connector and through the command-line client; a restore that cannot
// complete (packet limit, duplicate key) leaves the live database exactly as it was; instants and
// characters survive whatever the record's zone and character set; a dump changed after it was
// signed or cut short fails before the swap; and a re-signed dump that says
// anything a dump never says is refused before anything runs.
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "models/database/manager.h"
#include "mysql_test_support.h"
#include "platform/zudedoder/client_io.h"
#include "support/log_capture.h"
#include "support/sql_trace.h"
#include "support/temp_dir.h"

namespace {

using namespace mysql_test;
using test_support::Log_Capture;
using test_support::Temp_Dir;
using test_support::Trace_Printer;
using Positional = std::vector<sql::Binding_Value>;

std::string rows(sql::Connection& conn, const std::string& text) {
  Trace_Printer p;
  const Positional none;
  EXPECT_TRUE(conn.query(text, &none, p, sql::Connection::GEN_ROWS)) << conn.errmsg();
  return p.out;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs the command-line client (or another client program) against the test server; its output.
std::string client(const std::string& program, const std::string& args, const std::string& input_file = "") {
  ::setenv("MYSQL_PWD", env("TESSARK_TEST_MARIADB_PASSWORD").c_str(), 1);
  Temp_Dir tmp;
  const std::string out = tmp.file("out");
  const std::string command = program + " --no-defaults -h " + env("TESSARK_TEST_MARIADB_HOST") + " -P " +
                              env("TESSARK_TEST_MARIADB_PORT") + " -u " + env("TESSARK_TEST_MARIADB_USER") + " " + args +
                              (input_file.empty() ? "" : " < '" + input_file + "'") + " > '" + out + "' 2>&1";
  const int status = std::system(command.c_str());
  const std::string text = slurp(out);
  EXPECT_EQ(status, 0) << command << "\n" << text;
  return text;
}

// Every object of the database, by kind, name and (triggers) table; the restore's own
// objects would show here.
const char* const object_list =
    "SELECT CONCAT(TABLE_TYPE, ' ', TABLE_NAME) AS o FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() "
    "UNION ALL SELECT CONCAT(ROUTINE_TYPE, ' ', ROUTINE_NAME) FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = "
    "DATABASE() UNION ALL SELECT CONCAT('TRIGGER ', TRIGGER_NAME, ' ON ', EVENT_OBJECT_TABLE) FROM "
    "information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = DATABASE() UNION ALL SELECT CONCAT('EVENT ', EVENT_NAME) FROM "
    "information_schema.EVENTS WHERE EVENT_SCHEMA = DATABASE() ORDER BY 1";

// Definitions as the server's own dump tool writes them, without what differs by nature
// (the tool's version line, auto-increment counters).
std::string definitions(const std::string& db) {
  std::string text = client("mariadb-dump", "--no-data --routines --events --triggers --skip-comments --skip-dump-date " + db);
  text = std::regex_replace(text, std::regex(" AUTO_INCREMENT=[0-9]+"), "");
  // A trigger's text is kept as written; the restore writes its names quoted.
  text.erase(std::remove(text.begin(), text.end(), '`'), text.end());
  // The server's tool qualifies a sequence with its database's name.
  for (std::string::size_type at = text.find(db + "."); at != std::string::npos; at = text.find(db + ".", at)) {
    text.replace(at, db.size(), "DB");
  }
  return text;
}

class MySQL_Backup : public ::testing::Test {
protected:
  void SetUp() override {
    TESSARK_REQUIRE_MARIADB();
    ASSERT_NE(connector(), nullptr) << "the plug-in did not load";
    db_ = make_db(db_name("bk"));
    handle_ = open(db_);
    ASSERT_TRUE(handle_);
    conn_ = as_sql(handle_);
  }
  void TearDown() override {
    for (const std::string& name : extra_) {
      Connection_Ptr c = open(make_db(name));
      if (c) c->remove_store();
    }
    if (conn_ != nullptr) {
      Connection_Ptr c = open(db_);
      if (c) c->remove_store();
    }
  }

  sql::Connection& conn() { return *conn_; }

  // Another database of this test, removed at the end.
  Connection_Ptr other(const std::string& purpose, Database* record = nullptr) {
    const std::string name = db_name(purpose);
    extra_.push_back(name);
    if (record != nullptr) *record = make_db(name);
    return open(make_db(name));
  }

  database::Connection::Backup_Set_Info backup() {
    database::Connection::Backup_Set_Info info;
    EXPECT_TRUE(conn().backup(io_, {"dbs"}, info)) << conn().errmsg();
    return info;
  }

  // What a restore must leave as it was: every object and every table's rows.
  std::string state(sql::Connection& c) {
    std::string tables;
    Trace_Printer p;
    const Positional none;
    EXPECT_TRUE(c.query("SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND "
                        "TABLE_TYPE IN ('BASE TABLE', 'SYSTEM VERSIONED') ORDER BY 1",
                        &none, p, sql::Connection::GEN_ROWS));
    std::string out = rows(c, object_list);
    const std::regex name("s:([^\\]]+) \\]");
    for (auto it = std::sregex_iterator(p.out.begin(), p.out.end(), name); it != std::sregex_iterator(); ++it) {
      const std::string sum = rows(c, "CHECKSUM TABLE `" + (*it)[1].str() + "` EXTENDED");
      out += sum.substr(sum.find('.'));  // without the database's name
    }
    return out;
  }

  // A dump made of `body` (statements with their delimiters), signed as the writer signs it.
  database::Connection::Backup_Set_Info forge(const std::string& body, const std::string& header = "-- tessark mysql dump 2\n") {
    const std::string text = header + body;
    std::ofstream(dir_.file("dbs/forged.body"), std::ios::binary) << text;
    unsigned long long size = 0;
    std::string sha;
    EXPECT_TRUE(io_.digest("dbs/forged.body", size, sha));
    std::ofstream(dir_.file("dbs/forged.sql"), std::ios::binary)
        << text << "-- end of dump: tables 1 rows 1 largest 100 sha256 " << sha << "\n";
    database::Connection::Backup_Set_Info info;
    info.name = "dbs/forged.sql";
    return info;
  }

  // The dump of `info` without its trailer: the start of a forged one.
  std::string body_of(const database::Connection::Backup_Set_Info& info) {
    std::string text = slurp(dir_.file(info.name));
    text.erase(text.rfind("-- end of dump: "));
    return text.substr(std::string("-- tessark mysql dump 2\n").size());
  }

  Database db_;
  Connection_Ptr handle_;
  sql::Connection* conn_ = nullptr;
  std::vector<std::string> extra_;
  Temp_Dir dir_;
  plinth::Client_IO io_{dir_.path()};
};

const char* const every_kind =
    "CREATE SEQUENCE seq START WITH 100 NOCACHE;\n"
    "DO NEXTVAL(seq);\n"
    "DO NEXTVAL(seq);\n"
    "CREATE TABLE parent(id INT PRIMARY KEY DEFAULT NEXTVAL(seq), name VARCHAR(20) NOT NULL) ENGINE=InnoDB;\n"
    "CREATE TABLE child(id INT PRIMARY KEY, parent_id INT, copy INT, KEY(parent_id), KEY(copy),\n"
    "  CONSTRAINT fk_child_parent FOREIGN KEY (parent_id) REFERENCES parent(id) ON DELETE CASCADE,\n"
    "  FOREIGN KEY (copy) REFERENCES parent(id)) ENGINE=InnoDB;\n"
    "CREATE TABLE hist(id INT PRIMARY KEY, v VARCHAR(10)) WITH SYSTEM VERSIONING;\n"
    "INSERT INTO parent(name) VALUES('one'), ('two');\n"
    "INSERT INTO child VALUES(1, 102, NULL), (2, 103, NULL);\n"
    "INSERT INTO hist VALUES(1, 'a'), (2, 'x');\n"
    "UPDATE hist SET v = 'b' WHERE id = 1;\n"
    "DELETE FROM hist WHERE id = 2;\n"
    "CREATE VIEW b_named AS SELECT p.id, p.name FROM parent p WHERE p.name <> ';';\n"
    "CREATE VIEW a_count AS SELECT COUNT(*) AS n FROM b_named;\n"
    "DELIMITER ;;\n"
    "CREATE TRIGGER child_copy BEFORE INSERT ON child FOR EACH ROW BEGIN\n"
    "  -- keeps a copy; a quote in a comment: it's here\n"
    "  SET NEW.copy = NEW.parent_id;\n"
    "END;;\n"
    "CREATE PROCEDURE add_parent(IN n VARCHAR(20)) BEGIN INSERT INTO parent(name) VALUES(n); SELECT twice(1); END;;\n"
    "CREATE FUNCTION twice(x INT) RETURNS INT DETERMINISTIC RETURN x * 2;;\n"
    "CREATE EVENT nightly ON SCHEDULE EVERY 1 DAY STARTS '2030-01-01 00:00:00' DISABLE DO DELETE FROM child WHERE id < 0;;\n"
    "DELIMITER ;\n";

// A database of every kind comes back as it was taken, through the connector after the live one
// changed in every way, and through `mariadb db < dump.sql` into a database of another name.
TEST_F(MySQL_Backup, EveryObjectKindComesBackAsItWasTaken) {
  Temp_Dir tmp;
  std::ofstream(tmp.file("schema.sql")) << every_kind;
  client("mariadb", "--default-character-set=utf8mb4 " + db_.name(), tmp.file("schema.sql"));
  const std::string before = definitions(db_.name());
  const std::string data = state(conn());
  const std::string history = rows(conn(), "SELECT id, v, UNIX_TIMESTAMP(ROW_START), UNIX_TIMESTAMP(ROW_END) FROM hist "
                                           "FOR SYSTEM_TIME ALL ORDER BY id, ROW_END");
  database::Connection::Backup_Set_Info info = backup();
  const std::string dump = slurp(dir_.file(info.name));
  EXPECT_NE(dump.find("tables 3 sequences 1 views 2 triggers 1 routines 2 events 1 rows "), std::string::npos)
      << dump.substr(dump.rfind("-- end"));
  EXPECT_EQ(dump.find("DEFINER="), std::string::npos);

  std::ofstream(tmp.file("change.sql")) << "DROP VIEW a_count; DROP PROCEDURE add_parent; DROP EVENT nightly;\n"
                                           "DROP TRIGGER child_copy; DELETE FROM child; UPDATE hist SET v = 'z';\n"
                                           "CREATE TABLE later(id INT); CREATE FUNCTION later_f() RETURNS INT RETURN 1;\n"
                                           "DO NEXTVAL(seq); DO NEXTVAL(seq);\n";
  client("mariadb", db_.name(), tmp.file("change.sql"));
  ASSERT_TRUE(conn().restore(io_, info)) << conn().errmsg();
  EXPECT_EQ(definitions(db_.name()), before);
  EXPECT_EQ(state(conn()), data);
  EXPECT_EQ(rows(conn(), "SELECT id, v, UNIX_TIMESTAMP(ROW_START), UNIX_TIMESTAMP(ROW_END) FROM hist FOR SYSTEM_TIME "
                         "ALL ORDER BY id, ROW_END"),
            history);
  // The sequence goes on where it was; the keys hold and cascade under their own names.
  EXPECT_EQ(rows(conn(), "SELECT NEXTVAL(seq)"), "[ i:104 ]");
  EXPECT_FALSE(conn().execute("INSERT INTO child VALUES(9, 999, NULL)"));
  EXPECT_EQ(conn().errnum(), 1452);
  ASSERT_TRUE(conn().execute("DELETE FROM parent WHERE id = 102"));
  EXPECT_EQ(rows(conn(), "SELECT id FROM child"), "[ i:2 ]");
  EXPECT_EQ(rows(conn(), "SELECT twice(21), n FROM a_count"), "[ i:42 i:1 ]");
  EXPECT_EQ(rows(conn(), "SELECT @@SESSION.foreign_key_checks, @@SESSION.time_zone"), "[ i:1 s:SYSTEM ]");

  // The stream is plain SQL for the command-line client too.
  Database record;
  Connection_Ptr copy = other("plain", &record);
  ASSERT_TRUE(copy);
  client("mariadb", record.name(), dir_.file(info.name));
  ASSERT_TRUE(conn().restore(io_, info)) << conn().errmsg();
  EXPECT_EQ(definitions(record.name()), before);
  EXPECT_EQ(state(*as_sql(copy)), data);
}

// A restore that cannot finish leaves the live database exactly as it was, and nothing of its own:
// the server refuses a statement, or the stream turns out damaged at its end (its rows are read
// into the staged tables as they come, and the digest is compared before the swap).
TEST_F(MySQL_Backup, ARestoreThatCannotFinishLeavesTheDatabaseAsItWas) {
  ASSERT_TRUE(conn().execute("CREATE TABLE u(id INT PRIMARY KEY, k INT, UNIQUE KEY(k)) ENGINE=InnoDB;"
                             "CREATE TABLE big(id INT PRIMARY KEY, b LONGBLOB) ENGINE=InnoDB;"
                             "CREATE SEQUENCE s; CREATE VIEW v AS SELECT k FROM u;"
                             "INSERT INTO u VALUES(1, 1), (2, 2)"));
  const std::string small = body_of(backup());
  // Escaped, nine MiB of quotes take eighteen: past the server's 16 MiB packet limit.
  const Positional blob{sql::Binding_Value::blob(std::string(9 << 20, '\''))};
  std::unique_ptr<sql::Query> q(conn().create_query("INSERT INTO big VALUES(1, ?)", &blob, 0));
  ASSERT_TRUE(q && q->begin()) << conn().errmsg();
  q.reset();
  const database::Connection::Backup_Set_Info large = backup();
  ASSERT_TRUE(conn().execute("DELETE FROM big; INSERT INTO u VALUES(3, 3); CREATE TABLE later(id INT)"));
  const std::string live = state(conn());

  // Changed after it was signed, or cut short: told only at the end of the stream, once its rows
  // are in the staged tables.
  const std::string whole = slurp(dir_.file(forge(small).name));
  std::string changed = whole;
  const std::string::size_type row = changed.find("(2,2)");
  ASSERT_NE(row, std::string::npos) << whole;
  changed.replace(row, 5, "(2,5)");
  std::ofstream(dir_.file("dbs/changed.sql"), std::ios::binary) << changed;
  std::ofstream(dir_.file("dbs/cut.sql"), std::ios::binary) << whole.substr(0, whole.rfind("-- end of dump: "));
  database::Connection::Backup_Set_Info changed_info, cut_info;
  changed_info.name = "dbs/changed.sql";
  cut_info.name = "dbs/cut.sql";

  struct Case {
    const char* what;
    database::Connection::Backup_Set_Info info;
    const char* message;
  };
  const Case cases[] = {
      {"packet limit", large, "more than the server's max_allowed_packet of 16777216 bytes"},
      {"duplicate key", forge(small + "INSERT INTO `u` (`id`,`k`) VALUES\n(7,2);\n"), "Duplicate entry '2'"},
      {"changed after signing", changed_info, "checksum mismatch"},
      {"cut short", cut_info, "the backup is truncated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Log_Capture log;
    EXPECT_FALSE(conn().restore(io_, c.info));
    EXPECT_TRUE(log.contains(LM_ERROR, c.message)) << log.dump();
    EXPECT_NE(std::string(conn().errmsg()).find(c.message), std::string::npos) << conn().errmsg();
    EXPECT_EQ(state(conn()), live);
  }
  // The failed statement is named by its number in the stream.
  Log_Capture log;
  EXPECT_FALSE(conn().restore(io_, cases[1].info));
  EXPECT_TRUE(log.contains(LM_ERROR, "statement ")) << log.dump();
  EXPECT_EQ(conn().errnum(), 1062);
}

// TIMESTAMP values are instants: two of them an hour apart that a zone with summer time shows as
// one local time (the autumn change in Berlin) stay two under a UNIQUE key, whatever the
// session's zone. Text in any character set comes back byte for byte whatever the record's
// character set, and the session keeps its own zone and character set for the user's queries.
TEST_F(MySQL_Backup, InstantsAndCharactersComeBackWhateverTheSessionSays) {
  ASSERT_TRUE(conn().execute("CREATE TABLE ts(id INT PRIMARY KEY, at TIMESTAMP NOT NULL, UNIQUE KEY(at),"
                             " t VARCHAR(20) CHARACTER SET utf8mb4, l VARCHAR(20) CHARACTER SET latin1) ENGINE=InnoDB;"
                             "SET time_zone = '+00:00';"
                             "INSERT INTO ts VALUES(1, '2024-10-27 00:30:00', '\xF0\x9F\x98\x80 caf\xC3\xA9', "
                             "'caf\xC3\xA9'), (2, '2024-10-27 01:30:00', NULL, NULL);"
                             "SET time_zone = DEFAULT"));
  EXPECT_EQ(rows(conn(), "SELECT COUNT(DISTINCT CAST(at AS CHAR)) FROM ts"), "[ i:1 ]") << "the server's zone has no summer time";
  const char* const check = "SELECT id, UNIX_TIMESTAMP(at), HEX(t), HEX(l) FROM ts ORDER BY id";
  const std::string before = rows(conn(), check);
  Database latin = db_;
  latin.options().charset = "latin1";
  Connection_Ptr handle = open(latin);
  ASSERT_TRUE(handle);
  sql::Connection& l = *as_sql(handle);
  database::Connection::Backup_Set_Info info;
  ASSERT_TRUE(l.backup(io_, {"dbs"}, info)) << l.errmsg();
  ASSERT_TRUE(conn().execute("DELETE FROM ts"));
  ASSERT_TRUE(l.restore(io_, info)) << l.errmsg();
  EXPECT_EQ(rows(conn(), check), before);
  EXPECT_EQ(rows(l, "SELECT @@SESSION.character_set_client, @@SESSION.time_zone"), "[ s:latin1 s:SYSTEM ]");
}

// Every column type comes back byte for byte, through the connector and through the command-line
// client: FLOATs keep all their digits (the server's text of 16777216 as a FLOAT is "16777200"),
// doubles at the ends of their range, negative zero, times with their fractions, the largest and
// smallest integers, exact decimals, bytes of every value and values longer than a first buffer.
TEST_F(MySQL_Backup, EveryValueComesBackBitForBit) {
  ASSERT_TRUE(conn().execute(
      "CREATE TABLE v(id INT PRIMARY KEY, f FLOAT, d DOUBLE, fd FLOAT(7,4), du DOUBLE UNSIGNED, ti TINYINT,"
      " bu BIGINT UNSIGNED, bs BIGINT, mi MEDIUMINT UNSIGNED ZEROFILL, dec1 DECIMAL(40,20), y YEAR,"
      " dt DATE, dtm DATETIME(6), ts TIMESTAMP(3) NULL, tm TIME(2), tm0 TIME, b BIT(10), e ENUM('a','b c'),"
      " st SET('x','y'), c CHAR(5), vb VARBINARY(40), bl LONGBLOB, tx MEDIUMTEXT, j JSON, g GEOMETRY, ip INET6,"
      " u UUID) ENGINE=InnoDB;"
      "SET sql_mode = '';"
      "INSERT INTO v VALUES"
      " (1, 1.2345678, 0.1, 1.23456, 0, -128, 18446744073709551615, -9223372036854775808, 42,"
      "  '-12345678901234567890.12345678901234567890', 1901, '0000-00-00', '1000-01-01 00:00:00.000001',"
      "  '2038-01-19 03:14:07.999', '-838:59:59.99', '00:00:00', b'1010101010', 'b c', 'x,y', 'ab\\'c',"
      "  X'00FF27225C0A0D1A', REPEAT(X'00015C27', 3000), CONCAT('\xF0\x9F\x98\x80 \\\\ \\' ', REPEAT('z', 10000)),"
      "  '{\"k\": [1, 2.5e300]}', ST_GeomFromText('POINT(1.5 -2.25)'), '2001:db8::ff00:42:8329',"
      "  '123e4567-e89b-12d3-a456-426655440000'),"
      " (2, 16777216, 1.7976931348623157e308, -0.5, 2.2250738585072014e-308, 127, 0, 9223372036854775807, 0,"
      "  0.00000000000000000001, 2155, '9999-12-31', '9999-12-31 23:59:59.999999', NULL, '838:59:59.99',"
      "  '-00:00:01', b'0', '', '', '', '', '', '', NULL, NULL, '::', '00000000-0000-0000-0000-000000000000'),"
      " (3, 3.4028234e38, 5e-324, 0, 1e300, NULL, NULL, NULL, NULL, NULL, 0, NULL, NULL, '1970-01-01 00:00:01',"
      "  '-00:00:00.01', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL),"
      " (4, -1.17549435e-38, -0.0, 0.0001, 123456789012345678901234567890, 0, 1, -1, 1, 1, 70, '2024-02-29',"
      "  '2024-02-29 12:00:00', '2024-03-31 01:30:00.5', '24:00:00', '12:34:56', b'1111111111', 'a', 'y', ' ',"
      "  X'', X'00', 'x', '[]', NULL, '::ffff:1.2.3.4', NULL);"
      "SET sql_mode = DEFAULT"));
  const std::string before = state(conn());
  const char* const exact = "SELECT id, HEX(CAST(f AS DOUBLE)), HEX(d), d, HEX(fd), du, HEX(tm), tm FROM v ORDER BY id";
  const std::string values = rows(conn(), exact);
  database::Connection::Backup_Set_Info info = backup();
  ASSERT_TRUE(conn().execute("UPDATE v SET f = 0, d = 0, dtm = NULL, bl = NULL"));
  ASSERT_TRUE(conn().restore(io_, info)) << conn().errmsg();
  EXPECT_EQ(state(conn()), before);
  EXPECT_EQ(rows(conn(), exact), values);

  Database record;
  Connection_Ptr copy = other("plain", &record);
  ASSERT_TRUE(copy);
  client("mariadb", record.name(), dir_.file(info.name));
  EXPECT_EQ(state(*as_sql(copy)), before);
}

// A dump re-signed after it was changed is refused before anything runs when it says what the
// writer never says, or names anything outside the database; the other database and the live
// one stay as they were. A dump of the first format still restores (and, holding only base
// tables and views, leaves the database's sequences alone).
TEST_F(MySQL_Backup, ARewrittenDumpIsRefusedBeforeAnythingRuns) {
  Database victim_record;
  Connection_Ptr victim = other("victim", &victim_record);
  ASSERT_TRUE(victim);
  ASSERT_TRUE(as_sql(victim)->execute("CREATE TABLE secret(id INT PRIMARY KEY, v VARCHAR(10)); INSERT INTO secret VALUES(1, 'x')"));
  const std::string v = "`" + victim_record.name() + "`";
  ASSERT_TRUE(conn().execute("CREATE TABLE t(id INT PRIMARY KEY, w VARCHAR(10)); INSERT INTO t VALUES(1, 'a')"));
  const std::string body = body_of(backup());
  ASSERT_TRUE(conn().execute("INSERT INTO t VALUES(2, 'b')"));
  const std::string live = state(conn());
  const std::string victim_state = state(*as_sql(victim));

  const std::vector<std::string> hostile = {
      "DROP TABLE " + v + ".`secret`;\n",
      "DROP DATABASE " + v + ";\n",
      "INSERT INTO `t` (`id`,`w`) SELECT id, v FROM " + v + ".`secret`;\n",
      "INSERT INTO `t` (`id`,`w`) VALUES\n(5,(SELECT v FROM " + v + ".`secret`));\n",
      "INSERT INTO `t` (`id`,`w`) VALUES\n(5,LOAD_FILE('/etc/passwd'));\n",
      "CREATE ALGORITHM=UNDEFINED DEFINER=`root`@`localhost` SQL SECURITY DEFINER VIEW `spy` AS select `v` from " + v +
          ".`secret`;\n",
      "CREATE ALGORITHM=UNDEFINED SQL SECURITY INVOKER VIEW `spy` AS select `id` from `t` `x` join " + v +
          ".`secret` `y`;\n",
      "CREATE SQL SECURITY INVOKER VIEW `spy` AS select `User` from `mysql`.`user`;\n",
      "CREATE TABLE `x` (`id` int) ENGINE=InnoDB DATA DIRECTORY='/tmp';\n",
      "CREATE TABLE `x` (`id` int) ENGINE=FEDERATED CONNECTION='mysql://u@h/d/t';\n",
      "SET GLOBAL general_log = 1;\n",
      "DELIMITER ;;\nCREATE PROCEDURE `p`() DROP DATABASE " + v + ";;\nDELIMITER ;\n",
      "DELIMITER ;;\nCREATE PROCEDURE `p`() BEGIN PREPARE s FROM 'DROP TABLE x'; EXECUTE s; END;;\nDELIMITER ;\n",
      "DELIMITER ;;\nCREATE TRIGGER `tr` BEFORE INSERT ON `t` FOR EACH ROW INSERT INTO " + v +
          ".`secret` VALUES (9, 'y');;\nDELIMITER ;\n",
      "DELIMITER ;;\nSET sql_mode = 'ANSI_QUOTES';;\nCREATE FUNCTION `f`() RETURNS INT RETURN (SELECT COUNT(*) FROM "
      "\"mysql\".\"user\");;\nDELIMITER ;\n",
      "DELIMITER ;;\nCREATE EVENT `e` ON SCHEDULE EVERY 1 DAY DO DELETE FROM " + v + ".`secret`;;\nDELIMITER ;\n",
      "DELIMITER $$\n",
  };
  for (const std::string& h : hostile) {
    SCOPED_TRACE(h);
    Log_Capture log;
    EXPECT_FALSE(conn().restore(io_, forge(body + h)));
    EXPECT_TRUE(log.contains(LM_ERROR, "the backup is refused")) << log.dump();
    EXPECT_EQ(state(conn()), live);
    EXPECT_EQ(state(*as_sql(victim)), victim_state);
  }

  ASSERT_TRUE(conn().execute("CREATE SEQUENCE keep_me"));
  const database::Connection::Backup_Set_Info first = forge(
      "DROP TABLE IF EXISTS `t`;\nCREATE TABLE `t` (\n  `id` int(11) NOT NULL,\n  `w` varchar(20) DEFAULT NULL,\n"
      "  PRIMARY KEY (`id`)\n) ENGINE=InnoDB;\nINSERT INTO `t` (`id`,`w`) VALUES\n(7,'old \\'format\\'');\n",
      "-- tessark mysql dump 1\n");
  ASSERT_TRUE(conn().restore(io_, first)) << conn().errmsg();
  EXPECT_EQ(rows(conn(), "SELECT id, w FROM t"), "[ i:7 s:old 'format' ]");
  EXPECT_EQ(rows(conn(), object_list), "[ s:BASE TABLE t ] [ s:SEQUENCE keep_me ]");
}

}  // namespace
