// The Redis connector through a Sentinel set as a context of the key-value conformance suite: the
// databases name the sentinels, not a host, and land on logical database 1 of whichever server
// is the master (scripts/servers.sh, sentinel_start).

#include "connectors/kv/kv_context.h"
#include "support/redis_test_support.h"

namespace {

const int kLogicalDatabase = 1;

conformance::KV_Context redis_sentinel_context() {
  conformance::KV_Context c;
  c.name = "RedisSentinel";
  c.connector_record = [] { return test_support::redis_record(); };
  c.unavailable = [] { return test_support::sentinel_unavailable(); };
  c.options = [](const test_support::Temp_Dir&, const std::string& name, const std::string& prefix) {
    return test_support::sentinel_options(name, prefix, kLogicalDatabase);
  };
  c.clear_store = [](const test_support::Temp_Dir&) {
    test_support::sentinel_master(kLogicalDatabase)->run({"FLUSHDB"});
  };
  c.break_connection = [](database::Connection& conn) {
    test_support::sentinel_master(kLogicalDatabase)->kill_clients_of(conn.db().name(), kLogicalDatabase);
  };
  // The server's clock cannot be moved: advance_clock stays null. The failed connects of a
  // single server are the plain Redis context's.
  return c;
}

const conformance::Registrar<conformance::KV_Context> registered(redis_sentinel_context());

}  // namespace
