// The MySQL-family connector in the SQL conformance suite, on the MariaDB test server that
// scripts/test starts: each store is a database of its own there, named from the case's folder.
#include <cctype>

#include "connectors/mysql/mysql_test_support.h"
#include "connectors/sql/sql_context.h"
#include "support/sql_trace.h"
#include "support/unused_port.h"

namespace {

// "tessark_<name>_<the folder's random part>": unique across the cases CTest runs at once, and
// within what the test user may create.
std::string store_name(const std::string& name, const test_support::Temp_Dir& dir) {
  const std::string& path = dir.path();
  const std::string::size_type slash = path.rfind('/');
  std::string tag;
  for (const char c : path.substr(slash == std::string::npos ? 0 : slash + 1)) {
    if (std::isalnum(static_cast<unsigned char>(c))) tag += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return "tessark_" + name + "_" + tag.substr(tag.size() > 16 ? tag.size() - 16 : 0);
}

conformance::SQL_Context mysql_context() {
  conformance::SQL_Context c;
  c.name = "MariaDB";
  c.unavailable = [] { return mysql_test::server_missing(); };
  c.load = [](std::string& why) {
    if (mysql_test::connector() != nullptr) return true;
    why = "the MySQL-family plug-in did not load";
    return false;
  };
  c.make_db = [](const std::string& name, const test_support::Temp_Dir& dir) {
    return mysql_test::make_db(store_name(name, dir));
  };
  c.integer_type = "BIGINT";
  c.real_type = "DOUBLE";
  c.text_type = "LONGTEXT";
  c.blob_type = "LONGBLOB";
  c.auto_key = "BIGINT AUTO_INCREMENT PRIMARY KEY";
  c.table_suffix = " ENGINE=InnoDB";
  // What the inventory descriptor writes for this back end, at revision 1.
  c.inventory_revision_1 =
      "CREATE TABLE `category`(`id` bigint primary key auto_increment,`name` varchar(64) not null unique);"
      "CREATE TABLE `item`(`id` bigint primary key auto_increment,`category_id` bigint not null,foreign "
      "key(`category_id`) references category(id) on delete cascade,`name` varchar(128) not null);"
      "CREATE INDEX `idx_item_name` ON `item`(`name` ASC);"
      "INSERT INTO category(name) VALUES('tools');"
      "INSERT INTO item(category_id, name) SELECT id, 'hammer' FROM category WHERE name = 'tools';";
  // The server kills the connection on another's command.
  c.break_connection = [](database::sql::Connection& conn) {
    const std::string id = test_support::value(conn, "SELECT CONNECTION_ID()");  // "i:<id>"
    database::Connection_Ptr killer = mysql_test::open(conn.db());
    database::sql::Connection* k = mysql_test::as_sql(killer);
    ASSERT_NE(k, nullptr);
    ASSERT_EQ(id.rfind("i:", 0), 0u) << id;
    ASSERT_TRUE(k->execute("KILL " + id.substr(2))) << k->errmsg();
  };
  // A writer waits for the row lock; a second is enough to show it gives up.
  c.short_lock_wait = "SET SESSION innodb_lock_wait_timeout = 1";
  c.lock_wait_kind = database::Error_Kind::TIMEOUT;
  c.failed_connects = [](const test_support::Temp_Dir& dir) {
    using database::Error_Kind;
    database::Database down = mysql_test::make_db(store_name("down", dir));
    down.port(test_support::unused_port());
    database::Database wrong = mysql_test::make_db(store_name("wrong", dir));
    wrong.password(plinth::secure_string("not-the-password"));
    return std::vector<conformance::Failed_Connect<database::Database>>{
        {"nothing listens on the port", down, Error_Kind::CONNECTION_REFUSED},
        {"a wrong password", wrong, Error_Kind::AUTHENTICATION},
    };
  };
  return c;
}

const conformance::Registrar<conformance::SQL_Context> registered(mysql_context());

}  // namespace
