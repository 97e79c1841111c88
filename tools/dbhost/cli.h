#ifndef TOOLS_DBHOST_CLI_H
#define TOOLS_DBHOST_CLI_H

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace dbhost {

// Exit statuses: the operation succeeded, failed, or the command line was wrong.
enum Exit_Status { EXIT_OK = 0, EXIT_FAILED = 1, EXIT_USAGE = 2 };

// One option a command accepts. Options are recognised wherever they stand among the command's
// arguments, as "--name VALUE", "--name=VALUE", "-x VALUE" or "-xVALUE"; "--" ends them. An
// argument that starts with "-" but does not look like an option (a negative number, SQL that
// starts with a "--" comment, "-" for standard input) is an argument.
struct Option_Spec {
  const char* long_name;  // without the dashes; also the key in Parsed_Args::options
  char short_name;        // 0: none
  bool has_value;
};

struct Parsed_Args {
  std::multimap<std::string, std::string> options;  // by long name, in the order given
  std::vector<std::string> positionals;
  bool help = false;  // -h or --help was among them

  bool has(const std::string& name) const { return options.count(name) != 0; }
  // The last value given for `name`, or `fallback`.
  std::string value(const std::string& name, const std::string& fallback = std::string()) const;
  std::vector<std::string> values(const std::string& name) const;
};

// Parses args[from..]; false with a one-line `error` for an unknown option or a missing value.
bool parse_command_args(const std::vector<std::string>& args, std::size_t from,
                        const std::vector<Option_Spec>& specs, Parsed_Args& out, std::string& error);

// Prints "dbhost: <message>" on stderr and returns `status`, after what the library logged
// and the log router held back (it may say why).
int fail(int status, const std::string& message);
// The same for a message that carries the reason itself (the back end's error, say): what the
// library logged while the command ran says it again and is dropped, unless -v was given.
int fail_explained(int status, const std::string& message);

// A whole decimal number of type long long; false for anything else (empty, trailing text,
// overflow).
bool parse_integer(const std::string& text, long long& value);
bool parse_real(const std::string& text, double& value);

// `path` made absolute against the current directory (not resolved: symbolic links stay).
std::string absolute_path(const std::string& path);

// Reads all of standard input.
bool read_stdin(std::string& text);

}  // namespace dbhost

#endif
