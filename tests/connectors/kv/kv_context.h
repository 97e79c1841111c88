#ifndef TESTS_CONNECTORS_KV_KV_CONTEXT_H
#define TESTS_CONNECTORS_KV_KV_CONTEXT_H

// The key-value conformance suite runs every case against every key-value back end of the build,
// each through one context (tests/connectors/conformance.h has the shape both suites share):
//
//   conformance::KV_Context my_context() { ... }
//   const conformance::Registrar<conformance::KV_Context> registered(my_context());
//
// Cases describe what an application sees through kv::Connection, so a back end passes them only
// by following the operation contracts of that header.

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "connectors/conformance.h"
#include "models/database/connection.h"
#include "models/database/options.h"
#include "support/temp_dir.h"

namespace conformance {

struct KV_Context {
  // Names the instantiation: test names end in "/<name>". Letters, digits and '_' only.
  std::string name;
  // The connector record (one object of a record file) that loads the back end's plug-in.
  std::function<std::string()> connector_record;
  // Empty (or null) when the back end can be reached; otherwise why not (every case is skipped).
  std::function<std::string()> unavailable;
  // Options of a database named `name` with key prefix `prefix`. Every database the suite asks
  // for must land on one store (one server and logical database), so that prefixes are what
  // keeps them apart. `tmp` is the case's own folder.
  std::function<database::Options(const test_support::Temp_Dir& tmp, const std::string& name, const std::string& prefix)>
      options;
  // Empties the store the databases of `tmp` share, the back end's own records included (which
  // prefixes are in use). Called before each case, and by cases that start over.
  std::function<void(const test_support::Temp_Dir& tmp)> clear_store;

  // Capabilities: null when the back end cannot do it; the cases that need it are skipped.
  // Makes every later operation of the connection fail as a lost link does.
  std::function<void(database::Connection& conn)> break_connection;
  // Moves the store's clock forward, so that expiry shows without waiting.
  std::function<void(long long seconds)> advance_clock;

  // Connects that must fail, one per way the context can provoke (a server that does not listen,
  // a wrong password, a path that names no store), with their kinds. `tmp` is the case's folder.
  std::function<std::vector<Failed_Connect<database::Options>>(const test_support::Temp_Dir& tmp)> failed_connects;
};

// Test names and failure messages show the context's name, not its address.
inline void PrintTo(const KV_Context* context, std::ostream* os) { *os << context->name; }

}  // namespace conformance

#endif
