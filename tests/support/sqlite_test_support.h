#ifndef TESTS_SQLITE_TEST_SUPPORT_H
#define TESTS_SQLITE_TEST_SUPPORT_H

// Shared by the SQLite connector tests: loading the plug-in through a connector record, opening
// connections on files of a temporary folder, and a printer that writes every call it gets as
// compact text so that whole outputs compare with one string.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "models/database/connector_conf.h"
#include "models/database/manager.h"
#include "models/database/sql/connection.h"
#include "models/database/sql/connector.h"
#include "models/database/sql/printers/query_result_printer.h"
#include "platform/zudedoder/json_base_conf.h"
#include "support/temp_dir.h"

namespace sqlite_test {

using database::Connection_Ptr;
using database::Database;
namespace sql = database::sql;

// The shipped connector record, loaded as a host loads it. A host finds the plug-in by its bare
// name on the library search path, which the loader fixes when the process starts; the test
// names the build's copy by its full path instead and keeps the rest of the record.
inline sql::Connector* connector() {
  database::Manager* manager = database::Manager::instance();
  if (database::Connector* c = manager->get_connector(Database::SQLITE)) return dynamic_cast<sql::Connector*>(c);
  std::ifstream in(std::string(TESSARK_SOURCE_DIR) + "/examples/sqlite/connectors.json");
  std::string record((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string bare = "\"database_sqlite\"";
  const std::string::size_type at = record.find(bare);
  if (at == std::string::npos) return nullptr;
  const char* dir = std::getenv("TESSARK_PLUGIN_DIR");
  record.replace(at, bare.size(),
                 "\"" + std::string(dir != nullptr ? dir : TESSARK_PLUGIN_DIR) + "/libdatabase_sqlite.so\"");
  static test_support::Temp_Dir records;
  plinth::load_json_config(records.write("connectors.json", record), database::Connector_Conf());
  return dynamic_cast<sql::Connector*>(manager->get_connector(Database::SQLITE));
}

inline Database make_db(const std::string& name, const std::string& path, long long timeout = 2) {
  Database db;
  db.name(name);
  db.type(Database::SQLITE);
  db.path(path);
  db.connect_timeout(timeout);
  return db;
}

// A connection outside any pool; dropping the handle gives it back to the connector.
inline Connection_Ptr open(const Database& db) {
  sql::Connector* c = connector();
  if (c == nullptr) return Connection_Ptr();
  return Connection_Ptr(c->connect(db));
}

inline sql::Connection* as_sql(const Connection_Ptr& p) { return dynamic_cast<sql::Connection*>(p.get()); }

// Writes "[", "]", "{", "}", "k:key", "N:name", "i:1", "d:1.5", "s:text", "b:hex", "n" separated
// by spaces.
class Trace_Printer : public sql::Query_Result_Printer {
public:
  std::string out;
  int fail_after = -1;  // refuse the call after this many

  bool start_map() override { return put("{"); }
  bool end_map() override { return put("}"); }
  bool start_array() override { return put("["); }
  bool end_array() override { return put("]"); }
  bool print_key(int, const char* key) override { return put(std::string("k:") + key); }
  bool print_name(int, const char* name) override { return put(std::string("N:") + name); }
  bool print_int(int, const char*, long long v) override { return put("i:" + std::to_string(v)); }
  bool print_uint(int, const char*, unsigned long long v) override { return put("u:" + std::to_string(v)); }
  bool print_null(int, const char*) override { return put("n"); }
  bool print_double(int, const char*, double v) override {
    char buf[64];
    std::snprintf(buf, sizeof buf, "d:%.17g", v);
    return put(buf);
  }
  bool print_bool(int, const char*, bool v) override { return put(v ? "true" : "false"); }
  bool print_cstr(int, const char*, const char* s, unsigned long long len) override {
    return put("s:" + std::string(s, len));
  }
  bool print_custr(int, const char*, const unsigned char* data, unsigned long long len) override {
    static const char digits[] = "0123456789abcdef";
    std::string hex = "b:";
    for (unsigned long long i = 0; i < len; ++i) {
      hex += digits[data[i] >> 4];
      hex += digits[data[i] & 15];
    }
    return put(hex);
  }
  bool print_json(int, const char*, const json_spirit::Value&) override { return put("json"); }

private:
  bool put(const std::string& token) {
    if (fail_after == 0) return false;
    if (fail_after > 0) --fail_after;
    if (!out.empty()) out += ' ';
    out += token;
    return true;
  }
};

// Every row of a statement as trace text (empty with a failure noted by gtest).
inline std::string rows(sql::Connection& conn, const std::string& text) {
  Trace_Printer p;
  EXPECT_TRUE(conn.query(text, static_cast<const std::map<std::string, sql::Binding_Value>*>(nullptr), p,
                         sql::Connection::GEN_ROWS))
      << conn.errmsg();
  return p.out;
}

inline std::string value(sql::Connection& conn, const std::string& text) {
  Trace_Printer p;
  EXPECT_TRUE(conn.query(text, static_cast<const std::map<std::string, sql::Binding_Value>*>(nullptr), p,
                         sql::Connection::GEN_FIRST_VALUE))
      << conn.errmsg();
  return p.out;
}

}  // namespace sqlite_test

#endif
