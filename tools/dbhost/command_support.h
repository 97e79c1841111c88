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

#include "models/database/database.h"
#include "platform/zudedoder/io_base.h"
#include "tools/dbhost/cli.h"

namespace dbhost {

// Prints the message and the pointer to the command's help on stderr; returns EXIT_USAGE.
int usage_error(const std::string& command, const std::string& message);

// Parses a command's arguments; prints help (status 0) or a usage error (status 2). Returns -1
// when the command should go on.
int parse_or_exit(const std::string& command, const std::vector<std::string>& args, std::size_t from,
                  const std::vector<Option_Spec>& specs, Parsed_Args& parsed);

// The configuration name of a type ("none" for NONE).
std::string type_name(database::Database::Type t);

// The registered record of `name`, or null with the failure printed and its status in `status`.
const database::Database* find_database(const std::string& name, int& status);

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

}  // namespace dbhost

#endif
