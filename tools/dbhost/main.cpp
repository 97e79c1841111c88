// dbhost: a command-line host of the database library. It starts the library the way every
// host process does (the ACE service configurator loading the database service with record
// files), runs one command, and stops it again.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <ace/OS_main.h>

#include "tools/dbhost/cli.h"
#include "tools/dbhost/commands.h"

#ifndef DBHOST_VERSION
#define DBHOST_VERSION "unknown"
#endif

namespace {

struct Command {
  const char* name;
  int (*run)(dbhost::Context&, const std::vector<std::string>&, std::size_t);
};

const Command COMMANDS[] = {
    {"databases", dbhost::cmd_databases}, {"query", dbhost::cmd_query},     {"exec", dbhost::cmd_exec},
    {"backup", dbhost::cmd_backup},       {"restore", dbhost::cmd_restore}, {"kv", dbhost::cmd_kv},
    {"password", dbhost::cmd_password},   {"init", dbhost::cmd_init},
    {"verify", dbhost::cmd_verify},       {"import", dbhost::cmd_import},
    {"copy", dbhost::cmd_copy},
};

int usage_error(const std::string& message) {
  std::fprintf(stderr, "dbhost: %s (see 'dbhost --help')\n", message.c_str());
  return dbhost::EXIT_USAGE;
}

// Output that never reached its reader is a failure whatever the command said: an enciphered
// password printed into a full disk is lost. The stream's error flag remembers any write that
// failed before; the flush catches what was still buffered.
int finish_output(int status) {
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "dbhost: cannot write to standard output: %s\n", std::strerror(errno));
    return dbhost::EXIT_FAILED;
  }
  return status;
}

int run(int argc, char* argv[]) {
  std::vector<std::string> args(argv + 1, argv + argc);
  dbhost::Context ctx;
  bool verbose = false;
  bool version = false;

  // Global options stand before the command; the first word that is not one is the command.
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.empty() || arg[0] != '-' || arg == "-") break;
    if (arg == "-h" || arg == "--help") {
      dbhost::print_usage(stdout);
      return finish_output(dbhost::EXIT_OK);
    }
    if (arg == "-v" || arg == "--verbose") {
      verbose = true;
      continue;
    }
    if (arg == "--manpage") {
      // Used by the build to make dbhost.1 from the help texts; not advertised.
      dbhost::print_manpage(DBHOST_VERSION, stdout);
      return std::fflush(stdout) == 0 ? dbhost::EXIT_OK : dbhost::EXIT_FAILED;
    }
    if (arg == "--version") {
      version = true;
      continue;
    }
    if (arg == "--manual-open-db") {
      ctx.config.manual_open = true;
      continue;
    }
    std::string name = arg, value;
    bool has_value = false;
    std::size_t eq = arg.find('=');
    if (arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      has_value = true;
    } else if (arg.size() > 2 && arg[1] != '-') {
      name = arg.substr(0, 2);
      value = arg.substr(2);
      has_value = true;
    }
    if (name != "-c" && name != "-m" && name != "-d" && name != "--key-file" && name != "--plugin-dir") {
      return usage_error("unknown option '" + name + "'");
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return usage_error("option '" + name + "' needs a value");
      value = args[++i];
    }
    if (value.empty()) return usage_error("option '" + name + "' needs a non-empty value");
    if (name == "-c") {
      ctx.config.connector_files.push_back(value);
    } else if (name == "-m") {
      ctx.config.metadata_file = value;
    } else if (name == "-d") {
      ctx.config.database_file = value;
    } else if (name == "--key-file") {
      ctx.config.key_file = value;
    } else {
      ctx.config.plugin_dir = value;
    }
  }
  // The configuration folders are named after the host component; dbhost is one.
  ::setenv("COMPONENT", "dbhost", 0);
  if (version) return dbhost::print_version(ctx.config.plugin_dir);
  if (i >= args.size()) return usage_error("no command given");

  const std::string& command = args[i];
  // "help" and "help COMMAND" are --help and "COMMAND --help".
  if (command == "help") {
    if (i + 2 < args.size()) return usage_error("help takes one COMMAND");
    if (i + 1 == args.size()) {
      dbhost::print_usage(stdout);
      return finish_output(dbhost::EXIT_OK);
    }
    if (!dbhost::print_command_usage(args[i + 1], stdout)) return usage_error("unknown command '" + args[i + 1] + "'");
    return finish_output(dbhost::EXIT_OK);
  }
  for (const Command& c : COMMANDS) {
    if (command != c.name) continue;
    ctx.router.install(verbose);
    int status = c.run(ctx, args, i + 1);
    ctx.host.stop();
    ctx.router.uninstall();
    return finish_output(status);
  }
  return usage_error("unknown command '" + command + "'");
}

}  // namespace

int ACE_TMAIN(int argc, ACE_TCHAR* argv[]) { return run(argc, argv); }
