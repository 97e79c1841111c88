/*
 * Tests the Database record: conversion between type names and values, type kinds, defaults, the
 * accessors over its options, how the password is stored, where the cipher key comes from, and the
 * table-name map. It also tests how Metadata decodes its revision and flags. Database_Test_Access
 * reads the private stored password so tests can compare it with the plain text. The fixture
 * resets the cipher key before and after each test and clears the key variable from the
 * environment, so a key set in one test cannot leak into the next.
 */
#include "models/database/database.h"
#include "models/database/metadata.h"

#include <cstring>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

using database::Database;
using plinth::secure_string;

namespace database {
// The stored form of a password, which the interface never hands out.
struct Database_Test_Access {
  // Reading password_ requires Database to grant this struct access; it returns the stored
  // enciphered form by reference.
  static const secure_string& enciphered(const Database& db) { return db.password_; }
};
}  // namespace database

namespace {

const secure_string& enciphered(const Database& db) { return database::Database_Test_Access::enciphered(db); }

// Every test starts from the built-in key, whatever the environment says.
class Database_Test : public ::testing::Test {
protected:
  void SetUp() override { Database::reset_cipher_key(); }
  void TearDown() override { Database::reset_cipher_key(); }
  // This member is built before SetUp runs, so reset_cipher_key there already sees the variable
  // cleared.
  test_support::Env_Guard env_key_{"TESSARK_DATABASE_CIPHER_KEY", nullptr};
};

// type_name_to_value takes a pointer and a length, and the length must equal the stored name's
// length, so there are no prefix matches. A null name or a zero length gives NONE.
TEST_F(Database_Test, TypeNameToValue) {
  struct Case {
    const char* name;
    std::size_t len;
    Database::Type expected;
  } cases[] = {
      {"mysql", 5, Database::MYSQL},
      {"sqlite", 6, Database::SQLITE},
      {"redis", 5, Database::REDIS},
      {"MYSQL", 5, Database::NONE},   // case matters
      {"mysql", 4, Database::NONE},   // length must equal the stored one
      {"mysqlx", 6, Database::NONE},  // a longer name that begins with mysql
      {"sqlit", 5, Database::NONE},
      {nullptr, 5, Database::NONE},
      {"", 0, Database::NONE},
      {"redis", 0, Database::NONE},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Database::type_name_to_value(c.name, c.len), c.expected)
        << (c.name != nullptr ? c.name : "(null)") << " / " << c.len;
  }
}

TEST_F(Database_Test, TypeValueToName) {
  EXPECT_EQ(Database::type_value_to_name(Database::NONE), nullptr);
  // NONE and values outside the enumeration give null, not a table lookup out of range.
  EXPECT_EQ(Database::type_value_to_name(static_cast<Database::Type>(7)), nullptr);
  EXPECT_STREQ(Database::type_value_to_name(Database::MYSQL), "mysql");
  EXPECT_STREQ(Database::type_value_to_name(Database::SQLITE), "sqlite");
  EXPECT_STREQ(Database::type_value_to_name(Database::REDIS), "redis");
  // The table is closed by a null row, in the order mysql, redis, sqlite.
  EXPECT_STREQ(Database::type_names[0].key, "mysql");
  EXPECT_STREQ(Database::type_names[1].key, "redis");
  EXPECT_STREQ(Database::type_names[2].key, "sqlite");
  EXPECT_EQ(Database::type_names[3].key, nullptr);
}

// Hosts route commands by kind; a type outside the enumeration is neither kind.
TEST_F(Database_Test, TypeKind) {
  EXPECT_EQ(Database::type_kind(Database::MYSQL), Database::KIND_SQL);
  EXPECT_EQ(Database::type_kind(Database::SQLITE), Database::KIND_SQL);
  EXPECT_EQ(Database::type_kind(Database::REDIS), Database::KIND_KEY_VALUE);
  EXPECT_EQ(Database::type_kind(Database::NONE), Database::KIND_NONE);
  EXPECT_EQ(Database::type_kind(static_cast<Database::Type>(7)), Database::KIND_NONE);
  // A default record has type NONE and so kind NONE; the kind follows whatever type is set later.
  Database db;
  EXPECT_EQ(db.kind(), Database::KIND_NONE);
  db.type(Database::REDIS);
  EXPECT_EQ(db.kind(), Database::KIND_KEY_VALUE);
}

// A default record has backup on and subtype MySQL, even though its type is NONE.
TEST_F(Database_Test, Defaults) {
  Database db;
  EXPECT_TRUE(db.backup());
  EXPECT_EQ(db.type(), Database::NONE);
  EXPECT_EQ(db.metadata(), nullptr);
  EXPECT_EQ(db.subtype(), Database::MySQL);
  EXPECT_EQ(db.connect_timeout(), 5);
  EXPECT_EQ(db.backup_pages_number(), 1000);
  EXPECT_EQ(db.backup_sleep_msec(), 100);
  EXPECT_EQ(db.max_conn_number(), 5u);
  EXPECT_EQ(db.max_conn_pool_size(), 2u);
  EXPECT_EQ(db.port(), 0u);
  EXPECT_TRUE(db.key().empty());
  EXPECT_TRUE(db.password().empty());
  EXPECT_TRUE(db.table_names().empty());
}

// The setters write into options(), and options(o) replaces the whole set, so the name comes from
// o.
TEST_F(Database_Test, AccessorsAreViewsOnTheOptions) {
  Database db;
  db.name("main");
  db.path("/var/db/main.sqlite");
  db.max_conn_number(9);
  EXPECT_EQ(db.options().name, "main");
  EXPECT_EQ(db.options().path, "/var/db/main.sqlite");
  EXPECT_EQ(db.options().max_conn_number, 9u);

  database::Options o("other");
  o.host = "db.example";
  db.options(o);
  EXPECT_EQ(db.name(), "other");
  EXPECT_EQ(db.host(), "db.example");

  // Connectors get the record as const and still record the server variant.
  const Database& cdb = db;
  // subtype can be set through a const reference, and the change is visible through the non-const
  // record.
  cdb.subtype(Database::MariaDB);
  EXPECT_EQ(db.subtype(), Database::MariaDB);
}

TEST_F(Database_Test, PasswordIsStoredEncipheredOnly) {
  // For each password, including one with non-ASCII UTF-8 bytes, password() reads back the plain
  // text, while the stored form is non-empty, differs from it, and does not contain it anywhere.
  for (const char* plain : {"s3cret", "x", "a much longer password with spaces and \xc3\xa9"}) {
    Database db;
    db.password(secure_string(plain));
    EXPECT_EQ(db.password(), secure_string(plain));
    EXPECT_FALSE(enciphered(db).empty());
    EXPECT_NE(enciphered(db), secure_string(plain));
    EXPECT_EQ(enciphered(db).find(plain), secure_string::npos);
  }
  Database db;
  db.password(secure_string("first"));
  // A later password replaces the earlier one.
  db.password(secure_string("second"));
  EXPECT_EQ(db.password(), secure_string("second"));
  // No password is nothing to encipher: stored empty, read back empty, and it replaces an
  // earlier one.
  db.password(secure_string());
  EXPECT_TRUE(enciphered(db).empty());
  EXPECT_EQ(db.password(), secure_string());
}

// Copy construction and assignment both carry the stored form byte for byte, so the copies read
// back the same password under the same key.
TEST_F(Database_Test, CopiesCarryTheEncipheredPassword) {
  Database db;
  db.name("main");
  db.password(secure_string("pw"));
  db.table_name("t", "t_main");

  Database copy(db);
  EXPECT_EQ(enciphered(copy), enciphered(db));
  EXPECT_EQ(copy.password(), secure_string("pw"));
  EXPECT_EQ(copy.name(), "main");
  EXPECT_EQ(copy.table_names().at("t"), "t_main");

  Database assigned;
  assigned = db;
  EXPECT_EQ(enciphered(assigned), enciphered(db));
  EXPECT_EQ(assigned.password(), secure_string("pw"));
}

TEST_F(Database_Test, CipherKeyIsASetting) {
  EXPECT_EQ(Database::cipher_key(), secure_string("P!L@M#Q$Z%W^R&5093"));

  Database db;
  db.password(secure_string("pw"));

  // A different key cannot read what the built-in one enciphered.
  Database::cipher_key(secure_string("another key"));
  EXPECT_EQ(Database::cipher_key(), secure_string("another key"));
  EXPECT_NE(db.password(), secure_string("pw"));
  db.password(secure_string("pw2"));
  EXPECT_EQ(db.password(), secure_string("pw2"));

  Database::reset_cipher_key();
  // pw2 was enciphered under "another key", so after the reset it no longer reads back; a password
  // set under the built-in key does.
  EXPECT_NE(db.password(), secure_string("pw2"));
  Database other;
  other.password(secure_string("pw"));
  EXPECT_EQ(other.password(), secure_string("pw"));
}

TEST_F(Database_Test, CipherKeyFromEnvironmentUnlessSetInCode) {
  test_support::Env_Guard env("TESSARK_DATABASE_CIPHER_KEY", "from-env-key");
  EXPECT_EQ(Database::cipher_key(), secure_string("from-env-key"));

  Database db;
  db.password(secure_string("pw"));
  {
    // The environment key is what enciphered it: only that key reads it back.
    test_support::Env_Guard none("TESSARK_DATABASE_CIPHER_KEY", nullptr);
    // The key is resolved again on each read: with the variable unset, the built-in key is used
    // and the password does not read back; restoring the variable restores it.
    EXPECT_NE(db.password(), secure_string("pw"));
  }
  EXPECT_EQ(db.password(), secure_string("pw"));

  // A key set in code takes precedence over the environment variable.
  Database::cipher_key(secure_string("code key"));
  EXPECT_EQ(Database::cipher_key(), secure_string("code key"));
}

// table_name inserts or replaces by key, so two keys remain and "jobs" holds the later value.
TEST_F(Database_Test, TableNameInsertsOrReplaces) {
  Database db;
  db.table_name("jobs", "jobs_a");
  db.table_name("jobs", "jobs_b");
  db.table_name("files", "files_a");
  ASSERT_EQ(db.table_names().size(), 2u);
  EXPECT_EQ(db.table_names().at("jobs"), "jobs_b");
  EXPECT_EQ(db.table_names().at("files"), "files_a");
}

// Stubs the script hooks and inherits the constructor so the abstract Metadata can be
// instantiated.
class Test_Metadata : public database::Metadata {
public:
  using Metadata::Metadata;
  std::string get_create_script(const Database&) const override { return {}; }
  std::string get_drop_script(const Database&) const override { return {}; }
  bool get_template_table_sql(const Database&, const std::string&, const std::string&,
                              std::ostringstream&) const override {
    return false;
  }
};

// Revisions below 1 are stored as 1 (0 and -4 both become 1), while 17 is kept. Flag bit 0 sets
// encrypt and bit 1 sets common, so 1 gives encrypt only, 2 gives common only, and 3 gives both.
TEST(Metadata_Test, RevisionAndFlags) {
  struct Case {
    long long revision;
    unsigned long long flags;
    long long stored;
    bool encrypt;
    bool common;
  } cases[] = {
      {0, 0, 1, false, false},
      {-4, 1, 1, true, false},
      {1, 2, 1, false, true},
      {17, 3, 17, true, true},
  };
  for (const Case& c : cases) {
    Test_Metadata m("schema", c.revision, c.flags);
    EXPECT_EQ(m.name(), "schema");
    EXPECT_EQ(m.revision(), c.stored) << c.revision;
    EXPECT_EQ(m.encrypt(), c.encrypt) << c.flags;
    EXPECT_EQ(m.common(), c.common) << c.flags;
  }
}

}  // namespace
