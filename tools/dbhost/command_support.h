#ifndef TOOLS_DBHOST_COMMAND_SUPPORT_H
#define TOOLS_DBHOST_COMMAND_SUPPORT_H

// What the command families (commands.cpp, sql_commands.cpp, backup_commands.cpp,
// kv_commands.cpp, password_command.cpp) share. Internal to dbhost.

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include <ace/Intrusive_Auto_Ptr.h>

#include "models/database/database.h"
#include "models/database/sql/connection.h"
#include "platform/vevaded/sql.h"
#include "platform/zudedoder/io_base.h"
#include "platform/zudedoder/secure_allocator.h"
#include "tools/dbhost/cli.h"
#include "tools/dbhost/host.h"

namespace dbhost {

// Prints the message and the pointer to the command's help on stderr; returns EXIT_USAGE.
int usage_error(const std::string& command, const std::string& message);

// Parses a command's arguments; prints help (status 0) or a usage error (status 2). Returns -1
// when the command should go on.
int parse_or_exit(const std::string& command, const std::vector<std::string>& args, std::size_t from,
                  const std::vector<Option_Spec>& specs, Parsed_Args& parsed);

// After a request for a connection to database `name` came back empty: "cannot connect to
// database '<name>': <why>", the reason being the one the pool and the connector gave.
int connect_failed(const std::string& name);

// The configuration name of a type ("none" for NONE).
std::string type_name(database::Database::Type t);

// The registered record of `name`, or null with the failure printed and its status in `status`.
const database::Database* find_database(const std::string& name, int& status);

// An SQL connection to database `name`; null with the failure printed and its status in `status`
// (not registered, not of the SQL kind, no connection).
ACE_Intrusive_Auto_Ptr<database::sql::Connection> sql_connection(const std::string& name, int& status);

// ": <the back end's message>", or empty when the back end reported no error (error kind NONE:
// SQLite's row and done codes included).
std::string backend_reason(database::sql::Connection& conn);

// import and copy: bytes of bound values in one multi-row INSERT before it is sent with fewer
// rows, so that wide rows keep a statement well inside a server's packet limit (a megabyte at
// the least in the MySQL family); and what one value counts towards it.
constexpr std::size_t INSERT_STATEMENT_BYTES = 512 * 1024;
std::size_t insert_value_bytes(const vevaded::Binding_Value& v);

// One line from standard input, `prompt` first on stderr; the terminal (when it is one) does not
// echo it, and its echo comes back on an interrupt. False at end of input.
bool read_secret_line(const char* prompt, plinth::secure_string& line);

// The record files used when none of -c, -m and -d is given, in conf_folder().
constexpr const char DEFAULT_CONNECTORS_FILE[] = "connectors.json";
constexpr const char DEFAULT_METADATAS_FILE[] = "metadatas.json";
constexpr const char DEFAULT_DATABASES_FILE[] = "databases.json";

// $APPDATA/korvane/tessark/$COMPONENT/conf.
std::string conf_folder();

// With none of -c, -m and -d given, names the default record files in `config`: the connector
// and database records must exist (false with an `error` naming the file looked for), the schema
// descriptor records are used when they exist. Otherwise changes nothing.
bool use_default_record_files(Host_Config& config, std::string& error);

// Where a command writes its result: standard output, or the file `--out` names. A regular file
// anywhere, /dev/shm included (or one still to be made; through a symbolic link, its target) is
// written to a transient file beside it and renamed into place by finish(): what was there stays
// whole until the result is complete, and on failure only the transient file goes. The transient
// name is cut to fit the folder's name limit, so a target name of any allowed length works.
// Anything else (a terminal, a pipe, a socket, a device such as /dev/null, whatever /dev/stdout
// or /dev/fd/N stands for) is written directly and never removed.
class Output {
public:
  Output() = default;
  ~Output();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  bool open(const std::string& path, std::string& error);
  plinth::File_IO& io() { return io_; }
  // Flushes (closes a file and puts it into place); false when a byte was refused on the way.
  bool finish();
  const std::string& path() const { return path_; }

private:
  plinth::File_IO io_;
  std::string path_;    // as given
  std::string target_;  // the file a rename replaces; empty when written directly
  std::string temp_;    // the transient file while it is not in place
};

}  // namespace dbhost

#endif
