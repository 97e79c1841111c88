#ifndef TESTS_CONNECTORS_SQL_SQL_CONTEXT_H
#define TESTS_CONNECTORS_SQL_SQL_CONTEXT_H

// The SQL conformance suite runs every case against every SQL connector of the build, each
// through one context (tests/connectors/conformance.h has the shape both suites share):
//
//   conformance::SQL_Context my_context() { ... }
//   const conformance::Registrar<conformance::SQL_Context> registered(my_context());

#include <functional>
#include <ostream>
#include <map>
#include <string>
#include <vector>

#include "connectors/conformance.h"
#include "models/database/connection.h"
#include "models/database/database.h"
#include "models/database/sql/connection.h"
#include "support/temp_dir.h"

namespace conformance {

struct SQL_Context {
  // Names the instantiation: test names end in "/<name>". Letters, digits and '_' only.
  std::string name;

  // Loads the connector (as a host does, through its record); false with the reason when the
  // back end cannot be reached here, which fails every case of the context.
  std::function<bool(std::string& why)> load;

  // For a back end whose server a run by hand may lack (scripts/test always starts it): empty
  // when the server is named, otherwise why not, and every case of the context is skipped with
  // that reason. Null: never skipped.
  std::function<std::string()> unavailable;

  // A record of a new, empty store for one case. `dir` is the case's own temporary folder (for
  // back ends that keep files); `name` is unique within the case only. CTest runs cases as
  // separate processes at the same time, so a server back end makes the store it names unique
  // across them (from the folder's name, say) and starts it empty. The cases that need it gone
  // call remove_store(); the rest leave it to the server's throw-away data folder.
  std::function<database::Database(const std::string& name, const test_support::Temp_Dir& dir)> make_db;

  // Dialect snippets, used in CREATE TABLE of the cases.
  std::string integer_type = "BIGINT";       // 64-bit signed integers
  std::string real_type = "DOUBLE PRECISION";  // doubles
  std::string text_type = "TEXT";            // text of any length, any bytes including NUL
  std::string blob_type = "BLOB";            // bytes
  std::string auto_key = "INTEGER PRIMARY KEY";  // an integer key numbered by the store
  // Declares an engine or table options after ")" in CREATE TABLE (for foreign keys), or empty.
  std::string table_suffix;
  // The inventory example schema (examples/inventory) at revision 1 as its descriptor wrote it
  // in this dialect, holding category "tools" and its item "hammer" (whatever keys the store
  // gave them: a cluster steps its keys by its number of nodes): the starting point of the
  // update scripts in examples/schema_updates.
  std::string inventory_revision_1;
  // The update scripts of that schema for a back end that examples/schema_updates has none for:
  // step folder ("r1_to_r2") to the script's text, written as <type>.sql into the case's copy of
  // the steps. Empty: the examples' own <type>.sql are used.
  std::map<std::string, std::string> inventory_updates;
  // True where a schema change does not wait for another connection's open transaction but
  // rolls that transaction back (a cluster's total-order DDL): a restore then goes through, and
  // the open transaction is the one that fails.
  bool ddl_rolls_back_open_transactions = false;

  // Makes a waiting lock give up at once on a connection (a statement run on it), where the
  // record's busy timeout does not already (SQLite waits busy_timeout() of the record).
  std::string short_lock_wait;
  // What a write that finds the table locked by another connection's transaction fails with:
  // BUSY where the store refuses at once, TIMEOUT where it waits out a lock.
  database::Error_Kind lock_wait_kind = database::Error_Kind::BUSY;

  // Makes the link of `conn` go away as a lost server's does (killed by the server, or closed for
  // a file), so that every later operation fails; null when the back end cannot.
  std::function<void(database::sql::Connection& conn)> break_connection;

  // Connects that must fail, one per way the context can provoke (a server that does not listen,
  // a wrong password, a folder that is not there), with their kinds. `dir` is the case's folder.
  std::function<std::vector<Failed_Connect<database::Database>>(const test_support::Temp_Dir& dir)> failed_connects;
};

// Test names and failure messages show the context's name, not its address.
inline void PrintTo(const SQL_Context* context, std::ostream* os) { *os << context->name; }

}  // namespace conformance

#endif
