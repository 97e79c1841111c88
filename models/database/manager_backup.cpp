#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <tuple>

#include <ace/Log_Msg.h>
#include <ace/OS_NS_sys_stat.h>

#include "models/database/manager.h"

namespace database {

namespace {

// Databases on one server (or one file) share their storage; backing it up once is enough.
struct Storage_Identity {
  std::string host;
  std::uint16_t port;
  std::string path;

  explicit Storage_Identity(const Database& db)
      : host(db.host()), port(static_cast<std::uint16_t>(db.port())), path(db.path()) {}

  bool operator<(const Storage_Identity& other) const {
    return std::tie(host, port, path) < std::tie(other.host, other.port, other.path);
  }
};

const char* type_name(Database::Type type) {
  const char* name = Database::type_value_to_name(type);
  return name != nullptr ? name : "";
}

// True when `path` names an existing regular file; otherwise errno tells why not.
bool is_regular_file(const std::string& path) {
  ACE_stat st;
  if (ACE_OS::stat(path.c_str(), &st) != 0) return false;
  if (S_ISREG(st.st_mode)) return true;
  errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  return false;
}

}  // namespace

bool Manager::backup(const std::string& name, plinth::Client_IO& io, const Connection::Backup_Option& option,
                     Connection::Backup_Set_Info& info) {
  ACE_Intrusive_Auto_Ptr<Connection> conn = get_connection(name);
  if (!conn) return false;
  return conn->backup(io, option, info);
}

bool Manager::backup(plinth::Client_IO& io, std::map<std::string, Catalog_Entry>& catalog) {
  Connection::Backup_Option option;
  option.prefix = "dbs";
  std::map<Storage_Identity, std::string> done;

  for (const auto& item : databases_) {
    const std::string& name = item.first;
    const Database& db = item.second;
    const Storage_Identity identity(db);

    auto shared = done.find(identity);
    if (shared != done.end()) {
      ACE_DEBUG((LM_INFO, ACE_TEXT("Database '%s' has already backuped with database '%s', continue.\n"),
                 name.c_str(), shared->second.c_str()));
      continue;
    }

    // An in-memory database has no file to look for, and never stops the others.
    if (db.in_memory()) continue;

    // A database file that has gone missing is a damaged installation, whether or not this
    // database takes part in backups: the whole backup set would be suspect.
    if (db.type() == Database::SQLITE && !is_regular_file(db.path())) {
      const int err = errno;
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to stat %s, errno: %d, %m\n"), db.path().c_str(), err));
      return false;
    }

    if (!db.backup()) continue;

    ACE_DEBUG((LM_INFO, ACE_TEXT("Start to backup %s.\n"), name.c_str()));
    // A fresh record per database: what one back end reported (a key above all) must never be
    // filed under another database that reported nothing.
    Connection::Backup_Set_Info info;
    if (!backup(name, io, option, info)) {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to backup '%s'.\n"), name.c_str()));
      return false;
    }

    Catalog_Entry& entry = catalog[name];
    entry.type = type_name(db.type());
    entry.name = info.name;
    entry.key = info.key;
    entry.number = info.number;
    done.emplace(identity, name);
  }
  return true;
}

bool Manager::restore(const std::string& name, plinth::Client_IO& io, const Connection::Backup_Set_Info& info) {
  // A plain lookup: restoring a name that is not registered must not register it.
  auto it = databases_.find(name);
  if (it == databases_.end()) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("No database named '%s'.\n"), name.c_str()));
    return false;
  }
  const Database& db = it->second;

  // The back end must have the database to itself: no new connections from here on, and every
  // one already handed out has to come back first. The pool stays closed until open().
  if (drain_pool(db) == nullptr) return false;

  ACE_Intrusive_Auto_Ptr<Connection> conn = create_connection(db);
  if (!conn) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to connect to database '%s' to restore.\n"), name.c_str()));
    return false;
  }
  return conn->restore(io, info);
}

bool Manager::restore(plinth::Client_IO& io, const std::map<std::string, Catalog_Entry>& catalog) {
  // Only name and key go back to the back ends; number stays 0.
  Connection::Backup_Set_Info info;
  for (const auto& item : catalog) {
    const std::string& name = item.first;
    const Catalog_Entry& entry = item.second;
    auto it = databases_.find(name);
    if (it == databases_.end()) continue;

    ACE_DEBUG((LM_INFO, ACE_TEXT("Start to restore database '%s'.\n"), name.c_str()));
    const Database::Type type = it->second.type();
    if (Database::type_name_to_value(entry.type.c_str(), entry.type.size()) != type) {
      ACE_ERROR((LM_ERROR,
                 ACE_TEXT("Failed to restore database '%s': current database type is '%s', but type of the "
                          "backup set is '%s'.\n"),
                 name.c_str(), type_name(type), entry.type.c_str()));
      return false;
    }

    info.name = entry.name;
    info.key = entry.key;
    if (!restore(name, io, info)) {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to restore database '%s'.\n"), name.c_str()));
      return false;
    }
  }
  return true;
}

}  // namespace database
