// The Redis connector as a context of the key-value conformance suite, on logical database 1 of
// the shared test server (scripts/servers.sh).

#include "connectors/kv/kv_context.h"
#include "support/redis_test_support.h"

namespace test_support {

namespace {

const int kLogicalDatabase = 1;

const KV_Context& redis_context() {
  static const KV_Context context = {
      "Redis",
      [] { return redis_record(); },
      [](const Temp_Dir&, const std::string& name, const std::string& prefix) {
        return redis_options(name, prefix, kLogicalDatabase);
      },
      [] { return redis_unavailable(); },
      [](const Temp_Dir&) { Raw_Redis(kLogicalDatabase).run({"FLUSHDB"}); },
      [](database::Connection& conn) { Raw_Redis(kLogicalDatabase).kill_clients_of(conn.db().name(), kLogicalDatabase); },
      nullptr,  // the server's clock cannot be moved
  };
  return context;
}

KV_Context_Registration registration(redis_context());

}  // namespace

}  // namespace test_support
