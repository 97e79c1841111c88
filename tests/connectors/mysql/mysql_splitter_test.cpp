// Where the MySQL family's statements end: one splitter for scripts (Connection::execute) and
// dumps (the restore). No server needed.
#include "connectors/mysql/mysql_dump_text.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using database::mysql::dump::Splitter;

namespace {

using Statements = std::vector<std::string>;

// The statements of `text` fed `step` bytes at a time (0: at once), then finished.
Statements split_in_steps(const std::string& text, std::size_t step) {
  Statements out;
  Splitter s;
  auto keep = [&out](const std::string& st) {
    out.push_back(st);
    return true;
  };
  const std::size_t chunk = step == 0 ? text.size() : step;
  for (std::size_t at = 0; at < text.size(); at += chunk) {
    EXPECT_TRUE(s.feed(text.data() + at, std::min(chunk, text.size() - at), keep)) << s.why();
  }
  s.finish(keep);
  return out;
}

TEST(MySQL_Splitter, StatementsEndAtDelimitersOutsideQuotesAndComments) {
  struct Case {
    const char* text;
    Statements expected;
  } cases[] = {
      {"SELECT 1; SELECT 2", {"SELECT 1", "SELECT 2"}},
      {"SELECT 'a;b', \"c;d\", `e;f`;", {"SELECT 'a;b', \"c;d\", `e;f`"}},
      {"SELECT 'it''s;', 'a\\';b', `x``;`;", {"SELECT 'it''s;', 'a\\';b', `x``;`"}},
      {"SELECT 1 -- ;x\n;SELECT 2 # ;y\n;", {"SELECT 1 -- ;x\n", "SELECT 2 # ;y\n"}},
      {"SELECT /* ; */ 1;", {"SELECT /* ; */ 1"}},
      // "--" starts a comment only before a blank, a control character or the end.
      {"SELECT 5--1;", {"SELECT 5--1"}},
      {"--1;", {"--1"}},
      {"-- a comment line\nSELECT 1;", {"SELECT 1"}},
      {"SELECT 1 --", {"SELECT 1 --"}},
      // Nothing but blanks and comments is no statement.
      {";; /* x; */ ; -- y\n # z\n", {}},
      {"-- only a comment", {}},
      // A versioned comment runs on the server: a ';' inside it ends a statement there, and the
      // comment opens again for the rest.
      {"/*!00000 A; B;*/ C;", {"/*!00000 A*/", "/*!00000  B*/", "C"}},
      {"/*!50503 A*/; /*M!100000 B; C*/", {"/*!50503 A*/", "/*M!100000 B*/", "/*M!100000  C*/"}},
      {"/*!00000 SELECT '*/;' */;", {"/*!00000 SELECT '*/;' */"}},
      {"/*!00000 SELECT 2*3 */;", {"/*!00000 SELECT 2*3 */"}},
      {"/* not versioned; */ SELECT 1; /*M not either; */", {"/* not versioned; */ SELECT 1"}},
      // A dump's delimiter switch, as the command-line client reads it.
      {"DELIMITER ;;\nCREATE PROCEDURE p() BEGIN SELECT 1; END;;\nDELIMITER ;\nSELECT 2;",
       {"CREATE PROCEDURE p() BEGIN SELECT 1; END", "SELECT 2"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Splitter::split(c.text), c.expected) << c.text;
    // Where the text is cut into pieces never changes what comes out.
    for (std::size_t step : {1, 2, 3, 7}) EXPECT_EQ(split_in_steps(c.text, step), c.expected) << c.text << " by " << step;
  }
}

// A delimiter a dump never sets stops the splitter; a script hands that line to the server, which
// refuses it, and nothing after it runs.
TEST(MySQL_Splitter, UnknownDelimiterStops) {
  const std::string text = "SELECT 1;\nDELIMITER $$\nSELECT 2$$\n";
  Splitter s;
  Statements got;
  EXPECT_FALSE(s.feed(text.data(), text.size(), [&got](const std::string& st) {
    got.push_back(st);
    return true;
  }));
  EXPECT_EQ(got, Statements{"SELECT 1"});
  EXPECT_NE(s.why().find("$$"), std::string::npos) << s.why();
  EXPECT_EQ(Splitter::split(text), (Statements{"SELECT 1", "DELIMITER $$"}));
}

// A dump must end on a statement boundary: clean() tells.
TEST(MySQL_Splitter, CleanOnlyBetweenStatements) {
  struct Case {
    const char* text;
    bool clean;
  } cases[] = {
      {"SELECT 1;\n", true},   {"SELECT 1;\n-- end of dump: x\n", true}, {"SELECT 1;\n--", true},
      {"SELECT 1", false},     {"SELECT 'a;", false},                    {"SELECT 1; /*!00000 A", false},
      {"SELECT 1; /* x", false},
  };
  for (const Case& c : cases) {
    Splitter s;
    const std::string text = c.text;
    s.feed(text.data(), text.size(), [](const std::string&) { return true; });
    EXPECT_EQ(s.clean(), c.clean) << c.text;
  }
}

TEST(MySQL_Splitter, LargestStatementAndStopByEmit) {
  Splitter s;
  const std::string text = "SELECT 1; SELECT 12345; SELECT 2;";
  int seen = 0;
  EXPECT_FALSE(s.feed(text.data(), text.size(), [&seen](const std::string&) { return ++seen < 2; }));
  EXPECT_EQ(seen, 2);
  EXPECT_EQ(s.largest(), std::string("SELECT 12345").size());
}

}  // namespace
