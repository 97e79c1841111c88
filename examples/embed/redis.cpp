// The walk of main.cpp on a Redis server: a key-value database registered from one option
// string (its connector loaded by type), values with an expiry, a value as JSON, a hash, a scan,
// two threads, and the two errors a program meets most: a wrong command for a key and a server
// that is down. Built and run by scripts/test against the server it starts:
//
//   REDIS_PASSWORD=... embed_redis WORK_FOLDER "--host H --port P"
//
// The password never goes on a command line: this program reads it from its environment and
// hands it over in clear from code (Options::PLAIN_PASSWORD); the registry enciphers it.
#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>

#include "walk.h"
#include "models/database/kv/connection.h"
#include "models/database/connection.h"
#include "models/database/manager.h"
#include "models/database/options.h"

namespace kv = database::kv;
using walk::check;

namespace {

const char* const DB = "cache";

// Removes every key of the database (its prefix's keys only), so that a run starts clean.
bool clear_keys(kv::Connection& store) {
  kv::Scan_Handle keys = store.make_scan(kv::Scan_Option("*"));
  bool ok = true;
  // Scanned names are stored names, the prefix included: delete them as they stand.
  for (kv::Key& key : keys) ok = store.del(store.make_key(key.name(), kv::Key::NO_PREFIX)) != kv::Result::FAILED && ok;
  return ok && keys.errnum() == 0;
}

long long add_visits(int times) {
  database::Connection_Ptr conn = database::Manager::instance()->get_connection(DB);
  kv::Connection* store = kv::connection_of(conn);
  long long value = -1;
  for (int i = 0; store != nullptr && i < times; ++i) {
    if (store->incr(store->make_key("visits"), 1, value) != kv::Result::OK) return -1;
  }
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: REDIS_PASSWORD=... embed_redis WORK_FOLDER \"--host H --port P\"\n");
    return 2;
  }
  setenv("APPDATA", argv[1], 1);
  setenv("COMPONENT", "embed-redis", 1);
  walk::install_log();
  database::Manager* manager = database::Manager::instance();

  // 1. One option string, and the password from code. The key prefix keeps this database's keys
  // apart from every other database's on the server.
  database::Options options(DB);
  bool ok = options.parse(std::string("-c redis --key-prefix embed-walk -n 3 -p 1 -t 5 --config-path /dev/null ") +
                          argv[2]);
  const char* password = std::getenv("REDIS_PASSWORD");
  options.password = password != nullptr ? password : "";
  options.set_flags(database::Options::PLAIN_PASSWORD);
  check(ok && manager->register_database(options), "database registered and opened");

  {
    database::Connection_Ptr conn = manager->get_connection_r(DB);
    kv::Connection* store = kv::connection_of(conn);  // null for an SQL database
    check(store != nullptr, "a key-value connection");
    if (store == nullptr) return walk::finish("embed_redis");
    check(clear_keys(*store), "the database's keys cleared");

    // 2. Values with an expiry, and a value as JSON.
    long long ttl = 0;
    check(store->set(store->make_key("session:1").expire_seconds(60), "alice") == kv::Result::OK &&
              store->set(store->make_key("session:2").expire_seconds(60), "bob") == kv::Result::OK &&
              store->ttl(store->make_key("session:1"), ttl) == kv::Result::OK && ttl > 0 && ttl <= 60,
          "two values with a 60 s expiry (left: " + std::to_string(ttl) + " s)");
    std::string value;
    check(store->get(store->make_key("session:1"), value) == kv::Result::OK && value == "alice", "get: " + value);
    json_spirit::Object cart{{"items", 3}, {"total", 4.5}};
    json_spirit::Value back;
    check(store->set_json(store->make_key("cart:1"), cart) == kv::Result::OK &&
              store->get_json(store->make_key("cart:1"), back) == kv::Result::OK,
          "JSON in and out: " + json_spirit::JSON_Dump(back, false).str());

    // 3. A hash.
    kv::Hashes_Map<std::string> fields;
    check(store->hset(store->make_key("user:1"), "name", "alice") == kv::Result::OK &&
              store->hset(store->make_key("user:1"), "city", "Lyon") == kv::Result::OK &&
              store->hgetall(store->make_key("user:1"), fields) == kv::Result::OK && fields.size() == 2 &&
              *fields.value("city") == "Lyon",
          "a hash of two fields");

    // 4. A scan of this database's keys that match a pattern.
    int sessions = 0;
    kv::Scan_Handle keys = store->make_scan(kv::Scan_Option("session:*"));
    for (kv::Key& key : keys) sessions += !key.name().empty();
    check(sessions == 2 && keys.errnum() == 0, "scan finds the two sessions");
  }

  // 5. Two threads, each with a connection of its own, counting on one key.
  {
    std::thread a([] { add_visits(100); });
    std::thread b([] { add_visits(100); });
    a.join();
    b.join();
    database::Connection_Ptr conn = manager->get_connection_r(DB);
    kv::Connection* store = kv::connection_of(conn);
    std::string total;
    check(store->get(store->make_key("visits"), total) == kv::Result::OK && total == "200",
          "two threads counted 200 visits");
  }

  // 6. Errors: nothing throws; the object that failed says why through errnum()/errmsg().
  {
    database::Connection_Ptr conn = manager->get_connection_r(DB);
    kv::Connection* store = kv::connection_of(conn);
    std::string field;
    // A hash command on a key that holds a string: FAILED, and the server's reason.
    const kv::Result wrong = store->hget(store->make_key("session:1"), "name", field);
    // errnum() is the back end's own code; the kind is the same for every back end (here: the
    // key holds another type of value, the connection is fine to reuse).
    const database::Error_Kind kind = store->error_kind();
    check(wrong == kv::Result::FAILED && store->errnum() != 0 &&
              std::string(store->errmsg()).find("WRONGTYPE") != std::string::npos &&
              kind == database::Error_Kind::CONSTRAINT,
          "wrong command: " + std::to_string(store->errnum()) + " " + store->errmsg() + " (" +
              database::error_kind_name(kind) + ")");
    check(store->ping() && store->errnum() == 0, "the next success clears the connection's error");
    check(clear_keys(*store), "the database's keys removed");
  }
  {
    // A server that is down (nothing listens on port 1): no connection object exists to ask, so
    // the registration fails, errno says how and the pool's text says why; the failed connect's
    // kind (the server cannot be reached) is kept for this thread too.
    errno = 0;
    const bool registered =
        manager->register_database("down", "-c redis -t 1 --host 127.0.0.1 --port 1 --config-path /dev/null");
    const int err = errno;
    const std::string why = database::Manager::last_connection_failure();
    const database::Error_Kind kind = database::Connector::last_connect_failure_kind();
    check(!registered && err != 0 && why.find("connecting failed") != std::string::npos &&
              kind == database::Error_Kind::CONNECTION_REFUSED,
          "server down: errno " + std::to_string(err) + ", " + why + " (" + database::error_kind_name(kind) + ")");
  }

  database::Manager::close_instance();
  return walk::finish("embed_redis");
}
