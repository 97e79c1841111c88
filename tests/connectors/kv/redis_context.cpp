// The Redis connector as a context of the key-value conformance suite, on logical database 1 of
// the shared test server (scripts/servers.sh).

#include "connectors/kv/kv_context.h"
#include "support/redis_test_support.h"
#include "support/unused_port.h"

namespace {

using database::Error_Kind;
using database::Options;
using test_support::Raw_Redis;

const int kLogicalDatabase = 1;

conformance::KV_Context redis_context() {
  conformance::KV_Context c;
  c.name = "Redis";
  c.connector_record = [] { return test_support::redis_record(); };
  c.unavailable = [] { return test_support::redis_unavailable(); };
  c.options = [](const test_support::Temp_Dir&, const std::string& name, const std::string& prefix) {
    return test_support::redis_options(name, prefix, kLogicalDatabase);
  };
  c.clear_store = [](const test_support::Temp_Dir&) { Raw_Redis(kLogicalDatabase).run({"FLUSHDB"}); };
  c.break_connection = [](database::Connection& conn) {
    Raw_Redis(kLogicalDatabase).kill_clients_of(conn.db().name(), kLogicalDatabase);
  };
  // The server's clock cannot be moved: advance_clock stays null.
  c.failed_connects = [](const test_support::Temp_Dir&) {
    std::vector<conformance::Failed_Connect<Options>> out;
    Options down = test_support::redis_options("down", "pd", kLogicalDatabase, test_support::unused_port());
    out.push_back({"nothing listens on the port", down, Error_Kind::CONNECTION_REFUSED});
    Options wrong = test_support::redis_options("wrong", "pw", kLogicalDatabase);
    wrong.password = "not-the-password";
    out.push_back({"a wrong password", wrong, Error_Kind::AUTHENTICATION});
    Options none = test_support::redis_options("none", "pn", kLogicalDatabase);
    none.password.clear();
    out.push_back({"no password for a server that wants one", none, Error_Kind::AUTHENTICATION});
    Options far = test_support::redis_options("far", "pf", 100000);
    out.push_back({"a logical database the server does not have", far, Error_Kind::NOT_FOUND});
    Options path = test_support::redis_options("path", "pp", kLogicalDatabase);
    path.path = "not-a-number";
    out.push_back({"a path that is no database number", path, Error_Kind::NOT_FOUND});
    // The connect of every case first uses database "a" of prefix "pa" on this store.
    out.push_back({"a database without prefix on a shared store",
                   test_support::redis_options("bare", "", kLogicalDatabase), Error_Kind::OTHER});
    return out;
  };
  return c;
}

const conformance::Registrar<conformance::KV_Context> registered(redis_context());

}  // namespace
