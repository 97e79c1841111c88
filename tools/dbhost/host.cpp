#include "tools/dbhost/host.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <ace/Log_Msg.h>
#include <ace/Log_Priority.h>
#include <ace/Log_Record.h>
#include <ace/Service_Config.h>

#include "models/database/manager.h"
#include "plinth/plugin_dir.h"
#include "models/database/service.h"
#include "models/database/sql/legacy_manager.h"
#include "platform/json_spirit/json_spirit.h"
#include "platform/zudedoder/cipher.h"
#include "platform/zudedoder/file_util.h"
#include "tools/dbhost/cli.h"

namespace dbhost {

namespace {

const char SERVICE_NAME[] = "Database_Service";
const u_long SEVERE = LM_WARNING | LM_ERROR | LM_CRITICAL | LM_ALERT | LM_EMERGENCY;

std::string dir_of(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string exe_dir() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::string();
  buf[n] = '\0';
  return dir_of(buf);
}

// The file of the database library this program runs with. The service must come from that very
// file: a second copy loaded from elsewhere would bring a second Manager.
std::string linked_library() {
  Dl_info info;
  std::memset(&info, 0, sizeof info);
  if (::dladdr(reinterpret_cast<void*>(&_make_Database_Service), &info) == 0 || info.dli_fname == nullptr) {
    return std::string();
  }
  char buf[PATH_MAX];
  if (::realpath(info.dli_fname, buf) == nullptr) return info.dli_fname;
  return buf;
}

// Characters the configurator's lexer reads as one path token.
bool plain_token(const std::string& text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    if (!(std::isalnum(c) || c == '/' || c == '.' || c == '_' || c == '-' || c == '+')) return false;
  }
  return true;
}

// One file name inside the double-quoted parameter string. The parameters are split like a
// shell line: single quotes group words, and "$NAME" is replaced by the environment everywhere,
// quoted or not. So a name with a space is put in single quotes, and a name that would be changed
// on the way (quotes, '$', control characters) is refused rather than passed on altered.
bool quote_parameter(const std::string& path, std::string& out, std::string& error) {
  bool space = false;
  for (unsigned char c : path) {
    if (c == '"' || c == '\'' || c == '$' || c < 0x20 || c == 0x7f) {
      error = "cannot pass '" + path +
              "' to the database service: file names with quotes, '$' or control characters are not supported";
      return false;
    }
    if (c == ' ') space = true;
  }
  out = space ? "'" + path + "'" : path;
  return true;
}

}  // namespace

Log_Router* Log_Router::active_ = nullptr;

void Log_Router::install(bool verbose) {
  verbose_ = verbose;
  ACE_Log_Msg* log = ACE_Log_Msg::instance();
  // Everything shown reaches the callback, which decides what is held. Debug priority only with
  // -v: it is what turns the statement log on, which formats every statement and its values.
  const u_long mask = verbose ? ~0UL : ~static_cast<u_long>(LM_DEBUG);
  log->priority_mask(mask, ACE_Log_Msg::PROCESS);
  log->priority_mask(mask, ACE_Log_Msg::THREAD);
  log->msg_callback(this);
  log->set_flags(ACE_Log_Msg::MSG_CALLBACK);
  log->clr_flags(ACE_Log_Msg::STDERR | ACE_Log_Msg::OSTREAM | ACE_Log_Msg::SYSLOG | ACE_Log_Msg::LOGGER);
  installed_ = true;
  active_ = this;
}

void Log_Router::uninstall() {
  if (!installed_) return;
  release();
  ACE_Log_Msg* log = ACE_Log_Msg::instance();
  log->msg_callback(nullptr);
  log->clr_flags(ACE_Log_Msg::MSG_CALLBACK);
  log->set_flags(ACE_Log_Msg::STDERR);
  log->priority_mask(SEVERE, ACE_Log_Msg::PROCESS);
  installed_ = false;
  if (active_ == this) active_ = nullptr;
}

void Log_Router::release() {
  for (const std::string& line : held_) std::fputs(line.c_str(), stderr);
  held_.clear();
  mark_ = 0;
}

void Log_Router::drop_since_mark() {
  if (mark_ < held_.size()) held_.resize(mark_);
  release();
}

void Log_Router::log(ACE_Log_Record& record) {
  const u_long priority = record.type();
  const char* text = ACE_TEXT_ALWAYS_CHAR(record.msg_data());
  if (text == nullptr) return;

  if ((priority & (LM_ERROR | LM_CRITICAL | LM_ALERT | LM_EMERGENCY)) != 0) ++errors_;

  if (!verbose_ && (priority & SEVERE) == 0) return;
  std::string line;
  if (!verbose_ && priority == LM_EMERGENCY) {
    // The first line names the check that failed; the stack trace after it is for developers.
    const char* nl = std::strchr(text, '\n');
    line.assign(text, nl ? static_cast<std::size_t>(nl - text) : std::strlen(text));
  } else {
    line = text;
  }
  if (line.empty() || line.back() != '\n') line += '\n';
  if (verbose_) {
    std::fputs(line.c_str(), stderr);
    return;
  }
  // The same message again (a second attempt at the same thing) says nothing new.
  for (const std::string& held : held_) {
    if (held == line) return;
  }
  held_.push_back(std::move(line));
}

bool check_record_file(const std::string& what, const std::string& path, const char* naming, std::string& error) {
  std::string text;
  if (!plinth::read_all(path, text)) {
    error = "cannot read " + what + " '" + path + "': " + plinth::read_all_error(errno);
    return false;
  }
  json_spirit::Value value;
  if (!json_spirit::loads_json(text, value) || value.type() != json_spirit::array_type) {
    error = what + " '" + path + "' is not a JSON array of records";
    return false;
  }
  // A plug-in's factory is called for whatever type the loading side expects, so records of
  // the wrong kind (database records given as connectors, say) would build one object as
  // another; the naming member tells the kinds apart before anything is loaded.
  std::size_t number = 0;
  for (const json_spirit::Value& record : value.get_array()) {
    ++number;
    if (record.type() != json_spirit::obj_type || json_spirit::object_get_str(record.get_obj(), naming) == nullptr) {
      error = what + " '" + path + "': record " + std::to_string(number) + " has no \"" + naming +
              "\" (is it the right file?)";
      return false;
    }
  }
  return true;
}

std::vector<std::string> Service_Host::plugin_dirs(const std::string& explicit_dir) {
  std::vector<std::string> dirs;
  if (!explicit_dir.empty()) {
    dirs.push_back(absolute_path(explicit_dir));
    return dirs;
  }
  // Installed, bin/ and lib/ are siblings; the build tree is laid out the same way. No other
  // folder is searched: a binary that looked in the folder it was built in would run whatever
  // was planted there once it is installed elsewhere.
  std::string exe = exe_dir();
  if (!exe.empty()) dirs.push_back(dir_of(exe) + "/lib");
  return dirs;
}

bool Service_Host::directive(const Host_Config& config, const std::string& dll, std::string& text,
                             std::string& error) {
  std::string params;
  auto add = [&](const char* option, const std::string& path) {
    std::string quoted;
    if (!quote_parameter(absolute_path(path), quoted, error)) return false;
    if (!params.empty()) params += ' ';
    params += option;
    params += ' ';
    params += quoted;
    return true;
  };
  for (const std::string& file : config.connector_files) {
    if (!add("-c", file)) return false;
  }
  if (!config.metadata_file.empty() && !add("-m", config.metadata_file)) return false;
  if (!config.database_file.empty() && !add("-d", config.database_file)) return false;
  if (config.manual_open) {
    if (!params.empty()) params += ' ';
    params += "--manual-open-db";
  }
  text = std::string("dynamic ") + SERVICE_NAME + " Service_Object * " + dll + ":_make_Database_Service() \"" +
         params + "\"";
  return true;
}

namespace {

bool is_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The "dll" members of a record file, in order. The file was checked before.
void record_dlls(const std::string& path, std::vector<std::string>& out) {
  std::string text;
  json_spirit::Value value;
  if (!plinth::read_all(path, text) || !json_spirit::loads_json(text, value) ||
      value.type() != json_spirit::array_type) {
    return;
  }
  for (const json_spirit::Value& record : value.get_array()) {
    if (record.type() != json_spirit::obj_type) continue;
    const std::string* dll = json_spirit::object_get_str(record.get_obj(), "dll");
    if (dll != nullptr && !dll->empty()) out.push_back(*dll);
  }
}

}  // namespace

bool Plugin_Preloader::load(const std::vector<std::string>& dirs, const Host_Config& config, std::string& warning) {
  std::vector<std::string> dlls;
  for (const std::string& file : config.connector_files) record_dlls(file, dlls);
  if (!config.metadata_file.empty()) record_dlls(config.metadata_file, dlls);
  if (!config.database_file.empty()) record_dlls(config.database_file, dlls);

  bool all = true;
  for (const std::string& dll : dlls) {
    // A name with a folder is opened as it stands.
    if (dll.find('/') != std::string::npos) continue;
    // The forms ACE_DLL tries for a bare name, most decorated first.
    const std::string forms[] = {"lib" + dll + ".so", dll + ".so", dll};
    // Already in the process (the database library itself, or a plug-in named twice): a second
    // copy from another folder would bring a second registry, so it is left as it is.
    bool loaded = false;
    for (const std::string& form : forms) {
      if (void* h = ::dlopen(form.c_str(), RTLD_LAZY | RTLD_NOLOAD)) {
        ::dlclose(h);
        loaded = true;
        break;
      }
    }
    if (loaded) continue;
    for (const std::string& dir : dirs) {
      std::string found;
      std::string form_found;
      for (const std::string& form : forms) {
        if (is_file(dir + "/" + form)) {
          found = dir + "/" + form;
          form_found = form;
          break;
        }
      }
      if (found.empty()) continue;
      void* handle = ::dlopen(found.c_str(), RTLD_LAZY);
      if (handle == nullptr) {
        const char* why = ::dlerror();
        warning = "cannot load plug-in '" + found + "': " + (why ? why : "unknown error");
        all = false;
        break;
      }
      handles_.push_back(handle);
      // The loader answers a bare name with a loaded library whose internal name (soname) is
      // that name; a file renamed after linking keeps its old one and would not be found.
      void* by_name = ::dlopen(form_found.c_str(), RTLD_LAZY | RTLD_NOLOAD);
      if (by_name != nullptr) {
        ::dlclose(by_name);
      } else {
        warning = "plug-in '" + found + "' does not answer to the name '" + form_found +
                  "' (its internal library name differs); it will be looked for on the system search path";
        all = false;
      }
      break;
    }
  }
  return all;
}

void Plugin_Preloader::release() {
  while (!handles_.empty()) {
    ::dlclose(handles_.back());
    handles_.pop_back();
  }
}

Service_Host::~Service_Host() { stop(); }

bool Service_Host::start(const Host_Config& config, std::string& error) {
  config_ = config;
  for (const std::string& file : config.connector_files) {
    if (!check_record_file("connector records", file, "key", error)) return false;
  }
  if (!config.metadata_file.empty() && !check_record_file("schema descriptor records", config.metadata_file, "key", error)) {
    return false;
  }
  if (!config.database_file.empty() && !check_record_file("database records", config.database_file, "name", error)) {
    return false;
  }
  if (!config.key_file.empty()) {
    plinth::secure_ustring key;
    if (!plinth::get_key(config.key_file, false, key)) {
      error = "cannot read key file '" + config.key_file + "': " + plinth::key_file_error(errno);
      return false;
    }
  }

  // Plug-ins are loaded from the plug-in folders first, so the bare names of the records find
  // them (see Plugin_Preloader).
  std::string warning;
  // The library looks for bare names beside itself unless told the host's folder.
  if (!config.plugin_dir.empty()) plinth::plugin_dir(plugin_dirs(config.plugin_dir).front());
  if (!plugins_.load(plugin_dirs(config.plugin_dir), config, warning)) {
    std::fprintf(stderr, "dbhost: warning: %s\n", warning.c_str());
  }
  std::string library = linked_library();
  std::string text;
  if (!directive(config, plain_token(library) ? library : std::string("database"), text, error)) return false;

  // No svc.conf and no static services: the one directive below is the whole configuration.
  if (ACE_Service_Config::open(ACE_TEXT("dbhost"), ACE_DEFAULT_LOGGER_KEY, true, true, true) == -1) {
    error = std::string("cannot open the ACE service configurator: ") + std::strerror(errno);
    return false;
  }
  config_open_ = true;
  if (ACE_Service_Config::process_directive(ACE_TEXT_CHAR_TO_TCHAR(text.c_str())) != 0) {
    error = "cannot load the database service from the database library";
    return false;
  }
  service_loaded_ = true;
  return true;
}

namespace {

// The registry's own record of `name`, or null. The registry writes its map of databases only at
// start-up and shutdown, and dbhost runs on one thread: handing a schema key over here is the
// write Manager::open_databases makes for every database at once, made for one.
database::Database* registered(const std::string& name) {
  database::Manager* manager = database::Manager::instance();
  if (manager == nullptr) return nullptr;
  auto it = manager->get_databases().find(name);
  if (it == manager->get_databases().end()) return nullptr;
  return const_cast<database::Database*>(&it->second);
}

bool encrypted(const database::Database& db) { return db.metadata() != nullptr && db.metadata()->encrypt(); }

}  // namespace

bool Service_Host::read_key(plinth::secure_ustring& key, std::string& error) const {
  if (config_.key_file.empty() || plinth::get_key(config_.key_file, false, key)) return true;
  error = "cannot read key file '" + config_.key_file + "': " + plinth::key_file_error(errno);
  return false;
}

bool Service_Host::hand_key(const std::string& name, std::string& error) {
  database::Database* db = registered(name);
  // A name the registry does not have is for the command to report.
  if (db == nullptr || !encrypted(*db)) return true;
  if (config_.key_file.empty()) {
    error = "database '" + name + "' has an encrypted schema: its key is needed (--key-file FILE)";
    return false;
  }
  plinth::secure_ustring key;
  if (!read_key(key, error)) return false;
  db->key(key);
  return true;
}

bool Service_Host::open_databases(std::string& error) {
  database::Manager* manager = database::Manager::instance();
  if (manager == nullptr) {
    error = "the database registry is not available";
    return false;
  }
  plinth::secure_ustring key;
  if (!read_key(key, error)) return false;
  std::vector<std::string> names;
  for (const auto& entry : manager->get_databases()) names.push_back(entry.first);
  // One at a time, as Manager::open_databases does, except that an encrypted schema is not
  // opened with an empty key.
  for (const std::string& name : names) {
    database::Database* db = registered(name);
    if (db == nullptr) continue;
    if (encrypted(*db)) {
      if (config_.key_file.empty()) {
        ACE_ERROR((LM_ERROR, ACE_TEXT("Database '%C' has an encrypted schema and no key was given (--key-file): it "
                                      "is not opened.\n"),
                   name.c_str()));
        continue;
      }
      db->key(key);
    }
    ACE_Intrusive_Auto_Ptr<database::Connection> conn = manager->get_connection(name);
  }
  return true;
}

namespace {

// The `naming` members of a record file, in order. The file was checked before.
std::vector<std::string> record_names(const std::string& path, const char* naming) {
  std::vector<std::string> names;
  std::string text;
  json_spirit::Value value;
  if (!plinth::read_all(path, text) || !json_spirit::loads_json(text, value) ||
      value.type() != json_spirit::array_type) {
    return names;
  }
  for (const json_spirit::Value& record : value.get_array()) {
    if (record.type() != json_spirit::obj_type) continue;
    if (const std::string* name = json_spirit::object_get_str(record.get_obj(), naming)) names.push_back(*name);
  }
  return names;
}

}  // namespace

std::vector<std::string> Service_Host::missing_connectors() const {
  std::vector<std::string> missing;
  database::Manager* manager = database::Manager::instance();
  for (const std::string& file : config_.connector_files) {
    for (const std::string& key : record_names(file, "key")) {
      const database::Database::Type type = database::Database::type_name_to_value(key.c_str(), key.size());
      if (manager == nullptr || manager->get_connector(type) == nullptr) missing.push_back(key);
    }
  }
  return missing;
}

std::vector<std::string> Service_Host::missing_databases() const {
  std::vector<std::string> missing;
  if (config_.database_file.empty()) return missing;
  database::Manager* manager = database::Manager::instance();
  for (const std::string& name : record_names(config_.database_file, "name")) {
    if (manager == nullptr || manager->get_databases().count(name) == 0) missing.push_back(name);
  }
  return missing;
}

void Service_Host::stop() {
  if (service_loaded_) {
    database::sql::Legacy_Manager::close_instance();
    ACE_Service_Config::remove(ACE_TEXT(SERVICE_NAME));
    service_loaded_ = false;
  }
  if (config_open_) {
    ACE_Service_Config::close();
    config_open_ = false;
  }
  // After the service configurator has let go of its own references.
  plugins_.release();
}

}  // namespace dbhost
