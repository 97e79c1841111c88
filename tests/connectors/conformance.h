#ifndef TESTS_CONNECTORS_CONFORMANCE_H
#define TESTS_CONNECTORS_CONFORMANCE_H

// The shape both conformance suites share: tests/connectors/sql/ for the SQL back ends,
// tests/connectors/kv/ for the key-value ones. A suite is one program whose cases run once per
// context, named "<case>/<context name>". A back end joins a suite with one file in the suite's
// folder, <connector>_context.cpp (or <connector>_<setting>_context.cpp for one more context of
// the same connector), that builds its context and registers it:
//
//   conformance::SQL_Context my_context() { conformance::SQL_Context c; c.name = "My"; ...; return c; }
//   const conformance::Registrar<conformance::SQL_Context> registered(my_context());
//
// The suite's CMakeLists.txt (tessark_conformance_suite) links a context file in when its
// connector is part of the build; a file whose first word names no connector of the tree (a test
// plug-in's context) is always linked in. What a connector does beyond the shared contract is
// tested in its own folder, tests/connectors/<connector>/.

#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "models/database/connection.h"

namespace conformance {

// A connect that must fail: the connector returns nothing, leaves a reason with
// Connector::connect_failed() and gives it the kind `kind`. `Record` is what the suite connects
// with (a Database for the SQL suite, Options for the key-value one).
template <class Record>
struct Failed_Connect {
  std::string what;  // names the case in failure messages ("nothing listens on the port")
  Record record;
  database::Error_Kind kind = database::Error_Kind::OTHER;
};

// Every registered context of one suite, in the order of registration. A deque: the addresses the
// cases hold stay valid while later contexts register.
template <class Context>
std::deque<Context>& contexts() {
  static std::deque<Context> all;
  return all;
}

// Registers a context (copied) when the program starts.
template <class Context>
struct Registrar {
  explicit Registrar(const Context& context) { contexts<Context>().push_back(context); }
};

// The parameters of a suite's INSTANTIATE_TEST_SUITE_P.
template <class Context>
std::vector<const Context*> all_contexts() {
  std::vector<const Context*> out;
  for (const Context& c : contexts<Context>()) out.push_back(&c);
  return out;
}

// Test names show the context's name, not its address.
template <class Context>
std::string context_name(const ::testing::TestParamInfo<const Context*>& info) {
  return info.param->name;
}

// Why the context's cases are skipped (its `unavailable` says), or empty.
template <class Context>
std::string unavailable(const Context& context) {
  return context.unavailable ? context.unavailable() : std::string();
}

}  // namespace conformance

#endif
