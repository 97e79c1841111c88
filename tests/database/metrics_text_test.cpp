// The pools' statement counters and their Prometheus text, on real SQLite databases in pools.
// The text is read back by a strict reader of the exposition format; dbhost's output of it also
// goes through the monitoring server's own checker (tests/tools/dbhost_test.py).
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "models/database/connection_pool.h"
#include "models/database/manager.h"
#include "models/database/sql/connection.h"
#include "support/sqlite_test_support.h"
#include "support/temp_dir.h"

namespace {

using database::Database;
using database::Manager;
using database::Pool_Metrics;
namespace sql = database::sql;

// Checks a name against the exposition format's metric-name grammar: a letter, '_' or ':' first,
// then letters, digits, '_' or ':'. The casts keep bytes above 127 from reaching the <cctype>
// functions as negative values, which they do not accept. For example, "tessark_pool_waits_total"
// passes, while "", "9a" and "a-b" fail.
bool metric_name(const std::string& s) {
  if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_' || s[0] == ':')) return false;
  for (char c : s) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':')) return false;
  }
  return true;
}

// Same grammar as metric_name but without ':', which a label name may not hold; "database" passes,
// "db:x" fails.
bool label_name(const std::string& s) {
  if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
  for (char c : s) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  }
  return true;
}

// Reads the text exposition format strictly: every line a HELP, a TYPE or a sample; HELP and
// TYPE once per family and before its samples; families not interleaved; counters named
// "..._total"; label values with only the \\, \" and \n escapes; values that are numbers; no
// series twice. Fills `series` ("name{labels}" with the labels unescaped -> value) and `types`.
// Returns the first fault, or empty.
std::string read_exposition(const std::string& text, std::map<std::string, double>& series,
                            std::map<std::string, std::string>& types) {
  // Empty text passes this check and the loop, giving no fault and no series. Any other text ends
  // in '\n', so every find in the loop below finds one and nl is never npos.
  if (!text.empty() && text.back() != '\n') return "the text does not end with a line feed";
  // Families that already had a HELP line, so that a second one can be refused.
  std::set<std::string> helped;
  std::set<std::string> closed;  // families whose samples are over
  // The family whose lines are being read; a HELP or TYPE line of any other family ends it.
  std::string current;
  std::size_t at = 0;
  int number = 0;
  // Makes `name` the current family and closes the one before it; coming back to a closed family
  // is the interleaving fault. A sample never calls this, so a sample of a closed family is caught
  // by the family check further down instead.
  auto enter = [&](const std::string& name) -> std::string {
    if (name == current) return std::string();
    if (closed.count(name) != 0) return "family " + name + " appears twice";
    if (!current.empty()) closed.insert(current);
    current = name;
    return std::string();
  };
  while (at < text.size()) {
    const std::size_t nl = text.find('\n', at);
    const std::string line = text.substr(at, nl - at);
    at = nl + 1;
    ++number;
    const std::string where = "line " + std::to_string(number) + " '" + line + "': ";
    if (line.empty()) return where + "empty line";
    // compare with a count past the line's end compares only what is there, so a short line such
    // as "a 1" falls through to the sample branch without throwing.
    if (line.compare(0, 7, "# HELP ") == 0 || line.compare(0, 7, "# TYPE ") == 0) {
      const bool help = line[2] == 'H';
      // The name ends at the first space after "# HELP " or "# TYPE "; "# TYPE a_total" on its own
      // has none and is refused.
      const std::size_t sp = line.find(' ', 7);
      if (sp == std::string::npos) return where + "no text after the name";
      const std::string name = line.substr(7, sp - 7);
      const std::string rest = line.substr(sp + 1);
      if (!metric_name(name)) return where + "bad metric name";
      std::string fault = enter(name);
      if (!fault.empty()) return where + fault;
      // The "#sampled" entry that the sample branch puts in `types` marks a family whose samples
      // have begun, so a HELP or TYPE after them is refused.
      if (series.count(name) != 0 || types.count(name + "#sampled") != 0) return where + "after the family's samples";
      if (help) {
        if (!helped.insert(name).second) return where + "second HELP";
        for (std::size_t i = 0; i < rest.size(); ++i) {
          if (rest[i] == '\\' && (i + 1 >= rest.size() || (rest[i + 1] != '\\' && rest[i + 1] != 'n'))) {
            return where + "bad escape in HELP";
          }
          if (rest[i] == '\\') ++i;
        }
      } else {
        if (types.count(name) != 0) return where + "second TYPE";
        if (rest != "counter" && rest != "gauge") return where + "type neither counter nor gauge";
        // The size check keeps compare from being called with a start past the end: "a" typed as a
        // counter fails cleanly, and "a_total" passes.
        if (rest == "counter" && (name.size() < 6 || name.compare(name.size() - 6, 6, "_total") != 0)) {
          return where + "a counter not named ..._total";
        }
        types[name] = rest;
      }
      continue;
    }
    // Any other line starting with '#' is refused, plain comments included.
    if (line[0] == '#') return where + "a comment line of no known kind";
    // The metric name runs up to the first '{' or space.
    std::size_t p = 0;
    while (p < line.size() && line[p] != '{' && line[p] != ' ') ++p;
    const std::string name = line.substr(0, p);
    if (!metric_name(name)) return where + "bad metric name";
    // TYPE must come first; a family with only a HELP line may have no samples.
    if (types.count(name) == 0) return where + "sample before its TYPE";
    if (name != current) return where + "sample outside its family";
    // Marks the family as sampled for the ordering check above. Because of this, keys ending in
    // "#sampled" sit in `types` next to the real family names.
    types[name + "#sampled"] = "";
    // The series key is the name with its labels in braces, unquoted and unescaped:
    // `x{database="a\"b"} 1` gives the key `x{database=a"b}`, and an unlabelled sample gives
    // "x{}".
    std::string key = name + "{";
    if (p < line.size() && line[p] == '{') {
      ++p;
      bool first = true;
      // Labels are read up to the closing brace, and each one after the first must be introduced
      // by a comma.
      while (p < line.size() && line[p] != '}') {
        if (!first) {
          if (line[p] != ',') return where + "labels not separated by ','";
          ++p;
        }
        first = false;
        const std::size_t eq = line.find('=', p);
        if (eq == std::string::npos) return where + "label without '='";
        const std::string label = line.substr(p, eq - p);
        if (!label_name(label)) return where + "bad label name";
        p = eq + 1;
        if (p >= line.size() || line[p] != '"') return where + "label value not quoted";
        ++p;
        std::string value;
        // Reads the quoted value up to its unescaped closing quote, turning each of the three
        // allowed escapes into the character it stands for.
        for (;;) {
          if (p >= line.size()) return where + "label value not closed";
          const char c = line[p++];
          if (c == '"') break;
          if (c == '\\') {
            if (p >= line.size()) return where + "escape at the end";
            const char e = line[p++];
            if (e == '\\') value += '\\';
            else if (e == '"') value += '"';
            else if (e == 'n') value += '\n';
            else return where + "bad escape in a label value";
          } else {
            value += c;
          }
        }
        // The key ends in '{' only before its first label, so a comma goes in front of every label
        // after that.
        if (!first && key.back() != '{') key += ',';
        key += label + "=" + value;
      }
      // The line ended while still inside the braces.
      if (p >= line.size()) return where + "labels not closed";
      ++p;
    }
    key += "}";
    // Exactly one space must separate the name or the labels from the value.
    if (p >= line.size() || line[p] != ' ') return where + "no value";
    const std::string number_text = line.substr(p + 1);
    // A second space would start a timestamp, which the pools' text must not carry.
    if (number_text.empty() || number_text.find(' ') != std::string::npos) return where + "bad value (or a timestamp)";
    char* end = nullptr;
    // errno is cleared so that an ERANGE set by strtod for an overflowing value shows up. *end
    // must be the terminator, so "1x" is refused.
    errno = 0;
    const double v = std::strtod(number_text.c_str(), &end);
    if (end == nullptr || *end != '\0' || errno != 0) return where + "value is not a number";
    // emplace refuses a key that is already present, so two samples with the same name and labels
    // are a fault.
    if (!series.emplace(key, v).second) return where + "the same series twice";
  }
  return std::string();
}

// Each case gets a temporary folder of its own, but the databases go into the process-wide
// Manager, so every case registers names that no other case uses. SetUp stops a case at once when
// no SQLite connector is available.
class Metrics_Text : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_NE(sqlite_test::connector(), nullptr); }

  // Registers an SQLite database of the case's folder and opens its pool.
  void add(const std::string& name, bool metrics = true) {
    // files_ numbers the files 1.db, 2.db, and so on, so each database a case registers has a file
    // of its own.
    Database db = sqlite_test::make_db(name, dir_.file(std::to_string(++files_) + ".db"));
    // With NO_POOL_METRICS set the pool keeps no statement counters, which the first case checks.
    if (!metrics) db.options().set_flags(database::Options::NO_POOL_METRICS);
    ASSERT_TRUE(Manager::instance()->register_database(db));
  }

  // When the lookup fails, the expectation fails with the name and a default-constructed
  // Pool_Metrics is returned.
  Pool_Metrics metrics(const std::string& name) {
    Pool_Metrics m;
    EXPECT_TRUE(Manager::instance()->pool_metrics(name, m)) << name;
    return m;
  }

  // Runs three statements on a pooled connection of `name`: two through execute, one query.
  void three_statements(const std::string& name) {
    // The pool hands out the generic connection type; execute and the query helper need the SQL
    // connection, hence the dynamic_cast and its null check.
    database::Connection_Ptr c = Manager::instance()->get_connection(name);
    ASSERT_TRUE(c);
    auto* conn = dynamic_cast<sql::Connection*>(c.get());
    ASSERT_NE(conn, nullptr);
    // IF NOT EXISTS lets this run a second time on the same database. These two executes and the
    // single SELECT below are the three statements the first case counts.
    ASSERT_TRUE(conn->execute("CREATE TABLE IF NOT EXISTS t(x INTEGER)")) << conn->errmsg();
    ASSERT_TRUE(conn->execute("INSERT INTO t VALUES(1)")) << conn->errmsg();
    EXPECT_EQ(test_support::rows(*conn, "SELECT x FROM t"), "[ i:1 ]");
  }

  test_support::Temp_Dir dir_;
  int files_ = 0;
};

TEST_F(Metrics_Text, PoolsCountEveryStatementTheirConnectionsRun) {
  add("counted");
  add("uncounted", false);
  { database::Connection_Ptr warm = Manager::instance()->get_connection("counted"); }
  { database::Connection_Ptr warm = Manager::instance()->get_connection("uncounted"); }
  // Each pool was given a connection above, taken and released at once, so whatever opening a
  // connection runs happens before this snapshot. The difference below therefore counts only the
  // three statements.
  const Pool_Metrics before = metrics("counted");
  three_statements("counted");
  three_statements("uncounted");
  const Pool_Metrics after = metrics("counted");
  // Two executes and one query make 3.
  EXPECT_EQ(after.sql_statements - before.sql_statements, 3u);
  // Only not-less is checked, since three statements on a small SQLite table may take under a
  // microsecond in all.
  EXPECT_GE(after.sql_statement_usec, before.sql_statement_usec);
  // An SQL pool runs no key-value commands.
  EXPECT_EQ(after.kv_commands, 0u);
  const Pool_Metrics off = metrics("uncounted");
  // The same three statements ran on "uncounted", yet its counters stay at zero.
  EXPECT_EQ(off.sql_statements, 0u);
  EXPECT_EQ(off.sql_statement_usec, 0u);
}

TEST_F(Metrics_Text, EveryCounterOfEveryPoolInTheExpositionFormat) {
  // Holds a double quote, a backslash followed by the letter n, and a real line feed. As a label
  // value in the text these become \", a doubled backslash followed by n, and \n, which the search
  // below looks for literally.
  const std::string odd = "we\"ird\\na\nme";  // a quote, a backslash and a line feed to escape
  add("plain");
  add(odd);
  three_statements("plain");
  three_statements(odd);
  const std::string text = Manager::instance()->metrics_text();
  std::map<std::string, double> series;
  std::map<std::string, std::string> types;
  // The reader unescapes label values, so this database's series are found below under its raw
  // name.
  const std::string fault = read_exposition(text, series, types);
  ASSERT_EQ(fault, "") << text;
  EXPECT_NE(text.find("{database=\"we\\\"ird\\\\na\\nme\"}"), std::string::npos) << text;

  // One family per counter, counters and gauges as they behave.
  const std::map<std::string, std::string> expected = {
      {"tessark_pool_connections_created_total", "counter"},
      {"tessark_pool_connections_disconnected_total", "counter"},
      {"tessark_pool_connections_discarded_on_error_total", "counter"},
      {"tessark_pool_connections_handed_out_total", "counter"},
      {"tessark_pool_cache_hits_total", "counter"},
      {"tessark_pool_waits_total", "counter"},
      {"tessark_pool_wait_timeouts_total", "counter"},
      {"tessark_pool_wait_seconds_total", "counter"},
      {"tessark_pool_wait_longest_seconds", "gauge"},
      {"tessark_pool_connections_in_use", "gauge"},
      {"tessark_pool_connections_idle", "gauge"},
      {"tessark_pool_connections_peak_in_use", "gauge"},
      {"tessark_sql_statements_total", "counter"},
      {"tessark_sql_statement_seconds_total", "counter"},
      {"tessark_kv_commands_total", "counter"},
      {"tessark_kv_command_seconds_total", "counter"},
  };
  // Each expected family must have exactly one TYPE of the right kind and one series per database.
  // types[] cannot insert a new entry here, because the ASSERT before it requires the key to
  // exist.
  for (const auto& family : expected) {
    SCOPED_TRACE(family.first);
    ASSERT_EQ(types.count(family.first), 1u) << text;
    EXPECT_EQ(types[family.first], family.second);
    EXPECT_EQ(series.count(family.first + "{database=plain}"), 1u) << text;
    EXPECT_EQ(series.count(family.first + "{database=" + odd + "}"), 1u) << text;
  }
  // The values are the pool's own.
  for (const std::string& name : {std::string("plain"), odd}) {
    const Pool_Metrics m = metrics(name);
    // The counters are integers, so their text form read back as a double must equal them exactly
    // while they stay below 2^53.
    EXPECT_EQ(series["tessark_sql_statements_total{database=" + name + "}"], static_cast<double>(m.sql_statements));
    EXPECT_GE(m.sql_statements, 3u);
    EXPECT_EQ(series["tessark_pool_connections_created_total{database=" + name + "}"], static_cast<double>(m.created));
    // Seconds are the microsecond counter divided by a million. EXPECT_DOUBLE_EQ allows for the
    // few units in the last place that writing and reading a fraction may lose.
    EXPECT_DOUBLE_EQ(series["tessark_sql_statement_seconds_total{database=" + name + "}"],
                     static_cast<double>(m.sql_statement_usec) / 1e6);
  }
}

// The reader itself refuses what a monitor would refuse.
TEST(Exposition_Reader, RefusesMalformedText) {
  // Each text breaks one rule of read_exposition, named in its comment. The interleaved text is
  // caught as a sample outside its family, and the unquoted one by the quote check.
  const char* const bad[] = {
      "# TYPE a_total counter\na_total{database=\"x\"} 1",                             // no final line feed
      "a_total 1\n",                                                                 // no TYPE
      "# TYPE a counter\na 1\n",                                                     // counter not ..._total
      "# TYPE a_total counter\na_total{database=\"x\\t\"} 1\n",                      // bad escape
      "# TYPE a_total counter\na_total{database=\"x\"} one\n",                       // not a number
      "# TYPE a_total counter\na_total{database=\"x\"} 1\na_total{database=\"x\"} 2\n",  // twice
      "# TYPE a_total counter\n# TYPE b gauge\nb 1\na_total 1\n",                    // interleaved
      "# TYPE a_total counter\na_total{database=x} 1\n",                             // unquoted
  };
  for (const char* text : bad) {
    std::map<std::string, double> series;
    std::map<std::string, std::string> types;
    // The test checks only that some fault is found, not which one.
    EXPECT_NE(read_exposition(text, series, types), "") << text;
  }
}

}  // namespace
