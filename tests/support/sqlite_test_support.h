#ifndef TESTS_SUPPORT_SQLITE_TEST_SUPPORT_H
#define TESTS_SUPPORT_SQLITE_TEST_SUPPORT_H

// Shared by the SQLite connector tests: loading the plug-in through a connector record and
// opening connections on files of a temporary folder.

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
#include "support/sql_trace.h"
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

// The trace printer and its helpers are shared with the SQL conformance suite.
using test_support::rows;
using test_support::Trace_Printer;
using test_support::value;

}  // namespace sqlite_test

#endif
