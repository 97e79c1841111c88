#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "models/database/options.h"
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
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = "cannot create '" + path + "': " + std::strerror(errno);
    return false;
  }
  bool ok = plinth::write_fd(fd, text.data(), text.size());
  int saved = errno;
  ok = (::close(fd) == 0) && ok;
  if (!ok) {
    error = "cannot write '" + path + "': " + std::strerror(saved != 0 ? saved : errno);
    ::unlink(path.c_str());
  }
  return ok;
}

// Names of databases init accepts: they become part of a file name and of a record's arguments.
bool valid_database_name(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  if (!(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_')) return false;
  for (unsigned char c : name) {
    if (!(std::isalnum(c) || c == '_' || c == '-')) return false;
  }
  return true;
}

}  // namespace

std::string conf_folder() { return plinth::join_path(database::Options::key_dir(), "conf"); }

bool use_default_record_files(Host_Config& config, std::string& error) {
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
  if (exists(metadatas)) config.metadata_file = metadatas;
  return true;
}

int cmd_init(Context&, const std::vector<std::string>& args, std::size_t from) {
  Parsed_Args parsed;
  int early = parse_or_exit("init", args, from, {{"sqlite", 0, true}}, parsed);
  if (early >= 0) return early;
  if (!parsed.positionals.empty()) return usage_error("init", "unexpected argument '" + parsed.positionals[0] + "'");
  const std::string name = parsed.value("sqlite", "main");
  if (!valid_database_name(name)) {
    return usage_error("init", "'" + name + "' is not a database name (letters, digits, '_' and '-', at most 64, "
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
  const std::vector<File> files = {
      {plinth::join_path(dir, DEFAULT_CONNECTORS_FILE),
       "[\n  {\"key\": \"sqlite\", \"dll\": \"database_sqlite\", \"init\": \"_make_SQLite_Connector\", \"args\": \"\"}\n]\n"},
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
    if (exists(f.path)) {
      return fail(EXIT_FAILED, "'" + f.path + "' exists already; init writes only a new configuration (nothing was changed)");
    }
  }
  for (const std::string& d : {conf_d, data}) {
    if (!plinth::mkdir_p(d, 0700)) return fail(EXIT_FAILED, "cannot create folder '" + d + "': " + std::strerror(errno));
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::string error;
    if (!write_new_file(files[i].path, files[i].text, error)) {
      // Half a configuration would only be refused by the next init.
      for (std::size_t j = 0; j < i; ++j) ::unlink(files[j].path.c_str());
      return fail(EXIT_FAILED, error);
    }
  }
  std::printf("wrote a configuration with the SQLite database '%s' (file %s) to %s\n", name.c_str(), db_path.c_str(),
              dir.c_str());
  std::printf("try: dbhost query %s \"SELECT sqlite_version()\" --format table\n", name.c_str());
  return EXIT_OK;
}

}  // namespace dbhost
