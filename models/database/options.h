#ifndef MODELS_DATABASE_OPTIONS_H
#define MODELS_DATABASE_OPTIONS_H

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "platform/json_spirit/json_spirit.h"

namespace database {

// The full configuration of one database before it is registered: filled from an argument
// vector (parse_args, which also finds and merges the configuration files), from a JSON object
// (load), or field by field.
class Options {
public:
  enum Flag : unsigned int {
    NO_BACKUP = 1,              // the database takes no part in backups
    PLAIN_PASSWORD = 2,         // `password` is the password itself, not its enciphered form
    NO_SINGLE_TRANSACTION = 4,  // a server back end's backup is not read in one transaction (SQLite ignores it)
    USE_DATABASE_NAME = 8,      // the schema revision is stored under the database's name
    NO_POOL_METRICS = 16,       // the pool keeps no counters (Pool_Metrics all zero)
  };

  struct Connector_Confs {
    struct Connector {
      std::string name;
      std::string type;
      std::vector<std::string> required_args;
    };
    std::vector<Connector> connectors;
    Connector* default_connector = nullptr;

    Connector_Confs() = default;
    Connector_Confs(const Connector_Confs& o);
    Connector_Confs& operator=(const Connector_Confs& o);
    Connector_Confs(Connector_Confs&& o) noexcept;
    Connector_Confs& operator=(Connector_Confs&& o) noexcept;
  };

  // The lock wait of an SQLite database whose busy_timeout and connect_timeout are both unset.
  static constexpr long long DEFAULT_BUSY_TIMEOUT_MSEC = 5000;
  static constexpr long long DEFAULT_RESTORE_WAIT = 30;
  static constexpr long long DEFAULT_COMMAND_TIMEOUT = 30;

  Options();
  explicit Options(const std::string& name);
  ~Options();

  void clear();
  void set_flags(unsigned int bits) { flags |= bits; }
  void clear_flags(unsigned int bits) { flags &= ~bits; }
  bool is_set(unsigned int bits) const { return (flags & bits) != 0; }

  // Reads the options of a database's argument string (the record's "args", see the README's
  // configuration reference), then completes them from files, then makes sure of the key file:
  // - argv[0] is the first option, not a program name: pass the words of the argument string
  //   as they are ({"-c", "sqlite", "-l", "x.db"} with argc 4). Unknown options are logged and
  //   skipped; the call fails only when it cannot run at all.
  // - The per-user configuration files (connector.conf, <connector>.conf,
  //   <connector>-<name>.conf under config_dir() and config_var_dir()) are merged after the
  //   arguments, so a value from a file wins over the same option given here. A host that wants
  //   its arguments alone names files of its own with --config-path (and, optionally,
  //   --config-var-path, --common-config-path, --common-config-var-path): then only those are
  //   read, and "--config-path /dev/null" reads nothing at all.
  // - Without --config-key-path, the key folder key_dir() is created (0700) when missing and
  //   its ".key" file with 32 random bytes (0600) when missing; config_key_path names it.
  // - --password-file FILE reads the configuration form of the password (what the JSON key
  //   "password" holds; a final line break is dropped) from FILE, which must be a regular file
  //   that neither group nor others may access (0600, as key files): otherwise the call fails,
  //   naming the file and why. No option takes a password in clear.
  // `name` is not an option: set it before (Options(name)).
  bool parse_args(int argc, char** argv);
  // The same from one string, split into words as a record's "args" is (blanks separate, double
  // quotes group): Options o("inventory"); o.parse("-c sqlite -l /var/lib/x/inventory.db").
  bool parse(const std::string& args);
  bool load(const json_spirit::Object& obj);
  bool dump(json_spirit::Object& obj) const;
  std::ostream& build_args(std::ostream& os) const;
  bool build_args(std::string& text) const;

  Connector_Confs load_connector_confs(const char* path, const char* var_path);
  bool load_db_conf_by_connector(Connector_Confs::Connector& connector, json_spirit::Object& out);

  // The fields below are the database's settings. Each is read from an argument string by its
  // option, from the JSON form by its key, and written back by build_args and dump, all through
  // one table in options.cpp (settings() lists it); the README's configuration reference says
  // the same per back end.
  //
  // The name the database is registered under; not an option (set it before parsing). For the
  // MySQL family it is also the server's database (created when missing).
  std::string name;
  // -c: the back-end type, "sqlite", "mysql" (the whole MySQL family) or "redis"; its
  // connector must be registered (or loadable by type) when the database is.
  std::string connector;
  // -m: the key of the schema descriptor (a registered Metadata). Empty: no schema.
  std::string metadata;
  // --host: the server. MySQL family: a host name or address, or a comma-separated list of
  // host[:port] tried in turn. Redis: one host (empty: 127.0.0.1). SQLite: unused.
  std::string host;
  // -l: SQLite: the database file (":memory:" and "file:" URIs too). MySQL family: the local
  // socket, which then replaces host and port. Redis: the logical database number ("0".."15";
  // empty: the server's default).
  std::string path;
  // SQLite: the journal mode set on each connection (delete, truncate, persist, memory, wal, off).
  std::string journal_mode;
  // --user: the account. MySQL family: the user name. Redis: the ACL user (empty: AUTH with the
  // password alone). SQLite: unused.
  std::string user;
  // The password in configuration form (enciphered with the key file config_key_path names), as
  // the JSON key "password" and the file of --password-file hold it; with the PLAIN_PASSWORD
  // flag (code only) the password itself. Never given in clear in an argument string.
  std::string password;
  // TLS of a server back end (MySQL family; Redis refuses them without TLS support): the client
  // key, its certificate, the CA file, the CA folder and the cipher list. Any of them set asks
  // for TLS; a CA set also checks the server's certificate.
  std::string ssl_key;
  std::string ssl_certificate;
  std::string ssl_ca;
  std::string ssl_ca_path;
  std::string ssl_cipher;
  // --charset: MySQL family: the connection's (and a created database's) character set
  // (empty: utf8mb4). Others: unused.
  std::string charset;
  // MySQL family: the collation set with the character set. Empty: the character set's default.
  std::string collation;
  // MySQL family: a statement the client runs on every new connection.
  std::string init_command;
  // Kept with the record for a back end's own configuration file; no connector reads it.
  std::string backend_config_path;
  // Where parse_args looks for the configuration files (see parse_args); filled by it when the
  // options do not name them. Not part of the JSON form.
  std::string connector_config_path;
  std::string connector_config_var_path;
  std::string common_config_path;
  std::string common_config_var_path;
  std::string config_path;
  std::string config_var_path;
  // The key file that enciphers `password`; parse_args fills it with key_dir()/.key.
  std::string config_key_path;
  // --key-prefix: key-value back ends (Redis): stored names are "prefix-name". Unique per
  // database; empty: names as they are, the logical database to itself.
  std::string key_prefix;
  // Redis through Sentinel: a comma-separated host:port list of sentinels asked for the address
  // of the master named master_name. When set, host and port are not used. Empty: none.
  std::string sentinels;
  std::string master_name;
  // The sentinels' own password ("sentinel-password" in the JSON form; no option-string form):
  // stored and deciphered as `password` is, PLAIN_PASSWORD included. Empty: they have none.
  std::string sentinel_password;
  // Comma-separated parameter or column names whose bound values the statement log never
  // writes. Empty: the built-in list (names containing password, secret, token or key).
  std::string log_redact;
  // Milliseconds. A statement that takes longer is logged at warning priority. 0 (or less): off.
  long long slow_statement_ms = 0;
  // Seconds. How long connecting may take and how long a pool at its limit waits for a
  // connection to come back; SQLite's lock wait when busy_timeout is not set. 0 (or less): no
  // waiting; a full pool fails at once. (A database record's options start from clear(), so
  // a record without -t has 0 here.)
  long long connect_timeout = 5;
  // Seconds. How long one command may wait for the server's reply on a key-value link (Redis)
  // once connected: the connector sends large work in pieces, so one piece's reply, however
  // large the value, is what this bounds. 0 (or less): no limit. SQL connectors ignore it.
  long long command_timeout = DEFAULT_COMMAND_TIMEOUT;
  // Pages copied per step of an online backup (SQLite), with other connections free to write
  // between steps. 0 (or less): the whole database in one step.
  long long backup_pages_number = 1000;
  // Milliseconds of pause between two backup steps. 0 (or less): no pause.
  long long backup_sleep_msec = 100;
  // Connections of the database that may exist at once (in use and idle). 0: none can be had; a
  // request waits connect_timeout and fails.
  unsigned long long max_conn_number = 5;
  // Idle connections a pool keeps for reuse; more are disconnected when given back. 0: none kept,
  // every request connects anew.
  unsigned long long max_conn_pool_size = 2;
  // Seconds. An idle connection parked longer than this is checked (ping) before the pool hands
  // it out; one that fails is disconnected and the next tried. 0 (or less): never checked.
  long long validate_idle_after = 0;
  // Seconds. A connection held by its caller longer than this is logged once, at warning
  // priority. 0 (or less): no warning, and nothing is tracked.
  long long leak_warning_after = 0;
  // Milliseconds. How long an SQLite statement waits for a lock another connection or process
  // holds before it fails with "database is locked". 0: not set, which is connect_timeout in
  // milliseconds when that is above 0, else DEFAULT_BUSY_TIMEOUT_MSEC. Less than 0: no waiting.
  long long busy_timeout = 0;
  // Seconds. How long a restore (and remove_database_store) waits for the connections other
  // threads hold to come back before it fails without touching the database. 0 (or less): no
  // waiting. A connection that the restoring thread itself lists (get_connection_r) fails it at
  // once, whatever this says: that wait could never end.
  long long restore_wait = DEFAULT_RESTORE_WAIT;
  // TCP port of a server back end. 0: the back end's default port (unused by SQLite).
  unsigned int port = 0;
  // Bits of Flag.
  unsigned int flags = 0;
  // Logical table name to the actual table name of this database ("table-names" in the JSON
  // form, an object; --table-name LOGICAL=ACTUAL, repeatable, in an argument string). The
  // Manager checks the names (valid_table_name) and copies the map into the Database record:
  // it names the template tables of the create script and fills the {{LOGICAL}} placeholders
  // of update scripts.
  std::map<std::string, std::string> table_names;

  // One row of the table that parse_args, load, dump and build_args follow, in build_args's
  // order: the setting's word in an argument string ("-c", "--host"; null: none), whether
  // parse_args reads that word (build_args also writes some that nothing reads back, and
  // `password` is read through "--password-file" but shown as "--password ******"), its key in
  // the JSON form (null: none) and one line of what it means.
  struct Setting_Info {
    const char* option;
    bool parsed;
    const char* json_key;
    const char* meaning;
  };
  static std::vector<Setting_Info> settings();

  // True for a name that may stand for a table in generated SQL and in update scripts: letters,
  // digits and '_', not starting with a digit, at most 64 characters.
  static bool valid_table_name(const std::string& name);

  // The per-user folders, with $APPDATA and $COMPONENT expanded.
  static std::string config_dir();      // $APPDATA/korvane/tessark/$COMPONENT/conf/database-conf.d
  static std::string config_var_dir();  // $APPDATA/korvane/tessark/$COMPONENT/database-conf.d
  static std::string key_dir();         // $APPDATA/korvane/tessark/$COMPONENT
};

}  // namespace database

#endif
