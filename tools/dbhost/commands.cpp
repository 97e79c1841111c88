/*
 * Runs the commands every configuration has (help, databases) and provides the helpers the other
 * command families call: starting the library, reporting usage and connection errors, and finding
 * a registered database. Context::start must come before any registry lookup. It registers the
 * databases once, opening none, and then opens what the command asks for. Help comes from one
 * global usage text and a per-command table, and the same texts are turned into a roff manual
 * page. The databases command has a fixed order. It starts the library and builds one
 * Database_Info per registered or missing database, connecting only when allowed. Pool counters
 * are read after that, so they count the listing's own connections. Then it prints text, JSON or
 * Prometheus output and fails afterwards when anything did not load.
 */
#include "tools/dbhost/commands.h"

#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cstring>

#include <yajl/yajl_gen.h>

#include "models/database/database.h"
#include "models/database/dialect.h"
#include "models/database/manager.h"
#include "models/database/metadata.h"
#include "models/database/options.h"
#include "platform/zudedoder/io_base.h"
#include "tools/dbhost/cli.h"
#include "tools/dbhost/command_support.h"

// The commands every configuration has (help, databases) and what the command families share.
// The families: sql_commands.cpp (query, exec), backup_commands.cpp (backup, restore),
// kv_commands.cpp (kv), password_command.cpp (password).

namespace dbhost {

// Returns EXIT_OK or the status from fail. Callers write `if (int status = ctx.start(...)) return
// status;`, so any nonzero value ends the command. Registration runs only on the first call,
// guarded by `started`. The open step runs on every call, so a second call with Open::ALL still
// opens everything.
int Context::start(Open open, const std::string& name) {
  std::string error;
  if (!started) {
    // A failure here returns before host.start, and `started` stays false, so a later call would
    // try the whole registration again.
    if (!use_default_record_files(config, error)) return fail(EXIT_FAILED, error);
    // Registration alone never connects: what a command needs is opened below or by the
    // command itself, so a database that cannot be reached troubles only the commands that use it.
    Host_Config service = config;
    // Only the copy passed to host.start gets manual_open forced on. `config` keeps the user's
    // --manual-open-db choice, which Open::LISTED below and cmd_databases (its `connect` argument
    // to describe) still read.
    service.manual_open = true;
    if (!host.start(service, error)) return fail(EXIT_FAILED, error);
    // Set only after host.start succeeded, so a failed start is never mistaken for a finished one.
    started = true;
  }
  switch (open) {
    case Open::ALL:
      // Open::ALL ignores config.manual_open: the databases are opened with or without
      // --manual-open-db, as the usage text says of backup and restore.
      if (!host.open_databases(error)) return fail(EXIT_FAILED, error);
      break;
    case Open::LISTED:
      // Open::LISTED opens everything unless the user gave --manual-open-db, in which case the
      // registered records are listed without connecting.
      if (!config.manual_open && !host.open_databases(error)) return fail(EXIT_FAILED, error);
      break;
    case Open::NAMED:
      // The command's first request for a connection opens it; only the schema key is due first.
      if (!host.hand_key(name, error)) return fail(EXIT_FAILED, error);
      break;
  }
  // What the library says from here on is about the command's own work.
  router.mark();
  return EXIT_OK;
}

namespace {

using database::Database;
using database::Manager;

// --- help ------------------------------------------------------------------------------------

const char USAGE[] =
    "usage: dbhost [global options] COMMAND [arguments]\n"
    "\n"
    "Global options:\n"
    "  -c FILE             connector records (JSON array; repeatable)\n"
    "  -m FILE             schema descriptor records\n"
    "  -d FILE             database records\n"
    "  --manual-open-db    databases lists without connecting (a command that names a\n"
    "                      database opens that one only, and backup and restore open all,\n"
    "                      with or without this)\n"
    "  --key-file FILE     key for encrypted schemas, handed over when a database is opened\n"
    "  --plugin-dir DIR    the folder where the plug-ins the records name without a folder\n"
    "                      (\"database_sqlite\") are looked for, as libNAME.so, NAME.so, NAME\n"
    "                      (default: ../lib from the folder holding the dbhost program, in an\n"
    "                      installed prefix and a build tree alike; no other folder and no\n"
    "                      path of the build tree is built in). A name not found there is left\n"
    "                      to the library's own search: beside the library when no\n"
    "                      --plugin-dir is given, then the system's search path. A name with\n"
    "                      a \"/\" is opened as written\n"
    "  -v, --verbose       show the library's own messages as they come, with every SQL\n"
    "                      statement the command runs, its values (secrets shown as\n"
    "                      <redacted>), time and rows; without it a failure is one line saying\n"
    "                      what failed and why, and the library's warnings and errors are\n"
    "                      shown when they add to it\n"
    "  --version           show the versions of dbhost, the library and the client library of\n"
    "                      every connector plug-in found\n"
    "  -h, --help          show this text (COMMAND --help or help COMMAND: the command's text)\n"
    "\n"
    "Commands:\n"
    "  init [--sqlite NAME] | --add-sqlite NAME\n"
    "        | --add-mariadb NAME --host H [--port P] --user U | --add-redis NAME --host H\n"
    "        [--port P] [--user U]\n"
    "  databases [--format text|json] [--stats]\n"
    "  query NAME SQL [--mode MODE] [--format json|csv|xml|uof|table] [--bind NAME=VALUE]...\n"
    "        [--header] [--null TEXT] [--separator S] [--indent N] [--root NAME] [--row NAME]\n"
    "        [--six-decimals] [--csv-plain | --no-bom --no-formula-guard] [--out FILE]\n"
    "  exec NAME SQL [--atomic]\n"
    "  import NAME TABLE FILE|- [--format csv|json|jsonl] [--header | --columns A,B,...]\n"
    "        [--create [--type COLUMN=TYPE]...] [--replace | --append] [--batch N]\n"
    "        [--commit-every] [--null TEXT] [--separator C] [--skip-bad FILE] [--quiet]\n"
    "  copy SRC DST [--table T]... [--create] [--replace] [--quiet]\n"
    "  backup --to DIR [--catalog FILE] [--quiet]\n"
    "  restore --from DIR [--catalog FILE] [--quiet]\n"
    "  verify --from DIR [--catalog FILE]\n"
    "  kv NAME get KEY | set KEY VALUE [--ttl SECONDS] | del KEY | scan PATTERN | ttl KEY\n"
    "        | incr KEY [BY] | clear   [--hex] [--format text|json] (get, scan)\n"
    "  password [--key-file FILE]\n"
    "  help [COMMAND]\n"
    "\n"
    "An argument that starts with \"-\" is an option when it looks like one (-x, --name,\n"
    "--name=VALUE); a negative number or SQL that starts with a \"--\" comment is an argument\n"
    "as it is. \"--\" ends the options: every word after it is an argument.\n"
    "\n"
    "Without -c, -m and -d, the record files are connectors.json, metadatas.json (when it\n"
    "exists) and databases.json in $APPDATA/korvane/tessark/$COMPONENT/conf, where\n"
    "'dbhost init' writes a starter configuration.\n"
    "The configuration files of each database are found under\n"
    "$APPDATA/korvane/tessark/$COMPONENT/conf/database-conf.d ($COMPONENT defaults to\n"
    "\"dbhost\", $APPDATA to $XDG_CONFIG_HOME or ~/.config).\n"
    "\n"
    "Exit status: 0 success, 1 the operation failed, 2 usage error.\n";

// One entry of the per-command help: the command word and its full usage text, printed as it
// stands.
struct Command_Help {
  const char* name;
  const char* text;
};

// The order of this table is the order of the COMMANDS subsections in the manual page. Lookup by
// print_command_usage is a linear search that stops at the first exact match.
const Command_Help COMMAND_HELP[] = {
    {"init",
     "usage: dbhost init [--sqlite NAME]\n"
     "       dbhost init --add-sqlite NAME\n"
     "       dbhost init --add-mariadb NAME --host H [--port P] --user U\n"
     "       dbhost init --add-redis NAME --host H [--port P] [--user U]\n"
     "\n"
     "Writes a starter configuration with one SQLite database NAME (default \"main\", its file in\n"
     "$APPDATA/korvane/tessark/$COMPONENT/data) to the configuration folder\n"
     "$APPDATA/korvane/tessark/$COMPONENT/conf: the record files connectors.json,\n"
     "metadatas.json and databases.json, which dbhost reads when no -c, -m or -d is given, and\n"
     "the database's settings in database-conf.d. Nothing that exists is replaced: when one of\n"
     "the files is there already, init changes nothing and fails.\n"
     "\n"
     "--add-sqlite, --add-mariadb and --add-redis add one database NAME to the configuration\n"
     "that is there: its record in databases.json, its settings in\n"
     "database-conf.d/KIND-NAME.conf, and the connector record and connector.conf entry when\n"
     "they are missing. For a server database the password is read from standard input (one\n"
     "line, not echoed and asked twice on a terminal; an empty line is no password) and stored\n"
     "enciphered with the configuration's key file ($APPDATA/korvane/tessark/$COMPONENT/.key),\n"
     "as 'dbhost password' writes it. A database of that name is never replaced: init fails\n"
     "naming it. Each file is replaced whole (written aside, then renamed), the database record\n"
     "last, so an interrupted init leaves the configuration as it was or with the database; one\n"
     "add at a time changes a configuration folder.\n"},
    {"databases",
     "usage: dbhost [global options] databases [--format text|json|prometheus] [--stats]\n"
     "\n"
     "Lists every registered database: name, type (and server variant for mysql), location\n"
     "(file path, host:port, or each server of a host list with its port), pool limits,\n"
     "whether it takes part in backups, and its schema with the revision the code describes\n"
     "and the revision stored in the database.\n"
     "--stats prints each pool's counters after the list (connections created, disconnected,\n"
     "discarded on error, handed out, cache hits, waits, wait timeouts, total and longest wait\n"
     "in microseconds, in use, idle, peak in use, SQL statements and key-value commands run\n"
     "with their total time in microseconds); the JSON form always carries them as\n"
     "\"pool_metrics\" (null for a database whose pool was never asked for a connection).\n"
     "--stats --format prometheus prints only the counters, in the Prometheus text format\n"
     "(tessark_pool_*, tessark_sql_*, tessark_kv_*; times in seconds), for a monitor.\n"},
    {"query",
     "usage: dbhost [global options] query NAME SQL [options]\n"
     "\n"
     "Runs one statement on database NAME and prints its result. SQL \"-\" reads the statement\n"
     "from standard input. Parameters are written :name in the statement.\n"
     "\n"
     "  --mode MODE       names, first_row, first_col, first_val, orm_first_row, rows (default),\n"
     "                    orm_rows, total, header, rb_std, rb_orm, rb_orm_total, rb_orm_rows\n"
     "  --format F        json (default), csv, xml, uof (spreadsheet XML) or table (aligned\n"
     "                    columns for a person: a header, NULL shown, text cut to the terminal\n"
     "                    width ($COLUMNS, else the terminal's) with an ellipsis, the row count)\n"
     "  --bind NAME=VALUE binds :NAME (repeatable). The value is text unless a type is given:\n"
     "                      NAME=VALUE or NAME:text=VALUE  text\n"
     "                      NAME:int=42                    64-bit integer\n"
     "                      NAME:real=1.5                  floating point\n"
     "                      NAME:blob=00ff10               bytes, written in hexadecimal\n"
     "                      NAME:null                      null\n"
     "  --header          csv: the column names as the first line\n"
     "  --null TEXT       csv and table: the text of a null value (default: csv \"null\", table\n"
     "                    \"NULL\")\n"
     "  --separator S     csv cell separator (default \",\"; \"\\t\" for a tab)\n"
     "  --indent N        spaces per level for json, xml and uof (default 2; 0: compact)\n"
     "  --root NAME       xml root element (default \"result\")\n"
     "  --row NAME        xml element of an unnamed value (default \"row\")\n"
     "  --six-decimals    csv, xml and uof: doubles with six decimals (1e-9 becomes 0.000000)\n"
     "                    instead of the shortest text that reads back to the same double\n"
     "  --no-bom          csv: no UTF-8 byte order mark in front\n"
     "  --no-formula-guard\n"
     "                    csv: texts starting with - + = @ as stored (by default they are\n"
     "                    written \" -5\": a space in front keeps a spreadsheet from running them)\n"
     "  --csv-plain       csv for programs: --no-bom and --no-formula-guard, a null as an empty\n"
     "                    cell (unless --null), no empty line at the end, and quoting as the\n"
     "                    sqlite3 shell does (an empty text is \"\"; texts with spaces, quotes,\n"
     "                    control characters or non-ASCII bytes are quoted): with --header the\n"
     "                    bytes of 'sqlite3 -csv -header' for texts, integers and nulls\n"
     "  --out FILE        write to FILE instead of standard output; a regular FILE is replaced\n"
     "                    only when the query succeeds, and is left as it was when it fails\n"
     "\n"
     "csv and uof lay out rows: use them with the row modes (rows, first_row, first_col, names).\n"},
    {"exec",
     "usage: dbhost [global options] exec NAME SQL [--atomic]\n"
     "\n"
     "Runs SQL text on database NAME without reading results; the text may hold several\n"
     "statements separated by \";\". SQL \"-\" reads the text from standard input.\n"
     "Statements run one after the other: when one fails, the error names it and says how\n"
     "many ran before it (those stay applied). A transaction the text opens must be closed\n"
     "in it too; one left open is rolled back and the command fails. A statement that\n"
     "conflicts with a concurrent transaction (a deadlock, or on a cluster a write that lost\n"
     "to another node's) is rolled back with its transaction, and the error says so: with\n"
     "--atomic nothing was applied and the command may simply be run again.\n"
     "\n"
     "  --atomic          run the whole text in one transaction: all of it or nothing\n"},
    {"import",
     "usage: dbhost [global options] import NAME TABLE FILE|- [options]\n"
     "\n"
     "Writes the rows of FILE (\"-\": standard input) into TABLE of the SQL database NAME. The\n"
     "file is read as it goes, so its size does not matter; rows are sent as multi-row\n"
     "INSERT statements with bound values, all in one transaction: a row the file or the\n"
     "database refuses (a wrong number of values, a value the column refuses) fails the\n"
     "import with its line number and the database's reason, and nothing of it stays. The\n"
     "number of rows, the time and the rate are shown on standard error at the end.\n"
     "\n"
     "  --format F        csv (RFC 4180: quoted fields, doubled quotes, line breaks inside\n"
     "                    quotes; a UTF-8 byte order mark is skipped), json (an array of rows)\n"
     "                    or jsonl (a row a line); by default from FILE's ending (.json,\n"
     "                    .jsonl, .ndjson), else csv. A JSON row is an object (members by\n"
     "                    column name, a missing one is null) or an array (in column order)\n"
     "  --header          the first line (csv) or array (json) names the columns\n"
     "  --columns A,B     the columns, in the file's order (with --header: instead of the\n"
     "                    names on its first line). csv needs one of the two; JSON objects\n"
     "                    name their columns, the first object's members being the list\n"
     "  --create          make TABLE when it does not exist, its columns named by the file and\n"
     "                    typed from its first 1000 rows: integer when every value is one,\n"
     "                    real when every value is a number, blob when every value is bytes,\n"
     "                    text otherwise (and for a column of nulls only); the database's own\n"
     "                    type words are used (bigint, double, longtext, longblob for MySQL)\n"
     "  --type COL=TYPE   with --create: the type of COL (integer, real, text or blob)\n"
     "  --replace         delete TABLE's rows first (in the same transaction)\n"
     "  --append          add to the rows there (the default)\n"
     "  --batch N         rows per INSERT (default 100, 1000 for MySQL; fewer when N x\n"
     "                    columns would pass 30000 values, or the values half a megabyte)\n"
     "  --commit-every    commit every --batch rows instead of once: a failure then keeps\n"
     "                    the rows committed before it\n"
     "  --null TEXT       csv: an unquoted cell TEXT is null (then an empty cell is empty\n"
     "                    text); by default an unquoted empty cell is null\n"
     "  --separator C     csv cell separator (default \",\"; \"\\t\" for a tab)\n"
     "  --skip-bad FILE   write the rows refused to FILE (as they were read; rows of a JSON\n"
     "                    array as JSON arrays) and import the others; their number is shown\n"
     "  --quiet, -q       no summary\n"
     "\n"
     "csv cells: a quoted cell is text; an unquoted one is an integer or a real when it is\n"
     "the exact text of one (\"12\", \"1.5\", not \"012\" or \"1.50\"), bytes when written\n"
     "x'<hex>' (as the csv printer writes them), text otherwise. So 'query --format csv\n"
     "--csv-plain --header' reads back as written; of the spreadsheet form (without\n"
     "--csv-plain) the formula guard's space stays in the text, and nulls are \"null\"\n"
     "unless --null null is given. JSON values keep their JSON type (true and false are 1\n"
     "and 0); a nested object or array refuses the row.\n"},
    {"copy",
     "usage: dbhost [global options] copy SRC DST [--table T]... [--create] [--replace] [--quiet]\n"
     "\n"
     "Copies tables, their columns and rows, from the SQL database SRC to the SQL database DST\n"
     "(SQLite and MySQL alike, in either direction): every table of SRC, or those --table\n"
     "names. Column types are carried over as integer, real, text or blob in DST's own type\n"
     "words (bigint, double, longtext, longblob for MySQL); dates and times become text. A\n"
     "column whose type has none of these forms (decimal, enum, bit, no type at all) is\n"
     "named and refuses the copy before anything is written. Keys, defaults, constraints and\n"
     "indexes are not copied.\n"
     "Tables --create makes are made first; then the rows of all tables are streamed from SRC\n"
     "into multi-row INSERTs on DST inside one transaction, so a copy that fails leaves DST's\n"
     "tables as they were and drops the tables it made. A progress line per table is shown\n"
     "when standard error is a terminal, and a summary at the end.\n"
     "\n"
     "  --table T, -t T   copy table T (repeatable; default: every table)\n"
     "  --create          make the tables DST does not have (without it a missing table\n"
     "                    refuses the copy)\n"
     "  --replace         delete the rows of DST's tables first (in the same transaction);\n"
     "                    by default rows are added to those there\n"
     "  --quiet, -q       no progress and no summary\n"},
    {"backup",
     "usage: dbhost [global options] backup --to DIR [--catalog FILE] [--quiet]\n"
     "\n"
     "Backs up every registered database that takes part in backups into the folder DIR, and\n"
     "writes the catalog a restore needs to FILE (default DIR/catalog.json). Key material in\n"
     "the catalog is enciphered with the local key file (\".key\" in\n"
     "$APPDATA/korvane/tessark/$COMPONENT); the same key file is needed to restore.\n"
     "\n"
     "  --quiet, -q       no progress; progress (each database as it starts and ends, the\n"
     "                    amount done, the rate and the time taken) is shown on standard\n"
     "                    error only when it is a terminal\n"},
    {"restore",
     "usage: dbhost [global options] restore --from DIR [--catalog FILE] [--quiet]\n"
     "\n"
     "Restores the databases listed in the catalog FILE (default DIR/catalog.json) from the\n"
     "folder DIR, then reopens all databases. Catalog entries of databases that are not\n"
     "registered are skipped.\n"
     "\n"
     "  --quiet, -q       no progress (shown on standard error only when it is a terminal)\n"},
    {"verify",
     "usage: dbhost [global options] verify --from DIR [--catalog FILE]\n"
     "\n"
     "Checks the backup set in the folder DIR without restoring it and without the databases\n"
     "it came from: the catalog FILE (default DIR/catalog.json) must authenticate with the\n"
     "local key file, every stream must have the size and SHA-256 the catalog records, and a\n"
     "stream whose connector can check its backups (SQLite: an integrity check) is checked on\n"
     "a temporary copy. One line per database; exit status 1 when anything failed.\n"},
    {"kv",
     "usage: dbhost [global options] kv NAME get KEY [--format text|json] [--hex]\n"
     "       dbhost [global options] kv NAME set KEY VALUE [--ttl SECONDS] [--hex]\n"
     "       dbhost [global options] kv NAME del KEY\n"
     "       dbhost [global options] kv NAME scan PATTERN [--format text|json] [--hex]\n"
     "       dbhost [global options] kv NAME ttl KEY\n"
     "       dbhost [global options] kv NAME incr KEY [BY]\n"
     "       dbhost [global options] kv NAME clear\n"
     "\n"
     "Key-value commands for key-value databases. KEY is the name without the database's key\n"
     "prefix, which is put in front of it (and of PATTERN) and left out of what scan prints.\n"
     "PATTERN: * any bytes, ? one byte, [abc] [^abc] [a-z] one of a set, \\x the byte x.\n"
     "\n"
     "  get    writes the value's bytes exactly, without a newline\n"
     "  set    stores VALUE, for SECONDS when --ttl is given; VALUE - reads every byte of\n"
     "         standard input\n"
     "  del    removes the key\n"
     "  scan   writes the matching names, one a line; a backslash and control characters are\n"
     "         escaped (\\\\, \\n, \\t, \\r, \\xNN), --hex gives the exact bytes\n"
     "  ttl    writes the seconds the key has left, -1 when it does not expire\n"
     "  incr   adds BY (default 1, negative too) to the integer stored as text,\n"
     "         a missing key counting as 0, and writes the new value\n"
     "  clear  removes every key of the database (its store; a database without key prefix:\n"
     "         its whole logical database), and its record of the prefix on the server\n"
     "\n"
     "--hex: KEY, VALUE and PATTERN are given as hex digits, and names and values are written\n"
     "as hex digits, a line each (a VALUE of - is still read raw from standard input).\n"
     "--format json: get writes {\"key\": ..., \"value\": ...}, scan an array of names; text that\n"
     "is not UTF-8 needs --hex there. A missing key fails get, del and ttl (status 1).\n"},
    {"password",
     "usage: dbhost password [--key-file FILE]\n"
     "\n"
     "Reads a password on standard input (without echo on a terminal) and prints it in the\n"
     "enciphered form that a database configuration file holds as \"password\". It is enciphered\n"
     "with FILE, by default with the local key file \".key\" in\n"
     "$APPDATA/korvane/tessark/$COMPONENT (created when missing), which is the key file the\n"
     "library deciphers configuration passwords with.\n"},
};

}  // namespace

// Always returns EXIT_USAGE, so callers can `return usage_error(...)` directly. With command
// "query" the pointer reads "see 'dbhost query --help'". With an empty command the extra word and
// its space are left out: "see 'dbhost --help'".
int usage_error(const std::string& command, const std::string& message) {
  // One line, the pointer to the help in it.
  std::fprintf(stderr, "dbhost: %s (see 'dbhost %s--help')\n", message.c_str(),
               command.empty() ? "" : (command + " ").c_str());
  return EXIT_USAGE;
}

// Uses -1 as "go on", which lies outside the exit statuses 0, 1 and 2. Any value of 0 or more is
// the status to exit with: a usage error, or EXIT_OK after --help was printed. Callers test `early
// >= 0`.
int parse_or_exit(const std::string& command, const std::vector<std::string>& args, std::size_t from,
                  const std::vector<Option_Spec>& specs, Parsed_Args& parsed) {
  std::string error;
  if (!parse_command_args(args, from, specs, parsed, error)) return usage_error(command, error);
  if (parsed.help) {
    // Help goes to standard output, since it is the result asked for. A command with no entry in
    // COMMAND_HELP prints nothing here but still returns EXIT_OK.
    print_command_usage(command, stdout);
    return EXIT_OK;
  }
  return -1;
}

// Turns the pool's last connection failure into one line about `name`. It strips the pool's own
// wording so that only the connector's reason follows "cannot connect to database 'NAME'".
int connect_failed(const std::string& name) {
  // The pool's text: "Database '<name>': no connection: connecting failed: <the connector's>".
  std::string why = database::Manager::last_connection_failure();
  // The two prefixes are tried in order, each only at the very start. For name "shop", "Database
  // 'shop': no connection: connecting failed: Access denied" loses the first prefix and then the
  // second, leaving "Access denied". A text that begins with just "connecting failed: " loses only
  // that.
  for (const std::string& prefix : {"Database '" + name + "': no connection: ", std::string("connecting failed: ")}) {
    if (why.compare(0, prefix.size(), prefix) == 0) why.erase(0, prefix.size());
  }
  const std::string message = "cannot connect to database '" + name + "'";
  // Without a reason of its own, what the library logged is the reason.
  if (why.empty() || why.find("logged above") != std::string::npos) return fail(EXIT_FAILED, message);
  return fail_explained(EXIT_FAILED, message + ": " + why);
}

// A type the library has no name for is shown as "none" rather than passing a null pointer into a
// std::string.
std::string type_name(database::Database::Type t) {
  const char* name = Database::type_value_to_name(t);
  return name ? name : "none";
}

// The registered record of `name`, or a failure message and null.
const database::Database* find_database(const std::string& name, int& status) {
  // There may be no registry, for example when the library was never started. The caller then gets
  // a failure status and a null pointer, never an exception.
  database::Manager* manager = database::Manager::instance();
  if (manager == nullptr) {
    status = fail(EXIT_FAILED, "the database registry is not available");
    return nullptr;
  }
  // The lookup is by exact name. An unknown name sends the user to the databases command, which
  // lists the valid ones.
  auto it = manager->get_databases().find(name);
  if (it == manager->get_databases().end()) {
    status = fail(EXIT_FAILED, "unknown database '" + name + "' (see 'dbhost databases')");
    return nullptr;
  }
  return &it->second;
}

namespace {

// --- databases -------------------------------------------------------------------------------

struct Database_Info {
  // One row of the databases listing. describe fills a registered database. A database that is
  // named in the records but not registered gets only `name`, with `loaded` false. `has_pool` and
  // `pool` are filled afterwards by cmd_databases.
  std::string name, type, subtype, location, schema;
  // Copied from the record's pool limits: max_conn is the most connections at once, pool_size how
  // many are kept idle.
  unsigned long long max_conn = 0, pool_size = 0;
  bool backup = false;
  bool has_schema = false;
  // The schema revision the code describes; meaningful only when has_schema is set.
  long long revision = 0;
  bool has_stored = false;
  // The revision read from the database; meaningful only when has_stored is set. Otherwise
  // stored_note says why there is none.
  long long stored = 0;
  const char* stored_note = nullptr;  // why there is no stored revision
  bool loaded = true;                 // false: named by the records but not registered
  bool has_pool = false;              // the database's pool exists (something asked for a connection)
  database::Pool_Metrics pool;        // read after the listing's own work
};

// "host:port", or for a list of servers ("h1:p1,h2,[::1]:p3") each with its own port, the
// record's port where it names none.
std::string host_list_text(const std::string& hosts, unsigned int port) {
  // Example with port 3306: "h1:p1, h2 ,[::1]:p3" gives "h1:p1,h2:3306,[::1]:p3", and the bare
  // address "::1" gives "[::1]:3306". Each piece is trimmed of spaces and tabs. Port 0 appends
  // nothing. An empty host list with port 3306 gives ":3306".
  const std::string port_text = port != 0 ? ":" + std::to_string(port) : std::string();
  std::string out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = hosts.find(',', start);
    std::string piece = hosts.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    const std::size_t first = piece.find_first_not_of(" \t");
    const std::size_t last = piece.find_last_not_of(" \t");
    piece = first == std::string::npos ? std::string() : piece.substr(first, last - first + 1);
    // The last colon is the only one that can start a port, and brackets decide whether it does.
    const std::size_t colon = piece.rfind(':');
    bool has_port;
    // For a bracketed address, a colon counts as a port only after the closing ']'. "[::1]" has
    // none and "[::1]:5" has one. Without a ']', find returns npos, the comparison fails, and no
    // port is assumed.
    if (!piece.empty() && piece[0] == '[') {
      has_port = colon != std::string::npos && colon > piece.find(']');
    } else if (colon != std::string::npos && piece.find(':') != colon) {
      piece = "[" + piece + "]";  // a bare IPv6 address
      has_port = false;
    } else {
      has_port = colon != std::string::npos;
    }
    // No comma goes before the first piece only. Because `start` is past 0 for every later piece,
    // a comma is still written even when the first piece produced empty text, so positions in the
    // list are kept.
    out += (out.empty() && start == 0 ? "" : ",") + piece + (has_port ? "" : port_text);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// Builds a Database_Info from a registered record. It touches a connection only when `connect` is
// true and the database has a schema. The first reason that applies becomes the stored-revision
// note: "not opened" when connecting is not allowed, then "no connector", "cannot connect", and
// "unreadable" for a negative revision.
Database_Info describe(Manager& manager, const Database& db, bool connect) {
  Database_Info info;
  info.name = db.name();
  info.type = type_name(db.type());
  const database::Dialect& dialect = database::Dialect::of(db);
  // variant_name is optional in a dialect; without it the subtype stays empty, and the text form
  // then shows no parentheses and JSON shows null.
  if (dialect.variant_name != nullptr) info.subtype = dialect.variant_name(db);
  // A server database is shown by its host list and port. Only when both are unset is the file
  // path used, so a record with a port but no host still shows the port form.
  if (!db.host().empty() || db.port() != 0) {
    info.location = host_list_text(db.host(), db.port());
  } else {
    info.location = db.path();
  }
  info.max_conn = db.max_conn_number();
  info.pool_size = db.max_conn_pool_size();
  info.backup = db.backup();
  if (const database::Metadata* meta = db.metadata()) {
    info.has_schema = true;
    info.schema = meta->name();
    info.revision = meta->revision();
    if (!connect) {
      info.stored_note = "not opened";
    } else if (manager.get_connector(db.type()) == nullptr) {
      info.stored_note = "no connector";
    } else {
      // This request goes through the pool, so it is counted in the pool metrics that
      // cmd_databases reads afterwards. It may also create the pool.
      ACE_Intrusive_Auto_Ptr<database::Connection> conn = manager.get_connection(db.name());
      if (conn.get() == nullptr) {
        info.stored_note = "cannot connect";
      } else {
        // The stored revision is kept under the database's own name when the USE_DATABASE_NAME
        // option is set, and under the schema's name otherwise.
        const std::string& key = db.options().is_set(database::Options::USE_DATABASE_NAME) ? db.name() : meta->name();
        long long stored = conn->revision(key);
        if (stored < 0) {
          info.stored_note = "unreadable";
        } else {
          info.has_stored = true;
          info.stored = stored;
        }
      }
    }
  }
  return info;
}

// Writes one map member, the key and then the value, so it belongs only inside an open yajl map.
// The value's length is passed explicitly rather than stopping at a NUL. yajl's status codes are
// not checked.
void gen_string(yajl_gen g, const char* key, const std::string& value) {
  yajl_gen_string(g, reinterpret_cast<const unsigned char*>(key), std::strlen(key));
  yajl_gen_string(g, reinterpret_cast<const unsigned char*>(value.data()), value.size());
}

// Writes only the member name; the caller must write exactly one value next, or the generator's
// map state goes wrong.
void gen_key(yajl_gen g, const char* key) {
  yajl_gen_string(g, reinterpret_cast<const unsigned char*>(key), std::strlen(key));
}

// A counter's printed name and its value, so the text and JSON forms can walk the same list.
struct Metric {
  const char* name;
  unsigned long long value;
};

// The pool counters by the names the JSON form and --stats show.
std::vector<Metric> metric_fields(const database::Pool_Metrics& p) {
  // The sixteen counters in a fixed order. That order is the order of the --stats lines and of the
  // keys in "pool_metrics", and both forms use these names.
  return {{"created", p.created},
          {"disconnected", p.disconnected},
          {"discarded_on_error", p.discarded_on_error},
          {"handed_out", p.handed_out},
          {"cache_hits", p.cache_hits},
          {"waits", p.waits},
          {"wait_timeouts", p.wait_timeouts},
          {"wait_total_usec", p.wait_total_usec},
          {"wait_longest_usec", p.wait_longest_usec},
          {"in_use", p.in_use},
          {"idle", p.idle},
          {"peak_in_use", p.peak_in_use},
          {"sql_statements", p.sql_statements},
          {"sql_statement_usec", p.sql_statement_usec},
          {"kv_commands", p.kv_commands},
          {"kv_command_usec", p.kv_command_usec}};
}

// Databases that did not load are left out entirely. Loaded ones without a pool get a one-line
// note instead of counters, which keeps the two cases apart from "a pool with all counters at
// zero".
void print_stats(const std::vector<Database_Info>& infos, plinth::IO_Base& io) {
  std::string out = "Pool statistics:\n";
  for (const Database_Info& d : infos) {
    if (!d.loaded) continue;
    out += "  " + d.name + (d.has_pool ? "\n" : ": no pool (no connection was asked for)\n");
    if (!d.has_pool) continue;
    for (const Metric& m : metric_fields(d.pool)) {
      std::string label = std::string(m.name) + ":";
      // Pads "name:" with spaces to 20 characters so the values line up. For example "idle:" gets
      // 15 spaces. The longest names here are 19 characters with the colon, so every label is
      // padded, and a longer label would simply be kept as it is.
      label.resize(std::max<std::size_t>(label.size(), 20), ' ');
      out += "    " + label + std::to_string(m.value) + "\n";
    }
  }
  // The whole block is built first and written with one call.
  io.write(out.data(), out.size());
}

// Writes a pretty-printed JSON array straight to `io` through yajl's print callback. If the
// generator cannot be allocated, nothing is written and the caller is not told. A database that
// did not load carries only "name" and "loaded" (false). The others carry every key, with null for
// an absent subtype, schema, stored revision or pool.
void print_json(const std::vector<Database_Info>& infos, plinth::IO_Base& io) {
  yajl_gen g = yajl_gen_alloc(nullptr);
  if (g == nullptr) return;
  yajl_gen_config(g, yajl_gen_print_callback, &plinth::IO_Base::yajl_print, &io);
  yajl_gen_config(g, yajl_gen_beautify, 1);
  yajl_gen_config(g, yajl_gen_indent_string, "  ");
  yajl_gen_array_open(g);
  for (const Database_Info& d : infos) {
    yajl_gen_map_open(g);
    gen_string(g, "name", d.name);
    gen_key(g, "loaded");
    yajl_gen_bool(g, d.loaded);
    if (!d.loaded) {
      yajl_gen_map_close(g);
      continue;
    }
    gen_string(g, "type", d.type);
    gen_key(g, "subtype");
    if (d.subtype.empty()) {
      yajl_gen_null(g);
    } else {
      // Written directly rather than through gen_string because the key "subtype" has already been
      // written before the null check.
      yajl_gen_string(g, reinterpret_cast<const unsigned char*>(d.subtype.data()), d.subtype.size());
    }
    gen_string(g, "location", d.location);
    gen_key(g, "max_conn_number");
    yajl_gen_integer(g, static_cast<long long>(d.max_conn));
    gen_key(g, "max_conn_pool_size");
    yajl_gen_integer(g, static_cast<long long>(d.pool_size));
    gen_key(g, "backup");
    yajl_gen_bool(g, d.backup);
    gen_key(g, "schema");
    if (!d.has_schema) {
      yajl_gen_null(g);
    } else {
      yajl_gen_map_open(g);
      gen_string(g, "name", d.schema);
      gen_key(g, "revision");
      yajl_gen_integer(g, d.revision);
      gen_key(g, "stored_revision");
      if (d.has_stored) {
        yajl_gen_integer(g, d.stored);
      } else {
        yajl_gen_null(g);
      }
      yajl_gen_map_close(g);
    }
    gen_key(g, "pool_metrics");
    if (!d.has_pool) {
      yajl_gen_null(g);
    } else {
      yajl_gen_map_open(g);
      for (const Metric& m : metric_fields(d.pool)) {
        gen_key(g, m.name);
        yajl_gen_integer(g, static_cast<long long>(m.value));
      }
      yajl_gen_map_close(g);
    }
    yajl_gen_map_close(g);
  }
  yajl_gen_array_close(g);
  // The generator is freed only after the outer array is closed, so the printed JSON is complete.
  yajl_gen_free(g);
}

// With no databases at all, registered or missing, the text form prints one sentence instead of an
// empty result.
void print_text(const std::vector<Database_Info>& infos, plinth::IO_Base& io) {
  std::string out;
  if (infos.empty()) out = "No databases are registered.\n";
  for (const Database_Info& d : infos) {
    if (!d.loaded) {
      out += d.name + "\n  not loaded: the database did not register (see the errors above)\n";
      continue;
    }
    out += d.name + "\n";
    out += "  type:      " + d.type + (d.subtype.empty() ? "" : " (" + d.subtype + ")") + "\n";
    out += "  location:  " + (d.location.empty() ? std::string("-") : d.location) + "\n";
    // max_conn of exactly 1 uses the singular: "up to 1 connection, 0 kept idle".
    out += "  pool:      up to " + std::to_string(d.max_conn) + (d.max_conn == 1 ? " connection, " : " connections, ") +
           std::to_string(d.pool_size) + " kept idle\n";
    out += std::string("  backup:    ") + (d.backup ? "yes" : "no") + "\n";
    out += "  schema:    ";
    if (!d.has_schema) {
      out += "none\n";
    } else {
      // Shows either the stored revision or the reason for its absence, for example "app, revision
      // 7 (stored: not opened)". describe always sets one of the two when there is a schema; "-"
      // covers a record filled any other way.
      out += d.schema + ", revision " + std::to_string(d.revision) + " (stored: " +
             (d.has_stored ? std::to_string(d.stored) : std::string(d.stored_note ? d.stored_note : "-")) + ")\n";
    }
  }
  io.write(out.data(), out.size());
}

}  // namespace

// Only the global usage; per-command texts go through print_command_usage.
void print_usage(std::FILE* out) { std::fputs(USAGE, out); }

namespace {

// `text` as roff lines inside a no-fill block: backslashes escaped, and a line that would read as
// a request (starting with "." or "'") protected.
void put_roff_block(const char* text, std::FILE* out) {
  // The block is wrapped in .nf and .fi, so roff keeps the help texts' own line breaks and
  // alignment instead of refilling them.
  std::fputs(".nf\n", out);
  bool line_start = true;
  for (const char* p = text; *p != '\0'; ++p) {
    // A line starting with "." or "'" would be read as a roff request, so the zero-width \& goes
    // in front to make it plain text.
    if (line_start && (*p == '.' || *p == '\'')) std::fputs("\\&", out);
    if (*p == '\\') {
      // In roff a backslash starts an escape; \e prints a literal backslash instead, so the "\t"
      // and "\\x" of the help texts survive.
      std::fputs("\\e", out);
    } else if (*p == '-') {
      // A plain "-" may become a hyphen in roff output. "\-" keeps it a minus sign, as an option
      // like --format must be typed.
      std::fputs("\\-", out);
    } else {
      std::fputc(*p, out);
    }
    // Starts as true, so the first character of the text is also checked for "." and "'".
    line_start = *p == '\n';
  }
  // .fi must begin its own line, so a text that does not end in a newline gets one.
  if (!line_start) std::fputc('\n', out);
  std::fputs(".fi\n", out);
}

}  // namespace

// The manual page's own sections, after those made from the help texts.
const char MANPAGE_FILES[] =
    "$APPDATA/korvane/tessark/$COMPONENT/conf\n"
    "    the configuration folder ($COMPONENT defaults to \"dbhost\", $APPDATA to\n"
    "    $XDG_CONFIG_HOME or ~/.config); 'dbhost init' writes it\n"
    "conf/connectors.json, conf/metadatas.json, conf/databases.json\n"
    "    the record files read when no -c, -m or -d is given: the connector plug-ins, the\n"
    "    schema descriptors (optional) and the databases\n"
    "conf/database-conf.d/connector.conf\n"
    "    the connector settings each database may use, and the default one\n"
    "conf/database-conf.d/KIND.conf, conf/database-conf.d/KIND-NAME.conf\n"
    "    the settings shared by the databases of a connector setting KIND, and those of\n"
    "    database NAME (path, host, port, user, enciphered password)\n"
    "$APPDATA/korvane/tessark/$COMPONENT/.key\n"
    "    the local key file: passwords in configuration form and the back ends' keys in backup\n"
    "    catalogs are enciphered with it; made on first use, readable by its owner only\n"
    "$APPDATA/korvane/tessark/$COMPONENT/data\n"
    "    the data folder: the files of the SQLite databases init writes\n";

// Passed through put_roff_block like the other texts, so their backslashes and leading dots need
// no roff escaping here.
const char MANPAGE_EXAMPLES[] =
    "A first query, in a configuration folder of its own:\n"
    "    export APPDATA=$(mktemp -d) COMPONENT=dbhost\n"
    "    dbhost init\n"
    "    dbhost query main \"SELECT sqlite_version() AS version\" --format table\n"
    "\n"
    "Add a MariaDB database to it (the password is read from standard input):\n"
    "    dbhost init --add-mariadb shop --host 127.0.0.1 --port 3306 --user shop\n"
    "\n"
    "Bound values, CSV with a header line, the rows written to an XML file:\n"
    "    dbhost query inventory \"SELECT id, name FROM item WHERE sku LIKE :p\" --bind p=T-%\n"
    "    dbhost query inventory \"SELECT id, name FROM item\" --format csv --header\n"
    "    dbhost query inventory \"SELECT id, name FROM item\" --format xml --out items.xml\n"
    "\n"
    "Back up every database, check the set, restore it:\n"
    "    dbhost backup --to \"$HOME/backups/today\"\n"
    "    dbhost verify --from \"$HOME/backups/today\"\n"
    "    dbhost restore --from \"$HOME/backups/today\"\n"
    "\n"
    "A password in configuration form:\n"
    "    echo 'my secret' | dbhost password\n";

// Builds the manual page from the same texts the help uses, so the two cannot drift apart. The
// order is: title, NAME, SYNOPSIS from USAGE, a COMMANDS subsection per COMMAND_HELP entry, then
// FILES and EXAMPLES.
void print_manpage(const char* version, std::FILE* out) {
  // The version goes into the .TH quotes as given, without roff escaping; the date field is left
  // empty.
  std::fprintf(out, ".TH DBHOST 1 \"\" \"dbhost %s\" \"User Commands\"\n", version);
  // Already written in roff, with "\-" escaped by hand, so it does not go through put_roff_block.
  std::fputs(".SH NAME\ndbhost \\- command\\-line host of the database library\n", out);
  std::fputs(".SH SYNOPSIS\n", out);
  put_roff_block(USAGE, out);
  std::fputs(".SH COMMANDS\n", out);
  for (const Command_Help& h : COMMAND_HELP) {
    std::fprintf(out, ".SS %s\n", h.name);
    put_roff_block(h.text, out);
  }
  std::fputs(".SH FILES\n", out);
  put_roff_block(MANPAGE_FILES, out);
  std::fputs(".SH EXAMPLES\n", out);
  put_roff_block(MANPAGE_EXAMPLES, out);
}

// Needs an exact, case-sensitive match of the command word. Returns false when there is none, and
// then nothing is written.
bool print_command_usage(const std::string& command, std::FILE* out) {
  for (const Command_Help& h : COMMAND_HELP) {
    if (command == h.name) {
      std::fputs(h.text, out);
      return true;
    }
  }
  return false;
}

// The databases command. It parses options, starts the library in listing mode, describes every
// registered database and every missing one, reads pool counters, prints the chosen format, and
// only then decides the exit status.
int cmd_databases(Context& ctx, const std::vector<std::string>& args, std::size_t from) {
  Parsed_Args parsed;
  // Two options: format, with the short letter 'f' and a value, and the stats flag, which takes
  // none.
  int early = parse_or_exit("databases", args, from, {{"format", 'f', true}, {"stats", 0, false}}, parsed);
  if (early >= 0) return early;
  // The command takes no positional arguments; the first one given is named in the error.
  if (!parsed.positionals.empty()) return usage_error("databases", "unexpected argument '" + parsed.positionals[0] + "'");
  std::string format = parsed.value("format", "text");
  if (format != "text" && format != "json" && format != "prometheus") {
    return usage_error("databases", "unknown format '" + format + "' (text, json or prometheus)");
  }
  // The Prometheus form prints only counters, so it needs --stats; without it the command is a
  // usage error rather than empty output.
  if (format == "prometheus" && !parsed.has("stats")) {
    return usage_error("databases", "--format prometheus prints the counters: give --stats with it");
  }

  // Listing opens every database, unless --manual-open-db asks it not to.
  if (int status = ctx.start(Open::LISTED)) return status;
  Manager* manager = Manager::instance();
  if (manager == nullptr) return fail(EXIT_FAILED, "the database registry is not available");

  // A start that reported errors, or left a record of the files unloaded, is a failure: the
  // listing still shows what did load and marks what did not.
  const std::size_t start_errors = ctx.router.errors();
  const std::vector<std::string> missing_connectors = ctx.host.missing_connectors();
  const std::vector<std::string> missing_databases = ctx.host.missing_databases();

  std::vector<Database_Info> infos;
  for (const auto& entry : manager->get_databases()) {
    // Connecting is allowed only when --manual-open-db is absent. With it no connection is
    // requested, and every schema shows "not opened" for its stored revision.
    infos.push_back(describe(*manager, entry.second, !ctx.config.manual_open));
  }
  // Missing databases follow the registered ones as name-only entries, so the output still names
  // every database the records mention.
  for (const std::string& name : missing_databases) {
    Database_Info info;
    info.name = name;
    info.loaded = false;
    infos.push_back(info);
  }
  // After the listing's own connections, so the counters include them.
  for (Database_Info& info : infos) {
    // Read only after every describe call, so the counters include the connections the listing
    // itself made. A false return leaves has_pool unset, and the output then shows that no pool
    // exists.
    if (info.loaded) info.has_pool = manager->pool_metrics(info.name, info.pool);
  }
  Output out;
  std::string error;
  // Opened with an empty name; a failure ends the command before anything is printed.
  if (!out.open("", error)) return fail(EXIT_FAILED, error);
  if (format == "prometheus") {
    // The Prometheus text comes from the manager as a whole; the per-database counters gathered in
    // `infos` are not used in this form.
    const std::string text = manager->metrics_text();
    out.io().write(text.data(), text.size());
  } else if (format == "json") {
    print_json(infos, out.io());
  } else {
    print_text(infos, out.io());
    // Missing connectors are printed only in the text form, between the list and the statistics;
    // JSON and Prometheus output do not name them. All forms still fail at the end.
    if (!missing_connectors.empty()) {
      std::string text = "Connectors not loaded:";
      for (const std::string& key : missing_connectors) text += " '" + key + "'";
      text += "\n";
      out.io().write(text.data(), text.size());
    }
    if (parsed.has("stats")) print_stats(infos, out.io());
  }
  // A write that could not be finished is a failure even though the list was built.
  if (!out.finish()) return fail(EXIT_FAILED, "cannot write the list of databases");
  // Checked after the output is written, so the user sees what did load before the failure line,
  // for example "not loaded: connector 'redis', database 'cache'".
  if (!missing_connectors.empty() || !missing_databases.empty()) {
    std::string what;
    for (const std::string& key : missing_connectors) what += (what.empty() ? "" : ", ") + ("connector '" + key + "'");
    for (const std::string& name : missing_databases) what += (what.empty() ? "" : ", ") + ("database '" + name + "'");
    return fail(EXIT_FAILED, "not loaded: " + what);
  }
  // Checked last, so a report of missing records takes precedence over the general one about
  // library errors.
  if (start_errors != 0) {
    return fail(EXIT_FAILED, "the library reported errors while starting or opening the databases (see above)");
  }
  return EXIT_OK;
}

}  // namespace dbhost
