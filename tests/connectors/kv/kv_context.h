#ifndef TESTS_CONNECTORS_KV_KV_CONTEXT_H
#define TESTS_CONNECTORS_KV_KV_CONTEXT_H

// What the key-value conformance suite needs to know about one back end. A back end joins the
// suite with one file that defines its context and registers it:
//
//   const test_support::KV_Context& my_context() { static KV_Context c = {...}; return c; }
//   static test_support::KV_Context_Registration registration(my_context());
//
// Every case of the suite then runs against it, named "<case>/<context name>".

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "models/database/connection.h"
#include "models/database/options.h"

namespace test_support {

class Temp_Dir;

struct KV_Context {
  std::string name;  // letters and digits only (part of the test names)
  // The connector record (one object of a record file) that loads the back end's plug-in.
  std::function<std::string()> connector_record;
  // Options of a database named `name` with key prefix `prefix`. Every database the suite asks
  // for must land on one store (one server and logical database), so that prefixes are what
  // keeps them apart. `tmp` is the test's own folder.
  std::function<database::Options(const Temp_Dir& tmp, const std::string& name, const std::string& prefix)> options;
  // Empty when the back end can be reached; otherwise why not (every case is then skipped).
  std::function<std::string()> unavailable;
  // Empties the store the databases of `tmp` share, the back end's own records included (which
  // prefixes are in use). Called before each case, and by cases that start over.
  std::function<void(const Temp_Dir& tmp)> clear_store;

  // Capabilities: null when the back end cannot do it; the cases that need it are skipped.
  // Makes every later operation of the connection fail as a lost link does.
  std::function<void(database::Connection& conn)> break_connection;
  // Moves the store's clock forward, so that expiry shows without waiting.
  std::function<void(long long seconds)> advance_clock;
};

// Test names and failure messages show the context's name, not its address.
inline void PrintTo(const KV_Context* context, std::ostream* os) { *os << context->name; }

// Every registered context, in registration order.
std::vector<const KV_Context*>& kv_contexts();

struct KV_Context_Registration {
  explicit KV_Context_Registration(const KV_Context& context) { kv_contexts().push_back(&context); }
};

}  // namespace test_support

#endif
