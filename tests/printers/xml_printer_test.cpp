// XML and UOF printers: exact bytes of the documented forms, well-formedness checked by xmllint,
// text read back by a strict parser (Python's ElementTree, run as a subprocess), refused writes
// and arbitrary input.

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "models/database/sql/printers/query_result_uof_printer.h"
#include "models/database/sql/printers/query_result_xml_printer.h"
#include "platform/zudedoder/io_base.h"
#include "support/log_capture.h"
#include "support/printer_fixture.h"
#include "support/temp_dir.h"

using namespace database::sql;
using namespace test_support;
using json_spirit::Value;

namespace {

const std::string DECL = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// True when xmllint accepts the document; its complaints land in `error`.
bool xmllint_accepts(const std::string& document, std::string& error) {
  // The temporary directory keeps the file only while `dir` lives, so the check must run inside
  // this function. The shell redirection folds xmllint's error stream into the captured output,
  // and any nonzero status counts as a rejection.
  test_support::Temp_Dir dir;
  std::string file = dir.write("doc.xml", document);
  int status = 0;
  error = run_command("xmllint --noout " + file + " 2>&1", status);
  return status == 0;
}

// Parses the document with ElementTree and compares the text of its leaf elements (UOF: of its
// text runs), in document order, with what a reader must see for each value written: the bytes
// decoded as UTF-8 with replacement, and characters XML cannot carry replaced as well. The first
// line of the result is "ok <count>" on a match; then one line per leaf with its tag in hex.
std::string read_back(const std::string& document, const std::vector<std::string>& values, bool uof) {
  test_support::Temp_Dir dir;
  // Each value travels as one hex line, so NUL bytes, newlines and invalid UTF-8 survive the trip
  // through a file. The script drops the empty piece after the final newline, and an empty value
  // becomes an empty line that decodes to empty bytes. An element with no text reads as None, so
  // `or ''` lets it match an empty value.
  std::string script = dir.write(
      "read.py",
      "import sys, xml.etree.ElementTree as ET\n"
      "def oracle(b):\n"
      "    s = b.decode('utf-8', 'replace')\n"
      "    return ''.join('\\ufffd' if (ord(c) < 0x20 and c not in '\\t\\n\\r') or c in '\\ufffe\\uffff' else c"
      " for c in s)\n"
      "expected = [oracle(bytes.fromhex(l)) for l in open(sys.argv[2]).read().split('\\n')[:-1]]\n"
      "root = ET.parse(sys.argv[1]).getroot()\n"
      "if sys.argv[3] == 'uof':\n"
      "    leaves = list(root.iter('{http://schemas.uof.org/cn/2003/uof-wordproc}\\u6587\\u672c\\u4e32'))\n"
      "else:\n"
      "    leaves = [e for e in root.iter() if len(e) == 0 and e is not root]\n"
      "got = [e.text or '' for e in leaves]\n"
      "if got == expected:\n"
      "    print('ok', len(got))\n"
      "else:\n"
      "    print('mismatch', len(got), len(expected))\n"
      "    for i, (g, e) in enumerate(zip(got, expected)):\n"
      "        if g != e: print(i, repr(g), repr(e))\n"
      "for e in leaves: print('tag', e.tag.encode('utf-8').hex())\n");
  std::string doc = dir.write("doc.xml", document);
  std::string hex;
  // Example: "a\n" is written as the line "610a".
  for (const std::string& v : values) hex += to_hex(v) + "\n";
  std::string list = dir.write("values.txt", hex);
  int status = 0;
  std::string out = run_command("python3 " + script + " " + doc + " " + list + (uof ? " uof" : " xml") + " 2>&1", status);
  // On failure the script's output is prefixed, so a first-line comparison with "ok …" fails and
  // the test prints why.
  return status == 0 ? out : "python failed: " + out;
}

// Without a newline, find returns npos and the whole string comes back.
std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }

std::vector<std::string> tags(const std::string& read_back_output) {
  std::vector<std::string> out;
  std::istringstream lines(read_back_output);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.compare(0, 4, "tag ") != 0) continue;
    std::string bytes;
    // Each pair of hex digits after "tag " becomes one byte, so "tag 6162" gives "ab". The bound
    // stops before a lone trailing digit.
    for (std::size_t i = 4; i + 1 < line.size(); i += 2) bytes.push_back(static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16)));
    out.push_back(bytes);
  }
  return out;
}

// The result is copied out before the printer is destroyed, so anything the XML printer writes on
// destruction is not part of it. The guards a body opens do close inside `body`.
std::string print_xml(const std::function<void(Query_Result_Printer&)>& body, int indent = 2,
                      const char* root = "result", const char* row = "row") {
  plinth::Memory_IO io;
  Query_Result_XML_Printer p(io, root, row, indent);
  body(p);
  return io.data();
}

std::string print_uof(const std::function<void(Query_Result_Printer&)>& body, int indent = 1) {
  plinth::Memory_IO io;
  {
    // The printer lives in an inner scope so that the text it writes on destruction, the closing
    // part of the document, is in the returned data.
    Query_Result_UOF_Printer p(io, indent);
    body(p);
  }
  return io.data();
}

// Two columns and one row: id 1, name "a".
const Table ONE_ROW{{"id", "name"}, {{Cell::integer(1), Cell::text("a")}}};

// Values a careless writer gets wrong.
const std::vector<std::string> NASTY = {
    "plain", "1 < 2 & 3 > 0", "]]>", "<tag attr=\"v\">", "&amp; already", "quotes \" and '", "tab\tand\nline",
    "cr\r", "crlf\r\n", "\x01\x02\x1f controls", "\x7f\xc2\x85 allowed", "\xff\xfe bad", "\xed\xa0\x80 surrogate",
    "\xe0\x80 overlong", "\xf0\x9f\x98 cut", "\xef\xbf\xbe\xef\xbf\xbf nonchars", "\xf0\x9f\x98\x80 emoji", "名字",
    "", " ", std::string("nul\0inside", 10)};

}  // namespace

TEST(XML_Printer, MapRowsAndPlainRows) {
  // With map rows each cell element takes its column name. With plain rows every cell takes the
  // row name.
  EXPECT_EQ(print_xml([](Query_Result_Printer& p) {
              Printer_Array_Guard guard(p);
              EXPECT_TRUE(gen_rows(p, ONE_ROW, true));
            }),
            DECL + "<result>\n  <row>\n    <id>1</id>\n    <name>a</name>\n  </row>\n</result>\n");
  EXPECT_EQ(print_xml([](Query_Result_Printer& p) {
              Printer_Array_Guard guard(p);
              EXPECT_TRUE(gen_rows(p, ONE_ROW, false));
            }),
            DECL + "<result>\n  <row>\n    <row>1</row>\n    <row>a</row>\n  </row>\n</result>\n");
}

TEST(XML_Printer, IndentZeroWritesNoLayout) {
  // With indent 0 no newline follows the declaration. A null inside the array is written as an
  // empty row element, and its name argument "n" is not used.
  EXPECT_EQ(print_xml(
                [](Query_Result_Printer& p) {
                  Printer_Array_Guard guard(p);
                  EXPECT_TRUE(gen_rows_with_col_names(p, ONE_ROW));
                  EXPECT_TRUE(p.print_null(-1, "n"));
                },
                0),
            DECL + "<result><row><row>id</row><row>name</row></row><row><row>1</row><row>a</row></row><row /></result>");
}

TEST(XML_Printer, KeysNameElementsUntilReplaced) {
  // A key names the container opened after it, and it keeps naming the following values until
  // another key replaces it. Inside that container the elements fall back to the row name. A null
  // key restores the row name, which is why the bool is written as <row>.
  EXPECT_EQ(print_xml([](Query_Result_Printer& p) {
              Printer_Map_Guard guard(p);
              EXPECT_TRUE(p.print_key(-1, "list"));
              EXPECT_TRUE(p.start_array());
              EXPECT_TRUE(p.print_int(0, "v", 1));
              EXPECT_TRUE(p.print_null(0, "v"));
              EXPECT_TRUE(p.end_array());
              EXPECT_TRUE(p.print_int(-1, "list", 2));
              EXPECT_TRUE(p.print_null(-1, "list"));
              EXPECT_TRUE(p.print_key(-1, nullptr));
              EXPECT_TRUE(p.print_bool(-1, "b", true));
            }),
            DECL + "<result>\n  <list>\n    <row>1</row>\n    <row />\n  </list>\n  <list>2</list>\n  <list />\n"
                   "  <row>true</row>\n</result>\n");
  // After the outermost container the root name is current again.
  EXPECT_EQ(print_xml([](Query_Result_Printer& p) {
              // Each outermost container opens a fresh root element, so two top-level containers
              // give two roots.
              p.start_array();
              p.end_array();
              p.start_map();
              p.end_map();
            }, 0),
            DECL + "<result></result><result></result>");
}

TEST(XML_Printer, ValueTexts) {
  // The byte table of the binary case, written as x'…' hex.
  const unsigned char bytes[] = {0x00, 0xAB};
  struct Case {
    std::function<bool(Query_Result_Printer&)> value;
    std::string text;
  } cases[] = {
      {[](auto& p) { return p.print_int(0, "v", LLONG_MIN); }, "-9223372036854775808"},
      {[](auto& p) { return p.print_uint(0, "v", ULLONG_MAX); }, "18446744073709551615"},
      {[](auto& p) { return p.print_double(0, "v", -0.0000005); }, "-0.000000"},
      {[](auto& p) { return p.print_bool(0, "v", false); }, "false"},
      {[&](auto& p) { return p.print_custr(0, "v", bytes, 2); }, "x'00ab'"},
      {[](auto& p) { return p.print_name(0, "a&b"); }, "a&amp;b"},
      {[](auto& p) { return p.print_cstr(0, "v", "1 < 2 & 3 > 0", 13); }, "1 &lt; 2 &amp; 3 &gt; 0"},
      {[](auto& p) { return p.print_cstr(0, "v", "\"'", 2); }, "\"'"},
      {[](auto& p) { return p.print_cstr(0, "v", "a\rb\tc\nd", 7); }, "a&#13;b\tc\nd"},
      {[](auto& p) { return p.print_cstr(0, "v", "\x01x\x1f", 3); }, "\xEF\xBF\xBDx\xEF\xBF\xBD"},
      {[](auto& p) { return p.print_str(0, "v", std::string("\0", 1)); }, "\xEF\xBF\xBD"},
      {[](auto& p) { return p.print_cstr(0, "v", "\xff", 1); }, "\xEF\xBF\xBD"},
      {[](auto& p) { return p.print_cstr(0, "v", "\xed\xa0\x80", 3); }, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {[](auto& p) { return p.print_cstr(0, "v", "\xf0\x9f\x98", 3); }, "\xEF\xBF\xBD"},
      {[](auto& p) { return p.print_cstr(0, "v", "\xef\xbf\xbe", 3); }, "\xEF\xBF\xBD"},
      {[](auto& p) { return p.print_cstr(0, "v", "\xf0\x9f\x98\x80\xc2\x85", 6); }, "\xf0\x9f\x98\x80\xc2\x85"},
      {[](auto& p) { return p.print_json(0, "v", Value(json_spirit::Array{Value("<&>")})); }, "[\"&lt;&amp;&gt;\"]"},
      {[](auto& p) { return p.print_cstr(0, "v", "abc", 0); }, ""},
      {[](auto& p) { return p.print_number(0, "v", "-0.5", 4); }, "-0.5"},
  };
  for (const Case& c : cases) {
    std::string doc = print_xml([&](Query_Result_Printer& p) {
      // The key "v" names the single element. The expected document is the declaration followed by
      // exactly one element.
      p.print_key(0, "v");
      EXPECT_TRUE(c.value(p));
    }, 0);
    EXPECT_EQ(doc, DECL + "<v>" + c.text + "</v>");
  }
}

TEST(XML_Printer, KeysBecomeValidNames) {
  // Each character that is not allowed in a name becomes "_", and a name whose first character may
  // not start one gets a leading "_" ("1st" gives "_1st"). Each invalid byte becomes its own "_"
  // ("x\xe0\x80y" gives "x__y"), while a valid character outside the accepted set becomes a single
  // "_", so the four-byte emoji gives "x_".
  const std::pair<std::string, std::string> cases[] = {
      {"a b", "a_b"},     {"1st", "_1st"},   {"-x", "_-x"},          {".x", "_.x"},        {"ns:tag", "ns_tag"},
      {"名字", "名字"},   {"é", "é"},        {"\xff", "_"},          {"a<b>&c", "a_b__c"}, {"x\xe0\x80y", "x__y"},
      {"\xc2\xb7x", "_\xc2\xb7x"},           {"a\xc2\xb7", "a\xc2\xb7"}, {"\xc4\xb2", "_"}, {"x\xf0\x9f\x98\x80", "x_"},
      {"_ok-1.2", "_ok-1.2"}, {"\"'", "__"},
  };
  // There are no column names and one empty row. The loop makes each column's name and value the
  // same raw string, so the values read back are the raw keys and the tags are their converted
  // forms.
  Table t{{}, {{}}};
  for (const auto& c : cases) {
    t.names.push_back(c.first);
    t.rows[0].push_back(Cell::text(c.first));
  }
  std::string doc = print_xml([&](Query_Result_Printer& p) {
    Printer_Array_Guard guard(p);
    EXPECT_TRUE(gen_rows(p, t, true));
  });
  std::string error;
  ASSERT_TRUE(xmllint_accepts(doc, error)) << error << doc;
  std::vector<std::string> values;
  for (const auto& c : cases) values.push_back(c.first);
  std::string out = read_back(doc, values, false);
  EXPECT_EQ(first_line(out), "ok " + std::to_string(values.size())) << out;
  std::vector<std::string> expected;
  for (const auto& c : cases) expected.push_back(c.second);
  // The tags come from the parser as hex, so the byte comparison is exact.
  EXPECT_EQ(tags(out), expected);
  // Root and row names follow the same rule.
  EXPECT_EQ(print_xml([](Query_Result_Printer& p) {
              Printer_Array_Guard guard(p);
              p.print_null(0, "n");
            }, 0, "my root", ""),
            DECL + "<my_root><_ /></my_root>");
}

TEST(XML_Printer, StrictParserReadsEveryValueBack) {
  // The column names cover a name that needs escaping, a non-ASCII name and a name that starts
  // with a digit.
  Table t{{"id", "a<b", "名字", "1"}, {}};
  // Row i puts NASTY[i], the mirrored entry and the entry three places on into the text columns,
  // so every nasty value appears in each text column.
  for (std::size_t i = 0; i < NASTY.size(); ++i)
    t.rows.push_back({Cell::integer(static_cast<long long>(i)), Cell::text(NASTY[i]),
                      Cell::text(NASTY[NASTY.size() - 1 - i]), Cell::text(NASTY[(i + 3) % NASTY.size()])});
  std::vector<std::string> expected;
  for (const auto& row : t.rows) {
    expected.push_back(std::to_string(row[0].i));
    for (std::size_t c = 1; c < row.size(); ++c) expected.push_back(row[c].s);
  }
  // Both layouts and both row forms must give a document that parses to the same leaf texts.
  for (int indent : {0, 2}) {
    for (bool orm : {true, false}) {
      std::string doc = print_xml([&](Query_Result_Printer& p) {
        Printer_Array_Guard guard(p);
        EXPECT_TRUE(gen_rows(p, t, orm));
      }, indent);
      std::string error;
      ASSERT_TRUE(xmllint_accepts(doc, error)) << error;
      std::string out = read_back(doc, expected, false);
      EXPECT_EQ(first_line(out), "ok " + std::to_string(expected.size())) << out;
    }
  }
}

TEST(XML_Printer, RefusedWritesStopGeneration) {
  // The second row holds a null, a binary cell and an empty text, so every cell kind is written
  // before the refusals begin.
  Table t{{"id", "name", "x"},
          {{Cell::integer(1), Cell::text("a<b"), Cell::real(0.5)},
           {Cell::null(), Cell::binary("\x01"), Cell::text("")}}};
  auto run = [&](Query_Result_Printer& p) {
    Printer_Map_Guard doc(p);
    if (!p.print_key(-1, "names")) return false;
    if (!gen_col_names(p, t)) return false;
    if (!p.print_key(-1, "rows")) return false;
    Printer_Array_Guard rows(p);
    return gen_rows(p, t, true) && p.print_json(-1, "j", Value(json_spirit::Object{{"a", Value(1)}}));
  };
  std::string full = print_xml(run);
  // The closing tags of the two guards are not checked by anyone.
  const std::size_t needed = full.size() - std::string("  </rows>\n</result>\n").size();
  for (std::size_t limit = 0; limit <= full.size(); ++limit) {
    // Each limit gets a fresh printer. Whatever was accepted must be a prefix of the full
    // document, so a refused write never leaves stray bytes behind.
    Limited_IO io(limit);
    Query_Result_XML_Printer p(io, "result", "row", 2);
    EXPECT_EQ(run(p), limit >= needed) << "limit " << limit;
    EXPECT_EQ(io.data(), full.substr(0, io.data().size())) << "limit " << limit;
  }
}

TEST(XML_Printer, AnyBytesGiveAWellFormedDocument) {
  // A fixed seed makes a failing round repeatable.
  std::mt19937 rng(2024);
  for (int round = 0; round < 5; ++round) {
    Table t;
    for (int c = 0; c < 4; ++c) {
      std::string name = random_bytes(rng, 10);
      t.names.push_back(name.c_str());  // a key ends at its first NUL
    }
    for (int r = 0; r < 50; ++r) {
      t.rows.emplace_back();
      for (int c = 0; c < 4; ++c) t.rows.back().push_back(Cell::text(random_bytes(rng, 20)));
    }
    std::vector<std::string> expected;
    for (const auto& row : t.rows)
      for (const auto& cell : row) expected.push_back(cell.s);
    // The root and row names are random too. Their c_str() values end at the first NUL, like the
    // column names.
    std::string root = random_bytes(rng, 6), row = random_bytes(rng, 6);
    std::string doc = print_xml([&](Query_Result_Printer& p) {
      Printer_Array_Guard guard(p);
      EXPECT_TRUE(gen_rows(p, t, round % 2 == 0));
    }, round, root.c_str(), row.c_str());
    std::string error;
    ASSERT_TRUE(xmllint_accepts(doc, error)) << error;
    std::string out = read_back(doc, expected, false);
    EXPECT_EQ(first_line(out), "ok " + std::to_string(expected.size())) << out;
  }
}

namespace {

// The declaration, the root element with its namespace declarations, and three opening elements at
// one, two and three spaces, as written with indent 1.
const std::string UOF_HEAD =
    DECL +
    "<uof:UOF xmlns:uof=\"http://schemas.uof.org/cn/2003/uof\" "
    "xmlns:字=\"http://schemas.uof.org/cn/2003/uof-wordproc\" "
    "xmlns:表=\"http://schemas.uof.org/cn/2003/uof-spreadsheet\" uof:mimetype=\"vnd.uof.spreadsheet\">\n"
    " <uof:电子表格>\n  <表:主体>\n   <表:工作表>\n";
// Closes the three nested elements and the root in reverse order.
const std::string UOF_TAIL = "   </表:工作表>\n  </表:主体>\n </uof:电子表格>\n</uof:UOF>\n";

// One cell at `level` (indent 1) with its column number and text as written.
std::string uof_cell(int level, int column, const std::string& text) {
  // With indent 1 each nesting level adds one space, so uof_cell(6, …) starts at six spaces and
  // its text element at nine.
  std::string s0(level, ' '), s1(level + 1, ' '), s2(level + 2, ' '), s3(level + 3, ' ');
  return s0 + "<表:单元格 uof:attrList=\"列号\" 表:列号=\"" + std::to_string(column) + "\">\n" + s1 + "<表:数据>\n" + s2 +
         "<字:句>\n" + s3 + "<字:文本串>" + text + "</字:文本串>\n" + s2 + "</字:句>\n" + s1 + "</表:数据>\n" + s0 +
         "</表:单元格>\n";
}

}  // namespace

TEST(UOF_Printer, RowsWithColumnNames) {
  // The first row carries the column names. Worksheet content sits at four spaces, rows at five
  // and cells at six, and the columns are numbered from 1.
  EXPECT_EQ(print_uof([](Query_Result_Printer& p) {
              Printer_Array_Guard guard(p);
              EXPECT_TRUE(gen_rows_with_col_names(p, ONE_ROW));
            }),
            UOF_HEAD + "    <表:工作表内容>\n" + "     <表:行>\n" + uof_cell(6, 1, "id") + uof_cell(6, 2, "name") +
                "     </表:行>\n" + "     <表:行>\n" + uof_cell(6, 1, "1") + uof_cell(6, 2, "a") + "     </表:行>\n" +
                "    </表:工作表内容>\n" + UOF_TAIL);
}

TEST(UOF_Printer, DestroyedAtOnceWritesHeadAndTail) {
  // With no calls, construction writes the head and destruction writes the tail.
  EXPECT_EQ(print_uof([](Query_Result_Printer&) {}), UOF_HEAD + UOF_TAIL);
}

TEST(UOF_Printer, IndentZeroWritesNoLayout) {
  std::string doc = print_uof([](Query_Result_Printer& p) {
    Printer_Array_Guard guard(p);
    EXPECT_TRUE(gen_rows(p, ONE_ROW, false));
  }, 0);
  // The only newline is the one that ends the declaration.
  EXPECT_EQ(doc.find('\n'), DECL.size() - 1);
  EXPECT_EQ(doc.find('\n', DECL.size()), std::string::npos);
  EXPECT_NE(doc.find("<表:行><表:单元格 uof:attrList=\"列号\" 表:列号=\"1\"><表:数据><字:句><字:文本串>1</字:文本串></字:句>"
                     "</表:数据></表:单元格><表:单元格"),
            std::string::npos);
  std::string error;
  EXPECT_TRUE(xmllint_accepts(doc, error)) << error;
}

TEST(UOF_Printer, ColumnsCountWithinARowAndNestedValuesBecomeJSONCells) {
  // Column numbers restart at 1 in each row. The nested map becomes one cell whose text is its
  // JSON, escaped for XML, in column 2. The number after it lands in column 3.
  std::string doc = print_uof([](Query_Result_Printer& p) {
    {
      // This inner scope closes the first worksheet content before a second one opens.
      Printer_Array_Guard sheet(p);
      for (int row = 0; row < 2; ++row) {
        Printer_Array_Guard line(p);
        EXPECT_TRUE(p.print_int(0, "a", row));
        EXPECT_TRUE(p.start_map());
        EXPECT_TRUE(p.print_key(-1, "k<"));
        EXPECT_TRUE(p.start_array());
        EXPECT_TRUE(p.print_cstr(-1, "k", "a&b", 3));
        EXPECT_TRUE(p.print_null(-1, "k"));
        EXPECT_TRUE(p.print_number(-1, "k", "-0.5", 4));
        EXPECT_TRUE(p.end_array());
        EXPECT_TRUE(p.end_map());
        EXPECT_TRUE(p.print_number(2, "c", "-0.5", 4));
      }
    }
    // A second worksheet content may follow.
    Printer_Array_Guard again(p);
  });
  // A number given as text is a JSON number inside a JSON cell and its digits in a cell.
  const std::string json = uof_cell(6, 2, "{\"k&lt;\":[\"a&amp;b\",null,-0.5]}");
  EXPECT_EQ(doc, UOF_HEAD + "    <表:工作表内容>\n" + "     <表:行>\n" + uof_cell(6, 1, "0") + json +
                     uof_cell(6, 3, "-0.5") + "     </表:行>\n" + "     <表:行>\n" + uof_cell(6, 1, "1") + json +
                     uof_cell(6, 3, "-0.5") + "     </表:行>\n" + "    </表:工作表内容>\n" +
                     "    <表:工作表内容>\n    </表:工作表内容>\n" + UOF_TAIL);
}

TEST(UOF_Printer, KeysOutsideJSONCellsFail) {
  // Map rows call print_key on a cell outside any JSON cell, which is refused. After the row
  // opens, nothing more is written.
  plinth::Memory_IO io;
  {
    Query_Result_UOF_Printer p(io, 1);
    // The guard is declared after the printer, so it is destroyed first. The later xmllint check
    // shows that the closing text still forms a complete document.
    Printer_Array_Guard guard(p);
    EXPECT_FALSE(gen_rows(p, ONE_ROW, true));
    EXPECT_EQ(io.data(), UOF_HEAD + "    <表:工作表内容>\n     <表:行>\n");
  }
  std::string error;
  EXPECT_TRUE(xmllint_accepts(io.data(), error)) << error;
}

TEST(UOF_Printer, NullElementNamesAreRefusedAndLogged) {
  // Log_Capture counts the entries logged at a level whose text contains the given phrase.
  test_support::Log_Capture log;
  plinth::Memory_IO io;
  Query_Result_UOF_Printer p(io, 1);
  // The head is already written at construction, so this size is the baseline for the two refused
  // calls.
  std::size_t size = io.data().size();
  EXPECT_FALSE(p.print_prefix(nullptr, nullptr, true));
  EXPECT_FALSE(p.print_suffix(nullptr, true, true));
  EXPECT_EQ(io.data().size(), size);
  EXPECT_EQ(log.count(LM_EMERGENCY, "name is NULL"), 2u) << log.dump();
}

TEST(UOF_Printer, StrictParserReadsEveryValueBack) {
  // The name "\x01" reads back as the replacement character. Names are leaves too, because the
  // first row carries them.
  Table t{{"id", "a<b&c", "名字", "\x01"}, {}};
  for (std::size_t i = 0; i < NASTY.size(); ++i)
    t.rows.push_back({Cell::integer(static_cast<long long>(i)), Cell::text(NASTY[i]),
                      Cell::text(NASTY[NASTY.size() - 1 - i]), Cell::binary(NASTY[i])});
  std::vector<std::string> expected(t.names.begin(), t.names.end());
  for (const auto& row : t.rows) {
    expected.push_back(std::to_string(row[0].i));
    expected.push_back(row[1].s);
    expected.push_back(row[2].s);
    // Binary cells read back as x' followed by their bytes in hex and a closing quote.
    expected.push_back("x'" + to_hex(row[3].s) + "'");
  }
  // JSON cells read back as their JSON text.
  expected.push_back("[\"<&>\",\"\xEF\xBF\xBD\"]");
  std::string doc = print_uof([&](Query_Result_Printer& p) {
    Printer_Array_Guard guard(p);
    EXPECT_TRUE(gen_rows_with_col_names(p, t));
    // An array inside a row becomes a JSON cell. Its two strings are written as one JSON array
    // text, with the invalid byte replaced.
    Printer_Array_Guard row(p);
    Printer_Array_Guard cell(p);
    p.print_cstr(-1, "j", "<&>", 3);
    p.print_cstr(-1, "j", "\xff", 1);
  });
  std::string error;
  ASSERT_TRUE(xmllint_accepts(doc, error)) << error;
  std::string out = read_back(doc, expected, true);
  EXPECT_EQ(first_line(out), "ok " + std::to_string(expected.size())) << out;
}

TEST(UOF_Printer, RefusedWritesStopGeneration) {
  Table t{{"id", "name"}, {{Cell::integer(1), Cell::text("a<b")}, {Cell::null(), Cell::binary("\x01")}}};
  auto run = [&](Query_Result_Printer& p) {
    Printer_Array_Guard sheet(p);
    if (!gen_rows_with_col_names(p, t)) return false;
    Printer_Array_Guard row(p);
    p.start_map();
    if (!p.print_key(-1, "k")) return false;
    if (!p.print_cstr(-1, "k", "v", 1)) return false;
    if (!p.end_map()) return false;
    return p.print_name(1, "last");
  };
  plinth::Memory_IO io;
  // `needed` is measured inside the scope, after the lambda's guards have closed but before the
  // printer writes its tail.
  std::size_t needed;
  {
    Query_Result_UOF_Printer p(io, 1);
    EXPECT_TRUE(run(p));
    // The closing tags of the two guards are not checked by anyone.
    needed = io.data().size() - std::string("     </表:行>\n    </表:工作表内容>\n").size();
  }
  // `full` is taken after destruction, so it includes the tail.
  const std::string full = io.data();
  for (std::size_t limit = 0; limit <= full.size(); ++limit) {
    Limited_IO limited(limit);
    bool ok;
    {
      // The printer is destroyed before `limited.data()` is read, so any closing text it manages
      // to write must also fit the prefix check.
      Query_Result_UOF_Printer p(limited, 1);
      ok = run(p);
    }
    EXPECT_EQ(ok, limit >= needed) << "limit " << limit;
    EXPECT_EQ(limited.data(), full.substr(0, limited.data().size())) << "limit " << limit;
  }
}

TEST(UOF_Printer, AnyBytesGiveAWellFormedDocument) {
  // A fixed seed makes a failure repeatable. The columns are text, binary and text.
  std::mt19937 rng(77);
  Table t;
  for (int c = 0; c < 3; ++c) {
    std::string name = random_bytes(rng, 10);
    t.names.push_back(name.c_str());
  }
  for (int r = 0; r < 100; ++r)
    t.rows.push_back({Cell::text(random_bytes(rng, 20)), Cell::binary(random_bytes(rng, 6)), Cell::text(random_bytes(rng, 8))});
  std::vector<std::string> expected(t.names.begin(), t.names.end());
  for (const auto& row : t.rows) {
    expected.push_back(row[0].s);
    expected.push_back("x'" + to_hex(row[1].s) + "'");
    expected.push_back(row[2].s);
  }
  std::string doc = print_uof([&](Query_Result_Printer& p) {
    Printer_Array_Guard guard(p);
    EXPECT_TRUE(gen_rows_with_col_names(p, t));
    // Arbitrary bytes inside a JSON cell too.
    Printer_Array_Guard row(p);
    Printer_Map_Guard cell(p);
    for (int i = 0; i < 5; ++i) {
      std::string key = random_bytes(rng, 6), value = random_bytes(rng, 12);
      // Random keys inside the map cell end at their first NUL. They are text within the JSON, not
      // element names.
      p.print_key(-1, key.c_str());
      p.print_str(-1, "v", value);
    }
  });
  std::string error;
  ASSERT_TRUE(xmllint_accepts(doc, error)) << error;
  expected.clear();  // the JSON cell's text is checked for well-formedness only
  std::string out = read_back(doc, expected, true);
  // With no expected values, any parse that finds leaves reports "mismatch". "ok" would mean that
  // no leaves were found, and "python failed" would mean that the parse failed.
  EXPECT_EQ(out.compare(0, 9, "mismatch "), 0) << out;  // it parsed, and found the cells
}
