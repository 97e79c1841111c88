/*
 * Holds the shared text work of the dump writer and restore: the lexer, the definition checks,
 * qualifier stripping, and the non-template parts of Splitter. lex turns one statement into Tokens
 * under a Lex_Mode built from its sql_mode. check_table and check_body walk those tokens, and both
 * pass through check_qualifiers, which refuses any name before a '.' that is outside an allowed
 * set or is a system schema. strip_qualifier lexes again and copies the original text around each
 * qualifier of the given database. Splitter::split runs feed and then finish over one whole
 * string, and feed calls delimiter_line when a "DELIMITER " line ends.
 */
#include "connectors/mysql/mysql_dump_text.h"

#include <cstring>

namespace database {
namespace mysql {
namespace dump {

namespace {

// Bytes of 0x80 and above count as word characters, so each byte of a multibyte character stays
// inside one WORD instead of becoming PUNCT.
bool word_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         c >= 0x80;
}

bool blank(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\v'; }

bool is_name(const Token& t) { return t.kind == Token::WORD || t.kind == Token::QUOTED_ID; }

// Callers pass k - 1 at k = 0; that wraps to the largest size_t and fails the bound check, so the
// answer is false. name[0] exists because lex gives every PUNCT a one-character name.
bool is_punct(const std::vector<Token>& t, std::size_t k, char c) {
  return k < t.size() && t[k].kind == Token::PUNCT && t[k].name[0] == c;
}

// `w` must be lower case, since only the token side is lowered.
bool is_word(const std::vector<Token>& t, std::size_t k, const char* w) {
  return k < t.size() && t[k].kind == Token::WORD && lower(t[k].name) == w;
}

const char* const system_schemas[] = {"information_schema", "mysql", "performance_schema", "sys"};

bool system_schema(const std::string& lowered) {
  for (const char* s : system_schemas) {
    if (lowered == s) return true;
  }
  return false;
}

std::string shown(const Token& t) { return t.kind == Token::QUOTED_ID ? "`" + t.name + "`" : t.name; }

// Names before a '.', and the forbidden words of `words` (upper case), checked alike by both.
bool check_qualifiers(const std::vector<Token>& t, std::size_t from, const std::set<std::string>& allowed,
                      std::string& why) {
  // Looks at every triple "a . b". Because lex types any word that starts with a digit as NUMBER,
  // a name such as 1t in "1t.x" arrives as NUMBER and is checked only when a name follows the dot.
  for (std::size_t k = from; k + 2 < t.size(); ++k) {
    const Token& a = t[k];
    if (!(is_name(a) || a.kind == Token::NUMBER) || !is_punct(t, k + 1, '.')) continue;
    const Token& b = t[k + 2];
    if (!(is_name(b) || (b.kind == Token::PUNCT && b.name[0] == '*'))) continue;
    // "1.5" is a number, not a name.
    if (a.kind == Token::NUMBER && b.kind != Token::QUOTED_ID && b.kind != Token::WORD) continue;
    if (a.kind == Token::NUMBER && b.kind == Token::WORD && !b.name.empty() && b.name[0] >= '0' && b.name[0] <= '9') {
      continue;
    }
    const std::string q = lower(a.name);
    // A system schema is refused even when it is allowed: with a scope db of "sys", "sys.t" still
    // fails. `allowed` must hold lower-case names, because q is lowered.
    if (allowed.count(q) == 0 || system_schema(q)) {
      why = "names " + shown(a) + "." + shown(b) + ", outside the database";
      return false;
    }
  }
  return true;
}

}  // namespace

// Only ASCII A-Z changes; bytes of 0x80 and above pass through as they are.
std::string lower(const std::string& s) {
  std::string out = s;
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

Lex_Mode Lex_Mode::of(const std::string& sql_mode) {
  Lex_Mode m;
  std::string word;
  // The trailing ',' makes the loop test the last word too. For example,
  // "ansi,no_backslash_escapes" sets ansi_quotes and clears backslash.
  const std::string upper = sql_mode + ",";
  for (const char c : upper) {
    if (c != ',') {
      word += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
      continue;
    }
    if (word == "ANSI_QUOTES" || word == "ANSI" || word == "ORACLE" || word == "DB2" || word == "MSSQL" ||
        word == "POSTGRESQL" || word == "MAXDB") {
      m.ansi_quotes = true;
    }
    if (word == "NO_BACKSLASH_ESCAPES") m.backslash = false;
    word.clear();
  }
  return m;
}

std::vector<std::string> Splitter::split(const std::string& text) {
  std::vector<std::string> out;
  Splitter s;
  auto keep = [&out](const std::string& statement) {
    out.push_back(statement);
    return true;
  };
  // A DELIMITER line the splitter does not know stops it: that line is the last statement, for
  // the server to refuse with its own message, and nothing after it runs.
  if (!s.feed(text.data(), text.size(), keep)) {
    // delimiter_line failed before feed cleared stmt_, so stmt_ still holds the refused "DELIMITER
    // ..." line without its newline.
    out.push_back(s.stmt_);
    return out;
  }
  s.finish(keep);
  return out;
}

bool Splitter::delimiter_line() {
  // feed calls this only when stmt_ starts with the 10 characters "DELIMITER " and holds no
  // newline. Trailing blanks and '\r' are trimmed, so "DELIMITER ;;\r" is accepted.
  std::string value = stmt_.substr(10);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\r' || value.back() == '\t')) value.pop_back();
  if (value == ";;") {
    double_ = true;
  } else if (value == ";") {
    double_ = false;
  } else {
    why_ = "the backup sets a delimiter a dump never sets: " + value.substr(0, 20);
    return false;
  }
  // A ';' counted before the switch must not pair with the next one into a ";;" delimiter.
  semi_pending_ = false;
  return true;
}

bool lex(const std::string& s, const Lex_Mode& mode, std::vector<Token>& out, std::string& why) {
  out.clear();
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const char c = s[i];
    if (blank(c)) {
      ++i;
      continue;
    }
    // "--" starts a comment only before a byte of at most ' ' or the end, so "a--b" lexes as a, -,
    // -, b.
    if (c == '#' || (c == '-' && i + 1 < n && s[i + 1] == '-' && (i + 2 == n || static_cast<unsigned char>(s[i + 2]) <= ' '))) {
      const std::size_t nl = s.find('\n', i);
      i = nl == std::string::npos ? n : nl + 1;
      continue;
    }
    if (c == '/' && i + 1 < n && s[i + 1] == '*') {
      if ((i + 2 < n && s[i + 2] == '!') || s.compare(i + 2, 2, "M!") == 0) {
        why = "it holds a versioned comment (/*!...*/)";
        return false;
      }
      const std::size_t close = s.find("*/", i + 2);
      if (close == std::string::npos) {
        why = "it ends inside a comment";
        return false;
      }
      i = close + 2;
      continue;
    }
    Token t;
    t.begin = i;
    // A doubled quote inside gives one literal character: `a``b` becomes the name a`b.
    if (c == '`' || (c == '"' && mode.ansi_quotes)) {
      std::string name;
      std::size_t j = i + 1;
      for (;;) {
        if (j >= n) {
          why = "it ends inside a quoted name";
          return false;
        }
        if (s[j] == c) {
          if (j + 1 < n && s[j + 1] == c) {
            name += c;
            j += 2;
            continue;
          }
          ++j;
          break;
        }
        name += s[j++];
      }
      t.kind = Token::QUOTED_ID;
      t.name = std::move(name);
      t.end = j;
    } else if (c == '\'' || c == '"') {
      std::size_t j = i + 1;
      for (;;) {
        if (j >= n) {
          why = "it ends inside a string";
          return false;
        }
        if (s[j] == '\\' && mode.backslash) {
          j += 2;
          continue;
        }
        if (s[j] == c) {
          if (j + 1 < n && s[j + 1] == c) {
            j += 2;
            continue;
          }
          ++j;
          break;
        }
        ++j;
      }
      t.kind = Token::STRING;
      t.end = j;
    } else if (c == '@') {
      std::size_t j = i + 1;
      if (j < n && s[j] == '@') {
        // @@name, @@scope.name
        ++j;
        const std::size_t a = j;
        while (j < n && word_char(static_cast<unsigned char>(s[j]))) ++j;
        std::string name = lower(s.substr(a, j - a));
        if (j + 1 < n && s[j] == '.' && word_char(static_cast<unsigned char>(s[j + 1]))) {
          const std::size_t b = ++j;
          while (j < n && word_char(static_cast<unsigned char>(s[j]))) ++j;
          name += "." + lower(s.substr(b, j - b));
        }
        t.kind = Token::SYSVAR;
        t.name = std::move(name);
      } else {
        if (j < n && (s[j] == '\'' || s[j] == '"' || s[j] == '`')) {
          const char q = s[j];
          const std::size_t close = s.find(q, j + 1);
          if (close == std::string::npos) {
            why = "it ends inside a quoted name";
            return false;
          }
          j = close + 1;
        } else {
          while (j < n && (word_char(static_cast<unsigned char>(s[j])) || s[j] == '.')) ++j;
        }
        t.kind = Token::USERVAR;
      }
      t.end = j;
    } else if (word_char(static_cast<unsigned char>(c))) {
      std::size_t j = i;
      while (j < n && word_char(static_cast<unsigned char>(s[j]))) ++j;
      // A word that begins with a digit is a NUMBER, so "1e5" and "1t" are both NUMBER.
      t.kind = c >= '0' && c <= '9' ? Token::NUMBER : Token::WORD;
      t.name = s.substr(i, j - i);
      t.end = j;
    } else {
      // Every other character is its own token, so ":=" lexes as ':' then '='.
      t.kind = Token::PUNCT;
      t.name = std::string(1, c);
      t.end = i + 1;
    }
    i = t.end;
    out.push_back(std::move(t));
  }
  return true;
}

bool check_table(const std::vector<Token>& t, const Scope& scope, std::string& why) {
  std::set<std::string> allowed;
  // Only the database's own name may qualify here, so even "t2.c" that names another of its tables
  // is refused.
  allowed.insert(scope.db);
  if (!check_qualifiers(t, 0, allowed, why)) return false;
  for (std::size_t k = 0; k < t.size(); ++k) {
    if (t[k].kind != Token::WORD) continue;
    const std::string w = lower(t[k].name);
    if (w == "select" || w == "directory" || w == "union" || w == "connection") {
      why = "it holds " + t[k].name + ", which a table definition of this database never needs";
      return false;
    }
    // Only the "ENGINE = name" form is read. For example, "ENGINE=FEDERATED" is refused.
    if (w == "engine" && is_punct(t, k + 1, '=') && k + 2 < t.size()) {
      const std::string e = lower(t[k + 2].name);
      if (e == "mrg_myisam" || e == "merge" || e == "federated" || e == "federatedx" || e == "connect" ||
          e == "spider" || e == "oqgraph") {
        why = "its engine " + t[k + 2].name + " keeps rows elsewhere";
        return false;
      }
    }
  }
  return true;
}

bool check_body(const std::vector<Token>& t, std::size_t from, const Scope& scope, std::string& why) {
  std::set<std::string> allowed = scope.objects;
  allowed.insert(scope.db);
  // Lets trigger bodies use NEW.col and OLD.col.
  allowed.insert("new");
  allowed.insert("old");
  // Aliases: a name right after AS, or right after one of the database's objects.
  for (std::size_t k = from + 1; k < t.size(); ++k) {
    if (!is_name(t[k]) || is_punct(t, k + 1, '.') || is_punct(t, k - 1, '.')) continue;
    const Token& prev = t[k - 1];
    const bool after_as = prev.kind == Token::WORD && lower(prev.name) == "as";
    const bool after_object = is_name(prev) && scope.objects.count(lower(prev.name)) != 0;
    if (after_as || after_object) allowed.insert(lower(t[k].name));
  }
  if (!check_qualifiers(t, from, allowed, why)) return false;
  static const char* const refused[] = {"grant",    "revoke",    "prepare", "execute", "deallocate", "outfile",
                                        "dumpfile", "load_file", "install", "uninstall", "shutdown"};
  for (std::size_t k = from; k < t.size(); ++k) {
    // @@session.x and @@x pass; only the global scope is refused.
    if (t[k].kind == Token::SYSVAR && t[k].name.compare(0, 7, "global.") == 0) {
      why = "it uses the global variable @@" + t[k].name;
      return false;
    }
    // Words right after or right before a '.' are names, not keywords, so "t.execute" passes.
    // Quoted identifiers are never WORD, so `grant` is not refused either.
    if (t[k].kind != Token::WORD || is_punct(t, k - 1, '.') || (k > 0 && is_punct(t, k + 1, '.'))) continue;
    const std::string w = lower(t[k].name);
    for (const char* r : refused) {
      if (w == r) {
        why = "it uses " + t[k].name;
        return false;
      }
    }
    std::size_t next = k + 1;
    // Steps over "OR REPLACE" so that "CREATE OR REPLACE USER" is still caught.
    if (w == "create" && is_word(t, next, "or") && is_word(t, next + 1, "replace")) next += 2;
    if ((w == "create" || w == "drop" || w == "alter" || w == "rename") &&
        (is_word(t, next, "user") || is_word(t, next, "role") || is_word(t, next, "database") ||
         is_word(t, next, "schema") || is_word(t, next, "server"))) {
      why = "it uses " + t[k].name + " " + t[next].name;
      return false;
    }
    if (w == "set" && (is_word(t, next, "password") || is_word(t, next, "role") || is_word(t, next, "default") ||
                       is_word(t, next, "global"))) {
      why = "it uses SET " + t[next].name;
      return false;
    }
    if (w == "load" && (is_word(t, next, "data") || is_word(t, next, "xml") || is_word(t, next, "index"))) {
      why = "it uses LOAD " + t[next].name;
      return false;
    }
  }
  return true;
}

bool strip_qualifier(const std::string& text, const Lex_Mode& mode, const std::string& db, std::string& out,
                     std::string& why) {
  std::vector<Token> t;
  if (!lex(text, mode, t, why)) return false;
  out.clear();
  std::size_t copied = 0;
  for (std::size_t k = 0; k + 2 < t.size(); ++k) {
    // The match is case-sensitive and exact. It is skipped when the name is itself after a '.', as
    // in "x.db.t".
    if (!is_name(t[k]) || t[k].name != db || !is_punct(t, k + 1, '.') || is_punct(t, k - 1, '.')) continue;
    // Skips a '.' that follows a quoted user variable, as in "@`v`.db".
    if (k > 0 && t[k - 1].kind == Token::USERVAR) continue;
    if (!(is_name(t[k + 2]) || is_punct(t, k + 2, '*'))) continue;
    // Copying from the original text keeps everything between matches as it was. For example, with
    // db "shop", "FROM `shop`.`items`" becomes "FROM `items`".
    out.append(text, copied, t[k].begin - copied);
    // Resumes at b's start, dropping the name, the dot and any blanks between them.
    copied = t[k + 2].begin;
  }
  out.append(text, copied, std::string::npos);
  return true;
}

}  // namespace dump
}  // namespace mysql
}  // namespace database
