// The in-memory test back end (tests/plugins/test_kv_connector.cpp) as a context of the
// key-value conformance suite: a real plug-in, loaded through its record and ACE_DLL.

#include "connectors/kv/kv_context.h"
#include "plugins/test_kv_control.h"
#include "plugins/test_plugin_control.h"
#include "support/registry_fixture.h"

namespace test_support {

namespace {

Plugin_Library& memory_plugin() {
  static Plugin_Library library("test_kv_connector");
  return library;
}

const KV_Context& memory_context() {
  static const KV_Context context = {
      "Memory",
      [] { return record("key", "redis", plugin_path("test_kv_connector"), "_make_Test_KV_Connector"); },
      [](const Temp_Dir& tmp, const std::string& name, const std::string& prefix) {
        database::Options o(name);
        o.connector = "redis";
        o.path = tmp.path();  // the store: one per test folder
        o.key_prefix = prefix;
        o.set_flags(database::Options::PLAIN_PASSWORD);
        return o;
      },
      [] { return std::string(); },
      [](const Temp_Dir&) { memory_plugin().function<Test_KV_Reset_Fn>("test_kv_reset")(); },
      [](database::Connection& conn) { memory_plugin().function<Test_KV_Break_Fn>("test_kv_break")(&conn); },
      [](long long seconds) { memory_plugin().function<Test_KV_Advance_Fn>("test_kv_advance")(seconds); },
  };
  return context;
}

KV_Context_Registration registration(memory_context());

}  // namespace

}  // namespace test_support
