#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <vector>

#include <ace/Log_Msg.h>
#include <ace/OS_NS_sys_stat.h>

#include "models/database/dialect.h"
#include "models/database/manager.h"
#include "platform/zudedoder/client_io.h"

namespace database {

namespace {

// Records that name one storage (one file, one server database) share it; backing it up once is
// enough. What besides host, port and path tells two stores apart is the dialect's
// storage_part: a back end whose backup holds only the record's own part of a server (a
// MySQL-family database, a Redis key prefix) answers that part. The type is part of the
// identity too: records of two types never share a store.
struct Storage_Identity {
  int type;
  std::string host;
  std::uint16_t port;
  std::string path;
  std::string part;

  explicit Storage_Identity(const Database& db)
      : type(static_cast<int>(db.type())),
        host(db.host()),
        port(static_cast<std::uint16_t>(db.port())),
        path(db.path()),
        part(own_part(db)) {}

  static std::string own_part(const Database& db) {
    const Dialect& dialect = Dialect::of(db);
    return dialect.storage_part != nullptr ? dialect.storage_part(db) : std::string();
  }

  bool operator<(const Storage_Identity& other) const {
    return std::tie(type, host, port, path, part) <
           std::tie(other.type, other.host, other.port, other.path, other.part);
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

// Relays the channel's counts for one database to the host's progress, for as long as it lives.
class Progress_Relay : public plinth::Transfer_Observer {
public:
  Progress_Relay(plinth::Client_IO& io, Backup_Progress* progress, const std::string& name, const char* type,
                 bool restore)
      : io_(io), progress_(progress), name_(name) {
    if (progress_ == nullptr) return;
    progress_->started(name_, type, restore);
    io_.observe(this);
  }
  ~Progress_Relay() override { end(false); }
  Progress_Relay(const Progress_Relay&) = delete;
  Progress_Relay& operator=(const Progress_Relay&) = delete;

  void transferred(Unit unit, unsigned long long total) override {
    progress_->advanced(name_, static_cast<Backup_Progress::Unit>(unit), total);
  }
  void end(bool ok) {
    if (progress_ == nullptr) return;
    io_.observe(nullptr);
    progress_->finished(name_, ok);
    progress_ = nullptr;
  }

private:
  plinth::Client_IO& io_;
  Backup_Progress* progress_;
  const std::string& name_;
};

// Logs, when a full restore fails, which databases of the set it replaced and which it did not:
// each is replaced whole or not at all, but the set is not one unit, and whoever picks up the
// pieces must know which databases hold the backup's data now and which still hold their own.
void log_restore_outcome(const std::vector<std::string>& in_set, std::size_t restored) {
  auto list = [&in_set](std::size_t from, std::size_t to) {
    std::string text;
    for (std::size_t i = from; i < to; ++i) text += (text.empty() ? "'" : ", '") + in_set[i] + "'";
    return text.empty() ? std::string("none") : text;
  };
  ACE_ERROR((LM_ERROR, ACE_TEXT("Databases of the backup set restored: %s; not restored: %s.\n"),
             list(0, restored).c_str(), list(restored, in_set.size()).c_str()));
}

}  // namespace

Backup_Progress::~Backup_Progress() = default;

bool Manager::backup(const std::string& name, plinth::Client_IO& io, const Connection::Backup_Option& option,
                     Connection::Backup_Set_Info& info) {
  ACE_Intrusive_Auto_Ptr<Connection> conn = get_connection(name);
  if (!conn) return false;
  return conn->backup(io, option, info);
}

bool Manager::backup(plinth::Client_IO& io, std::map<std::string, Catalog_Entry>& catalog) {
  return backup(io, catalog, nullptr);
}

bool Manager::backup(plinth::Client_IO& io, std::map<std::string, Catalog_Entry>& catalog, Backup_Progress* progress) {
  // A folder that is not there yet is made, checked, by the first stream written into it.
  const bool present = io.check();
  if (!present && errno != ENOENT) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Refusing the backup set: %s\n"), io.error().c_str()));
    return false;
  }
  // The folder the streams go to is checked here too, for a message that says what is wrong.
  if (present && !io.check_path("dbs/.")) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Refusing the backup set: %s\n"), io.error().c_str()));
    return false;
  }
  if (present) io.remove_stale();
  // All or nothing: the streams stay under transient names until every database is done. A
  // caller that staged the set itself publishes it (publish_backup_set, catalog last); otherwise
  // it is committed here.
  const bool own_stage = !io.staging();
  if (own_stage) io.stage();
  Connection::Backup_Option option;
  option.prefix = "dbs";
  std::map<Storage_Identity, std::string> done;
  Catalog result;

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
    if (Dialect::of(db).file_store && !is_regular_file(db.path())) {
      const int err = errno;
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to stat %s, errno: %d, %m\n"), db.path().c_str(), err));
      io.discard();
      return false;
    }

    if (!db.backup()) continue;

    ACE_DEBUG((LM_INFO, ACE_TEXT("Start to backup %s.\n"), name.c_str()));
    // A fresh record per database: what one back end reported (a key above all) must never be
    // filed under another database that reported nothing.
    Connection::Backup_Set_Info info;
    Progress_Relay relay(io, progress, name, type_name(db.type()), false);
    if (!backup(name, io, option, info)) {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to backup '%s'.\n"), name.c_str()));
      io.discard();
      return false;
    }
    relay.end(true);

    Catalog_Entry& entry = result[name];
    entry.type = type_name(db.type());
    entry.name = info.name;
    entry.key = info.key;
    entry.number = info.number;
    if (!entry.name.empty() && !io.digest(entry.name, entry.size, entry.sha256)) {
      const int err = errno;
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to backup '%s': cannot read back stream '%s': %s\n"), name.c_str(),
                 entry.name.c_str(), std::strerror(err)));
      io.discard();
      return false;
    }
    done.emplace(identity, name);
  }
  if (own_stage && !io.commit()) {
    const int err = errno;
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to publish the streams of the backup set: %s\n"), std::strerror(err)));
    return false;
  }
  for (auto& item : result) catalog[item.first] = std::move(item.second);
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
  return restore(io, catalog, nullptr);
}

bool Manager::restore(plinth::Client_IO& io, const std::map<std::string, Catalog_Entry>& catalog,
                      Backup_Progress* progress) {
  // The databases of the set, in the order they are restored: the catalog's registered names.
  std::vector<std::string> in_set;
  for (const auto& item : catalog) {
    if (databases_.count(item.first) != 0) in_set.push_back(item.first);
  }
  bool streams = false;
  for (const auto& item : catalog) streams = streams || (databases_.count(item.first) != 0 && !item.second.name.empty());
  if (streams) {
    if (!io.check()) {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Refusing the backup set: %s\n"), io.error().c_str()));
      log_restore_outcome(in_set, 0);
      return false;
    }
    io.remove_stale();
  }
  // Every stream is checked against the catalog before any database is touched: a set with one
  // bad stream restores nothing rather than a mix of old and new databases.
  io.clear_expectations();
  for (const auto& item : catalog) {
    const Catalog_Entry& entry = item.second;
    auto it = databases_.find(item.first);
    if (it == databases_.end()) continue;
    const Database::Type type = it->second.type();
    if (Database::type_name_to_value(entry.type.c_str(), entry.type.size()) != type) {
      ACE_ERROR((LM_ERROR,
                 ACE_TEXT("Failed to restore database '%s': current database type is '%s', but type of the "
                          "backup set is '%s'.\n"),
                 item.first.c_str(), type_name(type), entry.type.c_str()));
      io.clear_expectations();
      log_restore_outcome(in_set, 0);
      return false;
    }
    if (entry.name.empty()) continue;
    // Entries of an undigested (format 1) catalog carry no digest and are read unchecked.
    if (!entry.sha256.empty()) io.expect(entry.name, entry.size, entry.sha256);
    if (!io.open_read(entry.name)) {
      const int err = errno;
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to restore database '%s': stream '%s' does not match the catalog: %s\n"),
                 item.first.c_str(), entry.name.c_str(),
                 io.error().empty() ? std::strerror(err) : io.error().c_str()));
      io.clear_expectations();
      log_restore_outcome(in_set, 0);
      return false;
    }
  }
  struct Forget {
    plinth::Client_IO& io;
    ~Forget() { io.clear_expectations(); }
  } forget{io};

  // Only name and key go back to the back ends; number stays 0.
  Connection::Backup_Set_Info info;
  std::size_t restored = 0;
  for (const std::string& name : in_set) {
    const Catalog_Entry& entry = catalog.at(name);
    const Database& db = databases_.at(name);

    ACE_DEBUG((LM_INFO, ACE_TEXT("Start to restore database '%s'.\n"), name.c_str()));

    info.name = entry.name;
    info.key = entry.key;
    Progress_Relay relay(io, progress, name, type_name(db.type()), true);
    if (!restore(name, io, info)) {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to restore database '%s'.\n"), name.c_str()));
      log_restore_outcome(in_set, restored);
      return false;
    }
    relay.end(true);
    ++restored;
  }
  return true;
}

}  // namespace database
