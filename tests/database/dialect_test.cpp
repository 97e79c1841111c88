// The one table of back-end types and their dialects: every type has its name, its kind and a
// dialect that says what the core must not guess.
#include "models/database/dialect.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

using database::Database;
using database::Dialect;

namespace {

Database record(Database::Type type, const std::string& name, const std::string& host, unsigned int port,
                const std::string& path, const std::string& prefix = "") {
  Database db;
  db.type(type);
  db.name(name);
  db.host(host);
  db.port(port);
  db.path(path);
  db.options().key_prefix = prefix;
  return db;
}

// What the core needs of every type: a forgotten piece would otherwise fall through to a
// default (a server back end's second database left out of every backup set, an SQL back end
// writing another's DDL).
TEST(Dialect, EveryTypeHasItsNameKindAndDialect) {
  for (int n = Database::NONE + 1; n < Database::TYPE_COUNT; ++n) {
    const Database::Type type = static_cast<Database::Type>(n);
    SCOPED_TRACE(n);
    const char* name = Database::type_value_to_name(type);
    ASSERT_NE(name, nullptr) << "no row in Database::type_names";
    EXPECT_EQ(Database::type_name_to_value(name, std::strlen(name)), type);
    ASSERT_TRUE(Dialect::registered(type)) << name << " has no dialect";
    const Dialect& dialect = Dialect::of(type);
    EXPECT_EQ(dialect.type, type) << name;
    EXPECT_NE(dialect.kind, Database::KIND_NONE) << name;
    EXPECT_EQ(Database::type_kind(type), dialect.kind) << name;
    EXPECT_NE(dialect.storage_part, nullptr) << name;
    // Manager::load_connector finds the plug-in by the type's name and this factory.
    ASSERT_NE(dialect.connector_factory, nullptr) << name;
    EXPECT_EQ(std::strncmp(dialect.connector_factory, "_make_", 6), 0) << name;
    if (dialect.kind != Database::KIND_SQL) continue;
    EXPECT_NE(dialect.integer_id_type, nullptr) << name;
    EXPECT_NE(dialect.autoincrement, nullptr) << name;
    EXPECT_NE(dialect.script_marker, nullptr) << name;
    EXPECT_NE(dialect.list_tables_sql, nullptr) << name;
    EXPECT_NE(dialect.table_columns_sql, nullptr) << name;
    for (int k = 0; k < Dialect::COLUMN_KINDS; ++k) EXPECT_NE(dialect.column_types[k], nullptr) << name << " " << k;
    // The statement builder reads its text by the dialect's own rules.
    EXPECT_EQ(&vevaded::SQL::text_rules(static_cast<vevaded::SQL::Database_Type>(type)), &dialect.text_rules) << name;
  }
}

TEST(Dialect, NoneAndNumbersOutsideTheTableGetTheNeutralDialect) {
  for (int n : {static_cast<int>(Database::NONE), static_cast<int>(Database::TYPE_COUNT), -1, 1000}) {
    SCOPED_TRACE(n);
    const Database::Type type = static_cast<Database::Type>(n);
    EXPECT_FALSE(Dialect::registered(type));
    const Dialect& dialect = Dialect::of(type);
    EXPECT_EQ(dialect.kind, Database::KIND_NONE);
    EXPECT_EQ(Database::type_kind(type), Database::KIND_NONE);
    EXPECT_EQ(dialect.storage_part, nullptr);
    EXPECT_STREQ(dialect.integer_id_type, "integer");
    EXPECT_STREQ(dialect.autoincrement, "");
    EXPECT_EQ(dialect.script_marker, nullptr);
  }
}

// A second dialect for a type, one without a storage identity, and one for no type are refused
// and change nothing.
TEST(Dialect, RegistrationRefusesWhatWouldBreakTheTable) {
  const Dialect& before = Dialect::of(Database::SQLITE);
  Dialect again;
  again.type = Database::SQLITE;
  again.kind = Database::KIND_SQL;
  again.storage_part = [](const Database&) { return std::string("x"); };
  testing::internal::CaptureStderr();
  EXPECT_FALSE(database::Dialect_Registration(again).ok());
  Dialect no_identity;
  no_identity.type = Database::MYSQL;
  EXPECT_FALSE(database::Dialect_Registration(no_identity).ok());
  Dialect no_type = again;
  no_type.type = Database::NONE;
  EXPECT_FALSE(database::Dialect_Registration(no_type).ok());
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("the type has one already"), std::string::npos) << said;
  EXPECT_NE(said.find("no storage identity"), std::string::npos) << said;
  EXPECT_NE(said.find("no such type"), std::string::npos) << said;
  EXPECT_EQ(&Dialect::of(Database::SQLITE), &before);
}

// What tells two records' stores apart beside host, port and path.
TEST(Dialect, StorageParts) {
  auto part = [](const Database& db) { return Dialect::of(db).storage_part(db); };
  // Each database of a MySQL-family server is dumped on its own.
  EXPECT_NE(part(record(Database::MYSQL, "a", "h", 3306, "")), part(record(Database::MYSQL, "b", "h", 3306, "")));
  // Each key prefix of a Redis database is backed up on its own; one prefix is one store.
  EXPECT_NE(part(record(Database::REDIS, "a", "h", 6379, "0", "p1:")),
            part(record(Database::REDIS, "b", "h", 6379, "0", "p2:")));
  EXPECT_EQ(part(record(Database::REDIS, "a", "h", 6379, "0", "p1:")),
            part(record(Database::REDIS, "b", "h", 6379, "0", "p1:")));
  // An SQLite file is the store, whatever the record's name.
  EXPECT_EQ(part(record(Database::SQLITE, "a", "", 0, "/x.db")), part(record(Database::SQLITE, "b", "", 0, "/x.db")));
}

TEST(Dialect, InMemoryStores) {
  struct Case {
    Database::Type type;
    const char* path;
    bool in_memory;
  } cases[] = {
      {Database::SQLITE, ":memory:", true},
      {Database::SQLITE, "file::memory:?cache=shared", true},
      {Database::SQLITE, "file:x?mode=memory", true},
      {Database::SQLITE, "file:x.db", false},
      {Database::SQLITE, "memory.db", false},
      {Database::MYSQL, ":memory:", false},
      {Database::REDIS, ":memory:", false},
      {Database::NONE, ":memory:", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(record(c.type, "m", "", 0, c.path).in_memory(), c.in_memory) << c.type << " " << c.path;
  }
}

// One classification of declared column types, whichever back end declared them.
TEST(Dialect, ColumnKinds) {
  struct Case {
    const char* declared;
    bool known;
    Dialect::Column_Kind kind;
  } cases[] = {
      {"INT", true, Dialect::INTEGER_COLUMN},
      {"bigint(20) unsigned", true, Dialect::INTEGER_COLUMN},
      {"TINYINT(1)", true, Dialect::INTEGER_COLUMN},
      {"int zerofill", true, Dialect::INTEGER_COLUMN},
      {"year", true, Dialect::INTEGER_COLUMN},
      {"double precision", true, Dialect::REAL_COLUMN},
      {"FLOAT", true, Dialect::REAL_COLUMN},
      {"varchar(128)", true, Dialect::TEXT_COLUMN},
      {"VARYING CHARACTER(5)", true, Dialect::TEXT_COLUMN},
      {"datetime", true, Dialect::TEXT_COLUMN},
      {"longblob", true, Dialect::BLOB_COLUMN},
      {"varbinary(16)", true, Dialect::BLOB_COLUMN},
      {"", false, Dialect::TEXT_COLUMN},
      {"decimal(10,2)", false, Dialect::TEXT_COLUMN},
      {"json", false, Dialect::TEXT_COLUMN},
  };
  for (const Case& c : cases) {
    Dialect::Column_Kind kind = Dialect::TEXT_COLUMN;
    EXPECT_EQ(Dialect::column_kind(c.declared, kind), c.known) << c.declared;
    if (c.known) {
      EXPECT_EQ(kind, c.kind) << c.declared;
    }
  }
  for (int k = 0; k < Dialect::COLUMN_KINDS; ++k) {
    Dialect::Column_Kind back = Dialect::TEXT_COLUMN;
    ASSERT_TRUE(Dialect::column_kind_of_name(Dialect::column_kind_name(static_cast<Dialect::Column_Kind>(k)), back));
    EXPECT_EQ(back, k);
  }
  Dialect::Column_Kind none = Dialect::REAL_COLUMN;
  EXPECT_FALSE(Dialect::column_kind_of_name("Integer", none));
  EXPECT_EQ(none, Dialect::REAL_COLUMN);
}

// The column types the tools write: the words the existing imports and copies have always used.
TEST(Dialect, ColumnTypesOfEachSqlDialect) {
  const char* const mysql[] = {"bigint", "double", "longtext", "longblob"};
  const char* const sqlite[] = {"integer", "real", "text", "blob"};
  for (int k = 0; k < Dialect::COLUMN_KINDS; ++k) {
    const auto kind = static_cast<Dialect::Column_Kind>(k);
    EXPECT_STREQ(Dialect::of(Database::MYSQL).column_type(kind), mysql[k]);
    EXPECT_STREQ(Dialect::of(Database::SQLITE).column_type(kind), sqlite[k]);
  }
}

}  // namespace
