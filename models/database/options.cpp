#include "models/database/options.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <initializer_list>
#include <cstring>
#include <sstream>

#include <ace/Default_Constants.h>
#include <ace/ARGV.h>
#include <ace/Get_Opt.h>
#include <ace/Log_Msg.h>
#include <ace/OS_NS_stdlib.h>
#include <ace/OS_NS_string.h>
#include <ace/OS_NS_sys_stat.h>

#include "models/database/record_args.h"
#include "platform/zudedoder/cipher.h"
#include "platform/zudedoder/file_util.h"
#include "platform/zudedoder/secure_allocator.h"

namespace database {

namespace {

// The sensible range of each numeric option; values outside it are reported, not refused.
struct Numeric_Range {
  long long low;
  long long high;
};
constexpr Numeric_Range CONNECTION_COUNT{0, 1000000};
constexpr Numeric_Range TIMEOUT_SECONDS{0, 366LL * 24 * 3600};
constexpr Numeric_Range BACKUP_PAGES{-1, INT_MAX};
constexpr Numeric_Range BUSY_MSEC{-1, INT_MAX};
// A pause between backup steps longer than this would stall a backup for hours: longer values
// are taken as this one.
constexpr long long MAX_BACKUP_SLEEP_MSEC = 60000;
constexpr Numeric_Range BACKUP_SLEEP{0, MAX_BACKUP_SLEEP_MSEC};

// Base 10, stopping at the first non-digit, values out of range taken as the conversion yields
// them (callers and stored configurations rely on "10x" being 10 and "abc" being 0); warns,
// naming the database, the option and the text, when the text is not wholly a number or its
// value lies outside `range`.
long long numeric_option(const std::string& db, const char* option, const char* text, Numeric_Range range) {
  char* end = nullptr;
  errno = 0;
  const long long value = ACE_OS::strtoll(text, &end, 10);
  const bool whole = end != text && *end == '\0' && errno != ERANGE;
  if (!whole) {
    ACE_ERROR((LM_WARNING, ACE_TEXT("Database '%C': option %C value '%C' is not wholly a number; taken as %q.\n"),
               db.c_str(), option, text, value));
  } else if (value < range.low || value > range.high) {
    ACE_ERROR((LM_WARNING,
               ACE_TEXT("Database '%C': option %C value '%C' is outside its sensible range %q..%q.\n"), db.c_str(),
               option, text, range.low, range.high));
  }
  return value;
}

std::string expanded(const char* text) {
  std::string s(text);
  plinth::expand_environment_strings(s);
  return s;
}

// The variable named by the first $NAME of a configuration text (the one substitute_environment
// replaces) when it is not set, else empty. $APPDATA has its fallback and never counts as unset.
// Left as written, an unset reference became a relative path under the current folder.
std::string unset_reference(const std::string& text) {
  const std::string::size_type dollar = text.find('$');
  if (dollar == std::string::npos) return std::string();
  // The characters at which strenvdup ends a name.
  const std::size_t name_len = ACE_OS::strcspn(text.c_str() + dollar + 1, "$~!#%^&*()-+=\\|/?,.;:'\"`[]{} \t\n\r");
  if (name_len == 0 || name_len >= static_cast<std::size_t>(ACE_DEFAULT_ARGV_BUFSIZ)) return std::string();
  const std::string name = text.substr(dollar + 1, name_len);
  if (name == "APPDATA" || ACE_OS::getenv(name.c_str()) != nullptr) return std::string();
  return name;
}

// Set when a configuration file read on this thread could not be used; parse_args then fails.
// (Per thread rather than a member: the readers below are reached through member functions whose
// signatures the connectors' hosts know.)
thread_local bool conf_file_failed = false;

// Merges one configuration file into `into`. A missing file contributes nothing: a database
// record may legitimately have no file of its own. A file that exists but cannot be read, does
// not parse, or refers to a variable that is not set is an error that names the file and why:
// running with half a configuration (its shared settings dropped) is worse than not running.
void read_conf_file(const std::string& path, json_spirit::Object& into) {
  // "--config-path /dev/null" is how a host says "no configuration files": the null device holds
  // nothing, like a missing file, though it is not a regular file.
  if (path.empty() || path == "/dev/null") return;
  std::string text;
  if (!plinth::read_all(path, text)) {
    const int err = errno;
    if (err == ENOENT) return;
    conf_file_failed = true;
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to read configuration file '%C': %C\n"), path.c_str(),
               plinth::read_all_error(err)));
    return;
  }
  const std::string unset = unset_reference(text);
  if (!unset.empty()) {
    conf_file_failed = true;
    ACE_ERROR((LM_ERROR, ACE_TEXT("Configuration file '%C' refers to $%C, which is not set.\n"), path.c_str(),
               unset.c_str()));
    return;
  }
  if (!substitute_environment(text)) {
    conf_file_failed = true;
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to expand configuration file '%C'.\n"), path.c_str()));
    return;
  }
  json_spirit::Value value;
  std::string error;
  if (!json_spirit::loads_json(text, value, error)) {
    conf_file_failed = true;
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to parse configuration file '%C': %C\n"), path.c_str(), error.c_str()));
    return;
  }
  if (value.type() != json_spirit::obj_type) {
    conf_file_failed = true;
    ACE_ERROR((LM_ERROR, ACE_TEXT("Configuration file '%C' is not a JSON object.\n"), path.c_str()));
    return;
  }
  json_spirit::update_json(value.get_obj(), into, 0);
}

json_spirit::Object read_conf_files(std::initializer_list<const std::string*> paths) {
  json_spirit::Object obj;
  for (const std::string* p : paths) read_conf_file(*p, obj);
  return obj;
}

enum Long_Option_Code {
  OPT_NO_BACKUP = 0x80,  // above ASCII so that no code can be taken for a short option
  OPT_NO_SINGLE_TRANSACTION,
  OPT_JOURNAL_MODE,
  OPT_BACKUP_PAGES_NUMBER,
  OPT_BACKUP_SLEEP_MSEC,
  OPT_CONNECTOR_CONFIG_PATH,
  OPT_CONNECTOR_CONFIG_VAR_PATH,
  OPT_COMMON_CONFIG_PATH,
  OPT_COMMON_CONFIG_VAR_PATH,
  OPT_CONFIG_PATH,
  OPT_CONFIG_VAR_PATH,
  OPT_CONFIG_KEY_PATH,
  OPT_TABLE_NAME,
  OPT_VALIDATE_IDLE_AFTER,
  OPT_LEAK_WARNING_AFTER,
  OPT_NO_POOL_METRICS,
  OPT_BUSY_TIMEOUT,
  OPT_RESTORE_WAIT,
  OPT_COMMAND_TIMEOUT,
  OPT_SENTINELS,
  OPT_MASTER_NAME,
  OPT_LOG_REDACT,
  OPT_SLOW_STATEMENT_MS,
};

}  // namespace

Options::Connector_Confs::Connector_Confs(const Connector_Confs& o) : connectors(o.connectors) {
  if (o.default_connector != nullptr) default_connector = &connectors[o.default_connector - o.connectors.data()];
}

Options::Connector_Confs& Options::Connector_Confs::operator=(const Connector_Confs& o) {
  if (this != &o) {
    connectors = o.connectors;
    default_connector =
        o.default_connector != nullptr ? &connectors[o.default_connector - o.connectors.data()] : nullptr;
  }
  return *this;
}

// Moving a vector keeps its buffer, so the default pointer stays valid in the new owner.
Options::Connector_Confs::Connector_Confs(Connector_Confs&& o) noexcept
    : connectors(std::move(o.connectors)), default_connector(o.default_connector) {
  o.default_connector = nullptr;
}

Options::Connector_Confs& Options::Connector_Confs::operator=(Connector_Confs&& o) noexcept {
  if (this != &o) {
    connectors = std::move(o.connectors);
    default_connector = o.default_connector;
    o.default_connector = nullptr;
  }
  return *this;
}

Options::Options() = default;

Options::Options(const std::string& n) : name(n) {}

Options::~Options() = default;

void Options::clear() {
  for (std::string* s : {&name, &connector, &metadata, &host, &path, &journal_mode, &user, &password,
                         &ssl_key, &ssl_certificate, &ssl_ca, &ssl_ca_path, &ssl_cipher, &charset,
                         &collation, &init_command, &backend_config_path, &connector_config_path,
                         &connector_config_var_path, &common_config_path, &common_config_var_path,
                         &config_path, &config_var_path, &config_key_path, &key_prefix, &sentinels,
                         &master_name, &sentinel_password, &log_redact}) {
    s->clear();
  }
  connect_timeout = 0;
  command_timeout = DEFAULT_COMMAND_TIMEOUT;
  backup_pages_number = 1000;
  backup_sleep_msec = 100;
  max_conn_number = 5;
  max_conn_pool_size = 2;
  validate_idle_after = 0;
  leak_warning_after = 0;
  busy_timeout = 0;
  restore_wait = DEFAULT_RESTORE_WAIT;
  slow_statement_ms = 0;
  port = 0;
  flags = 0;
  table_names.clear();
}

bool Options::valid_table_name(const std::string& name) {
  if (name.empty() || name.size() > 64 || (name[0] >= '0' && name[0] <= '9')) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string Options::config_dir() { return expanded("$APPDATA/korvane/tessark/$COMPONENT/conf/database-conf.d"); }

std::string Options::config_var_dir() { return expanded("$APPDATA/korvane/tessark/$COMPONENT/database-conf.d"); }

std::string Options::key_dir() { return expanded("$APPDATA/korvane/tessark/$COMPONENT"); }

bool Options::parse_args(int argc, char** argv) {
  ACE_Get_Opt get_opt(argc, argv, ACE_TEXT("c:l:m:n:p:t:"), 0, 0, ACE_Get_Opt::PERMUTE_ARGS, 0);
  get_opt.long_option(ACE_TEXT("no-backup"), OPT_NO_BACKUP, ACE_Get_Opt::NO_ARG);
  get_opt.long_option(ACE_TEXT("no-single-transaction"), OPT_NO_SINGLE_TRANSACTION, ACE_Get_Opt::NO_ARG);
  get_opt.long_option(ACE_TEXT("journal-mode"), OPT_JOURNAL_MODE, ACE_Get_Opt::ARG_REQUIRED);
  get_opt.long_option(ACE_TEXT("backup-pages-number"), OPT_BACKUP_PAGES_NUMBER, ACE_Get_Opt::ARG_REQUIRED);
  get_opt.long_option(ACE_TEXT("backup-sleep-msec"), OPT_BACKUP_SLEEP_MSEC, ACE_Get_Opt::ARG_REQUIRED);
  get_opt.long_option(ACE_TEXT("connector-config-path"), OPT_CONNECTOR_CONFIG_PATH, ACE_Get_Opt::ARG_REQUIRED);
  get_opt.long_option(ACE_TEXT("connector-config-var-path"), OPT_CONNECTOR_CONFIG_VAR_PATH,
                      ACE_Get_Opt::ARG_REQUIRED);
  get_opt.long_option(ACE_TEXT("common-config-path"), OPT_COMMON_CONFIG_PATH, ACE_Get_Opt::ARG_REQUIRED);
  get_opt.long_option(ACE_TEXT("common-config-var-path"), OPT_COMMON_CONFIG_VAR_PATH, ACE_Get_Opt::ARG_REQUIRED);
  get_opt.long_option(ACE_TEXT("config-path"), OPT_CONFIG_PATH, ACE_Get_Opt::ARG_REQUIRED);
  get_opt.long_option(ACE_TEXT("config-var-path"), OPT_CONFIG_VAR_PATH, ACE_Get_Opt::ARG_REQUIRED);
  get_opt.long_option(ACE_TEXT("config-key-path"), OPT_CONFIG_KEY_PATH, ACE_Get_Opt::ARG_REQUIRED);
  get_opt.long_option(ACE_TEXT("table-name"), OPT_TABLE_NAME, ACE_Get_Opt::ARG_REQUIRED);
  get_opt.long_option(ACE_TEXT("validate-idle-after"), OPT_VALIDATE_IDLE_AFTER, ACE_Get_Opt::ARG_REQUIRED);
  get_opt.long_option(ACE_TEXT("leak-warning-after"), OPT_LEAK_WARNING_AFTER, ACE_Get_Opt::ARG_REQUIRED);
  get_opt.long_option(ACE_TEXT("no-pool-metrics"), OPT_NO_POOL_METRICS, ACE_Get_Opt::NO_ARG);
  get_opt.long_option(ACE_TEXT("busy-timeout"), OPT_BUSY_TIMEOUT, ACE_Get_Opt::ARG_REQUIRED);
  get_opt.long_option(ACE_TEXT("restore-wait"), OPT_RESTORE_WAIT, ACE_Get_Opt::ARG_REQUIRED);
  get_opt.long_option(ACE_TEXT("command-timeout"), OPT_COMMAND_TIMEOUT, ACE_Get_Opt::ARG_REQUIRED);
  get_opt.long_option(ACE_TEXT("sentinels"), OPT_SENTINELS, ACE_Get_Opt::ARG_REQUIRED);
  get_opt.long_option(ACE_TEXT("master-name"), OPT_MASTER_NAME, ACE_Get_Opt::ARG_REQUIRED);
  get_opt.long_option(ACE_TEXT("log-redact"), OPT_LOG_REDACT, ACE_Get_Opt::ARG_REQUIRED);
  get_opt.long_option(ACE_TEXT("slow-statement-ms"), OPT_SLOW_STATEMENT_MS, ACE_Get_Opt::ARG_REQUIRED);

  for (int c; (c = get_opt()) != EOF;) {
    const char* arg = get_opt.opt_arg();
    switch (c) {
      case 'c': connector = arg; break;
      case 'l': path = arg; break;
      case 'm': metadata = arg; break;
      case 'n': max_conn_number = static_cast<unsigned long long>(numeric_option(name, "-n", arg, CONNECTION_COUNT)); break;
      case 'p': max_conn_pool_size = static_cast<unsigned long long>(numeric_option(name, "-p", arg, CONNECTION_COUNT)); break;
      case 't': connect_timeout = numeric_option(name, "-t", arg, TIMEOUT_SECONDS); break;
      case OPT_NO_BACKUP: set_flags(NO_BACKUP); break;
      case OPT_NO_SINGLE_TRANSACTION: set_flags(NO_SINGLE_TRANSACTION); break;
      case OPT_JOURNAL_MODE: journal_mode = arg; break;
      case OPT_BACKUP_PAGES_NUMBER:
        backup_pages_number = numeric_option(name, "--backup-pages-number", arg, BACKUP_PAGES);
        break;
      case OPT_BACKUP_SLEEP_MSEC:
        backup_sleep_msec = std::min(numeric_option(name, "--backup-sleep-msec", arg, BACKUP_SLEEP), MAX_BACKUP_SLEEP_MSEC);
        break;
      case OPT_VALIDATE_IDLE_AFTER:
        validate_idle_after = numeric_option(name, "--validate-idle-after", arg, TIMEOUT_SECONDS);
        break;
      case OPT_LEAK_WARNING_AFTER:
        leak_warning_after = numeric_option(name, "--leak-warning-after", arg, TIMEOUT_SECONDS);
        break;
      case OPT_NO_POOL_METRICS: set_flags(NO_POOL_METRICS); break;
      case OPT_BUSY_TIMEOUT: busy_timeout = numeric_option(name, "--busy-timeout", arg, BUSY_MSEC); break;
      case OPT_RESTORE_WAIT: restore_wait = numeric_option(name, "--restore-wait", arg, TIMEOUT_SECONDS); break;
      case OPT_COMMAND_TIMEOUT:
        command_timeout = numeric_option(name, "--command-timeout", arg, TIMEOUT_SECONDS);
        break;
      case OPT_SENTINELS: sentinels = arg; break;
      case OPT_MASTER_NAME: master_name = arg; break;
      case OPT_LOG_REDACT: log_redact = arg; break;
      case OPT_SLOW_STATEMENT_MS:
        slow_statement_ms = numeric_option(name, "--slow-statement-ms", arg, BUSY_MSEC);
        break;
      case OPT_CONNECTOR_CONFIG_PATH: connector_config_path = arg; break;
      case OPT_CONNECTOR_CONFIG_VAR_PATH: connector_config_var_path = arg; break;
      case OPT_COMMON_CONFIG_PATH: common_config_path = arg; break;
      case OPT_COMMON_CONFIG_VAR_PATH: common_config_var_path = arg; break;
      case OPT_CONFIG_PATH: config_path = arg; break;
      case OPT_CONFIG_VAR_PATH: config_var_path = arg; break;
      case OPT_CONFIG_KEY_PATH: config_key_path = arg; break;
      case OPT_TABLE_NAME: {
        const char* eq = std::strchr(arg, '=');
        if (eq == nullptr || eq == arg) {
          ACE_ERROR((LM_ERROR, ACE_TEXT("Invalid database option --table-name '%s': expected LOGICAL=ACTUAL.\n"), arg));
          break;
        }
        table_names[std::string(arg, eq)] = eq + 1;
        break;
      }
      case '?':
      case ':': {
        const char* text = get_opt.last_option();
        ACE_ERROR((LM_ERROR, ACE_TEXT("Unknown database options: '%s'.\n"), text != nullptr ? text : ""));
        break;
      }
      default: {
        const char* text = get_opt.long_option();
        ACE_ERROR((LM_ERROR, ACE_TEXT("Unimplemented database options: '%s'.\n"),
                   text != nullptr ? text : get_opt.last_option()));
        break;
      }
    }
  }

  // Files are applied after the arguments on purpose: the per-user configuration wins.
  conf_file_failed = false;
  if (!config_path.empty() || !config_var_path.empty()) {
    load(read_conf_files({&common_config_path, &config_path, &common_config_var_path, &config_var_path}));
  } else {
    if (connector_config_path.empty() && connector_config_var_path.empty()) {
      connector_config_path = plinth::join_path(config_dir(), "connector.conf");
      connector_config_var_path = plinth::join_path(config_var_dir(), "connector.conf");
    }
    Connector_Confs confs = load_connector_confs(connector_config_path.c_str(), connector_config_var_path.c_str());
    json_spirit::Object obj;
    bool found = false;
    if (confs.default_connector != nullptr) found = load_db_conf_by_connector(*confs.default_connector, obj);
    for (std::size_t i = 0; !found && i < confs.connectors.size(); ++i) {
      if (&confs.connectors[i] == confs.default_connector) continue;
      found = load_db_conf_by_connector(confs.connectors[i], obj);
    }
    if (found) load(obj);
  }
  if (conf_file_failed) {
    conf_file_failed = false;
    return false;  // the file and the reason are in the log
  }

  if (config_key_path.empty()) {
    const std::string dir = key_dir();
    ACE_stat st;
    if (ACE_OS::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) plinth::mkdir_p(dir, 0700);
    const std::string key_path = plinth::join_path(dir, ".key");
    plinth::secure_ustring key;
    if (!plinth::get_key(key_path, true, key)) {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to generate local key for database config.\n")));
    }
    config_key_path = key_path;
  }
  return true;
}

bool Options::parse(const std::string& args) {
  ACE_ARGV argv(ACE_TEXT_CHAR_TO_TCHAR(args.c_str()), true);
  return parse_args(argv.argc(), argv.argv());
}

bool Options::load(const json_spirit::Object& obj) {
  using json_spirit::object_get;
  object_get(obj, "connector", connector);
  object_get(obj, "metadata", metadata);
  object_get(obj, "host", host);
  object_get(obj, "path", path);
  object_get(obj, "journal-mode", journal_mode);
  object_get(obj, "user", user);
  object_get(obj, "password", password);
  object_get(obj, "ssl-key", ssl_key);
  object_get(obj, "ssl-certificate", ssl_certificate);
  object_get(obj, "ssl-ca", ssl_ca);
  object_get(obj, "ssl-ca_path", ssl_ca_path);
  object_get(obj, "ssl-cipher", ssl_cipher);
  object_get(obj, "charset", charset);
  object_get(obj, "collation", collation);
  object_get(obj, "init-command", init_command);
  object_get(obj, "backend-config-path", backend_config_path);
  object_get(obj, "connect-timeout", connect_timeout);
  object_get(obj, "command-timeout", command_timeout);
  object_get(obj, "backup-pages-number", backup_pages_number);
  object_get(obj, "backup-sleep-msec", backup_sleep_msec);
  object_get(obj, "max-conn-number", max_conn_number);
  object_get(obj, "max-conn-pool-size", max_conn_pool_size);
  object_get(obj, "validate-idle-after", validate_idle_after);
  object_get(obj, "leak-warning-after", leak_warning_after);
  object_get(obj, "busy-timeout", busy_timeout);
  object_get(obj, "restore-wait", restore_wait);
  bool metrics = !is_set(NO_POOL_METRICS);
  object_get(obj, "pool-metrics", metrics);
  if (metrics) {
    clear_flags(NO_POOL_METRICS);
  } else {
    set_flags(NO_POOL_METRICS);
  }
  object_get(obj, "port", port);
  bool backup = !is_set(NO_BACKUP);
  object_get(obj, "backup", backup);
  if (backup) {
    clear_flags(NO_BACKUP);
  } else {
    set_flags(NO_BACKUP);
  }
  object_get(obj, "key-prefix", key_prefix);
  object_get(obj, "sentinels", sentinels);
  object_get(obj, "master-name", master_name);
  object_get(obj, "sentinel-password", sentinel_password);
  object_get(obj, "log-redact", log_redact);
  object_get(obj, "slow-statement-ms", slow_statement_ms);
  // Entries add to (or replace in) the map; a value that is not a string is passed over.
  const json_spirit::Value* names = json_spirit::object_get_value(obj, "table-names");
  if (names != nullptr && names->type() == json_spirit::obj_type) {
    for (const auto& entry : names->get_obj()) {
      if (entry.second.type() == json_spirit::str_type) table_names[entry.first] = entry.second.get_str();
    }
  }
  return true;
}

bool Options::dump(json_spirit::Object& obj) const {
  obj["connector"] = connector;
  obj["metadata"] = metadata;
  obj["host"] = host;
  obj["path"] = path;
  obj["journal-mode"] = journal_mode;
  obj["user"] = user;
  obj["password"] = password;
  obj["ssl-key"] = ssl_key;
  obj["ssl-certificate"] = ssl_certificate;
  obj["ssl-ca"] = ssl_ca;
  obj["ssl-ca_path"] = ssl_ca_path;
  obj["ssl-cipher"] = ssl_cipher;
  obj["charset"] = charset;
  obj["collation"] = collation;
  obj["init-command"] = init_command;
  obj["backend-config-path"] = backend_config_path;
  obj["connect-timeout"] = connect_timeout;
  obj["command-timeout"] = command_timeout;
  obj["backup-pages-number"] = backup_pages_number;
  obj["backup-sleep-msec"] = backup_sleep_msec;
  obj["max-conn-number"] = max_conn_number;
  obj["max-conn-pool-size"] = max_conn_pool_size;
  obj["validate-idle-after"] = validate_idle_after;
  obj["leak-warning-after"] = leak_warning_after;
  obj["busy-timeout"] = busy_timeout;
  obj["restore-wait"] = restore_wait;
  obj["pool-metrics"] = !is_set(NO_POOL_METRICS);
  obj["port"] = port;
  obj["backup"] = !is_set(NO_BACKUP);
  obj["key-prefix"] = key_prefix;
  // Written only when set, so that records without them keep their form.
  if (!sentinels.empty()) obj["sentinels"] = sentinels;
  if (!master_name.empty()) obj["master-name"] = master_name;
  if (!sentinel_password.empty()) obj["sentinel-password"] = sentinel_password;
  if (!log_redact.empty()) obj["log-redact"] = log_redact;
  if (slow_statement_ms > 0) obj["slow-statement-ms"] = slow_statement_ms;
  if (!table_names.empty()) {
    json_spirit::Object names;
    for (const auto& entry : table_names) names[entry.first] = entry.second;
    obj["table-names"] = names;
  }
  return true;
}

std::ostream& Options::build_args(std::ostream& os) const {
  if (!connector.empty()) os << "-c " << connector;
  if (!metadata.empty()) os << " -m " << metadata;
  if (!path.empty()) os << " -l " << path;
  os << " -n " << max_conn_number << " -p " << max_conn_pool_size << " -t " << connect_timeout;
  if (!host.empty()) os << " --host " << host;
  if (port != 0) os << " --port " << port;
  if (!user.empty()) os << " --user " << user;
  // The text ends up in logs; only the presence of a password is shown.
  if (!password.empty()) os << " --password ******";
  if (!ssl_key.empty()) os << " --ssl-key " << ssl_key;
  if (!ssl_certificate.empty()) os << " --ssl-certificate " << ssl_certificate;
  if (!ssl_ca.empty()) os << " --ssl-ca " << ssl_ca;
  if (!ssl_ca_path.empty()) os << " --ssl-ca-path " << ssl_ca_path;
  if (!ssl_cipher.empty()) os << " --ssl-cipher " << ssl_cipher;
  if (!charset.empty()) os << " --charset " << charset;
  if (!collation.empty()) os << " --collation " << collation;
  if (!init_command.empty()) os << " --init-command \"" << init_command << '"';
  if (!journal_mode.empty()) os << " --journal-mode " << journal_mode;
  os << " --backup-pages-number " << backup_pages_number << " --backup-sleep-msec " << backup_sleep_msec;
  if (!backend_config_path.empty()) os << " --backend-config-path " << backend_config_path;
  if (is_set(NO_BACKUP)) os << " --no-backup";
  if (is_set(NO_SINGLE_TRANSACTION)) os << " --no-single-transaction";
  if (!key_prefix.empty()) os << " --key-prefix " << key_prefix;
  if (validate_idle_after > 0) os << " --validate-idle-after " << validate_idle_after;
  if (leak_warning_after > 0) os << " --leak-warning-after " << leak_warning_after;
  if (command_timeout != DEFAULT_COMMAND_TIMEOUT) os << " --command-timeout " << command_timeout;
  if (is_set(NO_POOL_METRICS)) os << " --no-pool-metrics";
  if (busy_timeout != 0) os << " --busy-timeout " << busy_timeout;
  if (restore_wait != DEFAULT_RESTORE_WAIT) os << " --restore-wait " << restore_wait;
  if (!sentinels.empty()) os << " --sentinels " << sentinels;
  if (!master_name.empty()) os << " --master-name " << master_name;
  if (!sentinel_password.empty()) os << " --sentinel-password ******";
  if (!log_redact.empty()) os << " --log-redact " << log_redact;
  if (slow_statement_ms > 0) os << " --slow-statement-ms " << slow_statement_ms;
  for (const auto& entry : table_names) os << " --table-name " << entry.first << '=' << entry.second;
  return os;
}

bool Options::build_args(std::string& text) const {
  std::ostringstream os;
  if (!build_args(os).good()) return false;
  text = os.str();
  return true;
}

Options::Connector_Confs Options::load_connector_confs(const char* conf_path, const char* var_path) {
  json_spirit::Object obj;
  read_conf_file(conf_path != nullptr ? conf_path : "", obj);
  read_conf_file(var_path != nullptr ? var_path : "", obj);

  Connector_Confs confs;
  if (const json_spirit::Array* available = json_spirit::object_get_array(obj, "available")) {
    for (const json_spirit::Value& v : *available) {
      if (v.type() != json_spirit::obj_type) continue;
      const json_spirit::Object& entry = v.get_obj();
      Connector_Confs::Connector c;
      json_spirit::object_get(entry, "name", c.name);
      json_spirit::object_get(entry, "type", c.type);
      if (const json_spirit::Array* args = json_spirit::object_get_array(entry, "required_args")) {
        for (const json_spirit::Value& a : *args) {
          if (a.type() == json_spirit::str_type) c.required_args.push_back(a.get_str());
        }
      }
      confs.connectors.push_back(std::move(c));
    }
  }
  // Taken only once the vector is complete, so the pointer cannot be invalidated by growth.
  if (const std::string* def = json_spirit::object_get_str(obj, "default")) {
    for (Connector_Confs::Connector& c : confs.connectors) {
      if (c.name == *def) confs.default_connector = &c;
    }
  }
  return confs;
}

bool Options::load_db_conf_by_connector(Connector_Confs::Connector& conn, json_spirit::Object& out) {
  const std::string dir = config_dir();
  const std::string var_dir = config_var_dir();
  const std::string common_file = conn.name + ".conf";
  const std::string db_file = conn.name + "-" + name + ".conf";
  common_config_path = plinth::join_path(dir, common_file);
  common_config_var_path = plinth::join_path(var_dir, common_file);
  config_path = plinth::join_path(dir, db_file);
  config_var_path = plinth::join_path(var_dir, db_file);

  out = read_conf_files({&common_config_path, &config_path, &common_config_var_path, &config_var_path});
  for (const std::string& arg : conn.required_args) {
    const json_spirit::Value* v = json_spirit::object_get_value(out, arg);
    if (v == nullptr) return false;
    if (v->type() == json_spirit::str_type && v->get_str().empty()) return false;
  }
  return true;
}

}  // namespace database
