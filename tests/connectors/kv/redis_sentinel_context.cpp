// The Redis connector through a Sentinel set as a context of the key-value conformance suite: the
// databases name the sentinels, not a host, and land on logical database 1 of whichever server
// is the master (scripts/servers.sh, sentinel_start).

#include "connectors/kv/kv_context.h"
#include "support/redis_test_support.h"

namespace test_support {

namespace {

const int kLogicalDatabase = 1;

const KV_Context& redis_sentinel_context() {
  static const KV_Context context = {
      "RedisSentinel",
      [] { return redis_record(); },
      [](const Temp_Dir&, const std::string& name, const std::string& prefix) {
        return sentinel_options(name, prefix, kLogicalDatabase);
      },
      [] { return sentinel_unavailable(); },
      [](const Temp_Dir&) { sentinel_master(kLogicalDatabase)->run({"FLUSHDB"}); },
      [](database::Connection& conn) {
        sentinel_master(kLogicalDatabase)->kill_clients_of(conn.db().name(), kLogicalDatabase);
      },
      nullptr,  // the server's clock cannot be moved
  };
  return context;
}

KV_Context_Registration registration(redis_sentinel_context());

}  // namespace

}  // namespace test_support
