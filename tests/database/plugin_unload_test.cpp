// A plug-in is unloaded when its last user lets it go, so that a host that stops and starts the
// service runs the plug-in file that is there now.
#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <ace/Service_Config.h>
#include <gtest/gtest.h>

#include "support/registry_fixture.h"

namespace {

// The inode of the file `path` as this process has it mapped; 0 when it is not mapped.
unsigned long mapped_inode(const std::string& path) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream in(line);
    std::string address, perms, offset, device, file;
    unsigned long inode = 0;
    in >> address >> perms >> offset >> device >> inode >> file;
    if (file == path) return inode;
  }
  return 0;
}

unsigned long file_inode(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<unsigned long>(st.st_ino) : 0;
}

// Puts a fresh copy of `from` at `to` (a new file, as an upgrade installs it).
bool install_copy(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to + ".new", std::ios::binary);
  out << in.rdbuf();
  out.close();
  return in && out && std::rename((to + ".new").c_str(), to.c_str()) == 0;
}

class Plugin_Unload_Test : public test_support::Registry_Fixture {};

TEST_F(Plugin_Unload_Test, RemovedServiceUnloadsItsPluginsAndAStartLoadsTheFileAnew) {
  const std::string source = test_support::plugin_path("database_sqlite");
  const std::string plugin = tmp.file("libdatabase_sqlite.so");
  ASSERT_TRUE(install_copy(source, plugin));
  const std::string conn = tmp.write(
      "conn.json", test_support::records({test_support::record("key", "sqlite", plugin, "_make_SQLite_Connector")}));
  const std::string start =
      "dynamic Database_Service Service_Object * database:_make_Database_Service() \"-c " + conn + "\"";

  ASSERT_EQ(ACE_Service_Config::process_directive(ACE_TEXT_CHAR_TO_TCHAR(start.c_str())), 0);
  ASSERT_NE(manager().get_connector(database::Database::SQLITE), nullptr);
  const unsigned long first = mapped_inode(plugin);
  ASSERT_EQ(first, file_inode(plugin));

  ASSERT_EQ(ACE_Service_Config::process_directive(ACE_TEXT("remove Database_Service")), 0);
  EXPECT_EQ(mapped_inode(plugin), 0u) << "the plug-in stays mapped after the service is removed";

  // The plug-in is replaced while the service is stopped; the next start runs the new file.
  ASSERT_TRUE(install_copy(source, plugin));
  ASSERT_NE(file_inode(plugin), first);
  ASSERT_EQ(ACE_Service_Config::process_directive(ACE_TEXT_CHAR_TO_TCHAR(start.c_str())), 0);
  ASSERT_NE(manager().get_connector(database::Database::SQLITE), nullptr);
  EXPECT_EQ(mapped_inode(plugin), file_inode(plugin));
  ASSERT_EQ(ACE_Service_Config::process_directive(ACE_TEXT("remove Database_Service")), 0);
  EXPECT_EQ(mapped_inode(plugin), 0u);
}

// The MySQL-family plug-in sets its client library up once per process: the set-up's state lives
// in the client library until mysql_library_end, which no plug-in may call for the host. Removing
// the service unloads the plug-in but must not take the client library with it (its state would
// be lost at every stop; the leak check of the sanitizer build reported it from dbhost).
TEST_F(Plugin_Unload_Test, TheMySQLClientLibraryOutlivesItsPlugin) {
  const std::string plugin = test_support::plugin_path("database_mysql");
  const std::string conn = tmp.write(
      "conn.json", test_support::records({test_support::record("key", "mysql", plugin, "_make_MySQL_Connector")}));
  const std::string start =
      "dynamic Database_Service Service_Object * database:_make_Database_Service() \"-c " + conn + "\"";

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(ACE_Service_Config::process_directive(ACE_TEXT_CHAR_TO_TCHAR(start.c_str())), 0);
    ASSERT_NE(manager().get_connector(database::Database::MYSQL), nullptr);
    ASSERT_NE(mapped_inode(plugin), 0u);
    ASSERT_EQ(ACE_Service_Config::process_directive(ACE_TEXT("remove Database_Service")), 0);
    EXPECT_EQ(mapped_inode(plugin), 0u) << "the plug-in stays mapped after the service is removed";
    void* client = ::dlopen("libmariadb.so.3", RTLD_LAZY | RTLD_NOLOAD);
    EXPECT_NE(client, nullptr) << "the client library was unloaded with the plug-in";
    if (client != nullptr) ::dlclose(client);
  }
}

}  // namespace
