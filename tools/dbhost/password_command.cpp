/*
 * Enciphers a password for a database configuration file without starting the library.
 * cmd_password checks that a key file can be read (or creates the default one under the key
 * folder), reads the password, enciphers it with that key file and prints the text. On a terminal
 * the password is typed twice through read_secret_line, which turns echo off; otherwise all of
 * standard input is read and must hold a single line. read_secret_line shares saved_termios and
 * echo_off with the signal handler, so an interrupt during a prompt still leaves the terminal
 * echoing.
 */
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>


#include "models/database/options.h"
#include "platform/zudedoder/cipher.h"
#include "platform/zudedoder/file_util.h"
#include "platform/zudedoder/secure_allocator.h"
#include "tools/dbhost/cli.h"
#include "tools/dbhost/command_support.h"
#include "tools/dbhost/commands.h"

// password: enciphers a password for a database configuration file. Starts nothing.

namespace dbhost {

namespace {

termios saved_termios;
// Set only after tcsetattr succeeded, so restore_echo never writes back settings that were not
// saved; sig_atomic_t because on_interrupt reads it.
volatile sig_atomic_t echo_off = 0;

void restore_echo() {
  if (echo_off) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_termios);
    echo_off = 0;
  }
}

// Echo comes back first; then the default action is put back and the signal raised again, so the
// process ends as the signal would have ended it.
extern "C" void on_interrupt(int sig) {
  restore_echo();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

// Returns true once any byte was read, even for an empty line; false at end of input or on a read
// error before the first byte.
bool read_secret_line(const char* prompt, plinth::secure_string& line) {
  line.clear();
  // Echo goes off before the prompt shows: whatever is typed once it is up stays unseen.
  if (::tcgetattr(STDIN_FILENO, &saved_termios) == 0) {
    termios quiet = saved_termios;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    // ECHO off hides the typed characters; ECHONL still echoes the newline, so the next prompt
    // starts on a line of its own.
    quiet.c_lflag |= ECHONL;
    ::signal(SIGINT, on_interrupt);
    ::signal(SIGTERM, on_interrupt);
    // TCSAFLUSH discards input typed before the change, so nothing typed while echo was on becomes
    // part of the password.
    if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0) echo_off = 1;
  }
  // The prompt goes to standard error, so standard output carries only the result.
  std::fputs(prompt, stderr);
  std::fflush(stderr);
  bool got = false;
  for (;;) {
    char c;
    // One byte per read, so nothing after the newline is consumed and the "Again: " prompt reads
    // the next line itself.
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
  // A line ended by CR LF leaves a '\r' that is not part of the password.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return got;
}

int cmd_password(Context&, const std::vector<std::string>& args, std::size_t from) {
  Parsed_Args parsed;
  // A non-negative result ends the command with that status.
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
    // get_key is called with true here and with false for a given --key-file, where a missing file
    // is an error.
    if (!plinth::mkdir_p(dir, 0700) || !plinth::get_key(key_file, true, key)) {
      return fail(EXIT_FAILED, "cannot create the local key file '" + key_file + "': " + std::strerror(errno));
    }
  } else {
    plinth::secure_ustring key;
    if (!plinth::get_key(key_file, false, key)) {
      return fail(EXIT_FAILED, "cannot read key file '" + key_file + "': " + plinth::key_file_error(errno));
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
        plinth::secure_wipe(buf, sizeof buf);
        return fail(EXIT_FAILED, std::string("cannot read the password: ") + std::strerror(errno));
      }
      if (n == 0) break;
      password.append(buf, static_cast<std::size_t>(n));
    }
    plinth::secure_wipe(buf, sizeof buf);
    // One line: the line break that ends it is not part of the password.
    if (!password.empty() && password.back() == '\n') password.pop_back();
    // Only one trailing line break is removed: "pw\r\n" becomes "pw".
    if (!password.empty() && password.back() == '\r') password.pop_back();
    // A newline left inside, as in "a\nb\n" which becomes "a\nb", means more than one line.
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
