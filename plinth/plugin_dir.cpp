#include "plinth/plugin_dir.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <mutex>

namespace plinth {
namespace {

std::mutex dir_lock;
std::string host_dir;  // guarded by dir_lock

bool is_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string in_dir(const std::string& dir, const std::string& dll) {
  if (dir.empty()) return std::string();
  const std::string base = dir.back() == '/' ? dir : dir + "/";
  for (const std::string& candidate : {base + "lib" + dll + ".so", base + dll}) {
    if (is_file(candidate)) return candidate;
  }
  return std::string();
}

}  // namespace

void plugin_dir(const std::string& dir) {
  std::lock_guard<std::mutex> guard(dir_lock);
  host_dir = dir;
}

std::string plugin_dir() {
  std::lock_guard<std::mutex> guard(dir_lock);
  return host_dir;
}

std::string library_dir() {
  Dl_info info;
  if (::dladdr(reinterpret_cast<void*>(&library_dir), &info) == 0 || info.dli_fname == nullptr) return std::string();
  const std::string file = info.dli_fname;
  const std::string::size_type slash = file.rfind('/');
  if (slash == std::string::npos) return std::string();
  return slash == 0 ? "/" : file.substr(0, slash);
}

std::string find_plugin(const std::string& dll) {
  if (dll.empty() || dll.find('/') != std::string::npos) return dll;
  // The host's folder, when it set one, decides alone: a plug-in it left out must not come from
  // the library's folder behind its back.
  const std::string host = plugin_dir();
  const std::string found = in_dir(host.empty() ? library_dir() : host, dll);
  return found.empty() ? dll : found;
}

}  // namespace plinth
