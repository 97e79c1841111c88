// Logical backup and restore of one database.
//
// A dump is plain SQL that the command-line client also runs (`mariadb db < dump.sql`): a header
// line, session settings (utf8mb4, time zone +00:00, sql_mode, foreign key and unique checks off,
// and the writing of row history when system-versioned tables hold some), then every sequence
// (definition and current value), every table of every kind (SHOW CREATE TABLE), their rows as
// multi-row INSERT statements of bounded size in primary-key order (system-versioned tables with
// their history rows and row start and end times), views in the order they depend on each other,
// and between "DELIMITER ;;" and "DELIMITER ;" lines the triggers, procedures, functions and events,
// each after the sql_mode (and, for events, the time zone) it was made under. DEFINER clauses are
// left out and every qualifier naming the database itself is removed, so the dump restores under
// the restoring account into a database of any name. A trailer line gives the counts, the size of
// the largest statement and the SHA-256 of everything before it. Rows are read unbuffered and
// written as they come: memory stays flat whatever the table size. The dump is read in one
// consistent snapshot (unless NO_SINGLE_TRANSACTION), in a session of its own settings (utf8mb4,
// +00:00, empty sql_mode), which are put back afterwards. A database holding what a dump cannot
// carry (a table of an engine that keeps its rows elsewhere, transaction-precise history, a
// package, a body naming another database, a name with the prefix reserved for restores) is
// refused, each such object named, before anything is written.
//
// A restore reads a dump of this format once. Each statement is checked before anything is done
// with it: it must be of a form the writer produces, naming only objects of the database
// (mysql_dump_text.h says what a definition may name). Once the last table is defined, under a
// named lock, it checks what it can (the engines on a Galera node, the free room when the server
// tells it), removes what an earlier restore left under the reserved prefix "_tessark_restore_"
// and creates the dump's sequences and tables under that prefix; the rows then go into them as
// they are read (one transaction per table; on a Galera node in statements of at most a quarter
// of its write-set limit, each committed by itself), each statement within the server's
// max_allowed_packet. Views, triggers, routines and events are only taken down as they come.
// At the end of the stream header, trailer, digest and every definition are checked, the
// routines and triggers tried under the prefix and the rights views and events need probed; a
// damaged or refused stream stops there, before the swap, the staged objects dropped. (A dump
// of the first format is checked whole first, then read again for its rows.) The live tables
// are replaced in one RENAME TABLE statement: until then the live database is exactly as it
// was, and on failure the staged objects are dropped. After the swap the former tables are dropped and views,
// triggers, routines and events are made. What goes: the restored database is the dump's; every
// table, sequence and view of the database not in the dump is dropped, and with a dump of this
// format every trigger, procedure, function and event too. A dump of the first format held only
// base tables and views: restoring one drops only objects of those kinds and refuses when a table
// it replaces carries triggers.
#include <errmsg.h>
#include <mysqld_error.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <ace/Log_Msg.h>

#include "connectors/mysql/mysql_connection.h"
#include "connectors/mysql/mysql_dump_text.h"
#include "platform/zudedoder/backup_stream.h"
#include "platform/zudedoder/client_io.h"
#include "platform/zudedoder/file_util.h"
#include "platform/zudedoder/io_base.h"
#include "platform/zudedoder/sha256.h"

namespace database {
namespace mysql {

namespace {

using dump::Lex_Mode;
using dump::Token;
using plinth::Temp_File;

const char* const header_v1 = "-- tessark mysql dump 1\n";
const char* const header_v2 = "-- tessark mysql dump 2\n";
const std::size_t header_size = 24;
const char* const trailer_start = "-- end of dump: ";
// Objects of a restore under way, and what a killed one left behind.
const std::string reserved = "_tessark_restore_";
const char* const load_mode = "NO_AUTO_VALUE_ON_ZERO";
// An INSERT statement is cut after the row that takes it past this size.
const std::size_t statement_limit = 256 << 10;
const std::size_t write_chunk = 1 << 20;

bool starts_with(const std::string& s, const char* prefix) { return s.compare(0, std::strlen(prefix), prefix) == 0; }

// The channel's streaming digest: the restore checks a dump's trailer with it.
using Digest = plinth::Sha256;

std::string quote_name(const std::string& name) { return Connection::quote_identifier(name); }

// --- what a dump may say ------------------------------------------------------------------------

// One object a dump defines.
struct Definition {
  enum Kind { TABLE, SEQUENCE, VIEW, TRIGGER, PROCEDURE, FUNCTION, EVENT };
  Kind kind = TABLE;
  std::string name;
  std::string text;       // the statement as the dump holds it
  std::string sql_mode;   // in force for it (views, triggers, routines, events)
  std::string time_zone;  // events
  std::string table;      // a trigger's table
  long long number = 0;   // of the statement in the dump
  std::vector<Token> tokens;
  std::vector<std::string> engines;  // tables and sequences, as written
  std::string value;                 // a sequence's SETVAL arguments after its name
};

const char* kind_name(Definition::Kind k) {
  switch (k) {
    case Definition::TABLE: return "table";
    case Definition::SEQUENCE: return "sequence";
    case Definition::VIEW: return "view";
    case Definition::TRIGGER: return "trigger";
    case Definition::PROCEDURE: return "procedure";
    case Definition::FUNCTION: return "function";
    case Definition::EVENT: return "event";
  }
  return "object";
}

// Names share a namespace by kind: tables, sequences and views one, the others one each.
int name_space(Definition::Kind k) {
  return k == Definition::TABLE || k == Definition::SEQUENCE || k == Definition::VIEW ? 0 : static_cast<int>(k);
}

// `name` at s[i] ('`' quoted, doubled backquotes); i moves past it.
bool quoted_name(const std::string& s, std::size_t& i, std::string& name) {
  if (i >= s.size() || s[i] != '`') return false;
  name.clear();
  for (std::size_t j = i + 1; j < s.size(); ++j) {
    if (s[j] != '`') {
      name += s[j];
      continue;
    }
    if (j + 1 < s.size() && s[j + 1] == '`') {
      name += '`';
      ++j;
      continue;
    }
    i = j + 1;
    return !name.empty();
  }
  return false;
}

bool expect(const std::string& s, std::size_t& i, const char* text) {
  const std::size_t n = std::strlen(text);
  if (s.compare(i, n, text) != 0) return false;
  i += n;
  return true;
}

// The rows of an INSERT: "(v,v,...),\n(...)" where a value is NULL, a number, '...', _binary
// '...' or 0x...: no names, no calls, no subqueries.
bool check_values(const std::string& s, std::size_t i, std::string& why) {
  const std::size_t n = s.size();
  int depth = 0;
  bool any = false;
  while (i < n) {
    const char c = s[i];
    if (c == '\'') {
      if (depth != 1) break;
      // A run without quote or backslash goes at once.
      ++i;
      for (;;) {
        while (i < n && s[i] != '\'' && s[i] != '\\') ++i;
        if (i >= n) {
          why = "a value is not closed";
          return false;
        }
        if (s[i] == '\\') {
          i += 2;
          continue;
        }
        if (i + 1 < n && s[i + 1] == '\'') {
          i += 2;
          continue;
        }
        ++i;
        break;
      }
      continue;
    }
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
      ++i;
      continue;
    }
    if (c == '(') {
      if (depth != 0) break;
      depth = 1;
      any = true;
      ++i;
      continue;
    }
    if (c == ')') {
      if (depth != 1) break;
      depth = 0;
      ++i;
      continue;
    }
    if (c == ',' || c == '-' || c == '+' || c == '.') {
      ++i;
      continue;
    }
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') {
      if (depth != 1) break;
      std::size_t j = i;
      while (j < n && ((s[j] >= '0' && s[j] <= '9') || (s[j] >= 'a' && s[j] <= 'z') || (s[j] >= 'A' && s[j] <= 'Z') ||
                       s[j] == '_')) {
        ++j;
      }
      const std::string w = s.substr(i, j - i);
      bool good = w == "NULL" || w == "_binary";
      if (!good && c >= '0' && c <= '9') {
        // digits, digits with an exponent mark, or 0x and hex digits
        std::size_t k = 0;
        if (w.size() > 2 && w[0] == '0' && (w[1] == 'x' || w[1] == 'X')) {
          k = 2;
          while (k < w.size() && std::isxdigit(static_cast<unsigned char>(w[k]))) ++k;
        } else {
          while (k < w.size() && w[k] >= '0' && w[k] <= '9') ++k;
          if (k < w.size() && (w[k] == 'e' || w[k] == 'E')) ++k;
          while (k < w.size() && w[k] >= '0' && w[k] <= '9') ++k;
        }
        good = k == w.size();
      }
      if (!good) {
        why = "a row holds '" + w.substr(0, 20) + "', which is no value";
        return false;
      }
      i = j;
      continue;
    }
    break;
  }
  if (i < n) {
    why = std::string("a row holds '") + s[i] + "' where a dump holds none";
    return false;
  }
  if (depth != 0 || !any) {
    why = "the rows are not closed";
    return false;
  }
  return true;
}

// "INSERT INTO `t` (`a`,`b`) VALUES\n(...),...": the table's name, where the text after it
// starts and (with `values`) where the rows start.
bool parse_insert(const std::string& s, std::string& table, std::size_t& after_name, std::string& why,
                  std::size_t* values = nullptr) {
  std::size_t i = 12;  // "INSERT INTO "
  if (!quoted_name(s, i, table)) {
    why = "an INSERT names no table";
    return false;
  }
  after_name = i;
  if (!expect(s, i, " (")) {
    why = "an INSERT lists no columns";
    return false;
  }
  std::string column;
  for (;;) {
    if (!quoted_name(s, i, column)) {
      why = "an INSERT lists no columns";
      return false;
    }
    if (expect(s, i, ",")) continue;
    if (expect(s, i, ") VALUES")) break;
    why = "an INSERT lists something else than columns";
    return false;
  }
  if (values != nullptr) *values = i;
  return check_values(s, i, why);
}

bool plain_value(const std::string& v, const char* extra) {
  if (v.empty() || v.size() > 200) return false;
  for (const char c : v) {
    const bool good = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                      std::strchr(extra, c) != nullptr;
    if (!good) return false;
  }
  return true;
}

// "SET name = 'value'" with the value of the characters given; false when the text is not so.
bool set_quoted(const std::string& s, const char* name, const char* extra, std::string& value) {
  const std::string head = std::string("SET ") + name + " = '";
  if (s.compare(0, head.size(), head) != 0 || s.size() < head.size() + 1 || s.back() != '\'') return false;
  value = s.substr(head.size(), s.size() - head.size() - 1);
  return plain_value(value, extra);
}

// What a dump holds, statement by statement: only what the writer produces.
class Plan {
public:
  explicit Plan(int version) : version_(version) {}
  int version() const { return version_; }

  // One statement of the dump, in order; false (why says which and what) when a dump never
  // holds it.
  bool take(const std::string& s, std::string& why);
  // An INSERT statement (take() of one): its table and where the text after the table's name
  // starts.
  bool take_insert(const std::string& s, std::string& table, std::size_t& after, std::size_t& values,
                   std::string& why);
  // The table and sequence definitions so far checked against the database `db` (its views
  // not yet known); finish() does not check them again.
  bool finish_tables(const std::string& db, std::string& why);
  // After the last statement: every definition checked against the database `db`.
  bool finish(const std::string& db, std::string& why);

  long long statements = 0;
  bool history = false;
  std::vector<Definition> defs;
  // Tables and sequences by name: their index in defs.
  std::map<std::string, std::size_t> tables;

private:
  bool define(Definition::Kind kind, const std::string& name, const std::string& s, std::vector<Token> tokens,
              std::string& why);
  std::string where(const Definition& d) const {
    return "statement " + std::to_string(d.number) + " (" + kind_name(d.kind) + " " + quote_name(d.name) + ")";
  }

  dump::Scope scope(const std::string& db) const;

  int version_;
  bool tables_checked_ = false;
  std::string mode_ = load_mode;
  std::string zone_ = "+00:00";
  std::set<std::pair<int, std::string>> names_;
};

bool Plan::define(Definition::Kind kind, const std::string& name, const std::string& s, std::vector<Token> tokens,
                  std::string& why) {
  if (!names_.insert({name_space(kind), dump::lower(name)}).second) {
    why = std::string("the backup defines ") + kind_name(kind) + " " + quote_name(name) + " twice";
    return false;
  }
  if (name.compare(0, reserved.size(), reserved) == 0) {
    why = std::string("the backup defines ") + kind_name(kind) + " " + quote_name(name) + ", a name reserved for restores";
    return false;
  }
  Definition d;
  d.kind = kind;
  d.name = name;
  d.text = s;
  d.number = statements;
  d.sql_mode = mode_;
  d.time_zone = zone_;
  d.tokens = std::move(tokens);
  if (kind == Definition::TABLE || kind == Definition::SEQUENCE) tables[name] = defs.size();
  defs.push_back(std::move(d));
  return true;
}

bool Plan::take_insert(const std::string& s, std::string& table, std::size_t& after, std::size_t& values,
                       std::string& why) {
  ++statements;
  if (!parse_insert(s, table, after, why, &values)) {
    why = "statement " + std::to_string(statements) + " of the backup: " + why;
    return false;
  }
  const auto it = tables.find(table);
  if (it == tables.end() || defs[it->second].kind != Definition::TABLE) {
    why = "statement " + std::to_string(statements) + " of the backup: rows for " + quote_name(table) +
          ", which the backup does not define before";
    return false;
  }
  return true;
}

bool Plan::take(const std::string& s, std::string& why) {
  std::string name;
  if (starts_with(s, "INSERT INTO `")) {
    std::size_t after = 0, values = 0;
    return take_insert(s, name, after, values, why);
  }
  ++statements;
  const std::string at = "statement " + std::to_string(statements) + " of the backup: ";
  const bool v2 = version_ >= 2;
  std::string value;
  if (v2 && starts_with(s, "SET ")) {
    if (s == "SET NAMES utf8mb4" || s == "SET foreign_key_checks = 0" || s == "SET unique_checks = 0") return true;
    if (s == "SET system_versioning_insert_history = 1") {
      history = true;
      return true;
    }
    if (set_quoted(s, "sql_mode", ",", value)) {
      mode_ = value;
      return true;
    }
    if (set_quoted(s, "time_zone", "+-:/", value)) {
      zone_ = value;
      return true;
    }
  }
  if (starts_with(s, "DROP ")) {
    static const char* const kinds[] = {"TABLE", "VIEW", "SEQUENCE", "TRIGGER", "PROCEDURE", "FUNCTION", "EVENT"};
    for (const char* k : kinds) {
      std::size_t i = 5;
      if ((v2 || std::strcmp(k, "TABLE") == 0 || std::strcmp(k, "VIEW") == 0) && expect(s, i, k) &&
          expect(s, i, " IF EXISTS ") && quoted_name(s, i, name) && i == s.size()) {
        return true;
      }
    }
  }
  if (v2 && starts_with(s, "DO SETVAL(`")) {
    std::size_t i = 10;
    const auto it = quoted_name(s, i, name) ? tables.find(name) : tables.end();
    if (it != tables.end() && defs[it->second].kind == Definition::SEQUENCE && expect(s, i, ", ")) {
      const std::string rest = s.substr(i);
      // "<next>, 0, <round>)"
      long long a = 0, b = 0;
      char close = 0;
      int used = -1;
      int consumed = 0;
      if (std::sscanf(rest.c_str(), "%lld, %d, %lld%c%n", &a, &used, &b, &close, &consumed) == 4 && used == 0 &&
          close == ')' && static_cast<std::size_t>(consumed) == rest.size() &&
          rest == std::to_string(a) + ", 0, " + std::to_string(b) + ")") {
        defs[it->second].value = rest;
        return true;
      }
    }
    why = at + "a sequence value not of the form a dump writes";
    return false;
  }
  if (starts_with(s, "CREATE TABLE `") || (v2 && starts_with(s, "CREATE SEQUENCE `"))) {
    const bool table = s[7] == 'T';
    std::size_t i = table ? 13 : 16;
    if (!quoted_name(s, i, name) || i >= s.size() || s[i] != ' ') {
      why = at + "a definition without a name";
      return false;
    }
    if (!define(table ? Definition::TABLE : Definition::SEQUENCE, name, s, {}, why)) {
      why = at + why;
      return false;
    }
    return true;
  }
  if (starts_with(s, "CREATE ")) {
    std::vector<Token> t;
    std::string bad;
    if (!dump::lex(s, Lex_Mode::of(mode_), t, bad)) {
      why = at + "a definition that cannot be read: " + bad;
      return false;
    }
    for (std::size_t k = 0; k + 1 < t.size(); ++k) {
      if (t[k].kind == Token::WORD && dump::lower(t[k].name) == "definer" && t[k + 1].kind == Token::PUNCT &&
          t[k + 1].name == "=") {
        why = at + "a definition with a DEFINER clause";
        return false;
      }
    }
    auto word = [&](std::size_t k, const char* w) {
      return k < t.size() && t[k].kind == Token::WORD && dump::lower(t[k].name) == w;
    };
    auto quoted = [&](std::size_t k) { return k < t.size() && t[k].kind == Token::QUOTED_ID; };
    std::size_t k = 1;
    if (word(k, "algorithm") && k + 2 < t.size() && t[k + 1].name == "=" &&
        (word(k + 2, "undefined") || word(k + 2, "merge") || word(k + 2, "temptable"))) {
      k += 3;
    }
    if (word(k, "sql") && word(k + 1, "security") && (word(k + 2, "definer") || word(k + 2, "invoker"))) k += 3;
    Definition::Kind kind;
    bool known = false;
    if (word(k, "view") && quoted(k + 1) && word(k + 2, "as")) {
      kind = Definition::VIEW;
      known = true;
    } else if (v2 && k == 1) {
      if (word(1, "trigger") && quoted(2) && (word(3, "before") || word(3, "after")) &&
          (word(4, "insert") || word(4, "update") || word(4, "delete")) && word(5, "on") && quoted(6) &&
          word(7, "for") && word(8, "each") && word(9, "row")) {
        kind = Definition::TRIGGER;
        known = true;
        k = 1;
      } else if (word(1, "procedure") && quoted(2) && 3 < t.size() && t[3].name == "(") {
        kind = Definition::PROCEDURE;
        known = true;
      } else if ((word(1, "function") && quoted(2) && 3 < t.size() && t[3].name == "(") ||
                 (word(1, "aggregate") && word(2, "function") && quoted(3) && 4 < t.size() && t[4].name == "(")) {
        kind = Definition::FUNCTION;
        known = true;
        if (word(1, "aggregate")) k = 2;
      } else if (word(1, "event") && quoted(2) && word(3, "on") && word(4, "schedule")) {
        kind = Definition::EVENT;
        known = true;
      }
    }
    if (known) {
      const std::string object = t[k + 1].name;
      const std::string table = kind == Definition::TRIGGER ? t[6].name : std::string();
      if (!define(kind, object, s, std::move(t), why)) {
        why = at + why;
        return false;
      }
      defs.back().table = table;
      return true;
    }
  }
  why = at + "a statement a dump never holds: " + s.substr(0, 60);
  return false;
}

dump::Scope Plan::scope(const std::string& db) const {
  dump::Scope scope;
  scope.db = dump::lower(db);
  for (const Definition& d : defs) {
    if (d.kind == Definition::TABLE || d.kind == Definition::SEQUENCE || d.kind == Definition::VIEW) {
      scope.objects.insert(dump::lower(d.name));
    }
  }
  return scope;
}

bool Plan::finish_tables(const std::string& db, std::string& why) {
  const dump::Scope in = scope(db);
  for (Definition& d : defs) {
    if (d.kind != Definition::TABLE && d.kind != Definition::SEQUENCE) continue;
    std::string bad;
    if (!dump::lex(d.text, Lex_Mode(), d.tokens, bad) || !dump::check_table(d.tokens, in, bad)) {
      why = where(d) + ": " + bad;
      return false;
    }
    for (std::size_t k = 0; k + 2 < d.tokens.size(); ++k) {
      if (d.tokens[k].kind == Token::WORD && dump::lower(d.tokens[k].name) == "engine" && d.tokens[k + 1].name == "=") {
        d.engines.push_back(d.tokens[k + 2].name);
      }
    }
  }
  tables_checked_ = true;
  return true;
}

bool Plan::finish(const std::string& db, std::string& why) {
  const dump::Scope scope = this->scope(db);
  for (Definition& d : defs) {
    std::string bad;
    if (d.kind == Definition::TABLE || d.kind == Definition::SEQUENCE) {
      if (tables_checked_) continue;
      if (!dump::lex(d.text, Lex_Mode(), d.tokens, bad) || !dump::check_table(d.tokens, scope, bad)) {
        why = where(d) + ": " + bad;
        return false;
      }
      for (std::size_t k = 0; k + 2 < d.tokens.size(); ++k) {
        if (d.tokens[k].kind == Token::WORD && dump::lower(d.tokens[k].name) == "engine" && d.tokens[k + 1].name == "=") {
          d.engines.push_back(d.tokens[k + 2].name);
        }
      }
      continue;
    }
    if (!dump::check_body(d.tokens, 0, scope, bad)) {
      why = where(d) + ": " + bad;
      return false;
    }
    if (d.kind == Definition::TRIGGER) {
      const auto it = tables.find(d.table);
      if (it == tables.end() || defs[it->second].kind != Definition::TABLE) {
        why = where(d) + ": its table " + quote_name(d.table) + " is not in the backup";
        return false;
      }
    }
  }
  return true;
}

// --- writing -------------------------------------------------------------------------------------

// Buffers the dump, keeps the size of its largest statement, and hands it to the backup stream
// (which digests it) in large writes. A failed write leaves the stream's error() to report.
class Dump_Writer {
public:
  explicit Dump_Writer(plinth::Backup_Stream& out) : out_(out) { buf_.reserve(write_chunk * 2); }
  bool put(const char* p, std::size_t n) {
    buf_.append(p, n);
    return buf_.size() < write_chunk || drain();
  }
  bool put(const std::string& s) { return put(s.data(), s.size()); }
  // A statement and its delimiter.
  bool statement(const std::string& s, const char* delimiter = ";\n") {
    note(s.size());
    return put(s) && put(delimiter, std::strlen(delimiter));
  }
  void note(std::size_t statement_size) { largest_ = std::max(largest_, statement_size); }
  bool drain() {
    if (buf_.empty()) return true;
    const bool good = out_.write(buf_.data(), buf_.size());
    buf_.clear();
    return good;
  }
  // The trailer: counts, the largest statement and the digest of everything before it.
  bool finish(const std::string& counts) {
    if (!drain()) return false;
    const std::string trailer = std::string(trailer_start) + counts + " largest " + std::to_string(largest_) +
                                " sha256 " + out_.sha256() + "\n";
    return out_.write(trailer.data(), trailer.size());
  }
  std::string& buffer() { return buf_; }
  const std::string& failure() const { return out_.error(); }

private:
  plinth::Backup_Stream& out_;
  std::string buf_;
  std::size_t largest_ = 0;
};

void hex_literal(std::string& out, const char* p, unsigned long n) {
  if (n == 0) {
    out += "''";
    return;
  }
  static const char digits[] = "0123456789ABCDEF";
  const std::size_t at = out.size();
  out.resize(at + 2 + 2 * static_cast<std::size_t>(n));
  char* o = &out[at];
  *o++ = '0';
  *o++ = 'x';
  for (unsigned long i = 0; i < n; ++i) {
    const unsigned char u = static_cast<unsigned char>(p[i]);
    *o++ = digits[u >> 4];
    *o++ = digits[u & 15];
  }
}

// Backslash escapes as the server reads them without NO_BACKSLASH_ESCAPES. The session is
// utf8mb4 or binary, where no byte of a multi-byte character is one of these, so a byte-wise
// table is exact.
void escape_into(std::string& out, const char* p, unsigned long n) {
  static const char* const replacement[256] = {
      /* 0 */ "\\0", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
      /* 10 */ "\\n", nullptr, nullptr, "\\r", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
      /* 20 */ nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "\\Z", nullptr, nullptr, nullptr,
      /* 30 */ nullptr, nullptr, nullptr, nullptr, "\\\"", nullptr, nullptr, nullptr, nullptr, "\\'",
      /* 40 */ nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
      /* 50 */ nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
      /* 60 */ nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
      /* 70 */ nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
      /* 80 */ nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
      /* 90 */ nullptr, nullptr, "\\\\"};
  std::size_t run = 0;
  for (unsigned long i = 0; i < n; ++i) {
    const char* r = replacement[static_cast<unsigned char>(p[i])];
    if (r == nullptr) continue;
    out.append(p + run, i - run);
    out.append(r, 2);
    run = i + 1;
  }
  out.append(p + run, n - run);
}

bool binary(const MYSQL_FIELD& f) {
  switch (f.type) {
    case MYSQL_TYPE_BIT:
    case MYSQL_TYPE_GEOMETRY:
      return true;
    case MYSQL_TYPE_STRING:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB:
      return f.charsetnr == 63;
    default:
      return false;
  }
}

// The rows of a table as the dump writes them, read through a prepared statement: the server
// sends numbers and times as they are stored instead of as text. Its text of a FLOAT keeps six
// significant digits (16777216 reads "16777200", 1.2345678 "1.23457"), so a dump of that text
// changes the value, and its conversion of doubles to text is most of its work in a dump. Here
// a DOUBLE is written in the shortest text that reads back as the same double, a FLOAT as the
// double it widens to (exact: read back, that double narrows to the same float), integers and
// times as their digits; DECIMAL, strings and bytes come as the same bytes in either protocol.
// Rows are read one at a time from the wire, as mysql_use_result reads them.
class Row_Reader {
public:
  // How the writer puts a value: 'n' bare (a number), 'x' hex, 'b' _binary '...', 't' '...'.
  struct Column {
    char kind = 't';
    enum Fetch { INTEGER, UNSIGNED, FLOAT, DOUBLE, TIME, BYTES, NONE } fetch = BYTES;
    MYSQL_FIELD field{};
    long long i = 0;
    float f = 0;
    double d = 0;
    MYSQL_TIME t{};
    std::vector<char> bytes;
    char text[64];
    unsigned long length = 0;
    my_bool is_null = 0;
    my_bool error = 0;
  };

  explicit Row_Reader(Connection& c) : c_(c), stmt_(mysql_stmt_init(c.handle())) {}
  ~Row_Reader() {
    if (stmt_ == nullptr) return;
    // An unfinished result is read off the wire (or the link is closed) before the statement goes.
    if (running_) mysql_stmt_free_result(stmt_);
    mysql_stmt_close(stmt_);
  }
  Row_Reader(const Row_Reader&) = delete;
  Row_Reader& operator=(const Row_Reader&) = delete;

  // Runs `select` and prepares the columns; false with the connection's error set.
  bool start(const std::string& select) {
    if (stmt_ == nullptr) return c_.fail(CR_OUT_OF_MEMORY, "out of memory");
    if (mysql_stmt_prepare(stmt_, select.data(), select.size()) != 0 || mysql_stmt_execute(stmt_) != 0)
      return c_.fail_stmt(stmt_);
    running_ = true;
    MYSQL_RES* meta = mysql_stmt_result_metadata(stmt_);
    if (meta == nullptr) return c_.fail_stmt(stmt_);
    const unsigned int n = mysql_num_fields(meta);
    const MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    columns_.resize(n);
    binds_.assign(n, MYSQL_BIND());
    for (unsigned int i = 0; i < n; ++i) {
      Column& col = columns_[i];
      col.field = fields[i];
      MYSQL_BIND& b = binds_[i];
      b.is_null = &col.is_null;
      b.length = &col.length;
      b.error = &col.error;
      setup(col, b);
    }
    mysql_free_result(meta);
    row_.resize(n);
    lengths_.resize(n);
    if (mysql_stmt_bind_result(stmt_, binds_.data()) != 0) return c_.fail_stmt(stmt_);
    return true;
  }

  const std::vector<Column>& columns() const { return columns_; }

  // The next row into row()/lengths() (a null pointer for NULL): 1 a row, 0 the end, -1 an error
  // (the connection's error set).
  int next() {
    const int rc = mysql_stmt_fetch(stmt_);
    if (rc == MYSQL_NO_DATA) {
      running_ = false;
      return 0;
    }
    if (rc != 0 && rc != MYSQL_DATA_TRUNCATED) return c_.fail_stmt(stmt_), -1;
    bool grown = false;
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      Column& col = columns_[i];
      if (col.is_null) {
        row_[i] = nullptr;
        lengths_[i] = 0;
        continue;
      }
      if (col.fetch == Column::BYTES) {
        if (col.length > col.bytes.size()) {
          if (!fetch_rest(col, i)) return -1;
          grown = true;
        }
        row_[i] = col.bytes.data();
        lengths_[i] = col.length;
        continue;
      }
      row_[i] = col.text;
      lengths_[i] = static_cast<unsigned long>(format(col) - col.text);
    }
    // The grown buffers are bound for the next rows once every column of this one is read: a
    // column read after the binding changed would come from the wrong place.
    if (grown && mysql_stmt_bind_result(stmt_, binds_.data()) != 0) return c_.fail_stmt(stmt_), -1;
    return 1;
  }
  const char* const* row() const { return row_.data(); }
  const unsigned long* lengths() const { return lengths_.data(); }

private:
  void setup(Column& col, MYSQL_BIND& b) {
    const MYSQL_FIELD& f = col.field;
    auto bind = [&](char kind, Column::Fetch fetch, enum_field_types type, void* buffer) {
      col.kind = kind;
      col.fetch = fetch;
      b.buffer_type = type;
      b.buffer = buffer;
    };
    switch (f.type) {
      case MYSQL_TYPE_TINY:
      case MYSQL_TYPE_SHORT:
      case MYSQL_TYPE_INT24:
      case MYSQL_TYPE_LONG:
      case MYSQL_TYPE_LONGLONG:
      case MYSQL_TYPE_YEAR:
        b.is_unsigned = (f.flags & UNSIGNED_FLAG) != 0;
        return bind('n', b.is_unsigned ? Column::UNSIGNED : Column::INTEGER, MYSQL_TYPE_LONGLONG, &col.i);
      case MYSQL_TYPE_FLOAT:
        return bind('n', Column::FLOAT, MYSQL_TYPE_FLOAT, &col.f);
      case MYSQL_TYPE_DOUBLE:
        return bind('n', Column::DOUBLE, MYSQL_TYPE_DOUBLE, &col.d);
      case MYSQL_TYPE_DATE:
      case MYSQL_TYPE_NEWDATE:
        return bind('t', Column::TIME, MYSQL_TYPE_DATE, &col.t);
      case MYSQL_TYPE_DATETIME:
      case MYSQL_TYPE_TIMESTAMP:
      case MYSQL_TYPE_TIME:
        return bind('t', Column::TIME, f.type, &col.t);
      case MYSQL_TYPE_NULL:
        return bind('t', Column::NONE, MYSQL_TYPE_NULL, nullptr);
      default:
        // DECIMAL keeps the server's exact digits; BIT and geometry go as hex; strings without a
        // character set as _binary; everything else as a quoted string.
        col.bytes.resize(std::min<unsigned long>(std::max<unsigned long>(f.length, 16), 4096));
        b.buffer_length = col.bytes.size();
        const bool decimal = f.type == MYSQL_TYPE_DECIMAL || f.type == MYSQL_TYPE_NEWDECIMAL;
        const bool hex = f.type == MYSQL_TYPE_BIT || f.type == MYSQL_TYPE_GEOMETRY;
        return bind(decimal ? 'n' : (!binary(f) ? 't' : (hex ? 'x' : 'b')), Column::BYTES, MYSQL_TYPE_BLOB, col.bytes.data());
    }
  }

  // The part of a value longer than its buffer, into a buffer with room for it and the next ones.
  bool fetch_rest(Column& col, std::size_t i) {
    col.bytes.resize(col.length + col.length / 2);
    MYSQL_BIND& b = binds_[i];
    b.buffer = col.bytes.data();
    b.buffer_length = col.bytes.size();
    if (mysql_stmt_fetch_column(stmt_, &b, static_cast<unsigned int>(i), 0) != 0) return c_.fail_stmt(stmt_);
    return true;
  }

  // The value's text in col.text; returns its end.
  static char* format(Column& col) {
    char* out = col.text;
    char* const end = col.text + sizeof col.text;
    switch (col.fetch) {
      case Column::INTEGER:
        return std::to_chars(out, end, col.i).ptr;
      case Column::UNSIGNED:
        return std::to_chars(out, end, static_cast<unsigned long long>(col.i)).ptr;
      case Column::FLOAT:
      case Column::DOUBLE: {
        const double v = col.fetch == Column::FLOAT ? static_cast<double>(col.f) : col.d;
        // A bare -0 would read as the integer 0.
        if (v == 0 && std::signbit(v)) return std::copy_n("-0e0", 4, out);
        return std::to_chars(out, end, v).ptr;
      }
      case Column::TIME:
        return out + time_text(col.t, col.field, out);
      default:
        return out;
    }
  }

  // DATE, DATETIME, TIMESTAMP and TIME as the server writes them, with the column's digits of
  // fractions of a second.
  static int time_text(const MYSQL_TIME& t, const MYSQL_FIELD& f, char* out) {
    int n = 0;
    if (f.type == MYSQL_TYPE_TIME) {
      n = std::sprintf(out, "%s%02u:%02u:%02u", t.neg ? "-" : "", t.day * 24 + t.hour, t.minute, t.second);
    } else {
      n = std::sprintf(out, "%04u-%02u-%02u", t.year, t.month, t.day);
      if (f.type != MYSQL_TYPE_DATE && f.type != MYSQL_TYPE_NEWDATE)
        n += std::sprintf(out + n, " %02u:%02u:%02u", t.hour, t.minute, t.second);
    }
    const unsigned int digits = f.type == MYSQL_TYPE_DATE || f.type == MYSQL_TYPE_NEWDATE ? 0 : std::min(f.decimals, 6u);
    if (digits > 0) {
      unsigned long frac = t.second_part;
      for (unsigned int k = digits; k < 6; ++k) frac /= 10;
      n += std::sprintf(out + n, ".%0*lu", static_cast<int>(digits), frac);
    }
    return n;
  }

  Connection& c_;
  MYSQL_STMT* stmt_;
  bool running_ = false;  // rows may still be on the wire
  std::vector<Column> columns_;
  std::vector<MYSQL_BIND> binds_;
  std::vector<const char*> row_;
  std::vector<unsigned long> lengths_;
};

// SHOW CREATE names the account that made a view, routine or event; restored by another account
// it would need privileges over accounts, so the restoring account becomes the definer.
std::string without_definer(const std::string& create) {
  const std::string::size_type at = create.find(" DEFINER=");
  if (at == std::string::npos) return create;
  std::string::size_type i = at + 9;
  for (int part = 0; part < 2 && i < create.size(); ++part) {
    if (create[i] == '`') {
      for (++i; i < create.size(); ++i) {
        if (create[i] == '`') {
          if (i + 1 < create.size() && create[i + 1] == '`') {
            ++i;
          } else {
            ++i;
            break;
          }
        }
      }
    } else {
      while (i < create.size() && create[i] != '@' && create[i] != ' ') ++i;
    }
    if (part == 0 && i < create.size() && create[i] == '@') ++i;
  }
  return create.substr(0, at) + create.substr(i);
}

}  // namespace

std::string Connection::backup_stream_name(const std::string& prefix, const std::string& db_name) {
  return plinth::Client_IO::stream_name(prefix, db_name, ".sql");
}

namespace {

// Small results read whole through the text protocol: object lists and definitions. A NULL
// reads as empty.
bool text_rows(Connection& conn, const std::string& sql, std::vector<std::vector<std::string>>& rows) {
  rows.clear();
  if (!conn.ready()) return false;
  MYSQL* h = conn.handle();
  if (mysql_real_query(h, sql.data(), sql.size()) != 0) return conn.fail_mysql();
  MYSQL_RES* res = mysql_store_result(h);
  if (res == nullptr) return mysql_field_count(h) == 0 ? conn.ok() : conn.fail_mysql();
  const unsigned int n = mysql_num_fields(res);
  while (MYSQL_ROW row = mysql_fetch_row(res)) {
    const unsigned long* lengths = mysql_fetch_lengths(res);
    std::vector<std::string> r;
    for (unsigned int i = 0; i < n; ++i) r.emplace_back(row[i] != nullptr ? std::string(row[i], lengths[i]) : "");
    rows.push_back(std::move(r));
  }
  mysql_free_result(res);
  return conn.ok();
}

// One value of the server (first column of the first row); `found` false without a row.
bool text_value(Connection& conn, const std::string& sql, std::string& out, bool& found) {
  std::vector<std::vector<std::string>> rows;
  found = false;
  out.clear();
  if (!text_rows(conn, sql, rows)) return false;
  if (!rows.empty() && !rows[0].empty()) {
    out = rows[0][0];
    found = true;
  }
  return true;
}

// The statement and the delimiter come back from the splitter as this one statement.
bool splits_back(const std::string& text, bool double_delimiter) {
  dump::Splitter s;
  std::vector<std::string> got;
  const std::string fed = std::string(double_delimiter ? "DELIMITER ;;\n" : "") + text +
                          (double_delimiter ? ";;\nDELIMITER ;\n" : ";\n");
  const bool good = s.feed(fed.data(), fed.size(), [&](const std::string& st) {
    got.push_back(st);
    return true;
  });
  return good && s.clean() && got.size() == 1 && got[0] == text;
}

// A table of the dump and how its rows are read.
struct Table_Dump {
  std::string name;
  bool versioned = false;
  std::string row_start, row_end;  // history columns, when the history is kept
};

// Views in an order where each comes after the views its text names; name order otherwise.
std::vector<std::size_t> view_order(const std::vector<std::string>& names, const std::vector<std::string>& texts) {
  const std::size_t n = names.size();
  std::vector<std::set<std::size_t>> needs(n);
  std::map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < n; ++i) index[dump::lower(names[i])] = i;
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<Token> t;
    std::string why;
    if (!dump::lex(texts[i], Lex_Mode(), t, why)) continue;
    for (std::size_t k = 4; k < t.size(); ++k) {
      if (t[k].kind != Token::QUOTED_ID && t[k].kind != Token::WORD) continue;
      const auto it = index.find(dump::lower(t[k].name));
      if (it != index.end() && it->second != i) needs[i].insert(it->second);
    }
  }
  std::vector<std::size_t> order;
  std::vector<bool> done(n, false);
  while (order.size() < n) {
    bool moved = false;
    for (std::size_t i = 0; i < n; ++i) {
      if (done[i]) continue;
      bool ready = true;
      for (const std::size_t d : needs[i]) ready = ready && done[d];
      if (!ready) continue;
      done[i] = true;
      order.push_back(i);
      moved = true;
    }
    if (!moved) {
      // A cycle (the server would not have it): the rest in name order.
      for (std::size_t i = 0; i < n; ++i) {
        if (!done[i]) {
          done[i] = true;
          order.push_back(i);
        }
      }
    }
  }
  return order;
}

// One statement of the dump outside the rows; `double_delimiter` puts it between "DELIMITER ;;"
// lines (triggers, routines, events and the settings they are made under).
struct Piece {
  std::string text;
  bool double_delimiter;
};

// The dump's session: its own settings whatever the record says (backslash escapes, instants in
// UTC, since a zone with summer time shows two instants as one local time, and utf8mb4 text, in
// which every character of every column's character set comes through), and one consistent
// snapshot unless the record says NO_SINGLE_TRANSACTION. leave() puts back what enter() changed.
class Dump_Session {
public:
  explicit Dump_Session(Connection& c) : c_(c) {}
  bool enter(bool single);
  // False (error set) when something could not be put back.
  bool leave();

private:
  Connection& c_;
  bool settings_saved_ = false;
  bool charset_changed_ = false;
  bool in_snapshot_ = false;
};

bool Dump_Session::enter(bool single) {
  settings_saved_ = c_.simple(
      "SET @tessark_sql_mode = @@SESSION.sql_mode, @tessark_tz = @@SESSION.time_zone, "
      "SESSION sql_mode = '', SESSION time_zone = '+00:00'");
  if (!settings_saved_) return false;
  charset_changed_ = true;
  if (mysql_set_character_set(c_.handle(), "utf8mb4") != 0) return c_.fail_mysql();
  if (!single) return true;
  in_snapshot_ = c_.simple("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ") &&
                 c_.simple("START TRANSACTION WITH CONSISTENT SNAPSHOT");
  return in_snapshot_;
}

bool Dump_Session::leave() {
  bool good = true;
  // The snapshot only read: nothing to keep.
  if (in_snapshot_ && !c_.simple("ROLLBACK")) good = false;
  if (settings_saved_ && !c_.simple("SET SESSION sql_mode = @tessark_sql_mode, SESSION time_zone = @tessark_tz")) {
    good = false;
  }
  if (charset_changed_ && !c_.record_charset()) good = false;
  in_snapshot_ = settings_saved_ = charset_changed_ = false;
  return good;
}

// One backup under way, in the order its steps run: what the database holds, the statements
// that define it (what a dump cannot hold gathered in problems_, all named at once), the check
// that a restore would take them, and the dump written from them. Each step answers false with
// the connection's error set, and runs only after the steps before it went through.
class Backup_Run {
public:
  Backup_Run(Connection& c, const std::string& db_name) : c_(c), db_(db_name) {}

  // The server's lists of tables, routines, triggers and events, and whether history rows can
  // be written back by this server.
  bool list_objects();
  // Sequences, tables and views.
  bool define_tables();
  bool define_routines();
  bool define_triggers();
  bool define_events();
  // Refuses the backup, naming every object, when anything gathered cannot be dumped or would
  // be refused by a restore.
  bool check_restorable();
  // The whole dump: header, settings and definitions, rows, the later definitions, trailer.
  bool write(plinth::Backup_Stream& out);
  long long rows() const { return rows_; }

private:
  // Column `column` of the first row of a SHOW CREATE statement (empty without a row).
  bool definition(const std::string& sql, std::size_t column, std::string& text);
  // `text` without qualifiers naming the database itself; false, with a problem noted for
  // `what`, when it cannot be read.
  bool stripped(const std::string& text, const std::string& mode, const std::string& what, std::string& out);
  // A system-versioned table's history columns; false (error set) when the server could not
  // be asked. `dumpable` false, with a problem noted, when its history cannot be written back.
  bool history_columns(const std::string& q, const std::string& plain, Table_Dump& td, bool& dumpable);
  // The settings and definitions the rows come after, and the definitions that come after them.
  std::vector<Piece> head() const;
  std::vector<Piece> tail() const;
  bool write_rows(Dump_Writer& w, const Table_Dump& td);
  bool write_tail(Dump_Writer& w, const std::vector<Piece>& tail);
  bool write_failed(const Dump_Writer& w) { return c_.fail(CR_UNKNOWN_ERROR, w.failure()); }

  Connection& c_;
  const std::string db_;
  std::vector<std::vector<std::string>> objects_, routines_, triggers_, events_;
  bool history_known_ = false;
  std::vector<Piece> sequences_, tables_, routine_pieces_, trigger_pieces_, event_pieces_;
  std::vector<std::string> view_names_, view_texts_;
  std::vector<Table_Dump> dumped_;
  std::vector<std::string> problems_;
  std::map<std::string, std::size_t> counts_;
  long long rows_ = 0;
};

bool Backup_Run::list_objects() {
  const bool listed =
      text_rows(c_,
                "SELECT TABLE_NAME, TABLE_TYPE, ENGINE FROM information_schema.TABLES WHERE TABLE_SCHEMA = "
                "DATABASE() ORDER BY TABLE_NAME",
                objects_) &&
      text_rows(c_,
                "SELECT ROUTINE_NAME, ROUTINE_TYPE FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = "
                "DATABASE() ORDER BY ROUTINE_TYPE, ROUTINE_NAME",
                routines_) &&
      text_rows(c_,
                "SELECT TRIGGER_NAME, EVENT_OBJECT_TABLE, ACTION_TIMING, EVENT_MANIPULATION, ACTION_STATEMENT, "
                "SQL_MODE FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = DATABASE() ORDER BY "
                "EVENT_OBJECT_TABLE, ACTION_TIMING, EVENT_MANIPULATION, ACTION_ORDER",
                triggers_) &&
      text_rows(c_,
                "SELECT EVENT_NAME FROM information_schema.EVENTS WHERE EVENT_SCHEMA = DATABASE() ORDER BY "
                "EVENT_NAME",
                events_);
  if (!listed) return false;
  // History rows go back only where the server lets a session write them.
  std::vector<std::vector<std::string>> rows;
  if (text_rows(c_, "SELECT @@SESSION.system_versioning_insert_history", rows)) {
    history_known_ = true;
    return true;
  }
  if (c_.broken()) return false;
  return c_.ok();
}

bool Backup_Run::definition(const std::string& sql, std::size_t column, std::string& text) {
  std::vector<std::vector<std::string>> rows;
  if (!text_rows(c_, sql, rows)) return false;
  text = !rows.empty() && rows[0].size() > column ? rows[0][column] : std::string();
  return true;
}

bool Backup_Run::stripped(const std::string& text, const std::string& mode, const std::string& what,
                          std::string& out) {
  std::string why;
  if (dump::strip_qualifier(text, Lex_Mode::of(mode), db_, out, why)) return true;
  problems_.push_back(what + ": " + why);
  return false;
}

bool Backup_Run::history_columns(const std::string& q, const std::string& plain, Table_Dump& td, bool& dumpable) {
  dumpable = true;
  td.versioned = true;
  std::vector<Token> t;
  std::string why;
  dump::lex(plain, Lex_Mode(), t, why);
  td.row_start = "ROW_START";
  td.row_end = "ROW_END";
  for (std::size_t k = 0; k + 7 < t.size(); ++k) {
    if (t[k].kind == Token::WORD && dump::lower(t[k].name) == "period" && dump::lower(t[k + 1].name) == "for" &&
        dump::lower(t[k + 2].name) == "system_time" && t[k + 3].name == "(" && t[k + 5].name == ",") {
      td.row_start = t[k + 4].name;
      td.row_end = t[k + 6].name;
    }
  }
  std::string type_of_start;
  bool found = false;
  if (!text_value(c_,
                  "SELECT DATA_TYPE FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND "
                  "TABLE_NAME = " + c_.quote_string(td.name) + " AND COLUMN_NAME = " + c_.quote_string(td.row_start),
                  type_of_start, found)) {
    return false;
  }
  if (found && dump::lower(type_of_start) != "timestamp") {
    problems_.push_back("table " + q + " keeps its history by transaction, which cannot be written back");
    dumpable = false;
    return true;
  }
  if (!history_known_) {
    // The server cannot take history rows back: only the current rows are kept.
    td.row_start.clear();
    td.row_end.clear();
  }
  return true;
}

bool Backup_Run::define_tables() {
  for (const std::vector<std::string>& o : objects_) {
    const std::string& object = o[0];
    const std::string& type = o[1];
    const std::string q = Connection::quote_identifier(object);
    if (object.compare(0, reserved.size(), reserved) == 0) {
      problems_.push_back("table " + q + " has a name reserved for restores (" + reserved + "...)");
      continue;
    }
    std::string text, plain;
    if (type == "VIEW") {
      if (!definition("SHOW CREATE VIEW " + q, 1, text)) return false;
      if (stripped(without_definer(text), "", "view " + q, plain)) {
        view_names_.push_back(object);
        view_texts_.push_back(plain);
      }
      continue;
    }
    if (type == "SEQUENCE") {
      std::vector<std::vector<std::string>> state;
      if (!definition("SHOW CREATE SEQUENCE " + q, 1, text) ||
          !text_rows(c_, "SELECT next_not_cached_value, cycle_count FROM " + q, state)) {
        return false;
      }
      if (state.size() == 1 && stripped(text, "", "sequence " + q, plain)) {
        sequences_.push_back({"DROP SEQUENCE IF EXISTS " + q, false});
        sequences_.push_back({plain, false});
        sequences_.push_back({"DO SETVAL(" + q + ", " + state[0][0] + ", 0, " + state[0][1] + ")", false});
        ++counts_["sequences"];
      }
      continue;
    }
    if (type != "BASE TABLE" && type != "SYSTEM VERSIONED") {
      problems_.push_back("table " + q + " is of a kind a dump cannot hold (" + type + ")");
      continue;
    }
    if (!definition("SHOW CREATE TABLE " + q, 1, text)) return false;
    if (!stripped(text, "", "table " + q, plain)) continue;
    Table_Dump td;
    td.name = object;
    bool dumpable = true;
    if (type == "SYSTEM VERSIONED" && !history_columns(q, plain, td, dumpable)) return false;
    if (!dumpable) continue;
    tables_.push_back({"DROP TABLE IF EXISTS " + q, false});
    tables_.push_back({plain, false});
    dumped_.push_back(td);
  }
  return true;
}

bool Backup_Run::define_routines() {
  for (const std::vector<std::string>& r : routines_) {
    const std::string q = Connection::quote_identifier(r[0]);
    const std::string& type = r[1];
    if (type != "PROCEDURE" && type != "FUNCTION") {
      problems_.push_back(dump::lower(type) + " " + q + " is of a kind a dump cannot hold");
      continue;
    }
    std::vector<std::vector<std::string>> rows;
    if (!text_rows(c_, "SHOW CREATE " + type + " " + q, rows)) return false;
    if (rows.empty() || rows[0].size() < 3 || rows[0][2].empty()) {
      problems_.push_back(dump::lower(type) + " " + q + ": its definition cannot be read by this account");
      continue;
    }
    std::string plain;
    if (!stripped(without_definer(rows[0][2]), rows[0][1], dump::lower(type) + " " + q, plain)) continue;
    routine_pieces_.push_back({"SET sql_mode = '" + rows[0][1] + "'", true});
    routine_pieces_.push_back({"DROP " + type + " IF EXISTS " + q, true});
    routine_pieces_.push_back({plain, true});
    ++counts_["routines"];
  }
  return true;
}

bool Backup_Run::define_triggers() {
  for (const std::vector<std::string>& tr : triggers_) {
    const std::string q = Connection::quote_identifier(tr[0]);
    std::string body;
    if (!stripped(tr[4], tr[5], "trigger " + q, body)) continue;
    trigger_pieces_.push_back({"SET sql_mode = '" + tr[5] + "'", true});
    trigger_pieces_.push_back({"DROP TRIGGER IF EXISTS " + q, true});
    trigger_pieces_.push_back({"CREATE TRIGGER " + q + " " + tr[2] + " " + tr[3] + " ON " +
                                   Connection::quote_identifier(tr[1]) + " FOR EACH ROW " + body,
                               true});
    ++counts_["triggers"];
  }
  return true;
}

bool Backup_Run::define_events() {
  for (const std::vector<std::string>& e : events_) {
    const std::string q = Connection::quote_identifier(e[0]);
    std::vector<std::vector<std::string>> rows;
    if (!text_rows(c_, "SHOW CREATE EVENT " + q, rows)) return false;
    if (rows.empty() || rows[0].size() < 4 || rows[0][3].empty()) {
      problems_.push_back("event " + q + ": its definition cannot be read by this account");
      continue;
    }
    std::string plain;
    if (!stripped(without_definer(rows[0][3]), rows[0][1], "event " + q, plain)) continue;
    event_pieces_.push_back({"SET sql_mode = '" + rows[0][1] + "'", true});
    event_pieces_.push_back({"SET time_zone = '" + rows[0][2] + "'", true});
    event_pieces_.push_back({"DROP EVENT IF EXISTS " + q, true});
    event_pieces_.push_back({plain, true});
    ++counts_["events"];
  }
  return true;
}

std::vector<Piece> Backup_Run::head() const {
  bool history = false;
  for (const Table_Dump& td : dumped_) history = history || !td.row_start.empty();
  std::vector<Piece> head = {{"SET NAMES utf8mb4", false},
                             {"SET time_zone = '+00:00'", false},
                             {std::string("SET sql_mode = '") + load_mode + "'", false},
                             {"SET foreign_key_checks = 0", false},
                             {"SET unique_checks = 0", false}};
  if (history) head.push_back({"SET system_versioning_insert_history = 1", false});
  head.insert(head.end(), sequences_.begin(), sequences_.end());
  head.insert(head.end(), tables_.begin(), tables_.end());
  return head;
}

std::vector<Piece> Backup_Run::tail() const {
  // Views (each after the views it names), then triggers, routines and events.
  std::vector<Piece> tail;
  for (const std::size_t v : view_order(view_names_, view_texts_)) {
    tail.push_back({"DROP VIEW IF EXISTS " + Connection::quote_identifier(view_names_[v]), false});
    tail.push_back({view_texts_[v], false});
  }
  for (const std::vector<Piece>* part : {&trigger_pieces_, &routine_pieces_, &event_pieces_}) {
    tail.insert(tail.end(), part->begin(), part->end());
  }
  return tail;
}

bool Backup_Run::check_restorable() {
  // Whatever the restore would refuse is refused here, each object named.
  Plan plan(2);
  std::string why;
  const std::vector<Piece> head_pieces = head(), tail_pieces = tail();
  for (const std::vector<Piece>* part : {&head_pieces, &tail_pieces}) {
    for (const Piece& p : *part) {
      if (!splits_back(p.text, p.double_delimiter)) {
        problems_.push_back("a definition cannot be cut back out of a dump: " + p.text.substr(0, 60));
      } else if (problems_.empty() && !plan.take(p.text, why)) {
        problems_.push_back(why);
      }
    }
  }
  if (problems_.empty() && !plan.finish(db_, why)) problems_.push_back(why);
  if (problems_.empty()) return true;
  std::string text = "the database holds what a dump cannot hold: ";
  for (std::size_t i = 0; i < problems_.size(); ++i) text += (i == 0 ? "" : "; ") + problems_[i];
  return c_.fail(CR_UNKNOWN_ERROR, text);
}

bool Backup_Run::write_rows(Dump_Writer& w, const Table_Dump& td) {
  const std::string table = Connection::quote_identifier(td.name);
  std::vector<std::vector<std::string>> columns;
  std::vector<std::vector<std::string>> keys;
  // Generated columns are computed again on restore; the server refuses values for them.
  const std::string where = " WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = " + c_.quote_string(td.name);
  if (!text_rows(c_,
                 "SELECT COLUMN_NAME FROM information_schema.COLUMNS" + where +
                     " AND EXTRA NOT LIKE '%GENERATED%' ORDER BY ORDINAL_POSITION",
                 columns) ||
      !text_rows(c_,
                 "SELECT COLUMN_NAME FROM information_schema.KEY_COLUMN_USAGE" + where +
                     " AND CONSTRAINT_NAME = 'PRIMARY' ORDER BY ORDINAL_POSITION",
                 keys)) {
    return false;
  }
  ++counts_["tables"];
  std::string list;
  for (const auto& c : columns) list += (list.empty() ? "" : ",") + Connection::quote_identifier(c[0]);
  std::string order;
  for (const auto& k : keys) order += (order.empty() ? " ORDER BY " : ",") + Connection::quote_identifier(k[0]);
  std::string from = table;
  if (!td.row_start.empty()) {
    list += (list.empty() ? "" : ",") + Connection::quote_identifier(td.row_start) + "," +
            Connection::quote_identifier(td.row_end);
    from += " FOR SYSTEM_TIME ALL";
    bool end_in_key = false;
    for (const auto& k : keys) end_in_key = end_in_key || k[0] == td.row_end;
    if (!end_in_key) order += (order.empty() ? " ORDER BY " : ",") + Connection::quote_identifier(td.row_end);
  }
  if (list.empty()) return true;
  const std::string select = "SELECT " + list + " FROM " + from + order;
  const std::string insert = "INSERT INTO " + table + " (" + list + ") VALUES\n";

  Row_Reader reader(c_);
  if (!reader.start(select)) return false;
  const std::vector<Row_Reader::Column>& values = reader.columns();
  const std::size_t n = values.size();
  std::string& buf = w.buffer();
  std::size_t statement_bytes = 0;
  bool good = true;
  int got;
  while ((got = reader.next()) == 1) {
    const char* const* row = reader.row();
    const unsigned long* lengths = reader.lengths();
    const std::size_t before = buf.size();
    if (statement_bytes == 0) {
      buf += insert;
    } else {
      buf += ",\n";
    }
    buf += '(';
    for (std::size_t i = 0; i < n; ++i) {
      if (i != 0) buf += ',';
      const char kind = values[i].kind;
      if (row[i] == nullptr) {
        buf += "NULL";
      } else if (kind == 'n') {
        buf.append(row[i], lengths[i]);
      } else if (kind == 'x') {
        hex_literal(buf, row[i], lengths[i]);
      } else {
        if (kind == 'b') buf += "_binary ";
        buf += '\'';
        escape_into(buf, row[i], lengths[i]);
        buf += '\'';
      }
    }
    buf += ')';
    statement_bytes += buf.size() - before;
    ++rows_;
    if (statement_bytes >= statement_limit) {
      w.note(statement_bytes);
      buf += ";\n";
      statement_bytes = 0;
    }
    if (buf.size() >= write_chunk && !w.drain()) {
      good = write_failed(w);
      break;
    }
  }
  if (good && got < 0) good = false;
  if (good && statement_bytes != 0) {
    w.note(statement_bytes);
    buf += ";\n";
  }
  return good;
}

bool Backup_Run::write_tail(Dump_Writer& w, const std::vector<Piece>& tail) {
  bool in_block = false;
  for (const Piece& p : tail) {
    if (p.double_delimiter != in_block) {
      in_block = p.double_delimiter;
      if (!w.put(in_block ? "DELIMITER ;;\n" : "DELIMITER ;\n")) return write_failed(w);
    }
    if (!w.statement(p.text, in_block ? ";;\n" : ";\n")) return write_failed(w);
  }
  if (in_block && !w.put("DELIMITER ;\n")) return write_failed(w);
  return true;
}

bool Backup_Run::write(plinth::Backup_Stream& out) {
  Dump_Writer w(out);
  if (!w.put(header_v2, header_size)) return write_failed(w);
  for (const Piece& p : head()) {
    if (!w.statement(p.text)) return write_failed(w);
  }
  for (const Table_Dump& td : dumped_) {
    if (!write_rows(w, td)) return false;
  }
  if (!write_tail(w, tail())) return false;
  const std::string summary = "tables " + std::to_string(counts_["tables"]) + " sequences " +
                              std::to_string(counts_["sequences"]) + " views " + std::to_string(view_names_.size()) +
                              " triggers " + std::to_string(counts_["triggers"]) + " routines " +
                              std::to_string(counts_["routines"]) + " events " + std::to_string(counts_["events"]) +
                              " rows " + std::to_string(rows_);
  return w.finish(summary) || write_failed(w);
}

}  // namespace

bool Connection::backup(plinth::Client_IO& io, const Backup_Option& option, Backup_Set_Info& info) {
  const char* name = db().name().c_str();
  const std::string stream_name = backup_stream_name(option.prefix, db().name());
  // Published whole only when complete: a failed backup never spoils the stream of an earlier one.
  plinth::Backup_Stream out(io, stream_name);
  Dump_Session session(*this);
  Backup_Run run(*this, db().name());
  bool good = ready() && (out.open() || fail(CR_UNKNOWN_ERROR, out.error()));
  good = good && session.enter(!db().options().is_set(Options::NO_SINGLE_TRANSACTION)) && run.list_objects() &&
         run.define_tables() && run.define_routines() && run.define_triggers() && run.define_events() &&
         run.check_restorable() && run.write(out);
  {
    // Clean-up keeps the first error: it is the one worth reporting.
    const int code = errnum_;
    const std::string text = errmsg_;
    if (!session.leave()) good = false;
    if (code != 0 && !broken_) {
      errnum_ = code;
      errmsg_ = text;
    }
  }
  if (good && !out.finish()) good = fail(CR_UNKNOWN_ERROR, out.error());
  if (!good) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to back up MySQL database '%s': %s\n"), name, errmsg_.c_str()));
    return false;
  }
  info.name = stream_name;
  info.key.clear();
  info.number = run.rows();
  ACE_DEBUG((LM_INFO, ACE_TEXT("Backed up MySQL database '%s' to '%s' (%q rows).\n"), name, stream_name.c_str(),
             static_cast<ACE_INT64>(run.rows())));
  return ok();
}

// --- checking a dump without a server ------------------------------------------------------------

namespace {

template <class Take>
bool read_dump(plinth::IO_Base& in, Digest& digest, std::string& head, std::string& tail, std::size_t& bytes,
               Take&& take, std::string& why);
bool check_trailer(const std::string& tail, const std::string& digest_hex, std::size_t& largest, std::string& why);

}  // namespace

int verify_dump(plinth::IO_Base& in, std::string& text) {
  // As a restore's first pass reads it: the header says which writer made it, every statement
  // must be of a form that writer produces, and the trailer must close it with the digest of
  // everything before.
  std::unique_ptr<Plan> plan;
  Digest digest;
  if (!digest.good()) return text = "cannot compute a digest (libcrypto)", -1;
  std::string head, tail, why, early;
  std::size_t bytes = 0;
  dump::Splitter splitter;
  bool refused = false;
  bool foreign = false;
  auto feed = [&](const char* p, std::size_t n) {
    if (!splitter.feed(p, n, [&](const std::string& s) { return plan->take(s, why); })) {
      // Read on all the same: a damaged stream is told as damaged, whatever it says.
      refused = true;
      if (why.empty()) why = splitter.why();
    }
  };
  auto take = [&](const char* p, std::size_t n) {
    if (refused || foreign) return true;
    if (!plan) {
      early.append(p, n);
      if (head.size() < header_size) return true;
      if (head == header_v1 || head == header_v2) plan.reset(new (std::nothrow) Plan(head == header_v1 ? 1 : 2));
      if (!plan) {
        foreign = true;
        return true;
      }
      feed(early.data(), early.size());
      early.clear();
      return true;
    }
    feed(p, n);
    return true;
  };
  if (!read_dump(in, digest, head, tail, bytes, take, why)) return text = why, -1;
  if (!plan) return text = "the backup is not a dump of this connector", 0;
  std::size_t largest = 0;
  if (!check_trailer(tail, digest.hex(), largest, why)) return text = why, 0;
  if (refused) return text = "the backup is refused: " + why, 0;
  if (!splitter.clean()) return text = "the backup ends inside a statement", 0;
  // No database is named: a dump names none (the writer removes every qualifier naming its own).
  if (!plan->finish(std::string(), why)) return text = "the backup is refused: " + why, 0;
  // The trailer's counts: "tables 2 sequences 0 ... rows 5".
  const std::size_t from = std::strlen(trailer_start);
  const std::size_t to = tail.find(" largest ");
  text = to == std::string::npos ? std::string() : tail.substr(from, to - from);
  return 1;
}

namespace {

// Reads a dump through: every byte goes to `take`, every byte but the last line (the trailer)
// into the digest. False with why when the stream cannot be read or `take` stops.
template <class Take>
bool read_dump(plinth::IO_Base& in, Digest& digest, std::string& head, std::string& tail, std::size_t& bytes,
               Take&& take, std::string& why) {
  std::vector<char> chunk(write_chunk);
  bytes = 0;
  for (;;) {
    const long long n = in.read(chunk.data(), chunk.size());
    if (n < 0) {
      why = "cannot read the backup stream";
      return false;
    }
    if (n == 0) break;
    const std::size_t got = static_cast<std::size_t>(n);
    bytes += got;
    if (head.size() < header_size) head.append(chunk.data(), std::min(got, header_size - head.size()));
    // Everything up to the last line break but one is certainly before the trailer: it goes into
    // the digest, and `tail` keeps only what follows that line break (one line, not the chunk).
    const char* p = chunk.data();
    const void* nl = got >= 2 ? ::memrchr(p, '\n', got - 1) : nullptr;
    if (nl != nullptr) {
      const std::size_t upto = static_cast<std::size_t>(static_cast<const char*>(nl) - p) + 1;
      digest.update(tail.data(), tail.size());
      digest.update(p, upto);
      tail.assign(p + upto, got - upto);
    } else if (!tail.empty() && tail.back() == '\n') {
      digest.update(tail.data(), tail.size());
      tail.assign(p, got);
    } else {
      tail.append(p, got);
    }
    if (!take(chunk.data(), got)) return false;
  }
  return true;
}

// The trailer's digest is the one computed, and its "largest" (a dump of the first format has
// none) is read into `largest`.
bool check_trailer(const std::string& tail, const std::string& digest_hex, std::size_t& largest, std::string& why) {
  if (tail.compare(0, std::strlen(trailer_start), trailer_start) != 0 || tail.empty() || tail.back() != '\n') {
    why = "the backup is truncated";
    return false;
  }
  const std::string::size_type at = tail.find(" sha256 ");
  if (at == std::string::npos || tail.substr(at + 8, tail.size() - at - 9) != digest_hex) {
    why = "the backup is damaged (checksum mismatch)";
    return false;
  }
  const std::string::size_type l = tail.find(" largest ");
  largest = l == std::string::npos ? 0 : static_cast<std::size_t>(std::strtoull(tail.c_str() + l + 9, nullptr, 10));
  return true;
}

// The restore's first error, kept while clean-up runs.
struct First_Error {
  int code = 0;
  std::string text;
  void keep(Connection& c, const std::string& context = std::string()) {
    if (code != 0) return;
    code = c.errnum() != 0 ? c.errnum() : CR_UNKNOWN_ERROR;
    text = context.empty() ? std::string(c.errmsg()) : context + ": " + c.errmsg();
  }
};

std::string lock_name(const std::string& db) { return Connection::server_lock_name("tessark-restore/" + db); }

// One restore under way: the plan of the dump, the database as it is, the staged objects.
class Restore_Run {
public:
  Restore_Run(Connection& c, const Plan& plan) : c_(c), plan_(plan) {}

  // Objects of the database now (all kinds), by the server's lists.
  bool list_live();
  // Drops whatever carries the reserved prefix: a killed restore's leftovers, or this one's
  // staged objects after a failure.
  bool drop_reserved();
  // Checks what can be checked before anything is touched.
  bool precheck(std::size_t largest, std::size_t bytes, std::string& why);
  // The dump's sequences and tables under the prefix.
  bool stage_tables(First_Error& err);
  // Its routines and triggers tried under the prefix, and the rights views and events need.
  bool try_bodies(First_Error& err);
  // Rows: rows_begin() before the first INSERT, insert() for each (sent to the server, its
  // answer read with the next one), rows_done() after the last; rows_abandon() on failure.
  bool rows_begin();
  bool insert(const std::string& s, const std::string& table, std::size_t after, std::size_t values, long long number,
              First_Error& err);
  bool rows_done(First_Error& err);
  void rows_abandon();
  // The rows of a dump of the first format, read in a second pass.
  bool load(plinth::IO_Base& in, const std::string& digest_hex, First_Error& err);
  bool swap(First_Error& err);
  bool finish(First_Error& err);

private:
  struct Live {
    std::string name, type;
  };
  bool run(const std::string& sql, First_Error& err, const std::string& context) {
    if (c_.simple(sql)) return true;
    err.keep(c_, context);
    return false;
  }
  std::string staged(const std::string& table) const {
    const auto it = plan_.tables.find(table);
    return it == plan_.tables.end() ? table : reserved + "new_" + std::to_string(it->second);
  }
  bool live_sequence(const std::string& name) const {
    for (const Live& l : tables_) {
      if (l.name == name) return l.type == "SEQUENCE";
    }
    return false;
  }
  std::string rewritten(const Definition& d, std::vector<std::string>* fixups) const;
  // Whether the restore moves a live table, sequence or view away.
  bool replaced(const Live& l) const {
    if (plan_.version() >= 2) return true;
    return l.type == "BASE TABLE" || l.type == "VIEW" || plan_.tables.count(l.name) != 0;
  }

  bool probe(First_Error& err);
  // Reads the answer to the statement sent last, if any.
  bool wait(First_Error& err);

  Connection& c_;
  const Plan& plan_;
  // The server's max_allowed_packet (0: not told); whether it is a Galera node, and then the
  // largest piece of rows sent in one statement.
  std::size_t packet_limit_ = 0;
  bool galera_ = false;
  std::size_t piece_ = 0;
  bool probed_views_ = false;
  bool probed_events_ = false;
  // The rows: the table being loaded, whether its transaction is open, the statement on the wire
  // (where it stands in the stream; empty when none is) and its text.
  std::string current_;
  bool open_ = false;
  std::string pending_;
  std::string sql_;
  std::vector<Live> tables_;
  std::vector<std::vector<std::string>> routines_, triggers_, events_;
  std::vector<std::string> fixups_;
  std::vector<std::pair<std::string, std::string>> old_;  // (old name, type) after the swap
};

bool Restore_Run::list_live() {
  std::vector<std::vector<std::string>> rows;
  if (!text_rows(c_, "SELECT TABLE_NAME, TABLE_TYPE FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE()",
                 rows)) {
    return false;
  }
  tables_.clear();
  for (auto& r : rows) tables_.push_back({r[0], r[1]});
  return text_rows(c_,
                   "SELECT ROUTINE_NAME, ROUTINE_TYPE FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = "
                   "DATABASE()",
                   routines_) &&
         text_rows(c_,
                   "SELECT TRIGGER_NAME, EVENT_OBJECT_TABLE FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = "
                   "DATABASE()",
                   triggers_) &&
         text_rows(c_, "SELECT EVENT_NAME FROM information_schema.EVENTS WHERE EVENT_SCHEMA = DATABASE()", events_);
}

bool Restore_Run::drop_reserved() {
  if (!list_live()) return false;
  auto ours = [](const std::string& n) { return n.compare(0, reserved.size(), reserved) == 0; };
  std::string tables, views;
  for (const Live& l : tables_) {
    if (!ours(l.name)) continue;
    std::string& list = l.type == "VIEW" ? views : tables;
    list += (list.empty() ? "" : ", ") + quote_name(l.name);
  }
  if (!tables.empty() && !c_.simple("DROP TABLE IF EXISTS " + tables)) return false;
  if (!views.empty() && !c_.simple("DROP VIEW IF EXISTS " + views)) return false;
  for (const auto& r : routines_) {
    if (ours(r[0]) && (r[1] == "PROCEDURE" || r[1] == "FUNCTION") &&
        !c_.simple("DROP " + r[1] + " IF EXISTS " + quote_name(r[0]))) {
      return false;
    }
  }
  for (const auto& e : events_) {
    if (ours(e[0]) && !c_.simple("DROP EVENT IF EXISTS " + quote_name(e[0]))) return false;
  }
  return list_live();
}

bool Restore_Run::precheck(std::size_t largest, std::size_t bytes, std::string& why) {
  std::string value;
  bool found = false;
  if (!text_value(c_, "SELECT @@max_allowed_packet", value, found)) return false;
  // A staged name may be longer than the one it stands for.
  const std::size_t need = largest + 64;
  const unsigned long long limit = std::strtoull(value.c_str(), nullptr, 10);
  if (found) packet_limit_ = static_cast<std::size_t>(limit);
  if (found && limit < need) {
    why = "the backup's largest statement is " + std::to_string(largest) +
          " bytes, more than the server's max_allowed_packet of " + std::to_string(limit) +
          " bytes (raise max_allowed_packet to at least " + std::to_string(need) + ")";
    return true;
  }
  // A Galera node replicates only InnoDB: a table of another engine would differ between nodes.
  if (text_value(c_, "SELECT @@wsrep_on", value, found) && found && (value == "1" || dump::lower(value) == "on")) {
    std::string names;
    for (const Definition& d : plan_.defs) {
      for (const std::string& e : d.engines) {
        if (dump::lower(e) != "innodb") {
          names += (names.empty() ? "" : ", ") + quote_name(d.name) + " (" + e + ")";
          break;
        }
      }
    }
    if (!names.empty()) {
      why = "the server is a Galera node, which does not replicate the engine of " + names;
      return true;
    }
  } else if (c_.broken()) {
    return false;
  }
  c_.ok();
  // Free room, where the server tells it (the disks plug-in): the staged copy sits beside the
  // live one until the swap.
  if (text_value(c_,
                 "SELECT Available * 1024 FROM information_schema.DISKS WHERE @@datadir LIKE CONCAT(Path, '%') "
                 "ORDER BY LENGTH(Path) DESC LIMIT 1",
                 value, found)) {
    const unsigned long long room = std::strtoull(value.c_str(), nullptr, 10);
    if (found && room < bytes) {
      why = "the server's data folder has " + std::to_string(room) + " bytes free and the backup holds " +
            std::to_string(bytes) + " bytes";
      return true;
    }
  } else if (c_.broken()) {
    return false;
  }
  c_.ok();
  if (plan_.version() < 2) {
    // That format holds no triggers: the tables it replaces must have none.
    std::string names;
    for (const auto& t : triggers_) {
      for (const Live& l : tables_) {
        if (l.name == t[1] && replaced(l)) names += (names.empty() ? "" : ", ") + quote_name(t[0]);
      }
    }
    if (!names.empty()) {
      why = "the backup is of the first dump format, which holds no triggers, and restoring it would remove trigger(s) " +
            names + "; drop them first or restore a newer backup";
      return true;
    }
  }
  return true;
}

std::string Restore_Run::rewritten(const Definition& d, std::vector<std::string>* fixups) const {
  const std::vector<Token>& t = d.tokens;
  struct Cut {
    std::size_t begin, end;
    std::string with;
  };
  std::vector<Cut> cuts;
  if (t.size() > 2) cuts.push_back({t[2].begin, t[2].end, quote_name(staged(d.name))});
  auto word = [&](std::size_t k, const char* w) {
    return k < t.size() && t[k].kind == Token::WORD && dump::lower(t[k].name) == w;
  };
  auto name = [&](std::size_t k) { return k < t.size() && (t[k].kind == Token::QUOTED_ID || t[k].kind == Token::WORD); };
  auto dot = [&](std::size_t k) { return k < t.size() && t[k].kind == Token::PUNCT && t[k].name == "."; };
  int depth = 0;
  std::string column;
  bool column_next = false;
  for (std::size_t k = 3; k < t.size(); ++k) {
    if (t[k].kind == Token::PUNCT) {
      const char c = t[k].name[0];
      if (c == '(') {
        ++depth;
        column_next = depth == 1;
      } else if (c == ')') {
        --depth;
      } else if (c == ',' && depth == 1) {
        column_next = true;
      }
      continue;
    }
    if (column_next) {
      column_next = false;
      if (t[k].kind == Token::QUOTED_ID) column = t[k].name;
    }
    // CONSTRAINT `c` FOREIGN KEY: foreign key names are unique in the whole database, so the staged
    // table's may not be the live one's. A name of the server's own form (<table>_ibfk_<n>) is
    // given the staged table's form, which the swap renames back; another name is given one of
    // that form too and set again after the swap, once the former table has gone.
    if (word(k, "constraint") && depth == 1 && k + 2 < t.size() && t[k + 1].kind == Token::QUOTED_ID &&
        word(k + 2, "foreign")) {
      const std::string& cn = t[k + 1].name;
      const std::string own = d.name + "_ibfk_";
      const bool generated = cn.size() > own.size() && cn.compare(0, own.size(), own) == 0 &&
                             cn.find_first_not_of("0123456789", own.size()) == std::string::npos;
      const std::string number = generated ? cn.substr(own.size()) : std::to_string(9000 + k);
      cuts.push_back({t[k + 1].begin, t[k + 1].end, quote_name(staged(d.name) + "_ibfk_" + number)});
      if (!generated && fixups != nullptr) {
        int local = 0;
        std::size_t e = k + 2;
        for (; e < t.size(); ++e) {
          if (t[e].kind != Token::PUNCT) continue;
          const char c = t[e].name[0];
          if (c == '(') ++local;
          if (c == ')' && --local < 0) break;
          if (c == ',' && local == 0) break;
        }
        fixups->push_back("ALTER TABLE " + quote_name(d.name) + " DROP FOREIGN KEY " +
                          quote_name(d.name + "_ibfk_" + number) + ", ADD CONSTRAINT " + quote_name(cn) + " " +
                          d.text.substr(t[k + 2].begin, t[e - 1].end - t[k + 2].begin));
      }
    }
    // REFERENCES [`db`.]`t`: a table of the dump is referred to by its staged name, which the
    // swap renames along with the reference.
    if (word(k, "references")) {
      std::size_t first = k + 1, target = k + 1;
      if (name(k + 1) && dot(k + 2) && name(k + 3)) target = k + 3;
      if (name(target) && plan_.tables.count(t[target].name) != 0 &&
          plan_.defs[plan_.tables.at(t[target].name)].kind == Definition::TABLE) {
        cuts.push_back({t[first].begin, t[target].end, quote_name(staged(t[target].name))});
      }
      continue;
    }
    // nextval([`db`.]`s`): a sequence of the dump. When the database already has a sequence of
    // that name the live one stands in until the swap; otherwise the staged one does, and the
    // default names the sequence again after the swap.
    if ((word(k, "nextval") || word(k, "lastval")) && k + 1 < t.size() && t[k + 1].name == "(" && depth == 1) {
      std::size_t first = k + 2, target = k + 2;
      if (name(k + 2) && dot(k + 3) && name(k + 4)) target = k + 4;
      if (!name(target) || target + 1 >= t.size() || t[target + 1].name != ")") continue;
      const std::string seq = t[target].name;
      const auto it = plan_.tables.find(seq);
      if (it == plan_.tables.end() || plan_.defs[it->second].kind != Definition::SEQUENCE) continue;
      if (live_sequence(seq)) {
        cuts.push_back({t[first].begin, t[target].end, quote_name(seq)});
      } else {
        cuts.push_back({t[first].begin, t[target].end, quote_name(staged(seq))});
        if (fixups != nullptr && !column.empty()) {
          fixups->push_back("ALTER TABLE " + quote_name(d.name) + " ALTER COLUMN " + quote_name(column) +
                            " SET DEFAULT " + t[k].name + "(" + quote_name(seq) + ")");
        }
      }
    }
  }
  std::sort(cuts.begin(), cuts.end(), [](const Cut& a, const Cut& b) { return a.begin < b.begin; });
  std::string out;
  std::size_t copied = 0;
  for (const Cut& cut : cuts) {
    if (cut.begin < copied) continue;
    out.append(d.text, copied, cut.begin - copied);
    out += cut.with;
    copied = cut.end;
  }
  out.append(d.text, copied, std::string::npos);
  return out;
}

bool Restore_Run::stage_tables(First_Error& err) {
  // Probes for the rights the steps after the swap need, made and dropped under the prefix. A
  // dump read in one pass names its views and events only after its rows: the probes then run
  // with the trial of the routines (try_bodies), still before the swap.
  if (!probe(err)) return false;
  // Sequences first: a table's default may draw on one.
  for (const int pass : {0, 1}) {
    for (std::size_t i = 0; i < plan_.defs.size(); ++i) {
      const Definition& d = plan_.defs[i];
      if (d.kind != (pass == 0 ? Definition::SEQUENCE : Definition::TABLE)) continue;
      const std::string where = "statement " + std::to_string(d.number) + " of the backup (" + kind_name(d.kind) +
                                " " + quote_name(d.name) + ")";
      if (!run(rewritten(d, &fixups_), err, where)) return false;
      if (d.kind == Definition::SEQUENCE && !d.value.empty() &&
          !run("DO SETVAL(" + quote_name(staged(d.name)) + ", " + d.value, err, where)) {
        return false;
      }
    }
  }
  return true;
}

bool Restore_Run::probe(First_Error& err) {
  bool views = false, events = false;
  for (const Definition& d : plan_.defs) {
    views = views || d.kind == Definition::VIEW;
    events = events || d.kind == Definition::EVENT;
  }
  const std::string probe = quote_name(reserved + "probe");
  if (views && !probed_views_) {
    probed_views_ = true;
    if (!(run("CREATE VIEW " + probe + " AS SELECT 1 AS `x`", err, "checking the right to create views") &&
          run("DROP VIEW " + probe, err, "checking the right to create views"))) {
      return false;
    }
  }
  if (events && !probed_events_) {
    probed_events_ = true;
    if (!(run("CREATE EVENT " + probe + " ON SCHEDULE AT '2037-12-31 00:00:00' DISABLE DO DO 0", err,
              "checking the right to create events") &&
          run("DROP EVENT " + probe, err, "checking the right to create events"))) {
      return false;
    }
  }
  return true;
}

bool Restore_Run::try_bodies(First_Error& err) {
  if (!probe(err)) return false;
  // Routines and triggers are tried under the prefix (triggers on the staged tables), so that a
  // definition this server refuses stops the restore before the swap.
  for (std::size_t i = 0; i < plan_.defs.size(); ++i) {
    const Definition& d = plan_.defs[i];
    if (d.kind != Definition::PROCEDURE && d.kind != Definition::FUNCTION && d.kind != Definition::TRIGGER) continue;
    const std::string where = "statement " + std::to_string(d.number) + " of the backup (" + kind_name(d.kind) + " " +
                              quote_name(d.name) + ")";
    const std::string trial = reserved + "try_" + std::to_string(i);
    std::size_t k = 0;
    while (k < d.tokens.size() && !(d.tokens[k].kind == Token::QUOTED_ID)) ++k;
    std::string text = d.text.substr(0, d.tokens[k].begin) + quote_name(trial);
    std::size_t copied = d.tokens[k].end;
    if (d.kind == Definition::TRIGGER) {
      const Token& table = d.tokens[6];
      text += d.text.substr(copied, table.begin - copied) + quote_name(staged(d.table));
      copied = table.end;
    }
    text += d.text.substr(copied);
    const char* kind = d.kind == Definition::TRIGGER ? "TRIGGER" : (d.kind == Definition::PROCEDURE ? "PROCEDURE" : "FUNCTION");
    if (!run("SET SESSION sql_mode = '" + d.sql_mode + "'", err, where) || !run(text, err, where) ||
        !run(std::string("DROP ") + kind + " " + quote_name(trial), err, where) ||
        !run(std::string("SET SESSION sql_mode = '") + load_mode + "'", err, where)) {
      return false;
    }
  }
  return true;
}

bool Restore_Run::rows_begin() {
  // Rows of one table in one transaction: the bulk load into an empty table, and no transaction
  // the size of the whole database. A Galera node replicates each transaction as one write set,
  // which it refuses past its limit (wsrep_max_ws_size): there each statement commits by itself,
  // cut into statements of at most a quarter of the limit (the staged table is not live, so
  // nothing is seen half-loaded), so that a table of any size restores. Only a single row
  // larger than the limit cannot go.
  std::string value;
  bool found = false;
  galera_ = text_value(c_, "SELECT @@wsrep_on", value, found) && found && (value == "1" || dump::lower(value) == "on");
  if (c_.broken()) return false;
  c_.ok();
  if (galera_) {
    if (!text_value(c_, "SELECT @@wsrep_max_ws_size", value, found)) return false;
    const unsigned long long limit = found ? std::strtoull(value.c_str(), nullptr, 10) : 0;
    piece_ = limit == 0 ? 0 : static_cast<std::size_t>(std::max(limit / 4, 1ULL));
  }
  return true;
}

// Where each row of the checked rows text `s` (from `at`) ends, one past its ')'.
std::vector<std::size_t> row_ends(const std::string& s, std::size_t at) {
  std::vector<std::size_t> ends;
  int depth = 0;
  for (std::size_t i = at; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\'') {
      for (++i; i < s.size(); ++i) {
        if (s[i] == '\\') {
          ++i;
        } else if (s[i] == '\'') {
          if (i + 1 < s.size() && s[i + 1] == '\'') {
            ++i;
          } else {
            break;
          }
        }
      }
    } else if (c == '(') {
      ++depth;
    } else if (c == ')' && --depth == 0) {
      ends.push_back(i + 1);
    }
  }
  return ends;
}

bool Restore_Run::insert(const std::string& s, const std::string& table, std::size_t after, std::size_t values,
                         long long number, First_Error& err) {
  const std::string where = "statement " + std::to_string(number) + " of the backup (INSERT INTO " + quote_name(table) + ")";
  const std::string target = quote_name(staged(table));
  if (packet_limit_ != 0 && s.size() + target.size() > packet_limit_) {
    c_.fail(CR_UNKNOWN_ERROR, where + " is " + std::to_string(s.size()) +
                                  " bytes, more than the server's max_allowed_packet of " + std::to_string(packet_limit_) +
                                  " bytes (raise max_allowed_packet to at least " + std::to_string(s.size() + 64) + ")");
    err.keep(c_);
    return false;
  }
  if (!wait(err)) return false;
  if (table != current_ && !galera_) {
    if (open_ && !run("COMMIT", err, "committing the rows of " + quote_name(current_))) return false;
    open_ = false;
    if (!run("START TRANSACTION", err, where)) return false;
    open_ = true;
  }
  current_ = table;
  sql_.assign("INSERT INTO ");
  sql_ += target;
  if (galera_ && piece_ != 0 && s.size() - values > piece_) {
    // In pieces of whole rows, each committed by itself.
    sql_.append(s, after, values - after);
    const std::size_t head = sql_.size();
    const std::vector<std::size_t> ends = row_ends(s, values);
    std::size_t from = values;
    for (std::size_t k = 0; k < ends.size(); ++k) {
      if (k + 1 < ends.size() && ends[k + 1] - from <= piece_) continue;
      sql_.resize(head);
      sql_ += '\n';
      // From the first '(' of the piece: the separator before it stays behind.
      const std::size_t open = s.find('(', from);
      sql_.append(s, open, ends[k] - open);
      if (!run(sql_, err, where)) return false;
      from = ends[k];
    }
    return true;
  }
  sql_.append(s, after, std::string::npos);
  // Sent now, answered when the next statement is ready (or at rows_done): the server runs it
  // while the stream is read on.
  if (!c_.ready()) {
    err.keep(c_, where);
    return false;
  }
  if (mysql_send_query(c_.handle(), sql_.data(), static_cast<unsigned long>(sql_.size())) != 0) {
    c_.fail_mysql();
    err.keep(c_, where);
    return false;
  }
  pending_ = where;
  return true;
}

bool Restore_Run::wait(First_Error& err) {
  if (pending_.empty()) return true;
  std::string where;
  where.swap(pending_);
  if (mysql_read_query_result(c_.handle()) != 0) {
    c_.fail_mysql();
    err.keep(c_, where);
    return false;
  }
  c_.ok();
  return true;
}

bool Restore_Run::rows_done(First_Error& err) {
  if (!wait(err)) return false;
  if (open_ && !run("COMMIT", err, "committing the rows of " + quote_name(current_))) return false;
  open_ = false;
  return true;
}

void Restore_Run::rows_abandon() {
  if (!pending_.empty()) {
    pending_.clear();
    // Its error, if any, comes after the one that stopped the restore.
    if (mysql_read_query_result(c_.handle()) != 0) c_.fail_mysql();
  }
  if (open_ && !c_.broken()) c_.simple("ROLLBACK");
  open_ = false;
}

bool Restore_Run::load(plinth::IO_Base& in, const std::string& digest_hex, First_Error& err) {
  // The second pass over a dump of the first format: the rows only, checked again (the stream is
  // read anew and runs only as it was checked).
  dump::Splitter splitter;
  Digest digest;
  std::string head, tail, why;
  std::size_t bytes = 0;
  long long number = 0;
  auto take = [&](const char* p, std::size_t n) {
    return splitter.feed(p, n, [&](const std::string& s) {
      ++number;
      if (!starts_with(s, "INSERT INTO `")) return true;
      std::string table;
      std::size_t after = 0, values = 0;
      if (!parse_insert(s, table, after, why, &values) || plan_.tables.count(table) == 0) {
        why = "statement " + std::to_string(number) + " of the backup changed since it was checked";
        return false;
      }
      return insert(s, table, after, values, number, err);
    });
  };
  const bool read = read_dump(in, digest, head, tail, bytes, take, why);
  if (!read) {
    rows_abandon();
    if (err.code == 0) {
      c_.fail(CR_UNKNOWN_ERROR, why.empty() ? "cannot read the backup stream" : why);
      err.keep(c_);
    }
    return false;
  }
  if (!rows_done(err)) return false;
  if (digest.hex() != digest_hex || !splitter.clean()) {
    c_.fail(CR_UNKNOWN_ERROR, "the backup changed while it was restored");
    err.keep(c_);
    return false;
  }
  return true;
}

bool Restore_Run::swap(First_Error& err) {
  std::string rename;
  for (std::size_t i = 0; i < tables_.size(); ++i) {
    const Live& l = tables_[i];
    if (!replaced(l)) continue;
    const std::string old = reserved + "old_" + std::to_string(i);
    rename += (rename.empty() ? "" : ", ") + quote_name(l.name) + " TO " + quote_name(old);
    old_.push_back({old, l.type});
  }
  for (const auto& entry : plan_.tables) {
    rename += (rename.empty() ? "" : ", ") + quote_name(staged(entry.first)) + " TO " + quote_name(entry.first);
  }
  if (rename.empty()) return true;
  // One statement: every live table is replaced at once, or none is.
  return run("RENAME TABLE " + rename, err, "replacing the tables");
}

bool Restore_Run::finish(First_Error& err) {
  const std::string after = "the tables were replaced, but ";
  std::string tables, views;
  for (const auto& o : old_) {
    std::string& list = o.second == "VIEW" ? views : tables;
    list += (list.empty() ? "" : ", ") + quote_name(o.first);
  }
  if (!tables.empty() && !run("DROP TABLE IF EXISTS " + tables, err, after + "dropping the former ones failed")) {
    return false;
  }
  if (!views.empty() && !run("DROP VIEW IF EXISTS " + views, err, after + "dropping the former views failed")) {
    return false;
  }
  for (const std::string& f : fixups_) {
    if (!run(f, err, after + "a sequence default could not be set again")) return false;
  }
  if (plan_.version() >= 2) {
    for (const auto& r : routines_) {
      if ((r[1] == "PROCEDURE" || r[1] == "FUNCTION") &&
          !run("DROP " + r[1] + " IF EXISTS " + quote_name(r[0]), err, after + "dropping the former routines failed")) {
        return false;
      }
    }
    for (const auto& e : events_) {
      if (!run("DROP EVENT IF EXISTS " + quote_name(e[0]), err, after + "dropping the former events failed")) return false;
    }
  }
  // Views in the dump's order; one that names a view made later (a dump of the first format is
  // in name order) waits for it.
  std::vector<const Definition*> pending;
  for (const Definition& d : plan_.defs) {
    if (d.kind == Definition::VIEW) pending.push_back(&d);
  }
  while (!pending.empty()) {
    std::vector<const Definition*> still;
    for (const Definition* d : pending) {
      if (c_.simple(d->text)) continue;
      if (c_.broken() || c_.errnum() != ER_NO_SUCH_TABLE) {
        err.keep(c_, after + "statement " + std::to_string(d->number) + " (view " + quote_name(d->name) + ") failed");
        return false;
      }
      still.push_back(d);
    }
    if (still.size() == pending.size()) {
      c_.simple(still.front()->text);
      err.keep(c_, after + "statement " + std::to_string(still.front()->number) + " (view " +
                       quote_name(still.front()->name) + ") failed");
      return false;
    }
    pending.swap(still);
  }
  c_.ok();
  for (const Definition& d : plan_.defs) {
    if (d.kind != Definition::TRIGGER && d.kind != Definition::PROCEDURE && d.kind != Definition::FUNCTION &&
        d.kind != Definition::EVENT) {
      continue;
    }
    const std::string where =
        after + "statement " + std::to_string(d.number) + " (" + kind_name(d.kind) + " " + quote_name(d.name) + ") failed";
    if (!run("SET SESSION sql_mode = '" + d.sql_mode + "'", err, where)) return false;
    if (d.kind == Definition::EVENT && !run("SET SESSION time_zone = '" + d.time_zone + "'", err, where)) return false;
    if (!run(d.text, err, where)) return false;
  }
  return run(std::string("SET SESSION sql_mode = '") + load_mode + "'", err, after + "a setting failed");
}

// The restore's session settings and its lock; end() puts the settings back and gives the lock
// back.
class Restore_Session {
public:
  explicit Restore_Session(Connection& c) : c_(c) {}
  bool start(const Plan& plan, First_Error& err);
  void end(First_Error& err);
  bool locked() const { return locked_; }

private:
  Connection& c_;
  bool saved_ = false;
  bool charset_changed_ = false;
  bool history_saved_ = false;
  bool locked_ = false;
};

bool Restore_Session::start(const Plan& plan, First_Error& err) {
  const bool v2 = plan.version() >= 2;
  // The restore's settings: rows as written (a dump of this format is utf8mb4 text with instants
  // in UTC; one of the first format was written in the record's character set and the session's
  // zone), no checks that the staged load does not need, and a bounded wait for the swap's locks
  // (inside the read timeout, which would otherwise end the connection first).
  const long long timeout = c_.db().connect_timeout();
  const long long wait = timeout <= 0 ? 60 : (timeout > 1 ? timeout - 1 : 1);
  saved_ = c_.simple("SET @tessark_sql_mode = @@SESSION.sql_mode, @tessark_fk = @@SESSION.foreign_key_checks, "
                     "@tessark_uc = @@SESSION.unique_checks, @tessark_tz = @@SESSION.time_zone, "
                     "@tessark_lw = @@SESSION.lock_wait_timeout");
  bool good = saved_ && c_.simple(std::string("SET SESSION sql_mode = '") + load_mode +
                                  "', SESSION foreign_key_checks = 0, SESSION unique_checks = 0, SESSION lock_wait_timeout = " +
                                  std::to_string(wait) + (v2 ? ", SESSION time_zone = '+00:00'" : ""));
  if (good && v2) {
    charset_changed_ = true;
    if (mysql_set_character_set(c_.handle(), "utf8mb4") != 0) good = c_.fail_mysql();
  }
  if (good && plan.history) {
    if (!c_.simple("SET @tessark_ih = @@SESSION.system_versioning_insert_history")) {
      if (!c_.broken()) {
        c_.fail(CR_UNKNOWN_ERROR,
                "the backup holds history rows of system-versioned tables, which this server cannot write back "
                "(it has no system_versioning_insert_history)");
      }
      good = false;
    } else {
      history_saved_ = true;
      good = c_.simple("SET SESSION system_versioning_insert_history = 1");
    }
  }
  if (!good) {
    err.keep(c_);
    return false;
  }
  // One restore of a database at a time: the prefix is shared.
  const std::string lock = c_.quote_string(lock_name(c_.db().name()));
  std::string value;
  bool found = false;
  good = text_value(c_, "SELECT GET_LOCK(" + lock + ", " + std::to_string(wait) + ")", value, found);
  if (good && value != "1") {
    good = c_.fail(ER_LOCK_WAIT_TIMEOUT, "another restore of this database is under way (waited " +
                                             std::to_string(wait) + " s)");
  }
  locked_ = good;
  if (!good) err.keep(c_);
  return good;
}

void Restore_Session::end(First_Error& err) {
  if (c_.broken()) return;
  if (locked_) c_.simple("DO RELEASE_LOCK(" + c_.quote_string(lock_name(c_.db().name())) + ")");
  locked_ = false;
  if (saved_ && !c_.simple("SET SESSION sql_mode = @tessark_sql_mode, SESSION foreign_key_checks = @tessark_fk, "
                           "SESSION unique_checks = @tessark_uc, SESSION time_zone = @tessark_tz, "
                           "SESSION lock_wait_timeout = @tessark_lw")) {
    err.keep(c_, "putting the session's settings back");
  }
  if (history_saved_ && !c_.simple("SET SESSION system_versioning_insert_history = @tessark_ih")) {
    err.keep(c_, "putting the session's settings back");
  }
  if (charset_changed_ && !c_.record_charset()) err.keep(c_, "putting the session's character set back");
}

}  // namespace

bool Connection::restore(plinth::Client_IO& io, const Backup_Set_Info& info) {
  const char* name = db().name().c_str();
  auto failed = [&]() {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to restore MySQL database '%s' from '%s': %s\n"), name, info.name.c_str(),
               errmsg_.c_str()));
    return false;
  };
  if (!ready()) return failed();
  std::unique_ptr<plinth::IO_Base> in = io.open_read(info.name);
  if (!in) return fail(CR_UNKNOWN_ERROR, "cannot open backup stream: " + std::string(std::strerror(errno))), failed();
  Digest digest;
  if (!digest.good()) return fail(CR_OUT_OF_MEMORY, "out of memory"), failed();
  // The stream's size, where the channel keeps it in a file: the free room is checked against it.
  std::size_t size = 0;
  {
    const std::string path = io.local_path(info.name);
    struct stat st;
    if (!path.empty() && ::stat(path.c_str(), &st) == 0) size = static_cast<std::size_t>(st.st_size);
  }

  // A dump of this format is read once: its tables are checked and staged as soon as the last
  // one is read, each later statement checked before it runs (rows into the staged tables; views,
  // triggers, routines and events only taken down), and the whole stream (header, order,
  // trailer, digest, every definition against the database) checked before the swap, so a
  // damaged or refused stream leaves the live database as it was. A dump of the first format is
  // checked whole first and read again for its rows.
  std::unique_ptr<Plan> plan;
  std::unique_ptr<Restore_Run> run;
  Restore_Session session(*this);
  First_Error err;
  enum Phase { DEFINITIONS, ROWS } phase = DEFINITIONS;
  bool stopped = false;  // a statement failed: err says what
  bool refused = false;
  bool foreign = false;
  std::string head, tail, why, early;
  dump::Splitter splitter;
  std::size_t bytes = 0;

  // Session, lock, checks, leftovers removed, tables staged, rows ready to go.
  auto start = [&](std::size_t largest) {
    if (!session.start(*plan, err)) return false;
    std::string reason;
    bool good = run->list_live() && run->precheck(largest, size, reason);
    if (good && !reason.empty()) good = fail(CR_UNKNOWN_ERROR, reason);
    if (!good) return err.keep(*this), false;
    if (!run->drop_reserved()) return err.keep(*this, "removing what an earlier restore left"), false;
    if (!run->stage_tables(err)) return false;
    if (!run->rows_begin()) return err.keep(*this), false;
    return true;
  };
  auto step = [&](const std::string& s) {
    const std::string at = "statement " + std::to_string(plan->statements + 1) + " of the backup: ";
    const bool insert = starts_with(s, "INSERT INTO `");
    const bool table_part = starts_with(s, "CREATE TABLE `") || starts_with(s, "CREATE SEQUENCE `") ||
                            starts_with(s, "DO SETVAL(") || starts_with(s, "DROP TABLE ") || starts_with(s, "DROP SEQUENCE ");
    if (phase == DEFINITIONS && !table_part && !starts_with(s, "SET ")) {
      // Every table is defined.
      if (!plan->finish_tables(db().name(), why)) return !(refused = true);
      if (!start(0)) return !(stopped = true);
      phase = ROWS;
    }
    if (phase != DEFINITIONS && table_part) {
      why = at + "a table or sequence defined after the rows";
      return !(refused = true);
    }
    if (!insert) return (refused = !plan->take(s, why)) == false;
    std::string table;
    std::size_t after = 0, values = 0;
    if (!plan->take_insert(s, table, after, values, why)) return !(refused = true);
    if (!run->insert(s, table, after, values, plan->statements, err)) return !(stopped = true);
    return true;
  };
  auto check = [&](const std::string& s) { return (refused = !plan->take(s, why)) == false; };
  auto feed = [&](const char* p, std::size_t n) {
    const bool go = plan->version() >= 2 ? splitter.feed(p, n, step) : splitter.feed(p, n, check);
    if (!go && !refused && !stopped) {
      refused = true;
      why = splitter.why();
    }
  };
  auto take = [&](const char* p, std::size_t n) {
    // Read on after a refusal all the same: a damaged stream is told as damaged, whatever it says.
    if (stopped) return false;
    if (refused || foreign) return true;
    if (!plan) {
      early.append(p, n);
      if (head.size() < header_size) return true;
      if (head == header_v1 || head == header_v2) {
        plan.reset(new (std::nothrow) Plan(head == header_v1 ? 1 : 2));
        if (plan) run.reset(new (std::nothrow) Restore_Run(*this, *plan));
      }
      if (!plan || !run) {
        foreign = true;
        return true;
      }
      feed(early.data(), early.size());
      early.clear();
      early.shrink_to_fit();
    } else {
      feed(p, n);
    }
    return !stopped;
  };
  std::string read_why;
  const bool read = read_dump(*in, digest, head, tail, bytes, take, read_why);
  in.reset();
  std::string digest_hex = digest.hex();
  std::size_t largest = 0;
  bool good = !stopped;
  if (good) {
    std::string bad;
    if (!read) {
      good = fail(CR_UNKNOWN_ERROR, read_why);
    } else if (!plan) {
      good = fail(CR_UNKNOWN_ERROR, "the backup is not a dump of this connector");
    } else if (!check_trailer(tail, digest_hex, largest, bad)) {
      good = fail(CR_UNKNOWN_ERROR, bad);
    } else if (refused) {
      good = fail(CR_UNKNOWN_ERROR, "the backup is refused: " + why);
    } else if (!splitter.clean()) {
      good = fail(CR_UNKNOWN_ERROR, "the backup ends inside a statement");
    } else if (plan->version() >= 2 && phase == DEFINITIONS && !plan->finish_tables(db().name(), why)) {
      good = fail(CR_UNKNOWN_ERROR, "the backup is refused: " + why);
    } else if (!plan->finish(db().name(), why)) {
      good = fail(CR_UNKNOWN_ERROR, "the backup is refused: " + why);
    }
    if (!good) err.keep(*this);
  }
  largest = std::max(largest, splitter.largest());
  if (good && plan->version() >= 2) {
    if (phase == DEFINITIONS) good = start(largest);
    good = good && run->rows_done(err) && run->try_bodies(err);
  } else if (good) {
    good = start(largest);
    if (good) {
      in = io.open_read(info.name);
      if (!in) {
        fail(CR_UNKNOWN_ERROR, "cannot open backup stream: " + std::string(std::strerror(errno)));
        err.keep(*this);
        good = false;
      } else {
        good = run->load(*in, digest_hex, err) && run->try_bodies(err);
      }
    }
  }
  if (!good && run) run->rows_abandon();
  bool swapped = false;
  if (good) {
    good = run->swap(err);
    swapped = good;
  }
  if (!good && !swapped && session.locked() && !broken_) {
    // Before the swap: the live database is as it was; what was staged goes.
    run->drop_reserved();
  }
  if (good) good = run->finish(err);
  session.end(err);
  if (err.code != 0) {
    // The error that stopped the restore is the one reported, whatever clean-up said since.
    fail(err.code, err.text);
    good = false;
  }
  if (!good) return failed();
  ACE_DEBUG((LM_INFO, ACE_TEXT("Restored MySQL database '%s' from '%s' (%q statements).\n"), name, info.name.c_str(),
             static_cast<ACE_INT64>(plan->statements)));
  return ok();
}

}  // namespace mysql
}  // namespace database
