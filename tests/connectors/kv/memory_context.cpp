// The in-memory test back end (tests/plugins/test_kv_connector.cpp) as a context of the
// key-value conformance suite: a real plug-in, loaded through its record and ACE_DLL.

#include "connectors/kv/kv_context.h"
#include "plugins/test_kv_control.h"
#include "plugins/test_plugin_control.h"
#include "support/registry_fixture.h"

namespace {

using test_support::Plugin_Library;

Plugin_Library& memory_plugin() {
  static Plugin_Library library("test_kv_connector");
  return library;
}

database::Options memory_options(const test_support::Temp_Dir& tmp, const std::string& name, const std::string& prefix) {
  database::Options o(name);
  o.connector = "redis";
  o.path = tmp.path();  // the store: one per test folder
  o.key_prefix = prefix;
  o.set_flags(database::Options::PLAIN_PASSWORD);
  return o;
}

conformance::KV_Context memory_context() {
  conformance::KV_Context c;
  c.name = "Memory";
  c.connector_record = [] {
    return test_support::record("key", "redis", test_support::plugin_path("test_kv_connector"), "_make_Test_KV_Connector");
  };
  c.options = memory_options;
  c.clear_store = [](const test_support::Temp_Dir&) { memory_plugin().function<Test_KV_Reset_Fn>("test_kv_reset")(); };
  c.break_connection = [](database::Connection& conn) {
    memory_plugin().function<Test_KV_Break_Fn>("test_kv_break")(&conn);
  };
  c.advance_clock = [](long long seconds) { memory_plugin().function<Test_KV_Advance_Fn>("test_kv_advance")(seconds); };
  // An in-memory store cannot be unreachable; its one refusal of its own is a database without
  // prefix on a store that prefixed ones use ("a" and "b" of every case).
  c.failed_connects = [](const test_support::Temp_Dir& tmp) {
    return std::vector<conformance::Failed_Connect<database::Options>>{
        {"a database without prefix on a shared store", memory_options(tmp, "bare", ""), database::Error_Kind::OTHER}};
  };
  return c;
}

const conformance::Registrar<conformance::KV_Context> registered(memory_context());

}  // namespace
