#ifndef MODELS_DATABASE_CATALOG_H
#define MODELS_DATABASE_CATALOG_H

#include <map>
#include <string>

#include "platform/zudedoder/secure_allocator.h"

namespace database {

// What a backup reported for one database, kept by the host with its backup set and handed back
// for a restore. Catalogs are keyed by database name.
struct Catalog_Entry {
  std::string type;            // "mysql", "sqlite" or "redis"
  std::string name;            // the back end's name for the backup (a stream of the channel)
  plinth::secure_ustring key;  // key material the back end needs again to restore
  long long number = 0;
};

using Catalog = std::map<std::string, Catalog_Entry>;

// Persistent form of a catalog, for hosts that keep it beside their backup set: a JSON document
// whose keys are enciphered with a local key file and whose content is authenticated with the
// same key, so a catalog that was edited, cut short or written with another key file is refused
// as a whole. Entries are checked as data: a type must be a known back-end type and a stream name
// must stay inside the backup channel's directory.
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

}  // namespace database

#endif
