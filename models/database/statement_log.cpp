/*
 * Formats what the connectors' statement logging writes: bound values as "name = value" pairs with
 * secrets redacted and long texts cut, the statement text folded onto one line, and a timing
 * summary. Redaction reads the database's log_redact option and serves Description, which every
 * describe_values overload builds its text with. Statement_Watch::finish counts the run in the
 * pool first, then writes the debug line, the slow warning, both or neither.
 */
#include "models/database/statement_log.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>

#include <ace/Log_Msg.h>

#include "models/database/connection_pool.h"

namespace database {

namespace {

// Beyond these the line says how much was left out: a multi-row insert binds thousands of
// values, and a restore's statements run to megabytes.
const std::size_t value_limit = 200;      // bytes of one text value
const std::size_t values_limit = 100;     // values of one statement
const std::size_t statement_limit = 4096;  // bytes of the statement text

// Used only when the log-redact option lists no names, matched as substrings of the lowercased
// bare name.
const char* const default_secret_words[] = {"password", "secret", "token", "key"};

std::string lower(const std::string& s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string trim(const std::string& s) {
  std::size_t b = 0;
  std::size_t e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// Where a cut at `at` bytes lands without splitting a UTF-8 sequence.
std::size_t char_boundary(const std::string& s, std::size_t at) {
  while (at > 0 && at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
  return at;
}

// A text value as an SQL literal on one line: quotes doubled, control bytes escaped.
void append_text(std::string& out, const std::string& text) {
  // The cut falls back to a character boundary, so at most value_limit bytes are kept; a 250-byte
  // text whose byte 200 continues a two-byte character keeps 199.
  const std::size_t cut = text.size() > value_limit ? char_boundary(text, value_limit) : text.size();
  out += '\'';
  for (std::size_t i = 0; i < cut; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\'') {
      out += "''";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  // A cut literal ends with "..." inside the quotes and the full size after it, as in 'abc...'
  // (250 bytes).
  if (cut < text.size()) {
    out += "...' (" + std::to_string(text.size()) + " bytes)";
  } else {
    out += '\'';
  }
}

void append_value(std::string& out, const vevaded::Binding_Value& v, bool hidden) {
  // A secret-flagged value is hidden whatever its name; `hidden` adds the name-based redaction,
  // which only named binds ask for.
  if (hidden || v.secret()) {
    out += "<redacted>";
    return;
  }
  switch (v.type()) {
    case vevaded::Binding_Value::NULL_VALUE:
      out += "NULL";
      break;
    case vevaded::Binding_Value::INTEGER:
      out += std::to_string(v.integer());
      break;
    case vevaded::Binding_Value::DOUBLE: {
      char buf[40];
      // %.17g prints enough digits to read back the same double.
      std::snprintf(buf, sizeof buf, "%.17g", v.real());
      out += buf;
      break;
    }
    case vevaded::Binding_Value::TEXT:
      append_text(out, v.text());
      break;
    case vevaded::Binding_Value::BLOB:
      out += "<blob " + std::to_string(v.text().size()) + " bytes>";
      break;
  }
}

// Strips leading ':', '@', '$' and '?' so ":password", "@password" and "password" compare alike.
std::string bare_name(const std::string& name) {
  std::size_t b = 0;
  while (b < name.size() && (name[b] == ':' || name[b] == '@' || name[b] == '$' || name[b] == '?')) ++b;
  return name.substr(b);
}

// The database's redaction list, read once per description.
class Redaction {
public:
  // Each comma-separated item is trimmed, stripped of sigils and lowercased, and empty items are
  // dropped: " :Pass ,, token" gives "pass" and "token". The <= test lets the item after the last
  // comma be read; an empty list yields no names.
  explicit Redaction(const Database& db) {
    const std::string& list = db.options().log_redact;
    std::size_t at = 0;
    while (at <= list.size()) {
      std::size_t comma = list.find(',', at);
      if (comma == std::string::npos) comma = list.size();
      std::string name = lower(bare_name(trim(list.substr(at, comma - at))));
      if (!name.empty()) names_.push_back(std::move(name));
      at = comma + 1;
    }
  }
  bool hides(const std::string& name) const {
    const std::string n = lower(bare_name(name));
    // Without a configured list, a name containing any default word is hidden; a configured list
    // replaces the defaults entirely and hides only exact matches.
    if (names_.empty()) {
      for (const char* word : default_secret_words) {
        if (n.find(word) != std::string::npos) return true;
      }
      return false;
    }
    for (const std::string& listed : names_) {
      if (n == listed) return true;
    }
    return false;
  }

private:
  std::vector<std::string> names_;
};

// "name = value" pairs of one statement, up to the limit.
class Description {
public:
  explicit Description(const Database& db) : redaction_(db) {}
  // `separator` goes before every pair but the first. False once the limit is reached.
  bool add(const std::string& label, const vevaded::Binding_Value& v, bool by_name, const char* separator = ", ") {
    // Values past values_limit are not formatted at all; finish() reports them as left out.
    if (count_ >= values_limit) return false;
    if (count_ > 0) out_ += separator;
    ++count_;
    out_ += label;
    out_ += " = ";
    append_value(out_, v, by_name && redaction_.hides(label));
    return true;
  }
  // " -- " and the pairs, with how many of `total` values were left out; empty for none.
  std::string finish(std::size_t total, const char* open = "", const char* close = "") {
    // The open text precedes the pairs, the close text follows only if a pair was written, and 150
    // values give 100 pairs then ", ... (50 more values)".
    if (total == 0) return std::string();
    std::string out = " -- ";
    out += open;
    out += out_;
    if (count_ > 0) out += close;
    if (total > count_) out += ", ... (" + std::to_string(total - count_) + " more values)";
    return out;
  }
  std::size_t count() const { return count_; }

private:
  Redaction redaction_;
  std::string out_;
  std::size_t count_ = 0;
};

// The statement on one line (blanks run together), cut at the limit.
std::string one_line(const char* text, std::size_t length) {
  std::string out;
  out.reserve(length < statement_limit ? length : statement_limit);
  bool blank = false;
  std::size_t i = 0;
  while (i < length && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  // Leading blanks were skipped above; a run of blanks becomes one space only when another
  // character follows, so trailing blanks vanish. The loop stops once the output reaches
  // statement_limit.
  for (; i < length && out.size() < statement_limit; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (std::isspace(c)) {
      blank = true;
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += static_cast<char>(c);
  }
  // Unconsumed input means the text was cut, so the original byte length is appended.
  if (i < length) out += "... (" + std::to_string(length) + " bytes)";
  return out;
}

}  // namespace

// ACE_LOG_MSG is the calling thread's log object, so the answer can differ between threads.
bool statement_debug() { return ACE_LOG_MSG->log_priority_enabled(LM_DEBUG) != 0; }

bool redacted_name(const Database& db, const std::string& name) { return Redaction(db).hides(name); }

std::string describe_values(const Database& db, const vevaded::Named_Binds* binds) {
  if (binds == nullptr || binds->empty()) return std::string();
  Description d(db);
  for (const auto& entry : *binds) {
    // Labels are rebuilt as ":" plus the bare name, so "@id" shows as ":id"; the loop stops at the
    // first refused add.
    if (!d.add(":" + bare_name(entry.first), entry.second, true)) break;
  }
  return d.finish(binds->size());
}

std::string describe_values(const Database& db, const vevaded::Positional_Binds* binds) {
  if (binds == nullptr || binds->empty()) return std::string();
  Description d(db);
  for (std::size_t i = 0; i < binds->size(); ++i) {
    // Positional labels are "?1", "?2" and so on, and pass by_name false, so only a value's secret
    // flag hides it here.
    if (!d.add("?" + std::to_string(i + 1), (*binds)[i], false)) break;
  }
  return d.finish(binds->size());
}

std::string describe_values(const Database& db, const vevaded::SQL& sql, vevaded::SQL::Database_Type type) {
  if (const auto* insert = dynamic_cast<const vevaded::Insert_SQL*>(&sql)) {
    // Row by row under the column names: "(:id = 1, :name = 'a'), (:id = 2, ...)".
    Description d(db);
    std::size_t total = 0;
    for (const vevaded::Insert_SQL::Entry& row : insert->entries()) {
      bool first = true;
      for (const auto& cell : row) {
        ++total;
        // A row's first cell opens with "), (" to close the previous row; the very first pair gets
        // no separator and relies on finish()'s "(". add() is left unchecked so total still counts
        // every cell for the "more values" figure.
        d.add(":" + cell.first, cell.second, true, first ? "), (" : ", ");
        first = false;
      }
    }
    return d.finish(total, "(", ")");
  }
  std::string text;
  vevaded::Named_Binds binds;
  // Any other statement is rendered only to collect its named binds; the generated text is
  // discarded.
  sql.get_sql(type, text, binds);
  return describe_values(db, &binds);
}

void Statement_Watch::finish(const Connection& conn, const char* text, std::size_t length, const std::string& values,
                             long long rows, bool returned) {
  const long long elapsed_ns = now() - start_;
  // Reset before anything else so the watch is idle again on every return path.
  start_ = 0;
  // A zero or negative difference counts as 0; nanoseconds become microseconds for the pool.
  const unsigned long long usec = elapsed_ns > 0 ? static_cast<unsigned long long>(elapsed_ns) / 1000 : 0;
  if (Connection_Pool* pool = conn.pool()) pool->count_statement(false, usec);
  const Database& db = conn.db();
  const long long threshold = db.options().slow_statement_ms;
  // The threshold is in milliseconds and compared in nanoseconds: 250 ms becomes 250000000 ns,
  // which the run must exceed, not merely equal.
  const bool slow = threshold > 0 && elapsed_ns > threshold * 1000000;
  const bool debug = statement_debug();
  // The pool has already counted the run; formatting happens only when a line will be written.
  if (!slow && !debug) return;

  char summary[96];
  const double ms = static_cast<double>(elapsed_ns) / 1e6;
  // With rows -1 and `returned` false the summary holds only the time.
  if (returned) {
    std::snprintf(summary, sizeof summary, "%.3f ms, %lld row%s returned", ms, rows, rows == 1 ? "" : "s");
  } else if (rows >= 0) {
    std::snprintf(summary, sizeof summary, "%.3f ms, %lld row%s changed", ms, rows, rows == 1 ? "" : "s");
  } else {
    std::snprintf(summary, sizeof summary, "%.3f ms", ms);
  }
  const std::string statement = one_line(text, length);
  if (debug) {
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("Statement on database '%s' (%s): %s%s\n"), db.name().c_str(), summary,
               statement.c_str(), values.c_str()));
  }
  // Both lines are written when the run is slow and debug is on, and only then does the warning
  // carry the values.
  if (slow) {
    ACE_DEBUG((LM_WARNING, ACE_TEXT("Slow statement on database '%s' (%s; slow-statement-ms is %q): %s%s\n"),
               db.name().c_str(), summary, static_cast<ACE_INT64>(threshold), statement.c_str(),
               debug ? values.c_str() : ""));
  }
}

void Statement_Watch::finish_command(const Connection& conn) {
  const long long elapsed_ns = now() - start_;
  start_ = 0;
  if (Connection_Pool* pool = conn.pool()) {
    // true counts a key-value command, where finish() passes false for an SQL statement.
    pool->count_statement(true, elapsed_ns > 0 ? static_cast<unsigned long long>(elapsed_ns) / 1000 : 0);
  }
}

}  // namespace database
