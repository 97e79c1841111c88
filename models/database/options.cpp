#include "models/database/options.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// What kind of value a setting holds, which says how it is read and written.
enum class Kind {
  TEXT,         // a std::string member
  QUOTED_TEXT,  // the same, written in double quotes by build_args (it holds blanks)
  SECRET,       // the password: read from a file, never shown
  NUMBER,       // a long long member, read through numeric_option
  COUNT,        // an unsigned long long member, read through numeric_option
  PORT,         // an unsigned int member, read through numeric_option
  FLAG,         // a bit of `flags`: the option sets it; the JSON key holds its inverse
  TABLE_NAMES,  // the table_names map: LOGICAL=ACTUAL words, a JSON object
};

// When build_args or dump writes a setting.
enum class Shown {
  NEVER,
  ALWAYS,
  WHEN_SET,          // a string not empty, a number not 0, a flag set, a map not empty
  WHEN_POSITIVE,     // a number above 0
  WHEN_NOT_DEFAULT,  // a number other than the row's default
};

struct Setting {
  const char* option;  // "-c" or "--host"; null: not in an argument string
  bool parsed;         // parse_args reads `option`
  const char* json;    // key in the JSON form; null: none
  Kind kind;
  std::string Options::*text;
  long long Options::*number;
  unsigned long long Options::*count;
  unsigned int Options::*uint;
  unsigned int flag;
  Numeric_Range range;
  bool capped;  // a value above range.high is taken as range.high
  long long default_value;
  Shown in_args;
  Shown in_json;
  const char* meaning;
};

constexpr Setting text_row(const char* option, bool parsed, const char* json, std::string Options::*field,
                           Shown in_args, Shown in_json, const char* meaning, Kind kind = Kind::TEXT) {
  return Setting{option, parsed, json, kind, field, nullptr, nullptr, nullptr, 0, {0, 0}, false, 0,
                 in_args, in_json, meaning};
}
constexpr Setting number_row(const char* option, const char* json, long long Options::*field, Numeric_Range range,
                             Shown in_args, Shown in_json, const char* meaning, long long default_value = 0,
                             bool capped = false) {
  return Setting{option, true, json, Kind::NUMBER, nullptr, field, nullptr, nullptr, 0, range, capped,
                 default_value, in_args, in_json, meaning};
}
constexpr Setting count_row(const char* option, const char* json, unsigned long long Options::*field,
                            const char* meaning) {
  return Setting{option, true, json, Kind::COUNT, nullptr, nullptr, field, nullptr, 0, CONNECTION_COUNT, false, 0,
                 Shown::ALWAYS, Shown::ALWAYS, meaning};
}
constexpr Setting flag_row(const char* option, const char* json, unsigned int bit, const char* meaning) {
  return Setting{option, true, json, Kind::FLAG, nullptr, nullptr, nullptr, nullptr, bit, {0, 0}, false, 0,
                 Shown::WHEN_SET, json != nullptr ? Shown::ALWAYS : Shown::NEVER, meaning};
}

constexpr Numeric_Range PORT_NUMBER{0, 65535};

// Every setting of a database, in the order build_args writes them (the JSON form is an ordered
// map: its key order does not depend on this one). A row that parse_args does not read is only
// written: build_args shows it, and it comes from the JSON form or from code.
const Setting SETTINGS[] = {
    text_row("-c", true, "connector", &Options::connector, Shown::WHEN_SET, Shown::ALWAYS,
         "back-end type: sqlite, mysql (the MySQL family) or redis"),
    text_row("-m", true, "metadata", &Options::metadata, Shown::WHEN_SET, Shown::ALWAYS,
         "key of the schema descriptor; empty: no schema"),
    text_row("-l", true, "path", &Options::path, Shown::WHEN_SET, Shown::ALWAYS,
         "SQLite: the file; MySQL family: the local socket; Redis: the logical database number"),
    count_row("-n", "max-conn-number", &Options::max_conn_number, "connections that may exist at once"),
    count_row("-p", "max-conn-pool-size", &Options::max_conn_pool_size, "idle connections kept for reuse"),
    number_row("-t", "connect-timeout", &Options::connect_timeout, TIMEOUT_SECONDS, Shown::ALWAYS, Shown::ALWAYS,
           "seconds connecting, and waiting at the pool's limit, may take"),
    text_row("--host", true, "host", &Options::host, Shown::WHEN_SET, Shown::ALWAYS,
         "server host (MySQL family: a list host[:port],...); Redis default 127.0.0.1"),
    Setting{"--port", true, "port", Kind::PORT, nullptr, nullptr, nullptr, &Options::port, 0, PORT_NUMBER, false, 0,
            Shown::WHEN_SET, Shown::ALWAYS, "server TCP port; 0: the back end's default (3306, 6379)"},
    text_row("--user", true, "user", &Options::user, Shown::WHEN_SET, Shown::ALWAYS,
         "account: MySQL-family user, Redis ACL user"),
    text_row("--password-file", true, "password", &Options::password, Shown::WHEN_SET, Shown::ALWAYS,
         "the password in configuration form; the option names a 0600 file holding it", Kind::SECRET),
    text_row("--ssl-key", false, "ssl-key", &Options::ssl_key, Shown::WHEN_SET, Shown::ALWAYS, "TLS client key file"),
    text_row("--ssl-certificate", false, "ssl-certificate", &Options::ssl_certificate, Shown::WHEN_SET, Shown::ALWAYS,
         "TLS client certificate file"),
    text_row("--ssl-ca", false, "ssl-ca", &Options::ssl_ca, Shown::WHEN_SET, Shown::ALWAYS,
         "TLS CA file; set, the server's certificate is checked"),
    text_row("--ssl-ca-path", false, "ssl-ca_path", &Options::ssl_ca_path, Shown::WHEN_SET, Shown::ALWAYS,
         "TLS CA folder; set, the server's certificate is checked"),
    text_row("--ssl-cipher", false, "ssl-cipher", &Options::ssl_cipher, Shown::WHEN_SET, Shown::ALWAYS, "TLS cipher list"),
    text_row("--charset", true, "charset", &Options::charset, Shown::WHEN_SET, Shown::ALWAYS,
         "MySQL family: character set of the connection and of a created database; empty: utf8mb4"),
    text_row("--collation", false, "collation", &Options::collation, Shown::WHEN_SET, Shown::ALWAYS,
         "MySQL family: collation set with the character set"),
    text_row("--init-command", false, "init-command", &Options::init_command, Shown::WHEN_SET, Shown::ALWAYS,
         "MySQL family: a statement run on every new connection", Kind::QUOTED_TEXT),
    text_row("--journal-mode", true, "journal-mode", &Options::journal_mode, Shown::WHEN_SET, Shown::ALWAYS,
         "SQLite: journal mode (delete, truncate, persist, memory, wal, off)"),
    number_row("--backup-pages-number", "backup-pages-number", &Options::backup_pages_number, BACKUP_PAGES, Shown::ALWAYS,
           Shown::ALWAYS, "SQLite: pages copied per online backup step; 0 or less: all at once"),
    number_row("--backup-sleep-msec", "backup-sleep-msec", &Options::backup_sleep_msec, BACKUP_SLEEP, Shown::ALWAYS,
           Shown::ALWAYS, "SQLite: milliseconds of pause between backup steps, at most 60000", 0, true),
    text_row("--backend-config-path", false, "backend-config-path", &Options::backend_config_path, Shown::WHEN_SET,
         Shown::ALWAYS, "a back end's own configuration file, kept with the record; no connector reads it"),
    flag_row("--no-backup", "backup", Options::NO_BACKUP, "the database takes no part in backups"),
    flag_row("--no-single-transaction", nullptr, Options::NO_SINGLE_TRANSACTION,
         "a server back end's backup is not read in one transaction"),
    text_row("--key-prefix", true, "key-prefix", &Options::key_prefix, Shown::WHEN_SET, Shown::ALWAYS,
         "key-value back ends: stored names are prefix-name"),
    number_row("--validate-idle-after", "validate-idle-after", &Options::validate_idle_after, TIMEOUT_SECONDS,
           Shown::WHEN_POSITIVE, Shown::ALWAYS, "seconds after which an idle connection is pinged before use"),
    number_row("--leak-warning-after", "leak-warning-after", &Options::leak_warning_after, TIMEOUT_SECONDS,
           Shown::WHEN_POSITIVE, Shown::ALWAYS, "seconds after which a held connection is warned about"),
    number_row("--command-timeout", "command-timeout", &Options::command_timeout, TIMEOUT_SECONDS,
           Shown::WHEN_NOT_DEFAULT, Shown::ALWAYS, "key-value back ends: seconds one command waits for its reply",
           Options::DEFAULT_COMMAND_TIMEOUT),
    flag_row("--no-pool-metrics", "pool-metrics", Options::NO_POOL_METRICS, "the pool keeps no counters"),
    number_row("--busy-timeout", "busy-timeout", &Options::busy_timeout, BUSY_MSEC, Shown::WHEN_SET, Shown::ALWAYS,
           "SQLite: milliseconds a statement waits for a lock; 0: from -t; -1: none"),
    number_row("--restore-wait", "restore-wait", &Options::restore_wait, TIMEOUT_SECONDS, Shown::WHEN_NOT_DEFAULT,
           Shown::ALWAYS, "seconds a restore waits for held connections", Options::DEFAULT_RESTORE_WAIT),
    text_row("--sentinels", true, "sentinels", &Options::sentinels, Shown::WHEN_SET, Shown::WHEN_SET,
         "Redis: host:port,... of the sentinels asked for the master"),
    text_row("--master-name", true, "master-name", &Options::master_name, Shown::WHEN_SET, Shown::WHEN_SET,
         "Redis: the name of the master the sentinels watch"),
    text_row("--sentinel-password", false, "sentinel-password", &Options::sentinel_password, Shown::WHEN_SET,
         Shown::WHEN_SET, "Redis: the sentinels' own password, in configuration form as password is", Kind::SECRET),
    text_row("--log-redact", true, "log-redact", &Options::log_redact, Shown::WHEN_SET, Shown::WHEN_SET,
         "names whose bound values the statement log never writes"),
    number_row("--slow-statement-ms", "slow-statement-ms", &Options::slow_statement_ms, BUSY_MSEC, Shown::WHEN_POSITIVE,
           Shown::WHEN_POSITIVE, "milliseconds above which a statement is logged as slow; 0: off"),
    Setting{"--table-name", true, "table-names", Kind::TABLE_NAMES, nullptr, nullptr, nullptr, nullptr, 0, {0, 0},
            false, 0, Shown::WHEN_SET, Shown::WHEN_SET,
            "LOGICAL=ACTUAL, repeatable: a schema's logical table name to this database's"},
    text_row("--connector-config-path", true, nullptr, &Options::connector_config_path, Shown::NEVER, Shown::NEVER,
         "the connector list file"),
    text_row("--connector-config-var-path", true, nullptr, &Options::connector_config_var_path, Shown::NEVER, Shown::NEVER,
         "the connector list file read after it"),
    text_row("--common-config-path", true, nullptr, &Options::common_config_path, Shown::NEVER, Shown::NEVER,
         "the shared configuration file"),
    text_row("--common-config-var-path", true, nullptr, &Options::common_config_var_path, Shown::NEVER, Shown::NEVER,
         "the shared configuration file read after the database's own"),
    text_row("--config-path", true, nullptr, &Options::config_path, Shown::NEVER, Shown::NEVER,
         "the database's configuration file; given, only the named files are read"),
    text_row("--config-var-path", true, nullptr, &Options::config_var_path, Shown::NEVER, Shown::NEVER,
         "the database's configuration file read last"),
    text_row("--config-key-path", true, nullptr, &Options::config_key_path, Shown::NEVER, Shown::NEVER,
         "the key file that enciphers the password"),
};

constexpr int FIRST_LONG_CODE = 0x80;  // above ASCII so that no code can be taken for a short option

bool shown(const Options& o, const Setting& s, Shown when) {
  switch (when) {
    case Shown::NEVER: return false;
    case Shown::ALWAYS: return true;
    case Shown::WHEN_SET: break;
    case Shown::WHEN_POSITIVE: return s.number != nullptr && o.*s.number > 0;
    case Shown::WHEN_NOT_DEFAULT: return s.number != nullptr && o.*s.number != s.default_value;
  }
  switch (s.kind) {
    case Kind::TEXT:
    case Kind::QUOTED_TEXT:
    case Kind::SECRET: return !(o.*s.text).empty();
    case Kind::NUMBER: return o.*s.number != 0;
    case Kind::COUNT: return o.*s.count != 0;
    case Kind::PORT: return o.*s.uint != 0;
    case Kind::FLAG: return o.is_set(s.flag);
    case Kind::TABLE_NAMES: return !o.table_names.empty();
  }
  return false;
}

// The longest password file read: a configuration form is some dozens of bytes.
constexpr std::size_t PASSWORD_FILE_LIMIT = 64 * 1024;

// Reads the configuration form of a password from `path`, which must be a regular file that
// neither group nor others may access, dropping a final line break. False, logged with the
// database, the file and why, otherwise.
bool read_password_file(const std::string& db, const char* path, std::string& out) {
  const char* why = nullptr;
  unsigned mode = 0;
  // Not blocking: a FIFO put in the file's place must not hang the reader at open().
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat st;
  if (fd < 0) {
    why = std::strerror(errno);
  } else if (::fstat(fd, &st) != 0) {
    why = std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    why = "not a regular file";
  } else if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    mode = static_cast<unsigned>(st.st_mode & 07777);
  } else if (static_cast<unsigned long long>(st.st_size) > PASSWORD_FILE_LIMIT) {
    why = "larger than a password file can be";
  }
  if (why == nullptr && mode == 0) {
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < text.size()) {
      const ssize_t r = ::read(fd, &text[got], text.size() - got);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        why = r < 0 ? std::strerror(errno) : "shorter than its size";
        break;
      }
      got += static_cast<std::size_t>(r);
    }
    std::size_t end = got;
    if (end > 0 && text[end - 1] == '\n') --end;
    if (end > 0 && text[end - 1] == '\r') --end;
    if (why == nullptr) {
      plinth::secure_wipe(&out[0], out.size());
      out.assign(text, 0, end);
    }
    plinth::secure_wipe(&text[0], text.size());
  }
  if (fd >= 0) ::close(fd);
  if (mode != 0) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Database '%C': password file '%C' is accessible by group or others (mode %04o) and "
                                  "is refused; make it owner-only (chmod 600).\n"),
               db.c_str(), path, mode));
    return false;
  }
  if (why != nullptr) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Database '%C': cannot read password file '%C': %C\n"), db.c_str(), path, why));
    return false;
  }
  return true;
}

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
  std::string short_options;
  for (const Setting& s : SETTINGS) {
    if (s.parsed && s.option[1] != '-') short_options.append(1, s.option[1]).append(1, ':');
  }
  ACE_Get_Opt get_opt(argc, argv, ACE_TEXT_CHAR_TO_TCHAR(short_options.c_str()), 0, 0, ACE_Get_Opt::PERMUTE_ARGS, 0);
  const int rows = static_cast<int>(sizeof SETTINGS / sizeof SETTINGS[0]);
  for (int i = 0; i < rows; ++i) {
    const Setting& s = SETTINGS[i];
    if (!s.parsed || s.option[1] != '-') continue;
    get_opt.long_option(ACE_TEXT_CHAR_TO_TCHAR(s.option + 2), FIRST_LONG_CODE + i,
                        s.kind == Kind::FLAG ? ACE_Get_Opt::NO_ARG : ACE_Get_Opt::ARG_REQUIRED);
  }

  bool password_failed = false;
  for (int c; (c = get_opt()) != EOF;) {
    const char* arg = get_opt.opt_arg();
    const Setting* row = nullptr;
    if (c >= FIRST_LONG_CODE && c < FIRST_LONG_CODE + rows) {
      row = &SETTINGS[c - FIRST_LONG_CODE];
    } else if (c != '?' && c != ':') {
      for (const Setting& s : SETTINGS) {
        if (s.parsed && s.option[1] == c && s.option[2] == '\0') row = &s;
      }
    }
    if (row == nullptr) {
      if (c == '?' || c == ':') {
        const char* text = get_opt.last_option();
        ACE_ERROR((LM_ERROR, ACE_TEXT("Unknown database options: '%s'.\n"), text != nullptr ? text : ""));
      } else {
        const char* text = get_opt.long_option();
        ACE_ERROR((LM_ERROR, ACE_TEXT("Unimplemented database options: '%s'.\n"),
                   text != nullptr ? text : get_opt.last_option()));
      }
      continue;
    }
    switch (row->kind) {
      case Kind::TEXT:
      case Kind::QUOTED_TEXT: this->*row->text = arg; break;
      case Kind::SECRET: {
        // The option parser takes a word that begins a long option for that option: "--password
        // hunter2" would arrive here and name the password as a file in the log. Only the whole
        // word is taken, and anything shorter is refused without its argument.
        const char* typed = get_opt.last_option();
        if (typed == nullptr || std::strcmp(typed, row->option + 2) != 0) {
          ACE_ERROR((LM_ERROR, ACE_TEXT("Database '%C': option --%C is refused: no option takes a password in clear; "
                                        "name a file holding its configuration form with --password-file FILE.\n"),
                     name.c_str(), typed != nullptr ? typed : ""));
          password_failed = true;
        } else if (!read_password_file(name, arg, this->*row->text)) {
          password_failed = true;
        }
        break;
      }
      case Kind::NUMBER: {
        const long long value = numeric_option(name, row->option, arg, row->range);
        this->*row->number = row->capped ? std::min(value, row->range.high) : value;
        break;
      }
      case Kind::COUNT:
        this->*row->count = static_cast<unsigned long long>(numeric_option(name, row->option, arg, row->range));
        break;
      case Kind::PORT: this->*row->uint = static_cast<unsigned int>(numeric_option(name, row->option, arg, row->range)); break;
      case Kind::FLAG: set_flags(row->flag); break;
      case Kind::TABLE_NAMES: {
        const char* eq = std::strchr(arg, '=');
        if (eq == nullptr || eq == arg) {
          ACE_ERROR((LM_ERROR, ACE_TEXT("Invalid database option --table-name '%s': expected LOGICAL=ACTUAL.\n"), arg));
          break;
        }
        table_names[std::string(arg, eq)] = eq + 1;
        break;
      }
    }
  }
  if (password_failed) return false;  // the file and the reason are in the log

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
  for (const Setting& s : SETTINGS) {
    if (s.json == nullptr) continue;
    switch (s.kind) {
      case Kind::TEXT:
      case Kind::QUOTED_TEXT:
      case Kind::SECRET: json_spirit::object_get(obj, s.json, this->*s.text); break;
      case Kind::NUMBER: json_spirit::object_get(obj, s.json, this->*s.number); break;
      case Kind::COUNT: json_spirit::object_get(obj, s.json, this->*s.count); break;
      case Kind::PORT: json_spirit::object_get(obj, s.json, this->*s.uint); break;
      case Kind::FLAG: {
        // The JSON form says what is on ("backup": true); the flag says what is off.
        bool on = !is_set(s.flag);
        json_spirit::object_get(obj, s.json, on);
        if (on) {
          clear_flags(s.flag);
        } else {
          set_flags(s.flag);
        }
        break;
      }
      case Kind::TABLE_NAMES: {
        // Entries add to (or replace in) the map; a value that is not a string is passed over.
        const json_spirit::Value* names = json_spirit::object_get_value(obj, s.json);
        if (names != nullptr && names->type() == json_spirit::obj_type) {
          for (const auto& entry : names->get_obj()) {
            if (entry.second.type() == json_spirit::str_type) table_names[entry.first] = entry.second.get_str();
          }
        }
        break;
      }
    }
  }
  return true;
}

bool Options::dump(json_spirit::Object& obj) const {
  // Empty strings are written too; the settings added later are written only when set, so that
  // records without them keep their form.
  for (const Setting& s : SETTINGS) {
    if (s.json == nullptr || !shown(*this, s, s.in_json)) continue;
    switch (s.kind) {
      case Kind::TEXT:
      case Kind::QUOTED_TEXT:
      case Kind::SECRET: obj[s.json] = this->*s.text; break;
      case Kind::NUMBER: obj[s.json] = this->*s.number; break;
      case Kind::COUNT: obj[s.json] = this->*s.count; break;
      case Kind::PORT: obj[s.json] = this->*s.uint; break;
      case Kind::FLAG: obj[s.json] = !is_set(s.flag); break;
      case Kind::TABLE_NAMES: {
        json_spirit::Object names;
        for (const auto& entry : table_names) names[entry.first] = entry.second;
        obj[s.json] = names;
        break;
      }
    }
  }
  return true;
}

std::ostream& Options::build_args(std::ostream& os) const {
  for (const Setting& s : SETTINGS) {
    if (!shown(*this, s, s.in_args)) continue;
    // The text has always begun with the connector's "-c" and no blank before it.
    const char* blank = &s == &SETTINGS[0] ? "" : " ";
    switch (s.kind) {
      case Kind::TEXT: os << blank << s.option << ' ' << this->*s.text; break;
      case Kind::QUOTED_TEXT: os << blank << s.option << " \"" << this->*s.text << '"'; break;
      // The text ends up in logs; only the presence of a password is shown.
      case Kind::SECRET:
        os << blank << (s.text == &Options::password ? "--password" : s.option) << " ******";
        break;
      case Kind::NUMBER: os << blank << s.option << ' ' << this->*s.number; break;
      case Kind::COUNT: os << blank << s.option << ' ' << this->*s.count; break;
      case Kind::PORT: os << blank << s.option << ' ' << this->*s.uint; break;
      case Kind::FLAG: os << blank << s.option; break;
      case Kind::TABLE_NAMES:
        for (const auto& entry : table_names) os << blank << s.option << ' ' << entry.first << '=' << entry.second;
        break;
    }
  }
  return os;
}

std::vector<Options::Setting_Info> Options::settings() {
  std::vector<Setting_Info> out;
  for (const Setting& s : SETTINGS) out.push_back(Setting_Info{s.option, s.parsed, s.json, s.meaning});
  return out;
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
