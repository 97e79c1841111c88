#ifndef MODELS_DATABASE_CATALOG_H
#define MODELS_DATABASE_CATALOG_H

#include <map>
#include <string>

#include "platform/zudedoder/secure_allocator.h"

namespace plinth {
class Client_IO;
}

namespace database {

// What a backup reported for one database, kept by the host with its backup set and handed back
// for a restore. Catalogs are keyed by database name.
struct Catalog_Entry {
  std::string type;            // "mysql", "sqlite" or "redis"
  std::string name;            // the back end's name for the backup (a stream of the channel)
  plinth::secure_ustring key;  // key material the back end needs again to restore
  long long number = 0;
  // The stream as written, for a stream-backed entry (name not empty): a restore refuses a
  // stream of another size or SHA-256 (lower-case hex) before it touches the database.
  unsigned long long size = 0;
  std::string sha256;
};

using Catalog = std::map<std::string, Catalog_Entry>;

// Persistent form of a catalog, for hosts that keep it beside their backup set: a JSON document
// whose keys are enciphered with a local key file and whose content is authenticated with the
// same key, so a catalog that was edited, cut short or written with another key file is refused
// as a whole. Entries are checked as data: a type must be a known back-end type and a stream name
// must stay inside the backup channel's directory.
//
// Format 2 records each stream's size and SHA-256 under the authentication. Catalogs of format 1
// recorded neither; they are still read (authenticated as before), so that earlier backups stay
// restorable, with a warning that their streams go unchecked: their entries have an empty sha256,
// and a restore checks a stream only against an entry that has one.
//
// Failures are logged (never with key material) and reported as false; the output is then left
// as it was.

// The local key file of this user and component: ".key" in Options::key_dir().
std::string default_catalog_key_file();

// The key file is created (0600) when it does not exist yet.
bool catalog_to_text(const Catalog& catalog, const std::string& key_file, std::string& text);
bool catalog_from_text(const std::string& text, const std::string& key_file, Catalog& catalog);

// Writes owner-only (0600), replacing `path` in one step: a reader never sees half a catalog.
bool save_catalog(const Catalog& catalog, const std::string& path, const std::string& key_file);
bool load_catalog(const std::string& path, const std::string& key_file, Catalog& catalog);

// Publishes a backup set that `io` staged (Client_IO::stage()) together with its catalog: the
// catalog is written in full under a transient name first, then the streams are committed, and
// the catalog is published last. On failure before the commit, the staged streams are discarded
// and an earlier set and catalog stay exactly as they were.
bool publish_backup_set(plinth::Client_IO& io, const Catalog& catalog, const std::string& path,
                        const std::string& key_file);

}  // namespace database

#endif
