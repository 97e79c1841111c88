#include "tools/dbhost/commands.h"

#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

#include <openssl/crypto.h>
#include <yajl/yajl_gen.h>

#include "models/database/catalog.h"
#include "models/database/database.h"
#include "models/database/manager.h"
#include "models/database/metadata.h"
#include "models/database/options.h"
#include "models/database/sql/legacy_cursor.h"
#include "models/database/sql/legacy_manager.h"
#include "models/database/sql/printers/query_result_csv_printer.h"
#include "models/database/sql/printers/query_result_uof_printer.h"
#include "models/database/sql/printers/query_result_xml_printer.h"
#include "models/database/sql/printers/query_result_yajl_printer.h"
#include "platform/vevaded/sql.h"
#include "platform/zudedoder/cipher.h"
#include "platform/zudedoder/client_io.h"
#include "platform/zudedoder/file_util.h"
#include "platform/zudedoder/io_base.h"
#include "tools/dbhost/cli.h"

namespace dbhost {

int Context::start(bool open) {
  if (!started) {
    std::string error;
    if (!host.start(config, error)) return fail(EXIT_FAILED, error);
    started = true;
  }
  if (open && host.manual_open()) {
    std::string error;
    if (!host.open_databases(error)) return fail(EXIT_FAILED, error);
  }
  return EXIT_OK;
}

namespace {

using database::Database;
using database::Manager;
using database::sql::Legacy_Cursor;

// --- help ------------------------------------------------------------------------------------

const char USAGE[] =
    "usage: dbhost [global options] COMMAND [arguments]\n"
    "\n"
    "Global options:\n"
    "  -c FILE             connector records (JSON array; repeatable)\n"
    "  -m FILE             schema descriptor records\n"
    "  -d FILE             database records\n"
    "  --manual-open-db    register the databases without connecting at start; dbhost opens\n"
    "                      them when a command needs them\n"
    "  --key-file FILE     key for encrypted schemas, handed over when the databases are opened\n"
    "                      (implies --manual-open-db)\n"
    "  --plugin-dir DIR    where plug-ins are found (default: the lib folder beside dbhost's\n"
    "                      bin folder, then the build tree's lib folder)\n"
    "  -v, --verbose       show the library's debug and information messages\n"
    "  -h, --help          show this text (COMMAND --help: the command's text)\n"
    "\n"
    "Commands:\n"
    "  databases [--format text|json]\n"
    "  query NAME SQL [--mode MODE] [--format json|csv|xml|uof] [--bind NAME=VALUE]...\n"
    "        [--separator S] [--indent N] [--root NAME] [--row NAME] [--out FILE]\n"
    "  exec NAME SQL\n"
    "  backup --to DIR [--catalog FILE]\n"
    "  restore --from DIR [--catalog FILE]\n"
    "  kv NAME get KEY | set KEY VALUE [--ttl SECONDS] | del KEY | scan PATTERN\n"
    "  password [--key-file FILE]\n"
    "\n"
    "The configuration files of each database are found under\n"
    "$APPDATA/korvane/tessark/$COMPONENT/conf/database-conf.d ($COMPONENT defaults to\n"
    "\"dbhost\", $APPDATA to $XDG_CONFIG_HOME or ~/.config).\n"
    "\n"
    "Exit status: 0 success, 1 the operation failed, 2 usage error.\n";

struct Command_Help {
  const char* name;
  const char* text;
};

const Command_Help COMMAND_HELP[] = {
    {"databases",
     "usage: dbhost [global options] databases [--format text|json]\n"
     "\n"
     "Lists every registered database: name, type (and server variant for mysql), location\n"
     "(file path, or host:port), pool limits, whether it takes part in backups, and its schema\n"
     "with the revision the code describes and the revision stored in the database.\n"},
    {"query",
     "usage: dbhost [global options] query NAME SQL [options]\n"
     "\n"
     "Runs one statement on database NAME and prints its result. SQL \"-\" reads the statement\n"
     "from standard input. Parameters are written :name in the statement.\n"
     "\n"
     "  --mode MODE       names, first_row, first_col, first_val, orm_first_row, rows (default),\n"
     "                    orm_rows, total, header, rb_std, rb_orm, rb_orm_total, rb_orm_rows\n"
     "  --format F        json (default), csv, xml or uof (spreadsheet XML)\n"
     "  --bind NAME=VALUE binds :NAME (repeatable). The value is text unless a type is given:\n"
     "                      NAME=VALUE or NAME:text=VALUE  text\n"
     "                      NAME:int=42                    64-bit integer\n"
     "                      NAME:real=1.5                  floating point\n"
     "                      NAME:blob=00ff10               bytes, written in hexadecimal\n"
     "                      NAME:null                      null\n"
     "  --separator S     csv cell separator (default \",\"; \"\\t\" for a tab)\n"
     "  --indent N        spaces per level for json, xml and uof (default 2; 0: compact)\n"
     "  --root NAME       xml root element (default \"result\")\n"
     "  --row NAME        xml element of an unnamed value (default \"row\")\n"
     "  --out FILE        write to FILE instead of standard output (removed again when the\n"
     "                    query fails)\n"
     "\n"
     "csv and uof lay out rows: use them with the row modes (rows, first_row, first_col, names).\n"},
    {"exec",
     "usage: dbhost [global options] exec NAME SQL\n"
     "\n"
     "Runs SQL text on database NAME without reading results; the text may hold several\n"
     "statements separated by \";\". SQL \"-\" reads the text from standard input.\n"},
    {"backup",
     "usage: dbhost [global options] backup --to DIR [--catalog FILE]\n"
     "\n"
     "Backs up every registered database that takes part in backups into the folder DIR, and\n"
     "writes the catalog a restore needs to FILE (default DIR/catalog.json). Key material in\n"
     "the catalog is enciphered with the local key file (\".key\" in\n"
     "$APPDATA/korvane/tessark/$COMPONENT); the same key file is needed to restore.\n"},
    {"restore",
     "usage: dbhost [global options] restore --from DIR [--catalog FILE]\n"
     "\n"
     "Restores the databases listed in the catalog FILE (default DIR/catalog.json) from the\n"
     "folder DIR, then reopens all databases. Catalog entries of databases that are not\n"
     "registered are skipped.\n"},
    {"kv",
     "usage: dbhost [global options] kv NAME get KEY\n"
     "       dbhost [global options] kv NAME set KEY VALUE [--ttl SECONDS]\n"
     "       dbhost [global options] kv NAME del KEY\n"
     "       dbhost [global options] kv NAME scan PATTERN\n"
     "\n"
     "Key-value commands for key-value databases. This build has no key-value connector.\n"},
    {"password",
     "usage: dbhost password [--key-file FILE]\n"
     "\n"
     "Reads a password on standard input (without echo on a terminal) and prints it in the\n"
     "enciphered form that a database configuration file holds as \"password\". It is enciphered\n"
     "with FILE, by default with the local key file \".key\" in\n"
     "$APPDATA/korvane/tessark/$COMPONENT (created when missing), which is the key file the\n"
     "library deciphers configuration passwords with.\n"},
};

int usage_error(const std::string& command, const std::string& message) {
  std::fprintf(stderr, "dbhost: %s\n", message.c_str());
  std::fprintf(stderr, "Try 'dbhost %s--help' for more information.\n",
               command.empty() ? "" : (command + " ").c_str());
  return EXIT_USAGE;
}

// Parses a command's arguments; prints help (status 0) or a usage error (status 2). Returns -1
// when the command should go on.
int parse_or_exit(const std::string& command, const std::vector<std::string>& args, std::size_t from,
                  const std::vector<Option_Spec>& specs, Parsed_Args& parsed) {
  std::string error;
  if (!parse_command_args(args, from, specs, parsed, error)) return usage_error(command, error);
  if (parsed.help) {
    print_command_usage(command, stdout);
    return EXIT_OK;
  }
  return -1;
}

// --- shared helpers --------------------------------------------------------------------------

bool sql_type(Database::Type t) { return t == Database::MYSQL || t == Database::SQLITE; }

std::string type_name(Database::Type t) {
  const char* name = Database::type_value_to_name(t);
  return name ? name : "none";
}

const char* subtype_name(Database::Subtype s) {
  switch (s) {
    case Database::MySQL: return "MySQL";
    case Database::MariaDB: return "MariaDB";
    case Database::TiDB: return "TiDB";
    case Database::OceanBase: return "OceanBase";
  }
  return "unknown";
}

// The registered record of `name`, or a failure message and null.
const Database* find_database(const std::string& name, int& status) {
  Manager* manager = Manager::instance();
  if (manager == nullptr) {
    status = fail(EXIT_FAILED, "the database registry is not available");
    return nullptr;
  }
  auto it = manager->get_databases().find(name);
  if (it == manager->get_databases().end()) {
    status = fail(EXIT_FAILED, "unknown database '" + name + "' (see 'dbhost databases')");
    return nullptr;
  }
  return &it->second;
}

// An SQL connection to `name`, with the reason when there is none.
ACE_Intrusive_Auto_Ptr<database::sql::Connection> sql_connection(const std::string& name, int& status) {
  ACE_Intrusive_Auto_Ptr<database::sql::Connection> conn;
  const Database* db = find_database(name, status);
  if (db == nullptr) return conn;
  if (!sql_type(db->type())) {
    status = fail(EXIT_FAILED, "database '" + name + "' is not an SQL database (type " + type_name(db->type()) + ")");
    return conn;
  }
  database::sql::Legacy_Manager* legacy = database::sql::Legacy_Manager::instance();
  if (legacy != nullptr) conn = legacy->get_connection(name);
  if (conn.get() == nullptr) status = fail(EXIT_FAILED, "cannot connect to database '" + name + "'");
  return conn;
}

// ": <the back end's message>", or empty when the back end reported no error (0, or the row and
// done codes 100 and 101).
std::string backend_reason(database::sql::Connection& conn) {
  int code = conn.errnum();
  const char* why = conn.errmsg();
  if (code == 0 || code == 100 || code == 101 || why == nullptr || *why == '\0') return std::string();
  return std::string(": ") + why;
}

// The statement text of `command`: the argument, or standard input for "-".
bool statement_text(const std::string& command, const std::string& arg, std::string& text, int& status) {
  if (arg != "-") {
    text = arg;
  } else if (!read_stdin(text)) {
    status = fail(EXIT_FAILED, std::string("cannot read the statement from standard input: ") + std::strerror(errno));
    return false;
  }
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
    status = usage_error(command, "the SQL statement is empty");
    return false;
  }
  return true;
}

// Standard output, or a file that is removed again unless the output is kept.
class Output {
public:
  ~Output() {
    if (!path_.empty() && !keep_) {
      io_.close();
      ::unlink(path_.c_str());
    }
  }
  bool open(const std::string& path, std::string& error) {
    if (path.empty() || path == "-") {
      io_.attach(STDOUT_FILENO, false);
      return true;
    }
    if (!io_.open_write(path)) {
      error = "cannot write '" + path + "': " + std::strerror(errno);
      return false;
    }
    path_ = path;
    return true;
  }
  plinth::File_IO& io() { return io_; }
  // Flushes (and closes a file); false when a byte was refused on the way.
  bool finish() {
    bool ok = io_.flush() && !io_.failed();
    if (!path_.empty()) ok = io_.close() && ok;
    keep_ = ok;
    return ok;
  }
  const std::string& path() const { return path_; }

private:
  plinth::File_IO io_;
  std::string path_;
  bool keep_ = false;
};

// --- databases -------------------------------------------------------------------------------

struct Database_Info {
  std::string name, type, subtype, location, schema;
  unsigned long long max_conn = 0, pool_size = 0;
  bool backup = false;
  bool has_schema = false;
  long long revision = 0;
  bool has_stored = false;
  long long stored = 0;
  const char* stored_note = nullptr;  // why there is no stored revision
};

Database_Info describe(Manager& manager, const Database& db, bool connect) {
  Database_Info info;
  info.name = db.name();
  info.type = type_name(db.type());
  if (db.type() == Database::MYSQL) info.subtype = subtype_name(db.subtype());
  if (!db.host().empty() || db.port() != 0) {
    info.location = db.host() + ":" + std::to_string(db.port());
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
      ACE_Intrusive_Auto_Ptr<database::Connection> conn = manager.get_connection(db.name());
      if (conn.get() == nullptr) {
        info.stored_note = "cannot connect";
      } else {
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

void gen_string(yajl_gen g, const char* key, const std::string& value) {
  yajl_gen_string(g, reinterpret_cast<const unsigned char*>(key), std::strlen(key));
  yajl_gen_string(g, reinterpret_cast<const unsigned char*>(value.data()), value.size());
}

void gen_key(yajl_gen g, const char* key) {
  yajl_gen_string(g, reinterpret_cast<const unsigned char*>(key), std::strlen(key));
}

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
    gen_string(g, "type", d.type);
    gen_key(g, "subtype");
    if (d.subtype.empty()) {
      yajl_gen_null(g);
    } else {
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
    yajl_gen_map_close(g);
  }
  yajl_gen_array_close(g);
  yajl_gen_free(g);
}

void print_text(const std::vector<Database_Info>& infos, plinth::IO_Base& io) {
  std::string out;
  if (infos.empty()) out = "No databases are registered.\n";
  for (const Database_Info& d : infos) {
    out += d.name + "\n";
    out += "  type:      " + d.type + (d.subtype.empty() ? "" : " (" + d.subtype + ")") + "\n";
    out += "  location:  " + (d.location.empty() ? std::string("-") : d.location) + "\n";
    out += "  pool:      up to " + std::to_string(d.max_conn) + (d.max_conn == 1 ? " connection, " : " connections, ") +
           std::to_string(d.pool_size) + " kept idle\n";
    out += std::string("  backup:    ") + (d.backup ? "yes" : "no") + "\n";
    out += "  schema:    ";
    if (!d.has_schema) {
      out += "none\n";
    } else {
      out += d.schema + ", revision " + std::to_string(d.revision) + " (stored: " +
             (d.has_stored ? std::to_string(d.stored) : std::string(d.stored_note ? d.stored_note : "-")) + ")\n";
    }
  }
  io.write(out.data(), out.size());
}

// --- query -----------------------------------------------------------------------------------

// NAME=VALUE, NAME:text=VALUE, NAME:int=N, NAME:real=X, NAME:blob=HEX, NAME:null.
bool parse_bind(const std::string& spec, std::string& name, vevaded::Binding_Value& value, std::string& error) {
  std::size_t eq = spec.find('=');
  std::string head = spec.substr(0, eq);
  std::string type = "text";
  std::size_t colon = head.find(':', head[0] == ':' ? 1 : 0);
  if (colon != std::string::npos) {
    type = head.substr(colon + 1);
    head.erase(colon);
  }
  if (!head.empty() && head[0] == ':') head.erase(0, 1);
  name = head;
  if (name.empty()) {
    error = "--bind '" + spec + "' has no parameter name";
    return false;
  }
  if (type == "null") {
    if (eq != std::string::npos) {
      error = "--bind '" + spec + "': a null takes no value";
      return false;
    }
    value = vevaded::Binding_Value::null();
    return true;
  }
  if (eq == std::string::npos) {
    error = "--bind '" + spec + "' needs NAME=VALUE";
    return false;
  }
  std::string text = spec.substr(eq + 1);
  if (type == "text") {
    value = vevaded::Binding_Value(text);
  } else if (type == "int") {
    long long v = 0;
    if (!parse_integer(text, v)) {
      error = "--bind '" + spec + "': '" + text + "' is not an integer";
      return false;
    }
    value = vevaded::Binding_Value(v);
  } else if (type == "real") {
    double v = 0;
    if (!parse_real(text, v)) {
      error = "--bind '" + spec + "': '" + text + "' is not a number";
      return false;
    }
    value = vevaded::Binding_Value(v);
  } else if (type == "blob") {
    std::string bytes;
    auto hex = [](char c) {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    if (text.size() % 2 != 0) {
      error = "--bind '" + spec + "': hexadecimal bytes come in pairs of digits";
      return false;
    }
    for (std::size_t i = 0; i < text.size(); i += 2) {
      int hi = hex(text[i]), lo = hex(text[i + 1]);
      if (hi < 0 || lo < 0) {
        error = "--bind '" + spec + "': '" + text + "' is not hexadecimal";
        return false;
      }
      bytes += static_cast<char>(hi * 16 + lo);
    }
    value = vevaded::Binding_Value::blob(std::move(bytes));
  } else {
    error = "--bind '" + spec + "': unknown type '" + type + "' (text, int, real, blob or null)";
    return false;
  }
  return true;
}

enum Format { FORMAT_JSON, FORMAT_CSV, FORMAT_XML, FORMAT_UOF };

bool generate_json(Legacy_Cursor& cursor, plinth::IO_Base& io, int indent) {
  yajl_gen g = yajl_gen_alloc(nullptr);
  if (g == nullptr) return false;
  std::string indent_text(static_cast<std::size_t>(indent), ' ');
  yajl_gen_config(g, yajl_gen_print_callback, &plinth::IO_Base::yajl_print, &io);
  if (indent > 0) {
    yajl_gen_config(g, yajl_gen_beautify, 1);
    yajl_gen_config(g, yajl_gen_indent_string, indent_text.c_str());
  }
  bool ok;
  {
    database::sql::Query_Result_YAJL_Printer printer(g);
    ok = cursor.generate(printer);
  }
  yajl_gen_free(g);
  return ok;
}

}  // namespace

void print_usage(std::FILE* out) { std::fputs(USAGE, out); }

bool print_command_usage(const std::string& command, std::FILE* out) {
  for (const Command_Help& h : COMMAND_HELP) {
    if (command == h.name) {
      std::fputs(h.text, out);
      return true;
    }
  }
  return false;
}

int cmd_databases(Context& ctx, const std::vector<std::string>& args, std::size_t from) {
  Parsed_Args parsed;
  int early = parse_or_exit("databases", args, from, {{"format", 'f', true}}, parsed);
  if (early >= 0) return early;
  if (!parsed.positionals.empty()) return usage_error("databases", "unexpected argument '" + parsed.positionals[0] + "'");
  std::string format = parsed.value("format", "text");
  if (format != "text" && format != "json") return usage_error("databases", "unknown format '" + format + "' (text or json)");

  // Listing does not open databases that were registered for manual opening.
  if (int status = ctx.start(false)) return status;
  Manager* manager = Manager::instance();
  if (manager == nullptr) return fail(EXIT_FAILED, "the database registry is not available");

  std::vector<Database_Info> infos;
  for (const auto& entry : manager->get_databases()) {
    infos.push_back(describe(*manager, entry.second, !ctx.host.manual_open()));
  }
  Output out;
  std::string error;
  if (!out.open("", error)) return fail(EXIT_FAILED, error);
  if (format == "json") {
    print_json(infos, out.io());
  } else {
    print_text(infos, out.io());
  }
  if (!out.finish()) return fail(EXIT_FAILED, "cannot write the list of databases");
  return EXIT_OK;
}

int cmd_query(Context& ctx, const std::vector<std::string>& args, std::size_t from) {
  Parsed_Args parsed;
  int early = parse_or_exit("query", args, from,
                            {{"mode", 0, true},
                             {"format", 'f', true},
                             {"bind", 'b', true},
                             {"separator", 0, true},
                             {"indent", 0, true},
                             {"root", 0, true},
                             {"row", 0, true},
                             {"out", 'o', true}},
                            parsed);
  if (early >= 0) return early;
  if (parsed.positionals.size() < 2) return usage_error("query", "query needs a database NAME and an SQL statement");
  if (parsed.positionals.size() > 2) {
    return usage_error("query", "unexpected argument '" + parsed.positionals[2] + "' (quote the SQL statement)");
  }
  const std::string& name = parsed.positionals[0];

  std::string mode_name = parsed.value("mode", "rows");
  Legacy_Cursor::Mode mode = Legacy_Cursor::name_to_mode(mode_name.c_str(), mode_name.size());
  if (mode == Legacy_Cursor::MODE_NONE) return usage_error("query", "unknown mode '" + mode_name + "'");

  std::string format_name = parsed.value("format", "json");
  Format format;
  if (format_name == "json") {
    format = FORMAT_JSON;
  } else if (format_name == "csv") {
    format = FORMAT_CSV;
  } else if (format_name == "xml") {
    format = FORMAT_XML;
  } else if (format_name == "uof") {
    format = FORMAT_UOF;
  } else {
    return usage_error("query", "unknown format '" + format_name + "' (json, csv, xml or uof)");
  }

  long long indent = 2;
  if (parsed.has("indent") && (!parse_integer(parsed.value("indent"), indent) || indent < 0 || indent > 16)) {
    return usage_error("query", "--indent takes a number from 0 to 16");
  }
  std::string separator = parsed.value("separator", ",");
  if (separator == "\\t") separator = "\t";
  if (separator.empty()) return usage_error("query", "--separator must not be empty");
  std::string root = parsed.value("root", "result");
  std::string row = parsed.value("row", "row");
  if (root.empty() || row.empty()) return usage_error("query", "--root and --row must not be empty");
  if (format != FORMAT_CSV && parsed.has("separator")) return usage_error("query", "--separator is for --format csv");
  if (format != FORMAT_XML && (parsed.has("root") || parsed.has("row"))) {
    return usage_error("query", "--root and --row are for --format xml");
  }

  vevaded::Text_SQL sql;
  for (const std::string& spec : parsed.values("bind")) {
    std::string bind_name, error;
    vevaded::Binding_Value value;
    if (!parse_bind(spec, bind_name, value, error)) return usage_error("query", error);
    sql.bind(bind_name, value);
  }
  int status = EXIT_OK;
  std::string text;
  if (!statement_text("query", parsed.positionals[1], text, status)) return status;
  sql.text(text);

  if ((status = ctx.start(true)) != EXIT_OK) return status;
  ACE_Intrusive_Auto_Ptr<database::sql::Connection> conn = sql_connection(name, status);
  if (conn.get() == nullptr) return status;

  Legacy_Cursor cursor(*conn, sql, mode);
  // The statement runs before any output is made, so that a statement the database refuses
  // leaves no half document behind.
  if (!cursor.init()) {
    std::string reason = backend_reason(*conn);
    if (reason.empty() && cursor.sql_text().empty()) {
      reason = ": the statement cannot be built (is every :parameter bound with --bind?)";
    }
    return fail(EXIT_FAILED, "query on database '" + name + "' failed" + reason);
  }

  Output out;
  std::string error;
  if (!out.open(parsed.value("out"), error)) return fail(EXIT_FAILED, error);
  bool ok = false;
  switch (format) {
    case FORMAT_JSON:
      ok = generate_json(cursor, out.io(), static_cast<int>(indent));
      break;
    case FORMAT_CSV: {
      database::sql::Query_Result_CSV_Printer printer(out.io(), separator.c_str());
      ok = cursor.generate(printer);
      break;
    }
    case FORMAT_XML: {
      database::sql::Query_Result_XML_Printer printer(out.io(), root.c_str(), row.c_str(), static_cast<int>(indent));
      ok = cursor.generate(printer);
      break;
    }
    case FORMAT_UOF: {
      // The document's tail is written when the printer goes.
      database::sql::Query_Result_UOF_Printer printer(out.io(), static_cast<int>(indent));
      ok = cursor.generate(printer);
      break;
    }
  }
  // Indented documents end with a line break of their own, and so do csv lines; a compact
  // document or a lone csv value gets one here.
  const bool single_value = mode == Legacy_Cursor::MODE_FIRST_VAL || mode == Legacy_Cursor::MODE_TOTAL;
  if (ok && (format == FORMAT_CSV ? single_value : indent == 0)) ok = out.io().write("\n", 1);
  if (!ok) {
    std::string reason;
    if (out.io().failed()) {
      reason = ": cannot write the output";
    } else if (cursor.errnum() != 0 && cursor.errnum() != 100 && cursor.errnum() != 101) {
      // The back end stopped the result (100 and 101 are the back end's row and done codes).
      const char* why = cursor.errmsg();
      if (why != nullptr && *why != '\0') reason = std::string(": ") + why;
    } else if (format == FORMAT_UOF || format == FORMAT_CSV) {
      reason = ": the " + format_name + " format cannot lay out the result of mode '" + mode_name +
               "' (use rows, first_row, first_col or names)";
    }
    return fail(EXIT_FAILED, "query on database '" + name + "' failed" + reason);
  }
  if (!out.finish()) return fail(EXIT_FAILED, "cannot write the result" + (out.path().empty() ? "" : " to '" + out.path() + "'"));
  return EXIT_OK;
}

int cmd_exec(Context& ctx, const std::vector<std::string>& args, std::size_t from) {
  Parsed_Args parsed;
  int early = parse_or_exit("exec", args, from, {}, parsed);
  if (early >= 0) return early;
  if (parsed.positionals.size() != 2) {
    return usage_error("exec", parsed.positionals.size() < 2 ? "exec needs a database NAME and SQL text"
                                                             : "unexpected argument '" + parsed.positionals[2] +
                                                                   "' (quote the SQL text)");
  }
  const std::string& name = parsed.positionals[0];
  int status = EXIT_OK;
  std::string text;
  if (!statement_text("exec", parsed.positionals[1], text, status)) return status;

  if ((status = ctx.start(true)) != EXIT_OK) return status;
  ACE_Intrusive_Auto_Ptr<database::sql::Connection> conn = sql_connection(name, status);
  if (conn.get() == nullptr) return status;

  long long before = conn->total_changes();
  if (!conn->execute(text)) return fail(EXIT_FAILED, "exec on database '" + name + "' failed" + backend_reason(*conn));
  long long changed = conn->total_changes() - before;
  std::printf("ok: %lld row%s changed in '%s'\n", changed, changed == 1 ? "" : "s", name.c_str());
  return EXIT_OK;
}

int cmd_backup(Context& ctx, const std::vector<std::string>& args, std::size_t from) {
  Parsed_Args parsed;
  int early = parse_or_exit("backup", args, from, {{"to", 0, true}, {"catalog", 0, true}}, parsed);
  if (early >= 0) return early;
  if (!parsed.positionals.empty()) return usage_error("backup", "unexpected argument '" + parsed.positionals[0] + "'");
  std::string dir = parsed.value("to");
  if (dir.empty()) return usage_error("backup", "backup needs --to DIR");
  dir = absolute_path(dir);
  std::string catalog_path = parsed.value("catalog", plinth::join_path(dir, "catalog.json"));

  int status = ctx.start(true);
  if (status != EXIT_OK) return status;
  Manager* manager = Manager::instance();
  if (manager == nullptr) return fail(EXIT_FAILED, "the database registry is not available");
  if (!plinth::mkdir_p(dir, 0700)) return fail(EXIT_FAILED, "cannot create backup folder '" + dir + "': " + std::strerror(errno));

  plinth::Client_IO io(dir);
  database::Catalog catalog;
  ctx.router.progress(::isatty(STDERR_FILENO) != 0);
  bool ok = manager->backup(io, catalog);
  ctx.router.progress(false);
  if (!ok) return fail(EXIT_FAILED, "backup to '" + dir + "' failed");
  if (!database::save_catalog(catalog, catalog_path, database::default_catalog_key_file())) {
    return fail(EXIT_FAILED, "cannot write the backup catalog '" + catalog_path + "'");
  }
  std::printf("backed up %zu database%s to %s\n", catalog.size(), catalog.size() == 1 ? "" : "s", dir.c_str());
  for (const auto& entry : catalog) std::printf("  %s (%s)\n", entry.first.c_str(), entry.second.type.c_str());
  std::printf("catalog: %s\n", catalog_path.c_str());
  return EXIT_OK;
}

int cmd_restore(Context& ctx, const std::vector<std::string>& args, std::size_t from) {
  Parsed_Args parsed;
  int early = parse_or_exit("restore", args, from, {{"from", 0, true}, {"catalog", 0, true}}, parsed);
  if (early >= 0) return early;
  if (!parsed.positionals.empty()) return usage_error("restore", "unexpected argument '" + parsed.positionals[0] + "'");
  std::string dir = parsed.value("from");
  if (dir.empty()) return usage_error("restore", "restore needs --from DIR");
  dir = absolute_path(dir);
  std::string catalog_path = parsed.value("catalog", plinth::join_path(dir, "catalog.json"));
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return fail(EXIT_FAILED, "backup folder '" + dir + "' does not exist");
  }

  int status = ctx.start(true);
  if (status != EXIT_OK) return status;
  Manager* manager = Manager::instance();
  if (manager == nullptr) return fail(EXIT_FAILED, "the database registry is not available");

  database::Catalog catalog;
  if (!database::load_catalog(catalog_path, database::default_catalog_key_file(), catalog)) {
    return fail(EXIT_FAILED, "cannot use the backup catalog '" + catalog_path +
                                 "': missing, damaged, or written with another key file");
  }
  std::size_t restored = 0;
  for (const auto& entry : catalog) {
    if (manager->get_databases().count(entry.first) == 0) {
      std::fprintf(stderr, "dbhost: skipping '%s': no such database is registered\n", entry.first.c_str());
    } else {
      ++restored;
    }
  }

  plinth::Client_IO io(dir);
  ctx.router.progress(::isatty(STDERR_FILENO) != 0);
  bool ok = manager->restore(io, catalog);
  ctx.router.progress(false);
  // A restore leaves the pools of restored databases closed; whatever happened, reopen them.
  manager->open();
  if (!ok) return fail(EXIT_FAILED, "restore from '" + dir + "' failed");
  std::printf("restored %zu database%s from %s\n", restored, restored == 1 ? "" : "s", dir.c_str());
  return EXIT_OK;
}

int cmd_kv(Context& ctx, const std::vector<std::string>& args, std::size_t from) {
  Parsed_Args parsed;
  int early = parse_or_exit("kv", args, from, {{"ttl", 0, true}}, parsed);
  if (early >= 0) return early;
  const std::vector<std::string>& p = parsed.positionals;
  if (p.size() < 2) return usage_error("kv", "kv needs a database NAME and a command (get, set, del or scan)");
  const std::string& name = p[0];
  const std::string& op = p[1];
  std::size_t want;
  if (op == "get" || op == "del") {
    want = 3;
  } else if (op == "set") {
    want = 4;
  } else if (op == "scan") {
    want = 3;
  } else {
    return usage_error("kv", "unknown kv command '" + op + "' (get, set, del or scan)");
  }
  if (p.size() != want) {
    const char* shape = op == "set" ? "KEY VALUE" : op == "scan" ? "PATTERN" : "KEY";
    return usage_error("kv", "kv " + op + " takes " + shape);
  }
  if (parsed.has("ttl")) {
    long long ttl = 0;
    if (op != "set") return usage_error("kv", "--ttl is for kv set");
    if (!parse_integer(parsed.value("ttl"), ttl) || ttl <= 0) return usage_error("kv", "--ttl takes a positive number of seconds");
  }

  int status = ctx.start(false);
  if (status != EXIT_OK) return status;
  const Database* db = find_database(name, status);
  if (db == nullptr) return status;
  if (db->type() != Database::REDIS) {
    return fail(EXIT_FAILED, "database '" + name + "' is not a key-value database (type " + type_name(db->type()) + ")");
  }
  return fail(EXIT_FAILED, "database '" + name + "' is a key-value database, but this build has no key-value connector");
}

namespace {

termios saved_termios;
volatile sig_atomic_t echo_off = 0;

void restore_echo() {
  if (echo_off) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_termios);
    echo_off = 0;
  }
}

extern "C" void on_interrupt(int sig) {
  restore_echo();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// One line from the terminal without echo; false at end of input.
bool read_secret_line(const char* prompt, plinth::secure_string& line) {
  line.clear();
  std::fputs(prompt, stderr);
  std::fflush(stderr);
  if (::tcgetattr(STDIN_FILENO, &saved_termios) == 0) {
    termios quiet = saved_termios;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    quiet.c_lflag |= ECHONL;
    ::signal(SIGINT, on_interrupt);
    ::signal(SIGTERM, on_interrupt);
    if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0) echo_off = 1;
  }
  bool got = false;
  for (;;) {
    char c;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got = true;
    if (c == '\n') break;
    line += c;
  }
  restore_echo();
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return got;
}

}  // namespace

int cmd_password(Context&, const std::vector<std::string>& args, std::size_t from) {
  Parsed_Args parsed;
  int early = parse_or_exit("password", args, from, {{"key-file", 0, true}}, parsed);
  if (early >= 0) return early;
  if (!parsed.positionals.empty()) {
    return usage_error("password", "the password is read from standard input, not from the command line");
  }
  std::string key_file = parsed.value("key-file");
  if (key_file.empty()) {
    key_file = plinth::join_path(database::Options::key_dir(), ".key");
    // The same key file the library creates when it reads a database configuration.
    plinth::secure_ustring key;
    std::string dir = database::Options::key_dir();
    if (!plinth::mkdir_p(dir, 0700) || !plinth::get_key(key_file, true, key)) {
      return fail(EXIT_FAILED, "cannot create the local key file '" + key_file + "': " + std::strerror(errno));
    }
  } else {
    plinth::secure_ustring key;
    if (!plinth::get_key(key_file, false, key)) {
      return fail(EXIT_FAILED, "cannot read key file '" + key_file + "'");
    }
  }

  plinth::secure_string password;
  if (::isatty(STDIN_FILENO)) {
    plinth::secure_string again;
    if (!read_secret_line("Password: ", password) || !read_secret_line("Again: ", again)) {
      return fail(EXIT_FAILED, "no password given");
    }
    if (password != again) return fail(EXIT_FAILED, "the two passwords differ");
  } else {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        OPENSSL_cleanse(buf, sizeof buf);
        return fail(EXIT_FAILED, std::string("cannot read the password: ") + std::strerror(errno));
      }
      if (n == 0) break;
      password.append(buf, static_cast<std::size_t>(n));
    }
    OPENSSL_cleanse(buf, sizeof buf);
    // One line: the line break that ends it is not part of the password.
    if (!password.empty() && password.back() == '\n') password.pop_back();
    if (!password.empty() && password.back() == '\r') password.pop_back();
    if (password.find('\n') != plinth::secure_string::npos) {
      return fail(EXIT_FAILED, "the password must be a single line");
    }
  }
  if (password.empty()) return fail(EXIT_FAILED, "no password given");

  std::string text;
  if (!plinth::encrypt_secure_string(password, key_file, text)) {
    return fail(EXIT_FAILED, "cannot encipher the password with key file '" + key_file + "'");
  }
  std::printf("%s\n", text.c_str());
  if (::isatty(STDOUT_FILENO)) {
    std::fprintf(stderr, "Put it in the database's configuration file as \"password\": \"<the text above>\".\n");
  }
  return EXIT_OK;
}

}  // namespace dbhost
