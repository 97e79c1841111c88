#include <dirent.h>
#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "models/database/version.h"
#include "platform/zudedoder/file_util.h"
#include "tools/dbhost/cli.h"
#include "tools/dbhost/commands.h"
#include "tools/dbhost/host.h"

#ifndef DBHOST_VERSION
#define DBHOST_VERSION "unknown"
#endif

// --version: what this process runs with. The client libraries are asked through the plug-ins
// themselves (their optional version export), so the answer is the library each plug-in loads,
// not the headers it was built against.

namespace dbhost {

namespace {

// Connector plug-ins in `dir`: files named libdatabase_<name>.so.
std::vector<std::string> connector_files(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  const std::string prefix = "libdatabase_", suffix = ".so";
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.size() > prefix.size() + suffix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      out.push_back(name);
    }
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

int print_version(const std::string& plugin_dir) {
  std::printf("dbhost %s\n", DBHOST_VERSION);
  std::printf("database library %s\n", database::library_version());
  std::set<std::string> seen;
  for (const std::string& dir : Service_Host::plugin_dirs(plugin_dir)) {
    for (const std::string& file : connector_files(dir)) {
      // The first folder that holds a plug-in is the one the loader takes it from.
      if (!seen.insert(file).second) continue;
      const std::string plugin = file.substr(3, file.size() - 6);  // database_<name>
      void* handle = ::dlopen(plinth::join_path(dir, file).c_str(), RTLD_NOW | RTLD_LOCAL);
      if (handle == nullptr) {
        const char* why = ::dlerror();
        std::printf("%s: cannot be loaded (%s)\n", plugin.c_str(), why ? why : "unknown reason");
        continue;
      }
      auto fn = reinterpret_cast<Tessark_Connector_Client_Version>(::dlsym(handle, TESSARK_CONNECTOR_CLIENT_VERSION));
      const char* text = fn != nullptr ? fn() : nullptr;
      std::printf("%s: %s\n", plugin.c_str(), text != nullptr ? text : "client library version not reported");
      ::dlclose(handle);
    }
  }
  return std::fflush(stdout) == 0 && !std::ferror(stdout) ? EXIT_OK : EXIT_FAILED;
}

}  // namespace dbhost
