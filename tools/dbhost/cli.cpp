/*
 * Provides the dbhost command-line helpers. The option parser collects options from anywhere among
 * a command's arguments into a multimap keyed by long name, and Parsed_Args answers lookups for
 * the last value or for all values. The two error printers settle the log router before they
 * write, and the rest are strict number parsers, a path absolutiser and a whole-stdin reader. A
 * command calls parse_command_args first and then queries the Parsed_Args it filled.
 */
#include "tools/dbhost/cli.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/dbhost/host.h"

namespace dbhost {

// A multimap keeps equal keys in insertion order, so the last element of the range is the last
// value given: "--to a --to b" gives "b".
std::string Parsed_Args::value(const std::string& name, const std::string& fallback) const {
  auto range = options.equal_range(name);
  if (range.first == range.second) return fallback;
  auto last = range.second;
  --last;
  return last->second;
}

std::vector<std::string> Parsed_Args::values(const std::string& name) const {
  std::vector<std::string> out;
  auto range = options.equal_range(name);
  for (auto it = range.first; it != range.second; ++it) out.push_back(it->second);
  return out;
}

namespace {

// Only ASCII letters count, whatever the locale.
bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// "-x...", "--name" or "--name=...": what an option looks like. SQL that starts with a comment
// ("-- all items", "--\nSELECT") and negative numbers ("-5", "-0.5") do not.
bool looks_like_option(const std::string& arg) {
  // "-5" fails the letter test on arg[1], and "--\nSELECT" and "-- all" fail it on arg[2].
  if (arg.size() < 2 || arg[0] != '-') return false;
  if (arg[1] != '-') return letter(arg[1]);
  if (arg.size() < 3 || !letter(arg[2])) return false;
  // Name characters must be letters, digits or hyphens, and nothing after '=' is checked: "--to=a
  // b" is an option, but the single argument "--to x" is not.
  for (std::size_t i = 3; i < arg.size(); ++i) {
    const char c = arg[i];
    if (c == '=') return true;
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '-') return false;
  }
  return true;
}

}  // namespace

bool parse_command_args(const std::vector<std::string>& args, std::size_t from,
                        const std::vector<Option_Spec>& specs, Parsed_Args& out, std::string& error) {
  bool options_ended = false;
  for (std::size_t i = from; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" is an operand (standard input), and so is everything after "--" and whatever
    // does not look like an option.
    if (options_ended || arg == "-" || (arg != "--" && !looks_like_option(arg))) {
      out.positionals.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    // Help is caught before the spec lookup, so every command accepts it without listing it.
    if (arg == "-h" || arg == "--help") {
      out.help = true;
      continue;
    }

    const Option_Spec* spec = nullptr;
    std::string inline_value;
    bool has_inline = false;
    // arg[1] is in range because looks_like_option requires at least two characters.
    if (arg[1] == '-') {
      std::string name = arg.substr(2);
      std::size_t eq = name.find('=');
      if (eq != std::string::npos) {
        inline_value = name.substr(eq + 1);
        name.erase(eq);
        has_inline = true;
      }
      // If two specs share a name, the last one wins.
      for (const Option_Spec& s : specs) {
        if (name == s.long_name) spec = &s;
      }
      if (spec == nullptr) {
        error = "unknown option '--" + name + "'";
        return false;
      }
      if (!spec->has_value && has_inline) {
        error = "option '--" + name + "' takes no value";
        return false;
      }
    } else {
      for (const Option_Spec& s : specs) {
        if (s.short_name != 0 && arg[1] == s.short_name) spec = &s;
      }
      if (spec == nullptr) {
        error = "unknown option '" + arg.substr(0, 2) + "'";
        return false;
      }
      // "-qx" with a flag -q is rejected rather than read as bundled flags, while "-tDIR" gives
      // "DIR".
      if (arg.size() > 2) {
        if (!spec->has_value) {
          error = "option '-" + std::string(1, spec->short_name) + "' takes no value";
          return false;
        }
        inline_value = arg.substr(2);
        has_inline = true;
      }
    }

    std::string value;
    if (spec->has_value) {
      if (has_inline) {
        value = inline_value;
      } else if (i + 1 < args.size()) {
        // The next argument is taken even if it starts with "-": "--to -x" gives "-x".
        value = args[++i];
      } else {
        // The message names the long form even when the short one was typed.
        error = "option '--" + std::string(spec->long_name) + "' needs a value";
        return false;
      }
    }
    // A flag is stored with an empty value so that has() finds it.
    out.options.emplace(spec->long_name, value);
  }
  return true;
}

int fail(int status, const std::string& message) {
  // The router's held-back lines go out first, so they appear above the dbhost line.
  if (Log_Router* router = Log_Router::active()) router->release();
  std::fprintf(stderr, "dbhost: %s\n", message.c_str());
  return status;
}

int fail_explained(int status, const std::string& message) {
  // What was logged since the mark is discarded, because the message already carries the reason.
  if (Log_Router* router = Log_Router::active()) router->drop_since_mark();
  std::fprintf(stderr, "dbhost: %s\n", message.c_str());
  return status;
}

bool parse_integer(const std::string& text, long long& value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  // ERANGE signals overflow, end at the start means no digits, and a non-null *end means trailing
  // text; strtoll still accepts leading spaces and a sign, so " -12" gives -12.
  if (errno != 0 || end == text.c_str() || *end != '\0') return false;
  value = v;
  return true;
}

bool parse_real(const std::string& text, double& value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  // strtod accepts "inf" and "nan", so isfinite is what rejects them.
  if (errno != 0 || end == text.c_str() || *end != '\0' || !std::isfinite(v)) return false;
  value = v;
  return true;
}

std::string absolute_path(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  char buf[PATH_MAX];
  // If getcwd fails, the relative path comes back unchanged.
  if (::getcwd(buf, sizeof buf) == nullptr) return path;
  std::string out(buf);
  if (out.empty() || out.back() != '/') out += '/';
  std::string rest = path;
  while (rest.compare(0, 2, "./") == 0) rest.erase(0, 2);
  // Only leading "./" is stripped: with /srv as the working directory, "././bk" becomes "/srv/bk"
  // but "../bk" becomes "/srv/../bk".
  return out + rest;
}

bool read_stdin(std::string& text) {
  text.clear();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    // A read of 0 means end of input and EINTR is retried; any other error returns false, leaving
    // in text what was read so far.
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace dbhost
