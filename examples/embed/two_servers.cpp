// A MariaDB database and a Redis database, each from one option string; a query and a get.
//   REDIS_PASSWORD=... two_servers "--host H --port P --user U --password-file F" "--host H --port P"
#include <cstdio>
#include <cstdlib>
#include <string>

#include "models/database/kv/connection.h"
#include "models/database/manager.h"
#include "models/database/sql/connection.h"
#include "models/database/sql/legacy_cursor.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  database::Manager* manager = database::Manager::instance();
  // Each "-c" type loads its connector; F holds the password's configuration form (0600).
  bool ok = manager->register_database("tessark_shop", std::string("-c mysql ") + argv[1]);
  database::Options cache("cache");  // the clear password only ever from code
  ok = cache.parse(std::string("-c redis --key-prefix shop ") + argv[2]) && ok;
  cache.password = std::getenv("REDIS_PASSWORD") ? std::getenv("REDIS_PASSWORD") : "";
  cache.set_flags(database::Options::PLAIN_PASSWORD);
  if (!manager->register_database(cache) || !ok) return 1;
  {
    database::Connection_Ptr conn = manager->get_connection_r("tessark_shop");
    vevaded::Text_SQL query("SELECT 6 * 7 AS answer, :who AS who");
    query.bind("who", "me");
    database::sql::Legacy_Cursor rows(*database::sql::connection_of(conn), query, database::sql::Legacy_Cursor::MODE_ROWS);
    json_spirit::Value value;
    if (!rows.fetch(value)) return std::fprintf(stderr, "%d %s\n", rows.errnum(), rows.errmsg()), 1;
    std::printf("%s\n", json_spirit::JSON_Dump(value, false).c_str());  // [[42,"me"]]

    database::Connection_Ptr kv_conn = manager->get_connection_r("cache");
    database::kv::Connection* kv = database::kv::connection_of(kv_conn);
    std::string text;
    kv->set(kv->make_key("greeting").expire_seconds(60), "hello");
    if (kv->get(kv->make_key("greeting"), text) != database::kv::Result::OK) return 1;
    std::printf("%s\n", text.c_str());  // hello
  }
  database::Manager::close_instance();
}
