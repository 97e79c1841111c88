#ifndef TOOLS_DBHOST_COMMANDS_H
#define TOOLS_DBHOST_COMMANDS_H

#include <cstddef>
#include <string>
#include <vector>

#include "tools/dbhost/host.h"

namespace dbhost {

// Which databases a command opens (connects to, which creates or updates the schema).
enum class Open {
  ALL,     // every registered one (backup, restore)
  LISTED,  // every one, unless --manual-open-db was given (the listing)
  NAMED,   // only the one the command names, when it asks for a connection (query, exec, kv)
};

// What every command gets: the global settings and the started (or startable) library.
struct Context {
  Host_Config config;  // as given: manual_open is the user's --manual-open-db (or --key-file)
  Service_Host host;
  Log_Router router;
  bool started = false;

  // Starts the library with every database registered and none opened, then opens what `open`
  // says (with NAMED, `name` is the database; its schema key is handed over). Returns an exit
  // status: 0 when started.
  int start(Open open, const std::string& name = std::string());
};

// Each command parses args[from..] (the words after its name) and returns the exit status.
// Usage errors are found before the library is started.
int cmd_databases(Context& ctx, const std::vector<std::string>& args, std::size_t from);
int cmd_query(Context& ctx, const std::vector<std::string>& args, std::size_t from);
int cmd_import(Context& ctx, const std::vector<std::string>& args, std::size_t from);
int cmd_copy(Context& ctx, const std::vector<std::string>& args, std::size_t from);
int cmd_exec(Context& ctx, const std::vector<std::string>& args, std::size_t from);
int cmd_backup(Context& ctx, const std::vector<std::string>& args, std::size_t from);
int cmd_restore(Context& ctx, const std::vector<std::string>& args, std::size_t from);
int cmd_kv(Context& ctx, const std::vector<std::string>& args, std::size_t from);
int cmd_init(Context& ctx, const std::vector<std::string>& args, std::size_t from);
int cmd_verify(Context& ctx, const std::vector<std::string>& args, std::size_t from);
int cmd_password(Context& ctx, const std::vector<std::string>& args, std::size_t from);

// --version: dbhost, the library, and the client library of every connector plug-in found.
int print_version(const std::string& plugin_dir);

// Help texts: the whole program, and one command (false for an unknown command).
void print_usage(std::FILE* out);
bool print_command_usage(const std::string& command, std::FILE* out);
// The manual page (roff) made of the same texts.
void print_manpage(const char* version, std::FILE* out);

}  // namespace dbhost

#endif
