#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "models/database/catalog.h"
#include "models/database/version.h"
#include "platform/zudedoder/client_io.h"
#include "platform/zudedoder/file_util.h"
#include "tools/dbhost/cli.h"
#include "tools/dbhost/command_support.h"
#include "tools/dbhost/commands.h"

// verify: a backup set checked without restoring it and without the databases it came from.
// The catalog must authenticate with the local key file; every stream must have the size and
// SHA-256 the catalog records; and every stream is checked by its connector (the plug-in's
// _tessark_connector_check_backup: a database file's integrity, a dump's statements and trailer,
// a key stream's records and count) on a private copy, never in place.

namespace dbhost {

namespace {

// A connector plug-in's check of backup copies, looked up by the plug-in's file name
// (libdatabase_<type>.so) in the plug-in folders; null when there is none.
class Backup_Checker {
public:
  Backup_Checker(const std::string& plugin_dir, const std::string& type) {
    for (const std::string& dir : Service_Host::plugin_dirs(plugin_dir)) {
      const std::string path = plinth::join_path(dir, "libdatabase_" + type + ".so");
      if (::access(path.c_str(), R_OK) != 0) continue;
      handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (handle_ != nullptr) {
        check_ = reinterpret_cast<Tessark_Connector_Check_Backup>(::dlsym(handle_, TESSARK_CONNECTOR_CHECK_BACKUP));
      }
      return;
    }
  }
  ~Backup_Checker() {
    if (handle_ != nullptr) ::dlclose(handle_);
  }
  Backup_Checker(const Backup_Checker&) = delete;
  Backup_Checker& operator=(const Backup_Checker&) = delete;
  Tessark_Connector_Check_Backup check() const { return check_; }

private:
  void* handle_ = nullptr;
  Tessark_Connector_Check_Backup check_ = nullptr;
};

// Copies stream `name` into a new private file (removed by the caller); empty `error` on success.
std::string copy_stream(plinth::Client_IO& io, const std::string& name, std::string& error) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  std::string path = plinth::make_temp_file(dir, "verify");
  if (path.empty()) {
    error = "cannot make a temporary copy in '" + dir + "': " + std::strerror(errno);
    return path;
  }
  std::unique_ptr<plinth::IO_Base> in = io.open_read(name);
  int fd = in ? ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC) : -1;
  bool ok = fd >= 0;
  if (!in) {
    error = "cannot read stream '" + name + "': " + (io.error().empty() ? std::strerror(errno) : io.error());
  } else if (fd < 0) {
    error = "cannot write the temporary copy: " + std::string(std::strerror(errno));
  }
  std::vector<char> buf(1 << 20);
  while (ok) {
    long long n = in->read(buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      error = "stream '" + name + "' changed or could not be read while it was copied";
      ok = false;
    } else if (!plinth::write_fd(fd, buf.data(), static_cast<std::size_t>(n))) {
      error = "cannot write the temporary copy: " + std::string(std::strerror(errno));
      ok = false;
    }
  }
  if (fd >= 0) ::close(fd);
  if (!ok) {
    ::unlink(path.c_str());
    path.clear();
  }
  return path;
}

}  // namespace

int cmd_verify(Context& ctx, const std::vector<std::string>& args, std::size_t from) {
  Parsed_Args parsed;
  int early = parse_or_exit("verify", args, from, {{"from", 0, true}, {"catalog", 0, true}}, parsed);
  if (early >= 0) return early;
  if (!parsed.positionals.empty()) return usage_error("verify", "unexpected argument '" + parsed.positionals[0] + "'");
  std::string dir = parsed.value("from");
  if (dir.empty()) return usage_error("verify", "verify needs --from DIR");
  dir = absolute_path(dir);
  const std::string catalog_path = parsed.value("catalog", plinth::join_path(dir, "catalog.json"));
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return fail(EXIT_FAILED, "backup folder '" + dir + "' does not exist");
  }
  plinth::Client_IO io(dir);
  if (!io.check()) return fail(EXIT_FAILED, "refusing the backup set: " + io.error());

  database::Catalog catalog;
  if (!database::load_catalog(catalog_path, database::default_catalog_key_file(), catalog)) {
    std::printf("catalog %s: FAILED: missing, damaged, or written with another key file\n", catalog_path.c_str());
    return EXIT_FAILED;
  }
  std::printf("catalog %s: authenticated, %zu database%s\n", catalog_path.c_str(), catalog.size(),
              catalog.size() == 1 ? "" : "s");

  bool all_ok = true;
  for (const auto& item : catalog) {
    const database::Catalog_Entry& entry = item.second;
    std::string line = item.first + " (" + entry.type + "): ";
    std::string problem, note;
    if (entry.name.empty()) {
      note = "ok, no stream to check";
    } else {
      unsigned long long size = 0;
      std::string sha256;
      if (!io.digest(entry.name, size, sha256)) {
        problem = "cannot read stream '" + entry.name + "': " + (io.error().empty() ? std::strerror(errno) : io.error());
      } else if (size != entry.size) {
        problem = "stream '" + entry.name + "' has " + std::to_string(size) + " bytes, the catalog records " +
                  std::to_string(entry.size);
      } else if (sha256 != entry.sha256) {
        problem = "stream '" + entry.name + "' does not have the SHA-256 the catalog records";
      } else {
        note = "ok, " + std::to_string(size) + " bytes, SHA-256 matches";
        Backup_Checker checker(ctx.config.plugin_dir, entry.type);
        if (checker.check() != nullptr) {
          // The copy is read through the channel against the catalog's size and digest, so what
          // is checked is exactly what was verified above.
          io.expect(entry.name, entry.size, entry.sha256);
          std::string error;
          const std::string copy = copy_stream(io, entry.name, error);
          io.clear_expectations();
          if (copy.empty()) {
            problem = error;
          } else {
            char message[512] = "";
            const int result = checker.check()(copy.c_str(), message, sizeof message);
            ::unlink(copy.c_str());
            // One line per database: the check's own lines are joined.
            std::string text = message;
            for (std::size_t at = 0; (at = text.find('\n', at)) != std::string::npos;) text.replace(at, 1, "; ");
            if (result == 1) {
              note += ", integrity check passed";
              if (!text.empty()) note += " (" + text + ")";
            } else {
              problem = std::string(result == 0 ? "integrity check failed: " : "cannot run the integrity check: ") +
                        text;
            }
          }
        }
      }
    }
    if (problem.empty()) {
      std::printf("%s%s\n", line.c_str(), note.c_str());
    } else {
      std::printf("%sFAILED: %s\n", line.c_str(), problem.c_str());
      all_ok = false;
    }
  }
  std::fflush(stdout);
  return all_ok ? EXIT_OK : EXIT_FAILED;
}

}  // namespace dbhost
