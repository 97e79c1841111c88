#ifndef CONNECTORS_MYSQL_MYSQL_DUMP_TEXT_H
#define CONNECTORS_MYSQL_MYSQL_DUMP_TEXT_H

// The text of a dump, as the writer makes it and the restore reads it back: statements cut at the
// delimiter (";", or ";;" between "DELIMITER ;;" and "DELIMITER ;" lines, as the command-line
// client reads them), the tokens of one statement, and the checks that decide whether a
// definition names only objects of its own database. The writer runs the same checks, so a
// backup never holds what its restore would refuse.

#include <cstddef>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace database {
namespace mysql {
namespace dump {

// Cuts SQL text into statements, the one reading of the MySQL family's statement boundaries:
// scripts (Connection::execute, split_statements) and dumps (the restore) alike. Quotes ('...',
// "..." with backslash escapes or doubled quotes, `...` with doubled backquotes) and comments
// ("-- " to the end of the line, "--" only before a blank, a control character or the end; #;
// /* */) inside a statement are kept in its text and never end it. A versioned comment
// ("/*!12345 ...*/", "/*M!12345 ...*/"), whose text the server runs, is cut at each delimiter
// inside it: the pieces after the first open the comment again with its version, and a reopened
// comment with nothing in it is dropped. Whole "-- " comment lines between statements (a dump's
// header and trailer) are dropped, as are "DELIMITER ;;" and "DELIMITER ;" lines, which switch
// the delimiter (any other DELIMITER stops the splitter), and pieces of nothing but blanks and
// comments. Memory: the statement being read.
class Splitter {
public:
  // Appends `n` bytes; each complete statement goes to emit(text) (false stops, and feed
  // returns false). A malformed DELIMITER line also stops it, with why().
  template <class Emit>
  bool feed(const char* p, std::size_t n, Emit&& emit);
  // The end of the text: a statement left without its delimiter goes to emit (a script's last
  // statement needs none; a dump checks clean() first).
  template <class Emit>
  bool finish(Emit&& emit);
  // True when nothing but blanks and comments is left over.
  bool clean() const {
    return (state_ == START || state_ == SKIP_LINE || state_ == START_DASH2) && !versioned_;
  }
  // The longest statement seen so far, in bytes, without its delimiter.
  std::size_t largest() const { return largest_; }
  const std::string& why() const { return why_; }

  // The statements of a whole text, the last one with or without its delimiter.
  static std::vector<std::string> split(const std::string& text);

private:
  enum State {
    START, SKIP_LINE, START_DASH, START_DASH2, CODE, QUOTE, LINE_COMMENT, BLOCK_COMMENT, DASH, DASH2, SLASH,
    STAR, SLASH_STAR, VERSION_M, VERSION_DIGITS, VERSION_STAR
  };
  template <class Emit>
  bool cut(Emit&& emit);
  template <class Emit>
  bool delimit(Emit&& emit);
  bool delimiter_line();

  std::string stmt_;
  std::string why_;
  std::string opener_;  // "/*!12345" of the versioned comment open
  std::size_t largest_ = 0;
  State state_ = START;
  char quote_ = 0;
  bool escape_ = false;
  bool double_ = false;        // delimiter ";;"
  bool semi_pending_ = false;  // one ';' of ";;" seen
  bool code_ = false;          // the statement holds more than blanks and comments
  bool versioned_ = false;     // inside a versioned comment
  bool reopened_ = false;      // the versioned comment was opened again after a delimiter
};

struct Token {
  enum Kind { WORD, QUOTED_ID, STRING, NUMBER, SYSVAR, USERVAR, PUNCT };
  Kind kind;
  std::size_t begin;  // in the text
  std::size_t end;
  std::string name;   // WORD, NUMBER: the text; QUOTED_ID: the identifier; SYSVAR: lower-case "scope.name"; PUNCT: the character
};

// How the server reads text under a statement's sql_mode.
struct Lex_Mode {
  bool ansi_quotes = false;  // "..." is an identifier
  bool backslash = true;     // backslash escapes inside strings
  static Lex_Mode of(const std::string& sql_mode);
};

// Tokens of `text` outside comments; false (with why) for an unterminated quote or comment or a
// versioned comment (/*! ... */, whose text the server runs: refused rather than read).
bool lex(const std::string& text, const Lex_Mode& mode, std::vector<Token>& out, std::string& why);

std::string lower(const std::string& s);

// What a definition may name. Names are lower case.
struct Scope {
  std::string db;                 // the database's own name
  std::set<std::string> objects;  // its tables, views and sequences
};

// A table or sequence definition: qualifiers only with the database's own name; no SELECT,
// DATA/INDEX DIRECTORY, UNION (merge tables) or CONNECTION (tables of another server).
bool check_table(const std::vector<Token>& t, const Scope& scope, std::string& why);

// The body of a view, trigger, routine or event (conservative): every name before a '.' must be
// the database's own name, NEW or OLD, one of its tables, views or sequences, or an alias the body
// declares (after AS, or right after one of those names), and never a system schema
// (information_schema, mysql, performance_schema, sys); no global variables; none of: GRANT,
// REVOKE, PREPARE, EXECUTE, DEALLOCATE, OUTFILE, DUMPFILE, LOAD_FILE, INSTALL, UNINSTALL, SHUTDOWN;
// CREATE/DROP/ALTER/RENAME of USER, ROLE, DATABASE, SCHEMA or SERVER; SET PASSWORD, SET ROLE,
// SET DEFAULT ROLE, SET GLOBAL; LOAD DATA, LOAD XML, LOAD INDEX.
bool check_body(const std::vector<Token>& t, std::size_t from, const Scope& scope, std::string& why);

// `text` with every qualifier naming database `db` removed (`db`.`t` becomes `t`), so that a dump
// restores into a database of another name; false (with why) when it cannot be read.
bool strip_qualifier(const std::string& text, const Lex_Mode& mode, const std::string& db, std::string& out,
                     std::string& why);

// --- Splitter ---------------------------------------------------------------------------------

template <class Emit>
bool Splitter::cut(Emit&& emit) {
  bool go = true;
  if (code_) {
    if (stmt_.size() > largest_) largest_ = stmt_.size();
    go = emit(static_cast<const std::string&>(stmt_));
  }
  stmt_.clear();
  state_ = START;
  code_ = false;
  return go;
}

// A delimiter ends the statement; inside a versioned comment the comment is closed with it and
// opened again for what follows.
template <class Emit>
bool Splitter::delimit(Emit&& emit) {
  if (!versioned_) return cut(emit);
  stmt_ += "*/";
  const bool go = cut(emit);
  stmt_ = opener_ + " ";
  state_ = CODE;
  reopened_ = true;
  return go;
}

template <class Emit>
bool Splitter::finish(Emit&& emit) {
  if (state_ == VERSION_STAR) stmt_ += '*';
  if (state_ == START_DASH || state_ == VERSION_DIGITS) code_ = true;
  if (state_ == START_DASH) stmt_ += '-';
  const bool empty_reopened = versioned_ && reopened_ && !code_;
  versioned_ = false;
  reopened_ = false;
  if (empty_reopened) {
    stmt_.clear();
    state_ = START;
    return true;
  }
  return cut(emit);
}

template <class Emit>
bool Splitter::feed(const char* p, std::size_t n, Emit&& emit) {
  std::size_t i = 0;
  while (i < n) {
    const char c = p[i];
    switch (state_) {
      case START:
        if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
          ++i;
          continue;
        }
        if (c == '-') {
          state_ = START_DASH;
          ++i;
          continue;
        }
        state_ = CODE;
        continue;
      case START_DASH:
        if (c == '-') {
          state_ = START_DASH2;
          ++i;
          continue;
        }
        stmt_ += '-';
        code_ = true;
        state_ = CODE;
        continue;
      case START_DASH2:
        // "--" followed by a blank or a control character starts a comment line.
        if (static_cast<unsigned char>(c) <= ' ') {
          state_ = SKIP_LINE;
          continue;
        }
        stmt_ += "--";
        code_ = true;
        state_ = CODE;
        continue;
      case SKIP_LINE: {
        const void* nl = std::memchr(p + i, '\n', n - i);
        if (nl == nullptr) return true;
        i = static_cast<std::size_t>(static_cast<const char*>(nl) - p) + 1;
        state_ = START;
        continue;
      }
      case QUOTE: {
        // The bulk of a dump: row values. Runs without a quote or backslash go whole.
        std::size_t j = i;
        if (!escape_) {
          while (j < n && p[j] != quote_ && p[j] != '\\') ++j;
          stmt_.append(p + i, j - i);
          if (j == n) return true;
        }
        const char d = p[j];
        stmt_ += d;
        i = j + 1;
        if (escape_) {
          escape_ = false;
        } else if (d == '\\' && quote_ != '`') {
          escape_ = true;
        } else if (d == quote_) {
          state_ = CODE;  // a doubled quote reopens it at once
        }
        continue;
      }
      case LINE_COMMENT: {
        const void* nl = std::memchr(p + i, '\n', n - i);
        const std::size_t j = nl == nullptr ? n : static_cast<std::size_t>(static_cast<const char*>(nl) - p) + 1;
        stmt_.append(p + i, j - i);
        i = j;
        if (nl != nullptr) state_ = CODE;
        continue;
      }
      case BLOCK_COMMENT:
        stmt_ += c;
        ++i;
        if (c == '*') state_ = STAR;
        continue;
      case STAR:
        stmt_ += c;
        ++i;
        state_ = c == '/' ? CODE : (c == '*' ? STAR : BLOCK_COMMENT);
        continue;
      case DASH:
        // "--" followed by a blank or a control character starts a comment.
        if (c == '-') {
          stmt_ += c;
          ++i;
          state_ = DASH2;
          continue;
        }
        code_ = true;
        state_ = CODE;
        continue;
      case DASH2:
        if (static_cast<unsigned char>(c) <= ' ') {
          state_ = LINE_COMMENT;
          continue;
        }
        code_ = true;
        state_ = CODE;
        continue;
      case SLASH:
        if (c == '*') {
          stmt_ += c;
          ++i;
          state_ = SLASH_STAR;
          continue;
        }
        code_ = true;
        state_ = CODE;
        continue;
      case SLASH_STAR:
        // "/*!" or "/*M!" opens a versioned comment, whose text the server runs.
        if (c == '!') {
          stmt_ += c;
          ++i;
          opener_ = "/*!";
          state_ = VERSION_DIGITS;
          continue;
        }
        if (c == 'M') {
          stmt_ += c;
          ++i;
          state_ = VERSION_M;
          continue;
        }
        state_ = BLOCK_COMMENT;
        continue;
      case VERSION_M:
        if (c == '!') {
          stmt_ += c;
          ++i;
          opener_ = "/*M!";
          state_ = VERSION_DIGITS;
          continue;
        }
        state_ = BLOCK_COMMENT;
        continue;
      case VERSION_DIGITS:
        if (c >= '0' && c <= '9') {
          stmt_ += c;
          opener_ += c;
          ++i;
          continue;
        }
        versioned_ = true;
        reopened_ = false;
        code_ = true;
        state_ = CODE;
        continue;
      case VERSION_STAR:
        if (c == '/') {
          ++i;
          versioned_ = false;
          if (reopened_ && !code_) {
            // Nothing followed the comment's last statement: the reopened comment is dropped.
            stmt_.clear();
            state_ = START;
          } else {
            stmt_ += "*/";
            state_ = CODE;
          }
          reopened_ = false;
          continue;
        }
        stmt_ += '*';
        code_ = true;
        state_ = CODE;
        continue;
      case CODE:
        break;
    }
    // CODE
    if (c != ';') semi_pending_ = false;
    switch (c) {
      case '\'':
      case '"':
      case '`':
        quote_ = c;
        escape_ = false;
        stmt_ += c;
        code_ = true;
        state_ = QUOTE;
        ++i;
        continue;
      case '#':
        stmt_ += c;
        state_ = LINE_COMMENT;
        ++i;
        continue;
      case '-':
        stmt_ += c;
        state_ = DASH;
        ++i;
        continue;
      case '/':
        if (versioned_) break;
        stmt_ += c;
        state_ = SLASH;
        ++i;
        continue;
      case '*':
        if (!versioned_) break;
        state_ = VERSION_STAR;
        ++i;
        continue;
      case '\n':
        ++i;
        if (stmt_.compare(0, 10, "DELIMITER ") == 0 && stmt_.find('\n') == std::string::npos) {
          if (!delimiter_line()) return false;
          stmt_.clear();
          code_ = false;
          state_ = START;
          continue;
        }
        stmt_ += c;
        continue;
      case ';':
        ++i;
        if (stmt_.compare(0, 10, "DELIMITER ") == 0 && stmt_.find('\n') == std::string::npos) {
          stmt_ += c;
          continue;
        }
        if (!double_) {
          if (!delimit(emit)) return false;
          continue;
        }
        if (semi_pending_) {
          semi_pending_ = false;
          stmt_.pop_back();
          if (!delimit(emit)) return false;
          continue;
        }
        semi_pending_ = true;
        stmt_ += c;
        continue;
      default:
        break;
    }
    // Plain code up to the next character that means something here.
    std::size_t j = i + 1;
    while (j < n) {
      const char d = p[j];
      if (d == '\'' || d == '"' || d == '`' || d == '#' || d == '-' || d == '/' || d == '\n' || d == ';' ||
          (d == '*' && versioned_)) {
        break;
      }
      ++j;
    }
    if (!code_) {
      for (std::size_t k = i; k < j; ++k) {
        if (static_cast<unsigned char>(p[k]) > ' ') {
          code_ = true;
          break;
        }
      }
    }
    stmt_.append(p + i, j - i);
    i = j;
  }
  return true;
}

}  // namespace dump
}  // namespace mysql
}  // namespace database

#endif
