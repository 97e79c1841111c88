// The MySQL-family connector in the SQL conformance suite on a cluster: the Galera cluster of
// three nodes that scripts/test starts, reached through a record that lists every node. Each
// store is a database of its own there, named from the case's folder. The cluster steps the
// keys a table numbers by the number of its nodes, and its DDL is ordered across the nodes.
#include <cctype>

#include "connectors/mysql/mysql_test_support.h"
#include "connectors/sql/sql_context.h"
#include "support/unused_port.h"

namespace {

// "tessark_g<name>_<the folder's random part>": unique across the cases CTest runs at once, and
// within what the test user may create.
std::string store_name(const std::string& name, const test_support::Temp_Dir& dir) {
  const std::string& path = dir.path();
  const std::string::size_type slash = path.rfind('/');
  std::string tag;
  for (const char c : path.substr(slash == std::string::npos ? 0 : slash + 1)) {
    if (std::isalnum(static_cast<unsigned char>(c))) tag += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return "tessark_g" + name + "_" + tag.substr(tag.size() > 16 ? tag.size() - 16 : 0);
}

conformance::SQL_Context galera_context() {
  conformance::SQL_Context c;
  c.name = "Galera";
  // Its RENAME TABLE runs in total order on every node and aborts open transactions it meets.
  c.ddl_rolls_back_open_transactions = true;
  c.unavailable = [] { return mysql_test::cluster_missing(); };
  c.load = [](std::string& why) {
    if (mysql_test::connector() != nullptr) return true;
    why = "the MySQL-family plug-in did not load";
    return false;
  };
  c.make_db = [](const std::string& name, const test_support::Temp_Dir& dir) {
    return mysql_test::make_cluster_db(store_name(name, dir));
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
  // The node kills the connection: on its own command, since a second connection through the
  // host list might reach another node, where the thread number means nothing.
  c.break_connection = [](database::sql::Connection& conn) { conn.execute("KILL CONNECTION_ID()"); };
  // A writer waits for the row lock; a second is enough to show it gives up.
  c.short_lock_wait = "SET SESSION innodb_lock_wait_timeout = 1";
  c.lock_wait_kind = database::Error_Kind::TIMEOUT;
  c.failed_connects = [](const test_support::Temp_Dir& dir) {
    using database::Error_Kind;
    database::Database down = mysql_test::make_cluster_db(
        store_name("down", dir), "127.0.0.1:" + std::to_string(test_support::unused_port()) + ",127.0.0.1:" +
                                     std::to_string(test_support::unused_port()));
    database::Database wrong = mysql_test::make_cluster_db(store_name("wrong", dir));
    wrong.password(plinth::secure_string("not-the-password"));
    return std::vector<conformance::Failed_Connect<database::Database>>{
        {"nothing listens on the port", down, Error_Kind::CONNECTION_REFUSED},
        {"a wrong password", wrong, Error_Kind::AUTHENTICATION},
    };
  };
  return c;
}

const conformance::Registrar<conformance::SQL_Context> registered(galera_context());

}  // namespace
