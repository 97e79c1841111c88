/*
 * Runs the dbhost backup and restore commands. Each one parses --to or --from, --catalog and
 * --quiet, makes the folder absolute, opens every registered database through the context, and
 * hands a Client_IO on the folder to the registry along with a catalog. Backup stages the new
 * streams, has the registry write each database, and then publishes the set together with its
 * catalog. Restore first checks that the folder exists and is usable, then loads and verifies the
 * catalog, reports entries the registry does not know, runs the restore and reopens the pools.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "models/database/catalog.h"
#include "models/database/manager.h"
#include "platform/zudedoder/client_io.h"
#include "platform/zudedoder/file_util.h"
#include "tools/dbhost/cli.h"
#include "tools/dbhost/command_support.h"
#include "tools/dbhost/commands.h"
#include "tools/dbhost/progress_printer.h"

// backup and restore: every registered database that takes part, through the registry, with the
// catalog a restore needs.

namespace dbhost {

using database::Manager;

int cmd_backup(Context& ctx, const std::vector<std::string>& args, std::size_t from) {
  Parsed_Args parsed;
  // parse_or_exit returns -1 to go on; any other value (0 after help, 2 for a usage error) is the
  // exit status.
  int early = parse_or_exit("backup", args, from, {{"to", 0, true}, {"catalog", 0, true}, {"quiet", 'q', false}}, parsed);
  if (early >= 0) return early;
  if (!parsed.positionals.empty()) return usage_error("backup", "unexpected argument '" + parsed.positionals[0] + "'");
  std::string dir = parsed.value("to");
  if (dir.empty()) return usage_error("backup", "backup needs --to DIR");
  // The default catalog path is derived from the absolute folder, so with a working directory of
  // /srv, "--to bk" gives /srv/bk and /srv/bk/catalog.json.
  dir = absolute_path(dir);
  std::string catalog_path = parsed.value("catalog", plinth::join_path(dir, "catalog.json"));

  // The databases are opened only after the arguments pass, so a usage error never touches the
  // back ends.
  int status = ctx.start(Open::ALL);
  if (status != EXIT_OK) return status;
  Manager* manager = Manager::instance();
  if (manager == nullptr) return fail(EXIT_FAILED, "the database registry is not available");
  // 0700 keeps the backup folder readable by its owner only.
  if (!plinth::mkdir_p(dir, 0700)) return fail(EXIT_FAILED, "cannot create backup folder '" + dir + "': " + std::strerror(errno));

  plinth::Client_IO io(dir);
  if (!io.check()) return fail(EXIT_FAILED, "refusing the backup set: " + io.error());
  database::Catalog catalog;
  // The whole set or nothing: the new streams stay transient until every database is done, and
  // the catalog is published after them.
  io.stage();
  // Progress is for a person watching: only on a terminal, and not with --quiet.
  Progress_Printer printer(stderr);
  // isatty returns nonzero only for a terminal, so a redirected stderr gets no progress output.
  const bool show = !parsed.has("quiet") && ::isatty(STDERR_FILENO) != 0;
  bool ok = manager->backup(io, catalog, show ? &printer : nullptr);
  // The streams were staged, so a failed backup leaves the previous set in place.
  if (!ok) return fail(EXIT_FAILED, "backup to '" + dir + "' failed; the earlier backup set is unchanged");
  // The catalog is sealed with the default key file, and restore's load_catalog must use the same
  // one to read it back.
  if (!database::publish_backup_set(io, catalog, catalog_path, database::default_catalog_key_file())) {
    return fail(EXIT_FAILED, "cannot write the backup catalog '" + catalog_path + "'");
  }
  // One entry prints "1 database"; three print "3 databases".
  std::printf("backed up %zu database%s to %s\n", catalog.size(), catalog.size() == 1 ? "" : "s", dir.c_str());
  for (const auto& entry : catalog) std::printf("  %s (%s)\n", entry.first.c_str(), entry.second.type.c_str());
  std::printf("catalog: %s\n", catalog_path.c_str());
  return EXIT_OK;
}

int cmd_restore(Context& ctx, const std::vector<std::string>& args, std::size_t from) {
  Parsed_Args parsed;
  int early = parse_or_exit("restore", args, from, {{"from", 0, true}, {"catalog", 0, true}, {"quiet", 'q', false}}, parsed);
  if (early >= 0) return early;
  if (!parsed.positionals.empty()) return usage_error("restore", "unexpected argument '" + parsed.positionals[0] + "'");
  std::string dir = parsed.value("from");
  if (dir.empty()) return usage_error("restore", "restore needs --from DIR");
  dir = absolute_path(dir);
  std::string catalog_path = parsed.value("catalog", plinth::join_path(dir, "catalog.json"));
  struct stat st;
  // A stat failure and a path that is not a directory get the same message.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return fail(EXIT_FAILED, "backup folder '" + dir + "' does not exist");
  }
  {
    // This checker sits in its own block, so it is released before the databases are opened.
    plinth::Client_IO check(dir);
    if (!check.check()) return fail(EXIT_FAILED, "refusing the backup set: " + check.error());
  }

  int status = ctx.start(Open::ALL);
  if (status != EXIT_OK) return status;
  Manager* manager = Manager::instance();
  if (manager == nullptr) return fail(EXIT_FAILED, "the database registry is not available");

  database::Catalog catalog;
  // load_catalog fails for a missing or damaged catalog and for one sealed with another key file.
  if (!database::load_catalog(catalog_path, database::default_catalog_key_file(), catalog)) {
    return fail(EXIT_FAILED, "cannot use the backup catalog '" + catalog_path +
                                 "': missing, damaged, or written with another key file");
  }
  std::size_t restored = 0;
  for (const auto& entry : catalog) {
    // Only entries that name a registered database are counted; the catalog itself goes to restore
    // unchanged.
    if (manager->get_databases().count(entry.first) == 0) {
      std::fprintf(stderr, "dbhost: skipping '%s': no such database is registered\n", entry.first.c_str());
    } else {
      ++restored;
    }
  }

  plinth::Client_IO io(dir);
  Progress_Printer printer(stderr);
  const bool show = !parsed.has("quiet") && ::isatty(STDERR_FILENO) != 0;
  bool ok = manager->restore(io, catalog, show ? &printer : nullptr);
  // A restore leaves the pools of restored databases closed; whatever happened, reopen them.
  manager->open();
  if (!ok) return fail(EXIT_FAILED, "restore from '" + dir + "' failed");
  // restored is the count of registered entries, printed only when the restore succeeded.
  std::printf("restored %zu database%s from %s\n", restored, restored == 1 ? "" : "s", dir.c_str());
  return EXIT_OK;
}

}  // namespace dbhost
