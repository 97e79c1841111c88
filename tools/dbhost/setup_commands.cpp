/*
 * Finds the default record files in the configuration folder and implements init, which writes a
 * new starter SQLite configuration or, with --add-sqlite, --add-mariadb or --add-redis, adds one
 * database to a configuration already there. cmd_init checks the options and either hands over to
 * add_database or writes six new files, refusing if any of them exists. add_database works under a
 * Folder_Lock: it reads the database and connector record files, refuses a duplicate name, then
 * writes a settings file, connector.conf, the connector record and the database record in that
 * order, removing the settings file if a later step fails. New files go through write_new_file,
 * replaced ones through replace_file.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "models/database/options.h"
#include "platform/json_spirit/json_spirit.h"
#include "platform/zudedoder/cipher.h"
#include "platform/zudedoder/file_util.h"
#include "tools/dbhost/cli.h"
#include "tools/dbhost/command_support.h"
#include "tools/dbhost/commands.h"

// The configuration folder as the default home of the record files, and `init`, which writes a
// starter configuration there.

namespace dbhost {

namespace {

bool exists(const std::string& path) {
  struct stat st;
  // lstat, so a dangling symbolic link counts as existing and nothing is written through it.
  return ::lstat(path.c_str(), &st) == 0;
}

std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Creates `path` (which must not exist yet) with `text`; the error names the file.
bool write_new_file(const std::string& path, const std::string& text, std::string& error) {
  // O_EXCL makes creation fail if the path appeared since any earlier check; 0600 makes the file
  // its owner's only.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = "cannot create '" + path + "': " + std::strerror(errno);
    return false;
  }
  bool ok = plinth::write_fd(fd, text.data(), text.size());
  // Saved before close, which may set errno itself; the write's error is the one reported when
  // there is one.
  int saved = errno;
  ok = (::close(fd) == 0) && ok;
  // The partly written file is removed, so a failure leaves no file behind.
  if (!ok) {
    error = "cannot write '" + path + "': " + std::strerror(saved != 0 ? saved : errno);
    ::unlink(path.c_str());
  }
  return ok;
}

// Names of databases init accepts: they become part of a file name and of a record's arguments.
bool valid_database_name(const std::string& name) {
  // For example "_db-1" passes, while "1db", "my.db" and a name of 65 characters fail.
  if (name.empty() || name.size() > 64) return false;
  if (!(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_')) return false;
  for (unsigned char c : name) {
    if (!(std::isalnum(c) || c == '_' || c == '-')) return false;
  }
  return true;
}

// Replaces (or creates) `path` with `text` through a temporary file beside it, synced before the
// rename: a crash leaves either the old file or the new one, never a part.
bool replace_file(const std::string& path, const std::string& text, std::string& error) {
  // The process id in the name keeps two processes replacing the same file at once on separate
  // temporaries.
  const std::string temp = path + ".new-" + std::to_string(::getpid());
  ::unlink(temp.c_str());  // left by a crashed run of the same process id
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = "cannot create '" + temp + "': " + std::strerror(errno);
    return false;
  }
  // The file replaced keeps its permissions (a new one is its owner's only).
  struct stat old_st;
  // When the old file cannot be stat'ed (it does not exist yet), the temporary keeps 0600.
  if (::stat(path.c_str(), &old_st) == 0) ::fchmod(fd, old_st.st_mode & 07777);
  // fsync before the rename, so the data is on disk before the name points at it.
  bool ok = plinth::write_fd(fd, text.data(), text.size()) && ::fsync(fd) == 0;
  int saved = errno;
  ok = (::close(fd) == 0) && ok;
  // The rename swaps the name in one step; readers see the old text or the new, never a mix.
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
    saved = errno;
    ok = false;
  }
  if (!ok) {
    error = "cannot write '" + path + "': " + std::strerror(saved != 0 ? saved : errno);
    ::unlink(temp.c_str());
    return false;
  }
  // The rename itself reaches the disk with its folder.
  const std::size_t slash = path.rfind('/');
  // For "conf/x.json" this opens "conf/", for a bare name the current folder; a folder that cannot
  // be opened or synced is not reported, as the rename has already happened.
  int dir_fd =
      ::open(slash == std::string::npos ? "." : path.substr(0, slash + 1).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return true;
}

// Holds an exclusive lock on the configuration folder while it lives: two adds at once would
// otherwise each read databases.json and write it back without the other's record.
class Folder_Lock {
public:
  // The lock is taken on a descriptor of the folder itself, so it covers every file the caller
  // reads and writes there.
  explicit Folder_Lock(const std::string& dir) : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ >= 0) {
      // flock is tried again when a signal interrupts it; any other failure leaves nothing locked
      // and the constructor returns as usual.
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~Folder_Lock() {
    // Closing the descriptor releases the lock.
    if (fd_ >= 0) ::close(fd_);
  }
  Folder_Lock(const Folder_Lock&) = delete;
  Folder_Lock& operator=(const Folder_Lock&) = delete;

private:
  int fd_;
};

// A record file's JSON array, read as it is on disk (no environment substitution, so what is
// written back keeps every "$NAME" it had).
bool read_array(const std::string& path, std::string& text, json_spirit::Value& value, std::string& error) {
  if (!plinth::read_all(path, text)) {
    error = "cannot read '" + path + "': " + std::strerror(errno);
    return false;
  }
  // The parsed value is used to check names; the text is kept so that append_record can keep every
  // other byte as it is.
  if (!json_spirit::loads_json(text, value) || value.type() != json_spirit::array_type) {
    error = "'" + path + "' is not a JSON array of records";
    return false;
  }
  return true;
}

// `text` (a JSON array) with `record` added as its last element, the rest kept byte for byte.
std::string append_record(const std::string& text, bool empty, const std::string& record) {
  // Cuts at the last ']' (read_array made sure the text is an array), drops whitespace before it
  // and adds the record on a line of its own: "[\n  {a}\n]\n" with record R becomes "[\n  {a},\n
  // R\n]\n", and "[]\n" with empty true becomes "[\n  R\n]\n".
  std::size_t close = text.rfind(']');
  std::string head = text.substr(0, close);
  while (!head.empty() && std::isspace(static_cast<unsigned char>(head.back()))) head.pop_back();
  return head + (empty ? "\n  " : ",\n  ") + record + "\n" + text.substr(close);
}

// One per kind of database init can add; add_database tells the kinds apart by comparing addresses
// with the three constants below.
struct Server_Kind {
  const char* option;     // add-mariadb, add-redis
  const char* conf_name;  // name in connector.conf and prefix of the settings files
  const char* key;        // connector record key
  const char* record;     // the connector record
  const char* required;   // required_args in connector.conf
};

const Server_Kind SQLITE_KIND = {
    "add-sqlite", "sqlite", "sqlite",
    "{\"key\": \"sqlite\", \"dll\": \"database_sqlite\", \"init\": \"_make_SQLite_Connector\", \"args\": \"\"}",
    "path"};
const Server_Kind MARIADB_KIND = {
    "add-mariadb", "mariadb", "mysql",
    "{\"key\": \"mysql\", \"dll\": \"database_mysql\", \"init\": \"_make_MySQL_Connector\", \"args\": \"\"}",
    "host,user"};
const Server_Kind REDIS_KIND = {
    "add-redis", "redis", "redis",
    "{\"key\": \"redis\", \"dll\": \"database_redis\", \"init\": \"_make_Redis_Connector\", \"args\": \"\"}",
    "host,key-prefix"};

// init --add-sqlite/--add-mariadb/--add-redis: one database added to the configuration that is
// there. Files are written in an order that keeps every step a working configuration: the new
// settings file first (read by nobody yet), then connector.conf and connectors.json (entries no
// database uses yet), and the database record last, which makes the database exist.
int add_database(const Server_Kind& kind, const Parsed_Args& parsed) {
  const std::string name = parsed.value(kind.option);
  if (!valid_database_name(name)) {
    return usage_error("init", "'" + name +
                                   "' is not a database name (letters, digits, '_' and '-', at most 64, "
                                   "starting with a letter or '_')");
  }
  // Comparing addresses means only SQLITE_KIND, MARIADB_KIND and REDIS_KIND may be passed in.
  const bool server = &kind != &SQLITE_KIND;
  for (const char* option : {"host", "port", "user"}) {
    if (!server && parsed.has(option))
      return usage_error("init", std::string("--") + option + " is for a server database");
  }
  long long port = 0;
  if (server) {
    if (!parsed.has("host") || parsed.value("host").empty())
      return usage_error("init", std::string("--") + kind.option + " needs --host");
    // port stays 0 when --port is not given; a given value must be an integer from 1 to 65535.
    if (parsed.has("port") && (!parse_integer(parsed.value("port"), port) || port < 1 || port > 65535)) {
      return usage_error("init", "--port takes a number from 1 to 65535");
    }
    // value() gives an empty text when --user is absent, so a missing and an empty user are both
    // refused.
    if (&kind == &MARIADB_KIND && parsed.value("user").empty())
      return usage_error("init", "--add-mariadb needs --user");
  }

  const std::string home = database::Options::key_dir();
  const std::string dir = conf_folder();
  const std::string conf_d = plinth::join_path(dir, "database-conf.d");
  const std::string connectors_path = plinth::join_path(dir, DEFAULT_CONNECTORS_FILE);
  const std::string databases_path = plinth::join_path(dir, DEFAULT_DATABASES_FILE);
  const std::string connector_conf_path = plinth::join_path(conf_d, "connector.conf");
  const std::string settings_path = plinth::join_path(conf_d, std::string(kind.conf_name) + "-" + name + ".conf");

  std::string error, databases_text, connectors_text;
  json_spirit::Value databases, connectors;
  // Checked before the lock: adding needs the files a plain init writes and never creates them.
  if (!exists(databases_path) || !exists(connectors_path)) {
    return fail(EXIT_FAILED, "no configuration in '" + dir + "' to add to (run 'dbhost init' first)");
  }
  // Read, checked and written under one lock, so the check of the name holds until the write.
  Folder_Lock lock(dir);
  // Both files are read only after the lock is held, so no other add can write between this read
  // and this process's write.
  if (!read_array(databases_path, databases_text, databases, error) ||
      !read_array(connectors_path, connectors_text, connectors, error)) {
    return fail(EXIT_FAILED, error + " (nothing was changed)");
  }
  // Records that are not objects or have no string "name" are passed over.
  for (const json_spirit::Value& record : databases.get_array()) {
    const std::string* n =
        record.type() == json_spirit::obj_type ? json_spirit::object_get_str(record.get_obj(), "name") : nullptr;
    if (n != nullptr && *n == name) {
      return fail(EXIT_FAILED,
                  "a database named '" + name + "' exists already in '" + databases_path + "' (nothing was changed)");
    }
  }
  // Checked under the lock as well, since write_new_file would refuse this path later anyway,
  // after the name check had passed.
  if (exists(settings_path)) {
    return fail(EXIT_FAILED, "'" + settings_path + "' exists already; it would be the settings of '" + name +
                                 "' (nothing was changed)");
  }
  bool has_connector = false;
  for (const json_spirit::Value& record : connectors.get_array()) {
    const std::string* k =
        record.type() == json_spirit::obj_type ? json_spirit::object_get_str(record.get_obj(), "key") : nullptr;
    // When the kind's connector record is already listed, connectors.json is left untouched.
    if (k != nullptr && *k == kind.key) has_connector = true;
  }
  // connector.conf: the kind's entry is added when missing.
  json_spirit::Value connector_conf;
  std::string connector_conf_text;
  bool connector_conf_changed = false;
  // A missing connector.conf starts as an empty object and is written only if the kind's entry
  // gets added.
  if (exists(connector_conf_path)) {
    if (!plinth::read_all(connector_conf_path, connector_conf_text) ||
        !json_spirit::loads_json(connector_conf_text, connector_conf) ||
        connector_conf.type() != json_spirit::obj_type) {
      return fail(EXIT_FAILED, "'" + connector_conf_path + "' is not a JSON object (nothing was changed)");
    }
  } else {
    connector_conf.to_new_object();
  }
  {
    json_spirit::Object& obj = connector_conf.get_obj();
    json_spirit::Value& available = obj["available"];
    // A missing or non-array "available" becomes an empty array before the search.
    if (available.type() != json_spirit::array_type) available.to_new_array();
    bool listed = false;
    for (const json_spirit::Value& v : available.get_array()) {
      const std::string* n =
          v.type() == json_spirit::obj_type ? json_spirit::object_get_str(v.get_obj(), "name") : nullptr;
      if (n != nullptr && *n == kind.conf_name) listed = true;
    }
    if (!listed) {
      json_spirit::Object entry;
      entry["name"] = kind.conf_name;
      // The MariaDB entry's type is "mysql"; the other kinds use their own name.
      entry["type"] = &kind == &MARIADB_KIND ? "mysql" : kind.conf_name;
      json_spirit::Array required;
      std::string req = kind.required;
      // Splits the comma list: "host,user" gives ["host", "user"], and "path" gives ["path"],
      // since the loop runs once more after the last comma.
      for (std::size_t at = 0; at <= req.size();) {
        std::size_t comma = req.find(',', at);
        if (comma == std::string::npos) comma = req.size();
        required.push_back(req.substr(at, comma - at));
        at = comma + 1;
      }
      entry["required_args"] = required;
      available.get_array().push_back(entry);
      // An existing "default" is kept; only a connector.conf without one gets this kind as
      // default.
      if (obj.find("default") == obj.end()) obj["default"] = kind.conf_name;
      connector_conf_changed = true;
    }
  }

  // The settings of the database.
  std::string settings;
  if (!server) {
    // The SQLite file goes under the key folder's data folder, named after the database, as in
    // cmd_init.
    const std::string db_path = plinth::join_path(plinth::join_path(home, "data"), name + ".db");
    if (db_path.find('$') != std::string::npos) {
      return fail(EXIT_FAILED,
                  "cannot write a configuration naming '" + db_path + "': paths with '$' are not supported");
    }
    if (!plinth::mkdir_p(plinth::join_path(home, "data"), 0700)) {
      return fail(EXIT_FAILED,
                  "cannot create folder '" + plinth::join_path(home, "data") + "': " + std::strerror(errno));
    }
    settings = "{\n  \"connector\": \"sqlite\",\n  \"path\": " + json_string(db_path) + "\n}\n";
  } else {
    plinth::secure_string password;
    const bool tty = ::isatty(STDIN_FILENO) != 0;
    // On a terminal the prompt asks; with no terminal nothing is shown, and end of input before
    // any byte just means no password.
    if (!read_secret_line(tty ? "Password (empty for none): " : "", password) && tty) {
      return fail(EXIT_FAILED, "no password given (an empty line is no password)");
    }
    // A second typing is asked only on a terminal and only for a non-empty password.
    if (tty && !password.empty()) {
      plinth::secure_string again;
      if (!read_secret_line("Again: ", again) || again != password)
        return fail(EXIT_FAILED, "the two passwords differ");
    }
    std::string enciphered;
    // An empty password leaves the "password" field out of the settings.
    if (!password.empty()) {
      const std::string key_file = plinth::join_path(home, ".key");
      plinth::secure_ustring key;
      if (!plinth::mkdir_p(home, 0700) || !plinth::get_key(key_file, true, key)) {
        return fail(EXIT_FAILED, "cannot create the local key file '" + key_file + "': " + std::strerror(errno));
      }
      if (!plinth::encrypt_secure_string(password, key_file, enciphered)) {
        return fail(EXIT_FAILED, "cannot encipher the password with key file '" + key_file + "'");
      }
    }
    const std::string host = parsed.value("host");
    // Settings text goes through the environment substitution when read, which would change a '$'
    // in these values.
    if (host.find('$') != std::string::npos || parsed.value("user").find('$') != std::string::npos) {
      return fail(EXIT_FAILED, "host and user names with '$' are not supported in a configuration");
    }
    settings = "{\n  \"connector\": \"" + std::string(kind.key) + "\",\n  \"host\": " + json_string(host);
    // 0 stands for no --port, since a given port is at least 1.
    if (port != 0) settings += ",\n  \"port\": " + std::to_string(port);
    if (parsed.has("user")) settings += ",\n  \"user\": " + json_string(parsed.value("user"));
    if (!enciphered.empty()) settings += ",\n  \"password\": " + json_string(enciphered);
    // Redis keys of this database are prefixed with its name, meeting the "key-prefix"
    // required_args of the Redis entry.
    if (&kind == &REDIS_KIND) settings += ",\n  \"key-prefix\": " + json_string(name);
    settings += "\n}\n";
  }

  if (!plinth::mkdir_p(conf_d, 0700))
    return fail(EXIT_FAILED, "cannot create folder '" + conf_d + "': " + std::strerror(errno));
  // The first write: nothing else has changed yet, so a failure here has nothing to undo.
  if (!write_new_file(settings_path, settings, error)) return fail(EXIT_FAILED, error + " (nothing was changed)");
  if (connector_conf_changed) {
    // connector.conf is written out again from the parsed object, not spliced as text like the two
    // record files.
    json_spirit::JSON_Dump dump(connector_conf, true);
    if (!dump.ok() || !replace_file(connector_conf_path, dump.str() + "\n", error)) {
      ::unlink(settings_path.c_str());
      return fail(EXIT_FAILED,
                  (dump.ok() ? error : "cannot write '" + connector_conf_path + "'") + " (the database was not added)");
    }
  }
  if (!has_connector &&
      !replace_file(connectors_path, append_record(connectors_text, connectors.get_array().empty(), kind.record),
                    error)) {
    ::unlink(settings_path.c_str());
    return fail(EXIT_FAILED, error + " (the database was not added)");
  }
  // The "-c" argument names the connector record by its key, which the connector record file now
  // holds.
  const std::string record = "{\"name\": " + json_string(name) +
                             ", \"dll\": \"database\", \"init\": \"_make_Database_Registrar\", \"args\": \"-c " +
                             kind.key + "\"}";
  // The last step: only once this record is written does the database exist.
  if (!replace_file(databases_path, append_record(databases_text, databases.get_array().empty(), record), error)) {
    ::unlink(settings_path.c_str());
    return fail(EXIT_FAILED, error + " (the database was not added)");
  }
  std::printf("added the %s database '%s' to %s (settings in %s)\n", kind.conf_name, name.c_str(), dir.c_str(),
              settings_path.c_str());
  return EXIT_OK;
}

}  // namespace

// The configuration folder is "conf" inside the key folder, which also holds the key file and the
// SQLite data.
std::string conf_folder() { return plinth::join_path(database::Options::key_dir(), "conf"); }

bool use_default_record_files(Host_Config& config, std::string& error) {
  // Defaults are used only when none of -c, -m and -d was given; any one of them means the caller
  // chose the files and nothing is added.
  if (!config.connector_files.empty() || !config.metadata_file.empty() || !config.database_file.empty()) return true;
  const std::string dir = conf_folder();
  const std::string connectors = plinth::join_path(dir, DEFAULT_CONNECTORS_FILE);
  const std::string metadatas = plinth::join_path(dir, DEFAULT_METADATAS_FILE);
  const std::string databases = plinth::join_path(dir, DEFAULT_DATABASES_FILE);
  // Connector and database records make a configuration; schema descriptors are optional.
  for (const std::string* path : {&connectors, &databases}) {
    if (!exists(*path)) {
      error = "no record files given and '" + *path +
              "' does not exist (give -c/-m/-d, or run 'dbhost init' to write a starter configuration)";
      return false;
    }
  }
  config.connector_files.push_back(connectors);
  config.database_file = databases;
  // A missing schema descriptor file is left unset rather than refused.
  if (exists(metadatas)) config.metadata_file = metadatas;
  return true;
}

int cmd_init(Context&, const std::vector<std::string>& args, std::size_t from) {
  Parsed_Args parsed;
  int early = parse_or_exit("init", args, from,
                            {{"sqlite", 0, true},
                             {"add-sqlite", 0, true},
                             {"add-mariadb", 0, true},
                             {"add-redis", 0, true},
                             {"host", 0, true},
                             {"port", 0, true},
                             {"user", 0, true}},
                            parsed);
  if (early >= 0) return early;
  if (!parsed.positionals.empty()) return usage_error("init", "unexpected argument '" + parsed.positionals[0] + "'");
  const Server_Kind* add = nullptr;
  int adds = 0;
  // Each kind's values are all counted, so "--add-redis a --add-redis b" makes 2 and is refused
  // below.
  for (const Server_Kind* kind : {&SQLITE_KIND, &MARIADB_KIND, &REDIS_KIND}) {
    if (parsed.has(kind->option)) {
      add = kind;
      adds += static_cast<int>(parsed.values(kind->option).size());
    }
  }
  if (adds > 1 || (add != nullptr && parsed.has("sqlite"))) {
    return usage_error("init", "one of --sqlite, --add-sqlite, --add-mariadb and --add-redis, once");
  }
  // --sqlite never reaches add_database: the check above refuses it together with an add.
  if (add != nullptr) return add_database(*add, parsed);
  if (parsed.has("host") || parsed.has("port") || parsed.has("user")) {
    return usage_error("init", "--host, --port and --user go with --add-mariadb or --add-redis");
  }
  // Without --sqlite the database is called "main".
  const std::string name = parsed.value("sqlite", "main");
  if (!valid_database_name(name)) {
    return usage_error("init", "'" + name +
                                   "' is not a database name (letters, digits, '_' and '-', at most 64, "
                                   "starting with a letter or '_')");
  }

  const std::string home = database::Options::key_dir();
  const std::string dir = conf_folder();
  const std::string conf_d = plinth::join_path(dir, "database-conf.d");
  const std::string data = plinth::join_path(home, "data");
  const std::string db_path = plinth::join_path(data, name + ".db");
  // Configuration text goes through the environment substitution on its way in, which would
  // change a path that holds a '$'.
  if (db_path.find('$') != std::string::npos) {
    return fail(EXIT_FAILED, "cannot write a configuration naming '" + db_path + "': paths with '$' are not supported");
  }

  struct File {
    std::string path, text;
  };
  // All six files are listed here, so both the check for existing files and the cleanup after a
  // failed write cover each one.
  const std::vector<File> files = {
      {plinth::join_path(dir, DEFAULT_CONNECTORS_FILE),
       "[\n  {\"key\": \"sqlite\", \"dll\": \"database_sqlite\", \"init\": \"_make_SQLite_Connector\", \"args\": "
       "\"\"}\n]\n"},
      {plinth::join_path(dir, DEFAULT_METADATAS_FILE), "[]\n"},
      {plinth::join_path(dir, DEFAULT_DATABASES_FILE),
       "[\n  {\"name\": " + json_string(name) +
           ", \"dll\": \"database\", \"init\": \"_make_Database_Registrar\", \"args\": \"-c sqlite\"}\n]\n"},
      {plinth::join_path(conf_d, "connector.conf"),
       "{\n  \"available\": [\n    {\"name\": \"sqlite\", \"type\": \"sqlite\", \"required_args\": [\"path\"]}\n  ],\n"
       "  \"default\": \"sqlite\"\n}\n"},
      {plinth::join_path(conf_d, "sqlite.conf"),
       "{\n  \"connector\": \"sqlite\",\n  \"journal-mode\": \"wal\",\n  \"connect-timeout\": 5,\n"
       "  \"max-conn-number\": 4,\n  \"max-conn-pool-size\": 2\n}\n"},
      {plinth::join_path(conf_d, "sqlite-" + name + ".conf"), "{\n  \"path\": " + json_string(db_path) + "\n}\n"},
  };
  // Nothing is replaced: a configuration that is there already stays as it is.
  for (const File& f : files) {
    // Every path is checked before anything is written, so a refusal changes nothing.
    if (exists(f.path)) {
      return fail(EXIT_FAILED,
                  "'" + f.path + "' exists already; init writes only a new configuration (nothing was changed)");
    }
  }
  // Folders are made 0700, like the key folder.
  for (const std::string& d : {conf_d, data}) {
    if (!plinth::mkdir_p(d, 0700))
      return fail(EXIT_FAILED, "cannot create folder '" + d + "': " + std::strerror(errno));
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::string error;
    // O_EXCL inside write_new_file also stops the run if a file appeared after the check above.
    if (!write_new_file(files[i].path, files[i].text, error)) {
      // Half a configuration would only be refused by the next init.
      for (std::size_t j = 0; j < i; ++j) ::unlink(files[j].path.c_str());
      return fail(EXIT_FAILED, error);
    }
  }
  std::printf("wrote a configuration with the SQLite database '%s' (file %s) to %s\n", name.c_str(), db_path.c_str(),
              dir.c_str());
  // The name printed is the one written in the database record, so the suggested command uses this
  // database.
  std::printf("try: dbhost query %s \"SELECT sqlite_version()\" --format table\n", name.c_str());
  return EXIT_OK;
}

}  // namespace dbhost
